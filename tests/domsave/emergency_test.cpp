// The emergency handler in a forked copy of the test: a signal that arrives while an
// agent is being started is held until the agent's pid is known, and then stops it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.h"
#include "domsave/emergency.h"

namespace ruk {
namespace {

// Reads exactly one T, or nothing when the pipe ends first.
template <typename T>
bool read_one(int fd, T* out) {
    ssize_t n;
    do n = read(fd, out, sizeof *out);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof *out);
}

TEST(EmergencyCleanup, ASignalDuringAnAgentsStartStopsThatAgent) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    const pid_t run = fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
        signal(SIGTERM, SIG_DFL);
        emergency_prepare(nullptr);
        emergency_install();
        emergency_begin_spawn();
        const pid_t agent = fork();  // stands for the agent just forked, in its own group
        if (agent == 0) {
            setpgid(0, 0);
            // Holds none of the test's pipes: the test reads until the run's end closes
            // its pipe, and ctest until the test's output closes.
            const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
            for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
            write_end.reset();
            for (;;) pause();
        }
        setpgid(agent, agent);
        (void)!write(write_end.get(), &agent, sizeof agent);
        raise(SIGTERM);  // before its pid is recorded
        const char lived_on = 1;
        (void)!write(write_end.get(), &lived_on, sizeof lived_on);
        emergency_end_spawn(agent);  // the held signal is handled now and ends the process
        _exit(0);
    }
    write_end.reset();
    pid_t agent = 0;
    char lived_on = 0;
    const bool got_agent = read_one(read_end.get(), &agent);
    const bool got_lived_on = read_one(read_end.get(), &lived_on);
    int status = 0;
    ASSERT_EQ(waitpid(run, &status, 0), run);
    ASSERT_TRUE(got_agent);
    const bool agent_alive = kill(agent, 0) == 0;
    if (agent_alive) kill(agent, SIGKILL);
    EXPECT_TRUE(got_lived_on) << "the signal ended the run before the agent was known";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_FALSE(agent_alive) << "the agent outlived the run";
}

}  // namespace
}  // namespace ruk
