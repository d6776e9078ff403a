// Direct children in a process group of their own: start, wait, signal, the owner
// that withdraws before it reaps; plus the signal blocking that keeps a forked child
// from running the parent's handlers.
#include "common/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "common/exit_status.h"
#include "common/fd.h"
#include "common/process_internal.h"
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

bool ended_unreaped(pid_t pid, int options, bool* gone) {
    siginfo_t info{};
    int got;
    do {
        info.si_pid = 0;
        got = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | options);
    } while (got != 0 && errno == EINTR);
    *gone = got != 0;  // reaped elsewhere: nothing left to wait for
    return got == 0 && info.si_pid == pid;
}

bool reap(pid_t pid, int* status) {
    pid_t reaped;
    do {
        reaped = waitpid(pid, status, 0);
    } while (reaped < 0 && errno == EINTR);
    return reaped == pid;
}

}  // namespace detail

namespace {

constexpr long kStopCheckNs = 100L * 1000 * 1000;  // without a pidfd: checks this far apart
constexpr uint64_t kStopChecksPerSecond = 1000L * 1000 * 1000 / kStopCheckNs;

// Waits up to seconds for pid to end, without reaping it. A pidfd makes it one poll;
// without one (a kernel before 5.3) it checks every 100 ms.
bool ended_within(pid_t pid, uint32_t seconds) {
    bool gone = false;
#ifdef SYS_pidfd_open
    UniqueFd handle(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (handle) {
        pollfd p{handle.get(), POLLIN, 0};
        const int64_t ms = static_cast<int64_t>(seconds) * 1000;
        for (;;) {
            const int ready = poll(&p, 1, ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms));
            if (ready >= 0 || errno != EINTR) break;
        }
        return detail::ended_unreaped(pid, WNOHANG, &gone) || gone;
    }
#endif
    for (uint64_t check = 0; check <= static_cast<uint64_t>(seconds) * kStopChecksPerSecond; ++check) {
        if (detail::ended_unreaped(pid, WNOHANG, &gone) || gone) return true;
        timespec ts{0, kStopCheckNs};
        nanosleep(&ts, nullptr);
    }
    return false;
}

// Owner of a posix_spawn attribute set.
class SpawnAttributes {
public:
    SpawnAttributes() { ok_ = posix_spawnattr_init(&attr_) == 0; }
    ~SpawnAttributes() {
        if (ok_) posix_spawnattr_destroy(&attr_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    // A group of its own when asked, the caller's mask, every caught signal at its default.
    bool prepare(const sigset_t& mask, bool own_group) {
        if (!ok_) return false;
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig = 1; sig < NSIG; ++sig) {
            if (detail::signal_is_caught(sig)) sigaddset(&defaults, sig);
        }
        const short flags = static_cast<short>((own_group ? POSIX_SPAWN_SETPGROUP : 0) |
                                               POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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

// Owner of a posix_spawn file-action list: the given descriptors onto 1 and 2.
class SpawnFileActions {
public:
    SpawnFileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnFileActions() {
        if (ok_) posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;

    // dup2 onto the descriptor itself clears its close-on-exec flag (glibc 2.29 and
    // later), so a pipe that landed on 1 or 2 still reaches the program.
    bool prepare(const int (&std_fds)[2]) {
        for (int i = 0; ok_ && i < 2; ++i) {
            if (std_fds[i] >= 0) {
                ok_ = posix_spawn_file_actions_adddup2(&actions_, std_fds[i], STDOUT_FILENO + i) == 0;
            }
        }
        return ok_;
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    bool ok_ = false;
};

// The slow way, by a fork of the whole process: taken only when posix_spawnp gave up,
// so that a program that cannot be executed still yields a child that exits 127 (and a
// script without "#!" still runs through the shell, as execvpe does it). Between fork
// and exec only async-signal-safe calls on what was built before.
pid_t fork_and_exec(const char* const* argv, char* const* envp, const int (&std_fds)[2],
                    bool own_group, const detail::BlockAllSignals& blocked) {
    pid_t pid = fork();
    if (pid == 0) {
        if (own_group) setpgid(0, 0);
        for (int target = STDOUT_FILENO; target <= STDERR_FILENO; ++target) {
            const int fd = std_fds[target - STDOUT_FILENO];
            if (fd < 0) continue;
            // dup2 onto itself keeps close-on-exec: clear the flag explicitly.
            if (fd != target) dup2(fd, target);
            fcntl(target, F_SETFD, 0);
        }
        blocked.reset_in_child();
        execvpe(argv[0], const_cast<char* const*>(argv), envp);
        _exit(kExecFailedStatus);
    }
    return pid;
}

// The child's environment, built before the start: this process's, with every entry
// of extra (NAME=value) in place of one of the same name; of names given twice in
// extra, the later entry.
class ChildEnvironment {
public:
    explicit ChildEnvironment(const char* const* extra) {
        if (extra == nullptr) return;
        for (const char* const* entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            if (!replaced(*entry, extra)) entries_.push_back(*entry);
        }
        for (const char* const* entry = extra; *entry != nullptr; ++entry) {
            if (!replaced(*entry, entry + 1)) entries_.push_back(*entry);  // the last one wins
        }
        entries_.push_back(nullptr);
    }
    char* const* get() const {
        return entries_.empty() ? environ : const_cast<char* const*>(entries_.data());
    }

private:
    static bool replaced(const char* entry, const char* const* extra) {
        const char* equals = std::strchr(entry, '=');
        const std::size_t name = equals != nullptr ? static_cast<std::size_t>(equals - entry) : std::strlen(entry);
        for (const char* const* e = extra; *e != nullptr; ++e) {
            if (std::strncmp(*e, entry, name) == 0 && (*e)[name] == '=') return true;
        }
        return false;
    }
    std::vector<const char*> entries_;  // empty: this process's own environment
};

// posix_spawnp starts the child without copying this process's page tables (glibc
// uses clone with CLONE_VM | CLONE_VFORK), which a fork would do for every job.
// The pid reaches publish while every signal is still blocked, so a signal handler
// never runs between the start of the child and the moment its pid is recorded.
pid_t spawn_child(const char* const* argv, const ChildOptions& options) {
    if (argv == nullptr || argv[0] == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const ChildEnvironment environment(options.extra_env);
    const int std_fds[2] = {options.stdout_fd, options.stderr_fd};
    SpawnFileActions actions;
    detail::BlockAllSignals blocked;
    SpawnAttributes attributes;
    pid_t pid = -1;
    // It fails when the program cannot be executed too: its own child is gone by then.
    if (!actions.prepare(std_fds) ||
        !attributes.prepare(blocked.saved_mask(), options.own_group) ||
        posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), const_cast<char* const*>(argv),
                     environment.get()) != 0) {
        pid = fork_and_exec(argv, environment.get(), std_fds, options.own_group, blocked);
        if (pid < 0) return -1;
    }
    // Also from this side, so the group exists whichever process runs first (after the
    // child's exec this fails with EACCES, and the group is there anyway).
    if (options.own_group) setpgid(pid, pid);
    if (options.publish != nullptr) options.publish(pid);
    return pid;
}

}  // namespace

ChildProcess::ChildProcess(const char* const* argv, const ChildOptions& options) : options_(options) {
    const pid_t pid = spawn_child(argv, options);
    pid_ = pid > 0 ? pid : 0;
}

ChildProcess::~ChildProcess() {
    if (running()) (void)stop();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { reset_to(std::move(other)); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        if (running()) (void)stop();
        reset_to(std::move(other));
    }
    return *this;
}

void ChildProcess::reset_to(ChildProcess&& other) noexcept {
    pid_ = other.pid_;
    options_ = other.options_;
    other.pid_ = 0;
}

int ChildProcess::wait() {
    int status = -1;
    (void)finish(0, &status);
    return status;
}

bool ChildProcess::try_wait(int* status) { return finish(WNOHANG, status); }

bool ChildProcess::finish(int options, int* status) {
    *status = -1;
    if (!running()) return true;
    bool gone = false;
    const bool ended = detail::ended_unreaped(pid_, options, &gone);
    if (!ended && !gone) return false;  // still running (WNOHANG)
    const pid_t pid = pid_;
    pid_ = 0;
    if (options_.withdraw != nullptr) options_.withdraw(pid);
    int reaped = 0;
    if (ended && detail::reap(pid, &reaped)) *status = reaped;
    return true;
}

void ChildProcess::signal(int sig) const { signal_group_and_child(pid_, sig); }

int ChildProcess::stop() {
    if (!running()) return -1;
    signal(SIGTERM);
    if (options_.stop == StopPolicy::TermThenKill && !ended_within(pid_, options_.grace_s)) {
        signal(SIGKILL);
    }
    return wait();
}

bool exited_ok(int wait_status) {
    return wait_status >= 0 && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

void child_end_note(int wait_status, char* out, std::size_t size) {
    if (size == 0) return;
    out[0] = '\0';
    if (wait_status < 0 || !WIFSIGNALED(wait_status)) return;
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
