// Direct children in a process group of their own: start, wait, signal; plus
// the signal blocking that keeps a forked child from running the parent's handlers.
#include "common/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include "common/process_internal.h"
#include "common/runner.h"
#include "common/text.h"

namespace ruk {
namespace detail {

BlockAllSignals::BlockAllSignals() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved_);
}

BlockAllSignals::~BlockAllSignals() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

bool signal_is_caught(int sig) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) != 0) return false;
    return (current.sa_flags & SA_SIGINFO) != 0 ||
           (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
}

void BlockAllSignals::reset_in_child() const {
    for (int sig = 1; sig < NSIG; ++sig) {
        if (!signal_is_caught(sig)) continue;
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(sig, &dfl, nullptr);
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace detail

namespace {

// Owner of a posix_spawn attribute set.
class SpawnAttributes {
public:
    SpawnAttributes() { ok_ = posix_spawnattr_init(&attr_) == 0; }
    ~SpawnAttributes() {
        if (ok_) posix_spawnattr_destroy(&attr_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    // New group of its own, the caller's mask, every caught signal at its default.
    bool prepare(const sigset_t& mask) {
        if (!ok_) return false;
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig = 1; sig < NSIG; ++sig) {
            if (detail::signal_is_caught(sig)) sigaddset(&defaults, sig);
        }
        const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        return posix_spawnattr_setflags(&attr_, flags) == 0 &&
               posix_spawnattr_setpgroup(&attr_, 0) == 0 &&
               posix_spawnattr_setsigmask(&attr_, &mask) == 0 &&
               posix_spawnattr_setsigdefault(&attr_, &defaults) == 0;
    }
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
    bool ok_ = false;
};

// Owner of a posix_spawn file-action list: std_fds onto 1 and 2, when given.
class SpawnFileActions {
public:
    explicit SpawnFileActions(const int* std_fds) {
        ok_ = posix_spawn_file_actions_init(&actions_) == 0;
        if (ok_ && std_fds != nullptr) {
            ok_ = posix_spawn_file_actions_adddup2(&actions_, std_fds[0], STDOUT_FILENO) == 0 &&
                  posix_spawn_file_actions_adddup2(&actions_, std_fds[1], STDERR_FILENO) == 0;
        }
    }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    bool ok() const { return ok_; }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    bool ok_ = false;
};

// The slow way, by a fork of the whole process: taken only when posix_spawnp gave up,
// so that a program that cannot be executed still yields a child that exits 127 (and a
// script without "#!" still runs through the shell, as execvp does it).
pid_t fork_and_exec(const char* const* argv, const detail::BlockAllSignals& blocked,
                    const int* std_fds) {
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (std_fds != nullptr) {
            // dup2 clears close-on-exec on the copies; a descriptor already in place
            // keeps its flag, so that is cleared by hand.
            for (int target = STDOUT_FILENO; target <= STDERR_FILENO; ++target) {
                const int fd = std_fds[target - STDOUT_FILENO];
                if (fd == target) {
                    fcntl(target, F_SETFD, 0);
                } else {
                    dup2(fd, target);
                }
            }
        }
        blocked.reset_in_child();
        execvp(argv[0], const_cast<char* const*>(argv));
        _exit(kExecFailedStatus);
    }
    return pid;
}

}  // namespace

// posix_spawnp starts the child without copying this process's page tables (glibc
// uses clone with CLONE_VM | CLONE_VFORK), which a fork would do for every job.
pid_t spawn_in_own_group(const char* const* argv, void (*on_started)(pid_t pid),
                         const int* std_fds) {
    if (argv == nullptr || argv[0] == nullptr) {
        errno = EINVAL;
        return -1;
    }
    detail::BlockAllSignals blocked;
    SpawnAttributes attributes;
    SpawnFileActions actions(std_fds);
    pid_t pid = -1;
    // It fails when the program cannot be executed too: its own child is gone by then.
    if (!attributes.prepare(blocked.saved_mask()) || !actions.ok() ||
        posix_spawnp(&pid, argv[0], actions.get(), attributes.get(),
                     const_cast<char* const*>(argv), environ) != 0) {
        pid = fork_and_exec(argv, blocked, std_fds);
        if (pid < 0) return -1;
    }
    // Also from this side, so the group exists whichever process runs first (after the
    // child's exec this fails with EACCES, and the group is there anyway).
    setpgid(pid, pid);
    if (on_started != nullptr) on_started(pid);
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

void child_end_note(int wait_status, char* out, std::size_t size) {
    if (size == 0) return;
    out[0] = '\0';
    if (!WIFSIGNALED(wait_status)) return;
    const int sig = WTERMSIG(wait_status);
    const char* name = sigabbrev_np(sig);
    if (name != nullptr) {
        format_text(out, size, " (killed by signal SIG%s)", name);
    } else {
        format_text(out, size, " (killed by signal %d)", sig);
    }
}

// Async-signal-safe: only kill(2).
void signal_group_and_child(pid_t pid, int sig) {
    if (pid <= 0) return;
    kill(-pid, sig);
    kill(pid, sig);
}

}  // namespace ruk
