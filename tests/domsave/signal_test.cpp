// Signals during a backup: whatever runs is stopped, the guest is thawed, and no
// snapshot, secret file, temporary file or progress region outlives the process,
// which then dies by the signal it got.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/fd.h"
#include "tests/domsave/harness.h"
#include "tests/support/fifo.h"
#include "tests/support/namespace.h"

namespace ruk::test {
namespace {

constexpr uint64_t kLvSize = 4 * 1024 * 1024;

// The pid at the end of an announcement line ("<tool> <key> <pid>", "hook <pid>").
pid_t announced_pid(const std::optional<std::string>& line) {
    if (!line) return 0;
    return static_cast<pid_t>(std::stol(line->substr(line->rfind(' ') + 1)));
}

class DomsaveSignals : public ::testing::Test {
protected:
    void SetUp() override {
        RUK_REQUIRE_NAMESPACE();
        write_file(b.profile, "[web]\napi-key = s3cr3t\n");
    }

    // extra comes first, so that its hooks win over the logging ones.
    Words cmd(const std::string& config, const Words& extra) const {
        Words w{"--config-path", b.profile, "--domain-config", config, "--name", "web"};
        w.insert(w.end(), extra.begin(), extra.end());
        w.insert(w.end(), {"--pre-snapshot", b.logging_hook("pre $RUK_PHASE"), "--post-snapshot",
                           b.logging_hook("post $RUK_PHASE")});
        return w;
    }

    // A domain with LVM disks xvda, xvdb ... on vg0/a, vg0/b ...
    std::string lvm_config(int lvs) {
        Words disks;
        for (int i = 0; i < lvs; ++i) {
            std::string lv(1, static_cast<char>('a' + i));
            b.lvm.add_lv("vg0", lv, kLvSize);
            disks.push_back("phy:/dev/vg0/" + lv + ",xvd" + lv + ",w");
        }
        return b.write_domain_config("web", disks);
    }

    // The agent of `job` announces itself on the returned FIFO and blocks.
    Fifo& block_agent(const std::string& job) {
        agent_fifo_ = std::make_unique<Fifo>(b.dir.file("agent.fifo"));
        b.env = {{"RUK_STUB_BLOCK", agent_fifo_->path()}, {"RUK_STUB_BLOCK_JOB", job}};
        return *agent_fifo_;
    }

    long count(const std::string& event) const {
        Words t = b.timeline();
        return std::count(t.begin(), t.end(), event);
    }

    // Nothing the run made is left, and the process died by sig.
    void expect_clean_death(const ChildResult& r, int sig) const {
        EXPECT_TRUE(r.killed_by(sig)) << r.describe();
        EXPECT_FALSE(b.any_snapshot());
        EXPECT_TRUE(shm_files("ruk_domsave_key.").empty());
        EXPECT_TRUE(shm_files("ruk_progress.").empty());
    }

