// The emergency handler in forked copies of the test: a signal as an agent starts still
// stops it, and a signal thaws the guest wherever the post-hook stood.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "common/fd.h"
#include "common/process.h"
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

int g_report_fd = -1;

// A fresh empty file of its own, removed when it goes away.
class ScratchFile {
public:
    ScratchFile() {
        const char* tmp = std::getenv("TMPDIR");
        path_ = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/ruk_emergency_XXXXXX";
        UniqueFd fd(mkostemp(path_.data(), O_CLOEXEC));
        if (!fd) path_.clear();
    }
    ~ScratchFile() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    const std::string& path() const { return path_; }
    std::string text() const {
        std::ifstream in(path_);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }

private:
    std::string path_;
};

// Records the agent as run_agent does, but with a signal arriving first: between the
// start of the child and the moment its pid is known.
void signalled_then_recorded(pid_t pid) {
    raise(SIGTERM);
    (void)!write(g_report_fd, &pid, sizeof pid);
    emergency_set_child(pid);
}

TEST(EmergencyCleanup, ASignalAsAnAgentStartsStopsThatAgent) {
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
        const char* argv[] = {"sleep", "1000", nullptr};
        ChildOptions options;
        options.publish = signalled_then_recorded;
        ChildProcess agent(argv, options);
        const char lived_on = 1;  // the handler should have ended the process by now
        (void)!write(write_end.get(), &lived_on, sizeof lived_on);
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
    EXPECT_FALSE(got_lived_on) << "the run went on after the signal";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_FALSE(agent_alive) << "the agent outlived the run";
}

// The main flow takes the post-hook over just before it starts the hook's shell; a signal
// in between must still thaw. Once the hook is done, nothing runs again.
TEST(EmergencyCleanup, TheGuestIsThawedWhereverThePostHookStood) {
    struct Case {
        const char* what;
        PostHookState state;
        const char* thawed;  // what the post-hook wrote by the end
    } cases[] = {
        {"armed", PostHookArmed, "thawed\n"},
        {"taken over, shell not started", PostHookMainFlow, "thawed\n"},
        {"done", PostHookIdle, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFile log;
        ASSERT_FALSE(log.path().empty());
        const pid_t run = fork();
        ASSERT_GE(run, 0);
        if (run == 0) {
            signal(SIGTERM, SIG_DFL);
            const std::string post = "echo thawed >>'" + log.path() + "'";
            emergency_prepare(post.c_str());
            emergency_install();
            emergency_set_post_hook(c.state);
            raise(SIGTERM);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(run, &status, 0), run);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        EXPECT_EQ(log.text(), c.thawed);
    }
}

}  // namespace
}  // namespace ruk
