// Signals during a backup beyond the signal matrix (tests/reliability, one row per
// phase and signal): an agent that ignores SIGTERM, a vanished reader of standard
// error, a hangup ignored from the start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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