    Backup b;
    std::unique_ptr<Fifo> agent_fifo_;
};

TEST_F(DomsaveSignals, TermDuringASnapshotJobRemovesTheRemainingSnapshots) {
    std::string config = lvm_config(3);
    Fifo& blocked = block_agent("web-xvdb");
    auto run = b.start(cmd(config, {}));
    pid_t agent = announced_pid(blocked.read_line());
    ASSERT_GT(agent, 0);
    ASSERT_TRUE(b.lvm.lv_exists("vg0", "b_ruksnap"));
    run->signal(SIGTERM);
    const ChildResult& r = run->wait();
    expect_clean_death(r, SIGTERM);
    EXPECT_FALSE(process_alive(agent));
    EXPECT_EQ(count("post post"), 1);  // ran once, before the jobs
    // a_ruksnap by its own job, b and c by the handler; c's job never ran.
    EXPECT_EQ(b.lvm_calls("lvremove"), (std::vector<Words>{{"-f", "-y", "vg0/a_ruksnap"},
                                                           {"-f", "-y", "vg0/b_ruksnap"},
                                                           {"-f", "-y", "vg0/c_ruksnap"}}));
    EXPECT_EQ(b.jobs(), (Words{"web-xvda", "web-xvdb"}));
}

TEST_F(DomsaveSignals, AnAgentThatIgnoresTermIsKilled) {
    std::string config = lvm_config(1);
    Fifo& blocked = block_agent("web-xvda");
    b.env.push_back({"RUK_STUB_IGNORE_TERM", "1"});
    auto run = b.start(cmd(config, {}));
    pid_t agent = announced_pid(blocked.read_line());
    ASSERT_GT(agent, 0);
    run->signal(SIGTERM);
    const ChildResult& r = run->wait();
    expect_clean_death(r, SIGTERM);
    EXPECT_FALSE(process_alive(agent));
}

TEST_F(DomsaveSignals, TermDuringThePreHookStillThaws) {
    std::string config = lvm_config(1);
    Fifo hook(b.dir.file("hook.fifo"));
    auto run = b.start(cmd(config, {"--file-freeze", "--pre-snapshot", b.blocking_hook(hook.path())}));
    pid_t shell = announced_pid(hook.read_line());
    ASSERT_GT(shell, 0);
    run->signal(SIGTERM);
    const ChildResult& r = run->wait();
    expect_clean_death(r, SIGTERM);
    EXPECT_FALSE(process_alive(shell));
    EXPECT_EQ(b.timeline(), (Words{"post post"}));
    EXPECT_TRUE(b.lvm_calls("lvcreate").empty());
    EXPECT_TRUE(b.agent_calls().empty());
}

TEST_F(DomsaveSignals, IntWhileTheFileFreezeWindowIsOpen) {
    b.lvm.add_lv("vg0", "a", kLvSize);
    const std::string img = b.dir.write("f.img", "F");
    std::string config = b.write_domain_config("web", {"phy:/dev/vg0/a,xvda,w", "file:" + img + ",xvdf,w"});
    Fifo& blocked = block_agent("web-xvdf");
    auto run = b.start(cmd(config, {"--file-freeze"}));
    pid_t agent = announced_pid(blocked.read_line());
    ASSERT_GT(agent, 0);
    ASSERT_EQ(shm_files("ruk_domsave_key.").size(), 1u);
    run->signal(SIGINT);
    const ChildResult& r = run->wait();
    expect_clean_death(r, SIGINT);
    EXPECT_FALSE(process_alive(agent));
    EXPECT_EQ(b.timeline(), (Words{"pre pre", "agent web-xvdf", "post post"}));
}

TEST_F(DomsaveSignals, TermWhileLvcreateRunsRemovesTheSnapshotItMade) {
    std::string config = lvm_config(2);
    Fifo phase(b.dir.file("lvcreate.fifo"));
    b.lvm.add_fault("block-after lvcreate 2 " + phase.path());
    auto run = b.start(cmd(config, {}));
    ASSERT_TRUE(phase.read_line());  // the second snapshot exists, lvcreate has not returned
    ASSERT_TRUE(b.lvm.lv_exists("vg0", "b_ruksnap"));
    run->signal(SIGTERM);
    const ChildResult& r = run->wait();
    expect_clean_death(r, SIGTERM);
    EXPECT_EQ(b.timeline(), (Words{"pre pre", "post post"}));
    EXPECT_TRUE(b.agent_calls().empty());
}

TEST_F(DomsaveSignals, TermDuringARegularRemovalStillRemovesTheSnapshot) {
    std::string config = lvm_config(1);
    Fifo phase(b.dir.file("lvremove.fifo"));
    b.lvm.add_fault("block lvremove 1 " + phase.path());
    auto run = b.start(cmd(config, {}));
    ASSERT_TRUE(phase.read_line());  // the job is done, its lvremove has not started its work
    run->signal(SIGTERM);
    const ChildResult& r = run->wait();
    expect_clean_death(r, SIGTERM);
    EXPECT_EQ(b.lvm_calls("lvremove").size(), 2u);
}

TEST_F(DomsaveSignals, TermDuringTheConfigurationJobRemovesSecretAndCopy) {
    std::string config = lvm_config(1);
    Fifo& blocked = block_agent("web-domconfig");
    auto run = b.start(cmd(config, {}));
    pid_t agent = announced_pid(blocked.read_line());
    ASSERT_GT(agent, 0);
    std::vector<StubCall> calls = b.agent_calls();
    ASSERT_EQ(calls.size(), 2u);
    const std::string copy = calls[1].argv[1];
    ASSERT_TRUE(path_exists(copy)) << copy;
    ASSERT_EQ(shm_files("ruk_domsave_key.").size(), 1u);
    run->signal(SIGTERM);
    const ChildResult& r = run->wait();
    expect_clean_death(r, SIGTERM);
    EXPECT_FALSE(process_alive(agent));
    EXPECT_FALSE(path_exists(copy));
    EXPECT_EQ(count("post post"), 1);
}

TEST_F(DomsaveSignals, TermDuringTheRegularPostHookLetsTheThawFinish) {
    std::string config = lvm_config(1);
    Fifo hook(b.dir.file("hook.fifo"));
    const std::string release = b.dir.file("release");
    ASSERT_EQ(mkfifo(release.c_str(), 0600), 0);
    // The post-hook announces itself, waits for the test's release, then logs.
    const std::string post = "echo \"hook $$\" >'" + hook.path() + "'; read -r _ <'" + release +
                             "'; " + b.logging_hook("thawed");
    auto run = b.start(cmd(config, {"--post-snapshot", post}));
    ASSERT_GT(announced_pid(hook.read_line()), 0);
    run->signal(SIGTERM);
    // Read-write, so that neither side blocks; open until the end, so the line stays.
    int fd = open(release.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "go\n", 3), 3);
    const ChildResult& r = run->wait();
    close(fd);
    expect_clean_death(r, SIGTERM);
    EXPECT_EQ(b.timeline(), (Words{"pre pre", "thawed"}));  // let finish, and not run again
    EXPECT_TRUE(b.agent_calls().empty());
}

// With standard error a pipe nobody reads any more (`2>&1 | head`, a dropped ssh
// session), a log line inside the freeze window must not end the run there, with the
// guest frozen and a snapshot made.
TEST_F(DomsaveSignals, AVanishedReaderOfStandardErrorDoesNotEndTheRun) {
    std::string config = lvm_config(1);
    // An agent that writes to both streams, as a real one does (progress, warnings).
    b.wrap("ruk_agent", "echo \"agent out\"; echo \"agent err\" >&2; exec \"$REAL\" \"$@\"");
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    UniqueFd writer(fds[1]);
    close(fds[0]);  // gone before the first line is written
    const std::string n = std::to_string(writer.get());
    b.launcher = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >&" + n + " 2>&" + n + " " + n + ">&-"};
    b.keep_fds = {writer.get()};
    ChildResult r = b.run(cmd(config, {}));
    EXPECT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(b.timeline(),
              (Words{"pre pre", "post post", "agent web-xvda", "agent web-domconfig"}));
    for (const StubCall& c : b.agent_calls()) EXPECT_EQ(c.exit, "0") << c.key;
    EXPECT_FALSE(b.any_snapshot());
    EXPECT_TRUE(shm_files("ruk_domsave_key.").empty());
}

// An LVM tool is never killed, not even by the cleanup after a signal: one killed while
// device-mapper holds the origin suspended can leave the guest's disk suspended. It gets
// one SIGTERM and is waited for (here past the 5 s after which an agent is killed).
TEST_F(DomsaveSignals, TheCleanupNeverKillsAnLvmTool) {
    std::string config = lvm_config(1);
    Fifo phase(b.dir.file("phase.fifo"));
    Fifo term(b.dir.file("term.fifo"));
    b.lvm.add_fault("block lvcreate 1 " + phase.path());
    // The stand-in ignores SIGTERM; its wrapper reports the SIGTERM and waits for it.
    b.wrap("lvcreate", "trap 'echo term >\"" + term.path() + "\"' TERM\n"
                       "(trap '' TERM; exec \"$REAL\" \"$@\") & child=$!\n"
                       "wait $child; rc=$?\n"
                       "while kill -0 $child 2>/dev/null; do wait $child; rc=$?; done\n"
                       "exit $rc");
    auto run = b.start(cmd(config, {"--no-domconfig"}));
    const pid_t lvcreate = announced_pid(phase.read_line());
    ASSERT_GT(lvcreate, 0);
    run->signal(SIGTERM);
    ASSERT_TRUE(term.read_line()) << "no SIGTERM for lvcreate";
    EXPECT_FALSE(wait_until_group_gone(getpgid(lvcreate), std::chrono::milliseconds(6000)))
        << "lvcreate was killed";
    ASSERT_TRUE(b.lvm.release("lvcreate", 1));
    expect_clean_death(run->wait(), SIGTERM);
    EXPECT_EQ(b.timeline(), (Words{"pre pre", "post post"}));
}

// SIGHUP ignored when the run started (nohup, trap '' HUP) stays ignored: neither the
// progress channel's handler nor the emergency cleanup takes it over.
TEST_F(DomsaveSignals, AHangupIgnoredAtTheStartIsIgnoredThroughout) {
    struct Case {
        const char* what;
        bool lvs_blocks;  // else the agent of the snapshot job blocks
        bool progress;
    } cases[] = {
        {"resolving the disks: the progress handler only", true, true},
        {"snapshot job without progress: the emergency handler only", false, false},
        {"snapshot job: both handlers", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Backup t;
        write_file(t.profile, "[web]\napi-key = s3cr3t\n");
        t.lvm.add_lv("vg0", "a", kLvSize);
        const std::string config = t.write_domain_config("web", {"phy:/dev/vg0/a,xvda,w"});
        Fifo phase(t.dir.file("phase.fifo"));
        if (c.lvs_blocks) {
            t.lvm.add_fault("block lvs 1 " + phase.path());
        } else {
            t.env = {{"RUK_STUB_BLOCK", phase.path()}, {"RUK_STUB_BLOCK_JOB", "web-xvda"}};
        }
        t.launcher = {"/bin/sh", "-c", "trap '' HUP; exec \"$0\" \"$@\""};
        Words args{"--config-path", t.profile, "--domain-config", config, "--name", "web",
                   "--no-domconfig", "--post-snapshot", t.logging_hook("post")};
        if (!c.progress) args.insert(args.end(), {"--", "--no-progress"});
        auto run = t.start(args);
        ASSERT_TRUE(phase.read_line());
        run->signal(SIGHUP);
        ASSERT_TRUE(c.lvs_blocks ? t.lvm.release("lvs", 1) : t.stubs.release("ruk_agent", 1));
        const ChildResult& r = run->wait();
        EXPECT_TRUE(r.ok()) << r.describe();
        EXPECT_EQ(t.timeline(), (Words{"post", "agent web-xvda"}));
        EXPECT_FALSE(t.any_snapshot());
        EXPECT_TRUE(shm_files("ruk_progress.").empty());
    }
}

}  // namespace
}  // namespace ruk::test
