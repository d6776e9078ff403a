// run_command: one tool in a process group of its own, with a time limit
// (SIGTERM, then SIGKILL after a grace time) and capture of stdout and stderr.
#include "common/runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "common/fd.h"
#include "common/process.h"
#include "common/process_internal.h"
#include "common/runner_internal.h"

namespace ruk {
namespace {

constexpr const char* kLvmQuietEnvName = "LVM_SUPPRESS_FD_WARNINGS";
constexpr const char* kLvmQuietEnvValue = "1";

// Read by signal handlers: must be a plain lock-free atomic.
std::atomic<pid_t> g_active_child{0};
std::atomic<int> g_active_capture_fd{-1};
std::atomic<bool> g_active_never_kill{false};
static_assert(std::atomic<pid_t>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

time_t monotonic_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// The caller's buffer, filled up to capacity - 1 bytes and kept NUL-terminated;
// what does not fit is read and dropped so the child never blocks on a full pipe.
class Capture {
public:
    Capture(char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {
        if (buffer_ == nullptr) capacity_ = 0;
        if (capacity_ > 0) buffer_[0] = '\0';
    }

    void append(const char* data, std::size_t n) {
        if (capacity_ == 0) return;
        std::size_t room = capacity_ - 1 - stored_;
        std::size_t take = n < room ? n : room;
        if (take > 0) {
            memcpy(buffer_ + stored_, data, take);
            stored_ += take;
            buffer_[stored_] = '\0';
        }
    }

private:
    char* buffer_;
    std::size_t capacity_;
    std::size_t stored_ = 0;
};

enum class ReadOutcome { Data, Closed };

// One read of at most one chunk; end of file and read errors both end the capture.
ReadOutcome read_chunk(int fd, Capture& capture) {
    char chunk[kRunReadChunk];
    ssize_t n;
    do {
        n = read(fd, chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return ReadOutcome::Closed;
    capture.append(chunk, static_cast<std::size_t>(n));
    return ReadOutcome::Data;
}

// What poll reported for the pipe (revents): takes one chunk when there is one.
// Returns false once the pipe is finished (end of file or an error).
bool take_output(int fd, short revents, Capture& capture) {
    if (revents == 0) return true;
    if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) return false;
    return read_chunk(fd, capture) == ReadOutcome::Data;
}

// Waits up to timeout_ms for output and takes one chunk if there is any.
// Returns false once the pipe is finished (end of file or an error).
bool pump_once(int fd, Capture& capture, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, timeout_ms);
    if (ready < 0) return errno == EINTR;
    return ready == 0 || take_output(fd, p.revents, capture);
}

// A descriptor that becomes readable when the child ends, so that waiting for that
// needs no sleep. Without one (a kernel before 5.3, no descriptor left) the wait falls
// back to passes of a fixed length.
UniqueFd open_child_handle(pid_t pid) {
#ifdef SYS_pidfd_open
    return UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));  // always close-on-exec
#else
    (void)pid;
    return UniqueFd();
#endif
}

// One pass of the wait: until output arrives, the child ends or timeout_ms is over,
// whichever comes first; takes one chunk of output if there is any and closes a
// finished pipe.
void wait_pass(UniqueFd& read_end, UniqueFd& child_handle, Capture& capture, int timeout_ms) {
    pollfd fds[2];
    nfds_t count = 0;
    if (read_end) fds[count++] = {read_end.get(), POLLIN, 0};
    if (child_handle) fds[count++] = {child_handle.get(), POLLIN, 0};
    const int ready = poll(count > 0 ? fds : nullptr, count, timeout_ms);
    if (ready < 0) {
        if (errno == EINTR) return;
        // poll itself failed: give up the capture and wait in plain sleeps from here on.
        g_active_capture_fd.store(-1);  // withdrawn from handlers before it is closed
        read_end.reset();
        child_handle.reset();
        return;
    }
    if (ready > 0 && read_end && !take_output(read_end.get(), fds[0].revents, capture)) {
        g_active_capture_fd.store(-1);
        read_end.reset();
    }
}

// Milliseconds until the monotonic clock's whole seconds reach deadline_s, at least 0,
// at most cap_ms.
int wait_ms_until(time_t deadline_s, int cap_ms) {
    const int64_t left = static_cast<int64_t>(deadline_s) * 1000 - monotonic_ms();
    if (left <= 0) return 0;
    return left < cap_ms ? static_cast<int>(left) : cap_ms;
}

// Reads what is left after the child was reaped until end of file, but no longer
// than limit_ms: a background descendant may hold the write end open for hours.
void drain(int fd, Capture& capture, int limit_ms) {
    const int64_t deadline = monotonic_ms() + limit_ms;
    for (;;) {
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) return;
        if (!pump_once(fd, capture, static_cast<int>(left))) return;
    }
}

// In the child, between fork and exec: only calls that are fine there.
[[noreturn]] void exec_child(const char* const* argv, const char* const* extra_env, int write_fd,
                             const detail::BlockAllSignals& blocked) {
    setpgid(0, 0);
    if (write_fd >= 0) {
        dup2(write_fd, STDOUT_FILENO);
        dup2(write_fd, STDERR_FILENO);
        // dup2 onto itself keeps close-on-exec (the pipe can land on 1 or 2 when the
        // parent had them closed), so clear the flag explicitly.
        fcntl(STDOUT_FILENO, F_SETFD, 0);
        fcntl(STDERR_FILENO, F_SETFD, 0);
        if (write_fd > STDERR_FILENO) close(write_fd);
    }
    blocked.reset_in_child();
    setenv(kLvmQuietEnvName, kLvmQuietEnvValue, 1);
    if (extra_env != nullptr) {
        for (const char* const* entry = extra_env; *entry != nullptr; ++entry) {
            char* copy = strdup(*entry);
            if (copy != nullptr) putenv(copy);
        }
    }
    execvp(argv[0], const_cast<char* const*>(argv));
    _exit(kExecFailedStatus);
}

// The child's end is learnt with WNOWAIT, so it stays a zombie and its pid cannot be
// given to another process while it is still published for signal handlers; it is
// forgotten there first and reaped after. true when the child ended (it is then reaped
// and *status is set); false when it still runs (only with WNOHANG in options), or with
// *gone set when it cannot be waited for.
bool forget_and_reap(pid_t pid, int options, int* status, bool* gone) {
    siginfo_t info{};
    int got;
    do {
        info.si_pid = 0;
        got = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | options);
    } while (got != 0 && errno == EINTR);
    *gone = got != 0;  // reaped elsewhere: nothing left to wait for
    if (got != 0 || info.si_pid != pid) return false;
    g_active_child.store(0);
    pid_t reaped;
    do {
        reaped = waitpid(pid, status, 0);
    } while (reaped < 0 && errno == EINTR);
    return reaped == pid;
}

}  // namespace

