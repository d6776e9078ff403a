// Direct children in a process group of their own: start, wait, signal; plus
// the signal blocking that keeps a forked child from running the parent's handlers.
#include "common/process.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/process_internal.h"
#include "common/runner.h"

namespace ruk {
namespace detail {

BlockAllSignals::BlockAllSignals() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved_);
}

BlockAllSignals::~BlockAllSignals() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

void BlockAllSignals::reset_in_child() const {
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) != 0) continue;
        bool caught = (current.sa_flags & SA_SIGINFO) != 0 ||
                      (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
        if (!caught) continue;
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(sig, &dfl, nullptr);
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace detail

pid_t spawn_in_own_group(const char* const* argv) {
    if (argv == nullptr || argv[0] == nullptr) return -1;
    detail::BlockAllSignals blocked;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        setpgid(0, 0);
        blocked.reset_in_child();
        execvp(argv[0], const_cast<char* const*>(argv));
        _exit(kExecFailedStatus);
    }
    // Also from this side, so the group exists whichever process runs first.
    setpgid(pid, pid);
    return pid;
}

bool wait_child_ok(pid_t pid, int* wait_status) {
    int status = 0;
    pid_t got;
    do {
        got = waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got != pid) return false;
    if (wait_status != nullptr) *wait_status = status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Async-signal-safe: only kill(2).
void signal_group_and_child(pid_t pid, int sig) {
    if (pid <= 0) return;
    kill(-pid, sig);
    kill(pid, sig);
}

}  // namespace ruk
