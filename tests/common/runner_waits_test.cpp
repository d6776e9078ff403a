// How run_command waits for its child: poll and the reaping waits are replaced in this
// binary by recorders, so what the runner waits on and when it reaps are seen directly.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/runner.h"
#include "common/runner_internal.h"
#include "tests/support/tempdir.h"

namespace {

std::atomic<bool> g_recording{false};
std::vector<bool> g_poll_watched_child;        // per pass of the wait while recording
std::atomic<int> g_reaps{0};                   // children reaped while recording
std::atomic<int> g_reaped_while_published{0};  // ... whose pid was still published

// The pid a pidfd refers to, from /proc/self/fdinfo; 0 for any other descriptor.
pid_t pidfd_target(int fd) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    const int info = ::open(path, O_RDONLY | O_CLOEXEC);
    if (info < 0) return 0;
    char text[512] = {};
    const ssize_t n = ::read(info, text, sizeof text - 1);
    ::close(info);
    if (n <= 0) return 0;
    const char* at = std::strstr(text, "\nPid:");
    return at != nullptr ? static_cast<pid_t>(std::atoi(at + 5)) : 0;
}

void note_reap(pid_t reaped) {
    if (reaped <= 0) return;
    ++g_reaps;
    if (reaped == ruk::run_command_active_child()) ++g_reaped_while_published;
}

}  // namespace

extern "C" int poll(struct pollfd* fds, nfds_t count, int timeout_ms) {
    // The passes of the wait, while the child is published (not the drain after it).
    const pid_t child = ruk::run_command_active_child();
    if (g_recording && child != 0) {
        bool watched = false;
        for (nfds_t i = 0; i < count; ++i) watched = watched || pidfd_target(fds[i].fd) == child;
        g_poll_watched_child.push_back(watched);
    }
    timespec ts{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000};
    return static_cast<int>(::syscall(SYS_ppoll, fds, count, timeout_ms < 0 ? nullptr : &ts, nullptr, 8));
}

extern "C" pid_t waitpid(pid_t pid, int* status, int options) {
    const auto got = static_cast<pid_t>(::syscall(SYS_wait4, pid, status, options, nullptr));
    if (g_recording) note_reap(got);
    return got;
}

extern "C" int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
    const int got = static_cast<int>(::syscall(SYS_waitid, type, id, info, options, nullptr));
    if (g_recording && got == 0 && (options & WNOWAIT) == 0) note_reap(info->si_pid);
    return got;
}

namespace ruk {
namespace {

class RunnerWaits : public testing::Test {
protected:
    void SetUp() override {
        g_poll_watched_child.clear();
        g_reaps = 0;
        g_reaped_while_published = 0;
        g_recording = true;
    }
    void TearDown() override { g_recording = false; }
};

// A signal handler sends its signal to the published pid (and its group): once the
// child is reaped that pid may belong to another process, so it must be withdrawn
// before the reap, on the ordinary end and after the SIGKILL of the time limit alike.
TEST_F(RunnerWaits, PublishedPidIsWithdrawnBeforeTheChildIsReaped) {
    RunResult r{};
    const char* quick[] = {"/bin/sh", "-c", "exit 3", nullptr};
    ASSERT_EQ(run_command(quick, nullptr, 30, true, nullptr, 0, &r), 0);
    EXPECT_EQ(r.exit_code, 3);
    const char* stubborn[] = {"/bin/sh", "-c", "trap '' TERM; while :; do sleep 1; done", nullptr};
    detail::RunTiming timing;
    timing.kill_grace_s = 1;
    ASSERT_EQ(detail::run_command_timed(stubborn, nullptr, 1, false, nullptr, 0, &r, timing), 0);
    EXPECT_EQ(r.timed_out, 1);
    g_recording = false;
    EXPECT_EQ(g_reaps, 2);
    EXPECT_EQ(g_reaped_while_published, 0);
    EXPECT_EQ(run_command_active_child(), 0);
}

// A tool that answers at once must cost no fixed sleep: every pass of the wait watches
// a descriptor that the child's end makes ready, with or without capture. The child
// closes its output first, so with capture the pipe is at its end while the child
// still runs, and it ends when the test writes to a FIFO.
TEST_F(RunnerWaits, EveryPassIsWokenByTheEndOfTheChild) {
    test::TempDir dir;
    const std::string fifo = dir.file("release");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string script = "exec >&- 2>&-; read x < '" + fifo + "'";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    for (bool capture : {true, false}) {
        g_poll_watched_child.clear();
        std::thread release([&] {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // once the child reads
            if (fd < 0) return;
            (void)!::write(fd, "x\n", 2);
            ::close(fd);
        });
        char buffer[64];
        RunResult r{};
        ASSERT_EQ(run_command(argv, nullptr, 30, capture, buffer, sizeof buffer, &r), 0);
        release.join();
        EXPECT_EQ(r.exit_code, 0);
        ASSERT_FALSE(g_poll_watched_child.empty()) << "capture " << capture;
        for (std::size_t i = 0; i < g_poll_watched_child.size(); ++i) {
            EXPECT_TRUE(g_poll_watched_child[i]) << "capture " << capture << ", pass " << i + 1;
        }
    }
}

}  // namespace
}  // namespace ruk