namespace detail {

int run_command_timed(const char* const* argv, const char* const* extra_env,
                      uint32_t time_limit_s, bool capture, char* buffer, std::size_t capacity,
                      RunResult* result, const RunTiming& timing) {
    RunResult local{};
    RunResult& out = result != nullptr ? *result : local;
    out.exit_code = -1;
    out.timed_out = 0;
    if (argv == nullptr || argv[0] == nullptr) return -1;

    Capture sink(capture ? buffer : nullptr, capture ? capacity : 0);
    UniqueFd read_end;
    UniqueFd write_end;
    if (capture) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return -1;
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
    }

    pid_t pid;
    {
        BlockAllSignals blocked;
        pid = fork();
        if (pid == 0) exec_child(argv, extra_env, write_end.get(), blocked);
        if (pid > 0) {
            g_active_capture_fd.store(read_end.get());
            g_active_never_kill.store(timing.never_kill);
            g_active_child.store(pid);
        }
    }
    if (pid < 0) return -1;  // both pipe ends close with their owners

    setpgid(pid, pid);
    write_end.reset();
    UniqueFd child_handle = open_child_handle(pid);
    const time_t start_s = monotonic_s();
    time_t term_sent_s = 0;
    time_t noticed_s = 0;  // the last still_waiting call (never_kill)
    bool term_sent = false;
    int status = 0;
    bool have_status = false;

    for (;;) {
        // Every pass ends by the next deadline at the latest (time limit, kill grace), so
        // a child that ends or is due a signal is seen to at once.
        const time_t deadline_s =
            !term_sent          ? start_s + static_cast<time_t>(time_limit_s)
            : timing.never_kill ? noticed_s + static_cast<time_t>(timing.still_waiting_every_s)
                                : term_sent_s + static_cast<time_t>(timing.kill_grace_s);
        wait_pass(read_end, child_handle, sink,
                  wait_ms_until(deadline_s, read_end ? kRunPollMs : kRunSleepMs));

        bool gone = false;
        if (forget_and_reap(pid, WNOHANG, &status, &gone)) {
            have_status = true;
            break;
        }
        if (gone) break;

        const time_t now_s = monotonic_s();
        if (term_sent && timing.never_kill) {
            if (now_s - noticed_s >= static_cast<time_t>(timing.still_waiting_every_s)) {
                noticed_s = now_s;
                if (timing.still_waiting != nullptr) {
                    timing.still_waiting(argv[0], static_cast<uint32_t>(now_s - term_sent_s));
                }
            }
        } else if (term_sent) {
            if (now_s - term_sent_s >= static_cast<time_t>(timing.kill_grace_s)) {
                signal_group_and_child(pid, SIGKILL);
                have_status = forget_and_reap(pid, 0, &status, &gone);
                break;
            }
        } else if (now_s - start_s >= static_cast<time_t>(time_limit_s)) {
            out.timed_out = 1;
            term_sent_s = now_s;
            noticed_s = now_s;
            term_sent = true;
            signal_group_and_child(pid, SIGTERM);
        }
    }
    g_active_child.store(0);
    g_active_capture_fd.store(-1);

    if (read_end) drain(read_end.get(), sink, timing.drain_limit_ms);
    read_end.reset();

    if (have_status && WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
    return 0;
}

}  // namespace detail

int run_command(const char* const* argv, const char* const* extra_env, uint32_t time_limit_s,
                bool capture, char* buffer, std::size_t capacity, RunResult* result) {
    return detail::run_command_timed(argv, extra_env, time_limit_s, capture, buffer, capacity,
                                     result, detail::RunTiming{});
}

int run_command_never_kill(const char* const* argv, const char* const* extra_env,
                           uint32_t time_limit_s, bool capture, char* buffer, std::size_t capacity,
                           RunResult* result,
                           void (*still_waiting)(const char* program, uint32_t waited_s)) {
    detail::RunTiming timing;
    timing.never_kill = true;
    timing.still_waiting = still_waiting;
    return detail::run_command_timed(argv, extra_env, time_limit_s, capture, buffer, capacity,
                                     result, timing);
}

pid_t run_command_active_child() { return g_active_child.load(); }

bool run_command_active_child_never_kill() { return g_active_never_kill.load(); }

int run_command_active_capture_fd() { return g_active_capture_fd.load(); }

}  // namespace ruk
