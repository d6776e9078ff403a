// run_command and the direct-child helpers: exit codes, capture and its cut,
// environment, time limit with group signals, the bounded drain, no leftovers.
#include "common/runner.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/process.h"
#include "common/runner_internal.h"
#include "tests/support/tempdir.h"

namespace ruk {
namespace {

double now_s() {
    // The monotonic clock keeps the measured durations free of changes to the system time.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Outcome {
    // None of the tests expects -2, so a value that was never filled in cannot pass for a result.
    int rc = -2;
    RunResult result{-2, -2};
    std::string text;
    double seconds = 0;
};

// The argument list is taken by value because the terminating null pointer is added to it here.
Outcome run(std::vector<const char*> argv, std::size_t capacity = 4096, uint32_t limit_s = 30,
            const char* const* env = nullptr, detail::RunTiming timing = {}) {
    argv.push_back(nullptr);
    // One byte more than the capacity gives even a capacity of 0 a valid buffer, and the marker
    // shows whether the runner wrote to it.
    std::vector<char> buffer(capacity + 1, '#');
    Outcome o;
    double start = now_s();
    o.rc = detail::run_command_timed(argv.data(), env, limit_s, true, buffer.data(), capacity,
                                     &o.result, timing);
    o.seconds = now_s() - start;
    // With room for at least the terminator, the buffer is read as a C string. With capacity 0
    // there is no terminator to rely on, so just the first byte is returned, still "#" if
    // untouched.
    if (capacity > 0) o.text = buffer.data();
    else o.text = std::string(buffer.data(), 1);
    return o;
}

Outcome sh(const char* script, std::size_t capacity = 4096, uint32_t limit_s = 30,
           detail::RunTiming timing = {}) {
    return run({"/bin/sh", "-c", script}, capacity, limit_s, nullptr, timing);
}

// No child of ours may be left, running or as a zombie.
void expect_no_children() {
    int status;
    // waitpid returns 0 for a running child and a pid for a zombie. Only -1 with ECHILD means that
    // there is no child at all.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(run_command_active_child(), 0);
}

TEST(RunCommand, ExitCodesAndCapture) {
    // Both streams reach the same buffer in the order they were written. The return code says that
    // the command was run; its own exit status is reported separately.
    Outcome ok = sh("echo out; echo err >&2; exit 3");
    EXPECT_EQ(ok.rc, 0);
    EXPECT_EQ(ok.result.exit_code, 3);
    EXPECT_EQ(ok.result.timed_out, 0);
    EXPECT_EQ(ok.text, "out\nerr\n");

    // A program that cannot be found is still a completed run with return code 0, told apart only
    // by its exit code.
    Outcome missing = run({"ruk-no-such-program-anywhere"});
    EXPECT_EQ(missing.rc, 0);
    EXPECT_EQ(missing.result.exit_code, kExecFailedStatus);
    EXPECT_EQ(missing.result.timed_out, 0);
    EXPECT_EQ(missing.text, "");

    // Death by a signal has no exit status and is reported as -1, without the time limit flag.
    Outcome signalled = sh("kill -KILL $$");
    EXPECT_EQ(signalled.rc, 0);
    EXPECT_EQ(signalled.result.exit_code, -1);
    EXPECT_EQ(signalled.result.timed_out, 0);
    expect_no_children();
}

TEST(RunCommand, WithoutCapture) {
    const char* argv[] = {"/bin/sh", "-c", "exit 4", nullptr};
    RunResult r{};
    EXPECT_EQ(run_command(argv, nullptr, 30, false, nullptr, 0, &r), 0);
    EXPECT_EQ(r.exit_code, 4);
    expect_no_children();
}

TEST(RunCommand, OutputBeyondCapacityIsCutAndTheChildRunsToItsEnd) {
    // Far more than a pipe holds: the child only finishes if the runner keeps reading.
    const char* big = "head -c 300000 /dev/zero | tr '\\0' a; exit 7";
    // The terminator counts towards the capacity, so 100 bytes hold 99 letters. The exit code 7
    // shows that the child was neither blocked nor ended by the cut.
    Outcome cut = sh(big, 100);
    EXPECT_EQ(cut.result.exit_code, 7);
    EXPECT_EQ(cut.text, std::string(99, 'a'));

    Outcome dropped = sh(big, 0);
    EXPECT_EQ(dropped.result.exit_code, 7);
    EXPECT_EQ(dropped.text, "#");  // capacity 0: the buffer is never written

    // A capacity of 1 has room for the terminator alone, so the result is an empty string.
    Outcome one = sh("echo x", 1);
    EXPECT_EQ(one.text, "");
}

TEST(RunCommand, EnvironmentOverrideStaysInTheChild) {
    setenv("RUK_RUNNER_TEST_VAR", "parent", 1);
    // The caller's value 0 is not in the override list, yet the child must see 1: the runner sets
    // this variable itself.
    setenv("LVM_SUPPRESS_FD_WARNINGS", "0", 1);
    const char* env[] = {"RUK_RUNNER_TEST_VAR=child", "RUK_RUNNER_TEST_NEW=new", nullptr};
    Outcome o = run({"/bin/sh", "-c",
                     "printf '%s|%s|%s' \"$RUK_RUNNER_TEST_VAR\" \"$RUK_RUNNER_TEST_NEW\" "
                     "\"$LVM_SUPPRESS_FD_WARNINGS\""},
                    4096, 30, env);
    EXPECT_EQ(o.text, "child|new|1");
    // The overrides must not leak back: the old value stays, the new variable does not appear
    // here, and the caller keeps its 0.
    EXPECT_STREQ(getenv("RUK_RUNNER_TEST_VAR"), "parent");
    EXPECT_EQ(getenv("RUK_RUNNER_TEST_NEW"), nullptr);
    EXPECT_STREQ(getenv("LVM_SUPPRESS_FD_WARNINGS"), "0");
    unsetenv("RUK_RUNNER_TEST_VAR");
    unsetenv("LVM_SUPPRESS_FD_WARNINGS");
}

TEST(RunCommand, OnlyTheStandardStreamsAreHandedOn) {
    // Both pipe ends share one inode: the shell must hold it on 1 and 2 only,
    // so neither the read end nor a stray copy of the write end leaked.
    Outcome o = sh("t=$(readlink /proc/$$/fd/1); for f in /proc/$$/fd/*; do "
                   "[ \"$(readlink $f)\" = \"$t\" ] && echo ${f##*/}; done; true");
    EXPECT_EQ(o.text, "1\n2\n");
}

TEST(RunCommand, CaptureWorksWhenTheCallerHasNoStandardStreams) {
    // The pipe then lands on descriptors 0 and 1 themselves.
    EXPECT_EXIT(
        {
            close(0);
            close(1);
            close(2);
            Outcome o = sh("echo out; echo err >&2");
            _exit(o.text == "out\nerr\n" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(RunCommand, TimeLimitSendsTermAndAnExitInResponseCounts) {
    // The trap turns the signal into a normal exit, so the time limit flag and exit code 0 appear
    // together. The short sleep lets the shell reach its trap soon.
    Outcome o = sh("trap 'exit 0' TERM; while :; do sleep 0.05; done", 4096, 1);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.result.timed_out, 1);
    EXPECT_EQ(o.result.exit_code, 0);
    EXPECT_LT(o.seconds, 10.0);

    // exec puts sleep in the shell's place. It has no trap, so SIGTERM ends it and the exit code
    // is -1.
    Outcome killed = sh("exec sleep 30", 4096, 1);
    EXPECT_EQ(killed.result.timed_out, 1);
    EXPECT_EQ(killed.result.exit_code, -1);
    EXPECT_LT(killed.seconds, 10.0);
    expect_no_children();
}

TEST(RunCommand, ChildIgnoringTermIsKilledAfterTheGrace) {
    // Only the grace between the two signals is shortened, to keep the test quick; the drain limit
    // stays at its default.
    detail::RunTiming short_grace{1, detail::kRunDrainLimitMs};
    // An ignored signal stays ignored in programs the shell starts, so the sleep commands survive
    // SIGTERM as well, and the endless loop can only be ended by force.
    Outcome o = sh("trap '' TERM; while :; do sleep 0.05; done", 4096, 1, short_grace);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.result.timed_out, 1);
    EXPECT_EQ(o.result.exit_code, -1);
    EXPECT_LT(o.seconds, 10.0);
    expect_no_children();
}

// An LVM tool is never killed: past its time limit it gets one SIGTERM and is waited
// for, with a notice every interval, until it ends by itself (here: after two notices,
// when the notice writes the file the child waits for).
std::string g_release_file;
int g_notices = 0;

TEST(RunCommand, NeverKillWaitsPastTheGraceWithNotices) {
    g_release_file = testing::TempDir() + "/release." + std::to_string(getpid());
    unlink(g_release_file.c_str());
    g_notices = 0;
    detail::RunTiming patient;
    patient.kill_grace_s = 1;  // would have killed it after one second
    patient.never_kill = true;
    patient.still_waiting_every_s = 1;
    patient.still_waiting = [](const char* program, uint32_t waited_s) {
        EXPECT_STREQ(program, "/bin/sh");
        EXPECT_GE(waited_s, 1u);
        if (++g_notices == 2) fclose(fopen(g_release_file.c_str(), "w"));
    };
    const std::string script = "trap '' TERM; while [ ! -e '" + g_release_file +
                               "' ]; do sleep 0.05; done; exit 7";
    Outcome o = sh(script.c_str(), 4096, 1, patient);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.result.timed_out, 1);
    EXPECT_EQ(o.result.exit_code, 7);  // it ended by itself
    EXPECT_EQ(g_notices, 2);
    unlink(g_release_file.c_str());
    expect_no_children();
}

// The grandchild is ours to reap (subreaper), in a forked process of its own.
TEST(RunCommand, TimeLimitReachesTheWholeGroup) {
    // The shell prints the pid of its background sleep. Once the shell is gone, that process is
    // handed to the subreaper, which can then wait for it and see which signal ended it.
    EXPECT_EXIT(
        {
            prctl(PR_SET_CHILD_SUBREAPER, 1);
            Outcome o = sh("sleep 30 & echo $!; wait", 4096, 1);
            pid_t grandchild = static_cast<pid_t>(atoi(o.text.c_str()));
            int status = 0;
            bool term = grandchild > 0 && waitpid(grandchild, &status, 0) == grandchild &&
                        WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
            if (!term) fprintf(stderr, "grandchild %d not ended by SIGTERM\n", grandchild);
            _exit(term && o.result.timed_out == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A background descendant holding the pipe must not keep the caller waiting.
TEST(RunCommand, DrainAfterTheChildEndedIsBounded) {
    // The first sleep stays in the command's process group, while setsid moves the second into a
    // session of its own. Both keep the pipe open after the shell has exited.
    for (const char* script : {"sleep 30 & echo $!; exit 0", "setsid sleep 30 & echo $!; exit 0"}) {
        Outcome o = sh(script);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.result.exit_code, 0);
        EXPECT_EQ(o.result.timed_out, 0);
        EXPECT_LT(o.seconds, 5.0) << script;
        // Staying between 1.5 s and 5 s shows that the drain neither gives up at once nor waits
        // for the 30 s sleep.
        EXPECT_GE(o.seconds, 1.5) << script;  // it did wait for more output first
        pid_t background = static_cast<pid_t>(atoi(o.text.c_str()));
        ASSERT_GT(background, 0) << o.text;
        // The runner leaves the background process alive, so the test ends it. It is no child of
        // the test process, and the check below does not see it.
        kill(background, SIGKILL);
    }
    expect_no_children();
}

// That the end of the child is seen without a fixed sleep: runner_waits_test.cpp.

volatile sig_atomic_t g_seen_child = -1;

TEST(RunCommand, ActiveChildIsPublishedWhileItRuns) {
    struct sigaction action {}, old {};
    // The handler reads the published pid at the moment of the signal, while the test is still
    // inside run_command.
    action.sa_handler = [](int) { g_seen_child = run_command_active_child(); };
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &old);
    EXPECT_EQ(run_command_active_child(), 0);
    // The script prints its own pid and then signals its parent. The final sleep keeps it alive
    // while the handler runs, so the pid is still published.
    Outcome o = sh("echo $$; kill -USR1 $PPID; sleep 0.2");
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(g_seen_child, atoi(o.text.c_str()));
    EXPECT_EQ(run_command_active_child(), 0);
}

TEST(Process, SpawnWaitAndSignal) {
    const char* ok_argv[] = {"/bin/sh", "-c", "[ \"$(ps -o pgid= -p $$ | tr -d ' ')\" = $$ ]", nullptr};
    ChildProcess leader(ok_argv, {});
    ASSERT_TRUE(leader.running());
    int status = leader.wait();
    EXPECT_TRUE(exited_ok(status)) << "not a group leader: " << status;

    const char* missing[] = {"ruk-no-such-program-anywhere", nullptr};
    ChildProcess none(missing, {});
    ASSERT_TRUE(none.running());
    status = none.wait();
    EXPECT_FALSE(exited_ok(status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExecFailedStatus);

    const char* sleeper[] = {"sleep", "30", nullptr};
    ChildProcess sleeping(sleeper, {});
    ASSERT_TRUE(sleeping.running());
    sleeping.signal(SIGTERM);
    status = sleeping.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(sleeping.wait(), -1);  // already reaped
    sleeping.signal(SIGTERM);        // and no longer signalled
    expect_no_children();
}

// Files that cannot be started directly still give a child (exit 127), and a script
// without "#!" still runs through the shell.
TEST(Process, ProgramsThatCannotBeStartedDirectly) {
    test::TempDir dir;
    test::write_file(dir.file("script"), "exit 5\n", 0755);
    test::write_file(dir.file("not-executable"), "exit 6\n", 0644);
    test::write_file(dir.file("bad-interpreter"), "#!/ruk/no/such/interpreter\nexit 7\n", 0755);
    const struct {
        std::string program;
        int status;
    } cases[] = {
        {"ruk-no-such-program-anywhere", kExecFailedStatus},
        {dir.file("not-executable"), kExecFailedStatus},
        {dir.file("bad-interpreter"), kExecFailedStatus},
        {dir.file("script"), 5},
    };
    for (const auto& c : cases) {
        const char* argv[] = {c.program.c_str(), nullptr};
        ChildProcess child(argv, {});
        ASSERT_TRUE(child.running()) << c.program;
        const int status = child.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << c.program << ": " << status;
    }
    expect_no_children();
}

pid_t g_published = 0;
volatile sig_atomic_t g_published_at_signal = -1;
bool g_blocked_while_publishing = false;

// The pid reaches the caller's records before any handler can run: a signal raised
// right at the start is held until the pid is published.
TEST(Process, PidIsPublishedBeforeASignalIsHandled) {
    struct sigaction action {}, old {};
    action.sa_handler = [](int) { g_published_at_signal = g_published; };
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &old);
    // The child gets the mask the caller had: SIGUSR2 blocked (bit 12), nothing more.
    sigset_t mask, before;
    sigemptyset(&mask);
    sigaddset(&mask, SIGUSR2);
    pthread_sigmask(SIG_SETMASK, &mask, &before);

    test::TempDir dir;
    const std::string out = dir.file("mask");
    const std::string script = "exec grep ^SigBlk: /proc/self/status > '" + out + "'";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    ChildOptions options;
    options.publish = [](pid_t started) {
        sigset_t now;
        pthread_sigmask(SIG_BLOCK, nullptr, &now);
        g_blocked_while_publishing = sigismember(&now, SIGINT) && sigismember(&now, SIGTERM) &&
                                     sigismember(&now, SIGHUP) && sigismember(&now, SIGUSR1);
        raise(SIGUSR1);
        g_published = started;
    };
    ChildProcess child(argv, options);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    sigaction(SIGUSR1, &old, nullptr);

    ASSERT_TRUE(child.running());
    const pid_t pid = child.pid();
    EXPECT_TRUE(exited_ok(child.wait()));
    EXPECT_EQ(g_published, pid);
    EXPECT_EQ(g_published_at_signal, pid);
    EXPECT_TRUE(g_blocked_while_publishing);
    EXPECT_EQ(test::read_file(out), "SigBlk:\t0000000000000800\n");
    expect_no_children();
}

}  // namespace
}  // namespace ruk

namespace ruk {
namespace {

pid_t g_withdrawn = 0;
bool g_zombie_at_withdraw = false;

// A signal handler reading the published pid must never see one that is already
// reaped: the owner withdraws while the child is still a zombie, then reaps it.
TEST(ChildProcess, WithdrawsBeforeItReapsAndGivesTheStatus) {
    ChildOptions options;
    options.withdraw = [](pid_t pid) {
        g_withdrawn = pid;
        siginfo_t info{};
        g_zombie_at_withdraw =
            waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid;
    };
    const char* argv[] = {"/bin/sh", "-c", "exit 4", nullptr};
    ChildProcess child(argv, options);
    ASSERT_TRUE(child.running());
    const pid_t pid = child.pid();
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
    EXPECT_FALSE(exited_ok(status));
    EXPECT_EQ(g_withdrawn, pid);
    EXPECT_TRUE(g_zombie_at_withdraw);
    EXPECT_FALSE(child.running());
    EXPECT_EQ(child.wait(), -1);  // nothing left to wait for

    const char* missing[] = {"ruk-no-such-program-anywhere", nullptr};
    ChildProcess none(missing, {});
    ASSERT_TRUE(none.running());
    const int missing_status = none.wait();
    EXPECT_TRUE(WIFEXITED(missing_status) && WEXITSTATUS(missing_status) == kExecFailedStatus);
    expect_no_children();
}

// A child that has set its SIGTERM trap (it says so on a FIFO) and is then left to
// its owner: the default policy kills one that ignores SIGTERM after the grace, the
// waiting policy lets one that takes its time end on its own, never by SIGKILL.
TEST(ChildProcess, OwnerStopsTheChildByItsPolicy) {
    struct Case {
        const char* trap;
        StopPolicy policy;
        bool killed;  // else exit 7
    } cases[] = {
        {"trap '' TERM", StopPolicy::TermThenKill, true},
        {"trap 'sleep 1; exit 7' TERM", StopPolicy::TermAndWait, false},
    };
    test::TempDir dir;
    const std::string fifo = dir.file("ready");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const Case& c : cases) {
        const std::string script = std::string(c.trap) + "; echo ready > '" + fifo + "'; while :; do sleep 1; done";
        const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        ChildOptions options;
        options.stop = c.policy;
        options.grace_s = 0;
        ChildProcess outer;
        {
            ChildProcess child(argv, options);
            ASSERT_TRUE(child.running());
            FILE* ready = std::fopen(fifo.c_str(), "r");
            ASSERT_NE(ready, nullptr);
            char line[16] = {};
            EXPECT_NE(std::fgets(line, sizeof line, ready), nullptr);
            std::fclose(ready);
            outer = std::move(child);  // the moved-from owner stops nothing
            EXPECT_FALSE(child.running());
        }
        ASSERT_TRUE(outer.running());
        const int status = outer.stop();
        if (c.killed) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
        }
    }
    expect_no_children();
}

}  // namespace
}  // namespace ruk
