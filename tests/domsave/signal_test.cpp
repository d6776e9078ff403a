// Signals during a backup: whatever runs is stopped, the guest is thawed, and no
// snapshot, secret file, temporary file or progress region outlives the process,
// which then dies by the signal it got.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "tests/domsave/harness.h"

namespace ruk::test {
namespace {

using Words = std::vector<std::string>;
constexpr std::size_t kLvSize = 4 * 1024 * 1024;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

bool alive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

class DomsaveSignals : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = Scratch::namespace_missing();
        if (!why.empty()) GTEST_SKIP() << why;
        s.add_vg("vg0");
        profile = s.path("profile.cfg");
        write_file(profile, "[web]\napi-key = s3cr3t\n");
    }

    // extra comes first, so that its hooks win over the logging ones.
    Words cmd(const std::string& config, const Words& extra) const {
        Words w{"--config-path", profile, "--domain-config", config, "--name", "web"};
        w.insert(w.end(), extra.begin(), extra.end());
        w.insert(w.end(), {"--pre-snapshot", "echo \"pre $RUK_PHASE\" >>" + s.events_path(),
                           "--post-snapshot", "echo \"post $RUK_PHASE\" >>" + s.events_path()});
        return w;
    }

    std::string lvm_config(int lvs) {
        Words disks;
        for (int i = 0; i < lvs; ++i) {
            std::string lv = std::string(1, static_cast<char>('a' + i));
            s.add_lv("vg0", lv, kLvSize);
            disks.push_back("phy:/dev/vg0/" + lv + ",xvd" + lv + ",w");
        }
        return s.write_domain_config("web", disks);
    }

    long count_events(const std::string& event) const {
        Words e = s.events();
        return std::count(e.begin(), e.end(), event);
    }

    // Nothing the run made is left, and the process died by sig.
    void expect_clean_death(const Outcome& o, int sig) {
        EXPECT_FALSE(o.exited) << o.err;
        EXPECT_EQ(o.signal, sig) << o.err;
        Words lvs = s.lvs_named("vg0");
        for (const std::string& lv : lvs) EXPECT_FALSE(contains(lv, "_ruksnap")) << lv;
        EXPECT_TRUE(shm_files("ruk_domsave_key.").empty());
        EXPECT_TRUE(shm_files("ruk_progress.").empty());
    }

    Scratch s;
    std::string profile;
};

TEST_F(DomsaveSignals, TermDuringASnapshotJobRemovesTheRemainingSnapshots) {
    std::string config = lvm_config(3);
    s.agent_blocks("web-xvdb");
    pid_t pid = s.start(cmd(config, {}));
    pid_t agent = s.wait_agent_blocked("web-xvdb");
    ASSERT_TRUE(exists("/dev/vg0/b_ruksnap"));
    kill(pid, SIGTERM);
    Outcome o = s.finish(pid);
    expect_clean_death(o, SIGTERM);
    EXPECT_FALSE(alive(agent));
    EXPECT_EQ(count_events("post post"), 1);  // ran once, before the jobs
    // a_ruksnap by its own job, b and c by the handler; c's job never ran.
    EXPECT_EQ(s.lvm_calls("lvremove"),
              (Words{"lvremove\t-f\t-y\tvg0/a_ruksnap", "lvremove\t-f\t-y\tvg0/b_ruksnap",
                     "lvremove\t-f\t-y\tvg0/c_ruksnap"}));
    EXPECT_EQ(s.agent_calls().size(), 2u);
}

TEST_F(DomsaveSignals, TermDuringThePreHookStillThaws) {
    std::string config = lvm_config(1);
    Words args{"--file-freeze", "--pre-snapshot", s.hook_blocking_command("pre")};
    pid_t pid = s.start(cmd(config, args));
    pid_t hook = s.wait_hook_blocked("pre");
    kill(pid, SIGTERM);
    Outcome o = s.finish(pid);
    expect_clean_death(o, SIGTERM);
    EXPECT_FALSE(alive(hook));
    EXPECT_EQ(s.events(), (Words{"post post"}));
    EXPECT_TRUE(s.lvm_calls("lvcreate").empty());
    EXPECT_TRUE(s.agent_calls().empty());
}

