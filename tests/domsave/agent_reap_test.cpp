// The agent's pid is withdrawn from the emergency handler before the agent is reaped.
// waitpid and kill are replaced in this binary: right after the reap a SIGTERM is
// raised, and any signal the handler then sends to the reaped pid (which the system may
// already have given to another process) is reported.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "common/fd.h"
#include "domsave/agent_jobs.h"
#include "domsave/emergency.h"

namespace {

std::atomic<bool> g_armed{false};
std::atomic<pid_t> g_reaped{0};
int g_report_fd = -1;

}  // namespace

extern "C" pid_t waitpid(pid_t pid, int* status, int options) {
    const auto got = static_cast<pid_t>(::syscall(SYS_wait4, pid, status, options, nullptr));
    if (got > 0 && g_armed.exchange(false)) {
        g_reaped = got;
        raise(SIGTERM);  // the handler runs before raise returns
    }
    return got;
}

extern "C" int kill(pid_t pid, int sig) {
    const pid_t reaped = g_reaped;
    if (reaped != 0 && (pid == reaped || pid == -reaped)) (void)!::write(g_report_fd, "K", 1);
    return static_cast<int>(::syscall(SYS_kill, pid, sig));
}

namespace ruk {
namespace {

TEST(AgentReap, ASignalRightAfterTheReapFindsTheAgentWithdrawn) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    const pid_t run = fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
        signal(SIGTERM, SIG_DFL);
        emergency_prepare(nullptr);
        emergency_install();
        g_report_fd = write_end.get();
        const char* argv[] = {"true", nullptr};
        g_armed = true;
        (void)run_agent(argv);
        _exit(0);  // the handler should have ended the process
    }
    write_end.reset();
    char report = 0;
    ssize_t n;
    do n = read(read_end.get(), &report, 1);
    while (n < 0 && errno == EINTR);
    int status = 0;
    ASSERT_EQ(waitpid(run, &status, 0), run);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(n, 0) << "the handler signalled the reaped agent's pid";
}

}  // namespace
}  // namespace ruk