TEST_F(DomsaveSignals, IntWhileTheFileFreezeWindowIsOpen) {
    std::string config = lvm_config(1);
    write_file(s.path("f.img"), "F");
    config = s.write_domain_config(
        "web", {"phy:/dev/vg0/a,xvda,w", "file:" + s.path("f.img") + ",xvdf,w"});
    s.agent_blocks("web-xvdf");
    pid_t pid = s.start(cmd(config, {"--file-freeze"}));
    pid_t agent = s.wait_agent_blocked("web-xvdf");
    ASSERT_EQ(shm_files("ruk_domsave_key.").size(), 1u);
    kill(pid, SIGINT);
    Outcome o = s.finish(pid);
    expect_clean_death(o, SIGINT);
    EXPECT_FALSE(alive(agent));
    EXPECT_EQ(s.events(), (Words{"pre pre", "agent web-xvdf", "post post"}));
}

TEST_F(DomsaveSignals, TermWhileLvcreateRunsRemovesTheSnapshotItMade) {
    std::string config = lvm_config(2);
    std::string fifo = s.make_fifo("lvcreate.fifo");
    s.lvm_faults("block-after lvcreate 2 " + fifo + "\n");
    pid_t pid = s.start(cmd(config, {}));
    s.wait_fifo(fifo);  // the second snapshot exists, lvcreate has not returned
    ASSERT_TRUE(exists("/dev/vg0/b_ruksnap"));
    kill(pid, SIGTERM);
    Outcome o = s.finish(pid);
    expect_clean_death(o, SIGTERM);
    EXPECT_EQ(s.events(), (Words{"pre pre", "post post"}));
    EXPECT_TRUE(s.agent_calls().empty());
}

TEST_F(DomsaveSignals, TermDuringARegularRemovalStillRemovesTheSnapshot) {
    std::string config = lvm_config(1);
    std::string fifo = s.make_fifo("lvremove.fifo");
    s.lvm_faults("block lvremove 1 " + fifo + "\n");
    pid_t pid = s.start(cmd(config, {}));
    s.wait_fifo(fifo);  // the job is done, its lvremove has not started its work
    kill(pid, SIGTERM);
    Outcome o = s.finish(pid);
    expect_clean_death(o, SIGTERM);
    EXPECT_EQ(s.lvm_calls("lvremove").size(), 2u);
}

TEST_F(DomsaveSignals, TermDuringTheConfigurationJobRemovesSecretAndCopy) {
    std::string config = lvm_config(1);
    s.agent_blocks("web-domconfig");
    pid_t pid = s.start(cmd(config, {}));
    pid_t agent = s.wait_agent_blocked("web-domconfig");
    std::vector<AgentCall> calls = s.agent_calls();
    ASSERT_EQ(calls.size(), 2u);
    const std::string copy = calls[1].argv[1];
    ASSERT_TRUE(exists(copy)) << copy;
    ASSERT_TRUE(exists(calls[1].key_path));
    kill(pid, SIGTERM);
    Outcome o = s.finish(pid);
    expect_clean_death(o, SIGTERM);
    EXPECT_FALSE(alive(agent));
    EXPECT_FALSE(exists(copy));
    EXPECT_EQ(count_events("post post"), 1);
}

TEST_F(DomsaveSignals, TermDuringTheRegularPostHookLetsTheThawFinish) {
    std::string config = lvm_config(1);
    std::string announce = s.make_fifo("hook.post");
    std::string release = s.make_fifo("release");
    // The post-hook announces itself, waits for the test's release, then logs.
    std::string post = "echo $$ >'" + announce + "'; read -r _ <'" + release + "'; echo thawed >>" +
                       s.events_path();
    pid_t pid = s.start(cmd(config, {"--post-snapshot", post}));
    s.wait_hook_blocked("post");
    kill(pid, SIGTERM);
    // Read-write, so that neither side blocks; kept open until the end so the line stays.
    int fd = open(release.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "go\n", 3), 3);
    Outcome o = s.finish(pid);
    close(fd);
    expect_clean_death(o, SIGTERM);
    EXPECT_EQ(s.events(), (Words{"pre pre", "thawed"}));  // let finish, and not run again
    EXPECT_TRUE(s.agent_calls().empty());
}

}  // namespace
}  // namespace ruk::test
