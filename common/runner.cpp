// run_command: one tool in a process group of its own (a ChildProcess), with a time
// limit (SIGTERM, then SIGKILL after a grace time) and capture of stdout and stderr.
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
#include <vector>

#include "common/clock.h"
#include "common/fd.h"
#include "common/process.h"
#include "common/runner_internal.h"

namespace ruk {
namespace {

constexpr const char* kLvmQuietEnv = "LVM_SUPPRESS_FD_WARNINGS=1";

// Read by signal handlers: must be a plain lock-free atomic.
std::atomic<pid_t> g_active_child{0};
std::atomic<int> g_active_capture_fd{-1};
std::atomic<bool> g_active_never_kill{false};
static_assert(std::atomic<pid_t>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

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

void publish_run_child(pid_t pid) { g_active_child.store(pid); }
void withdraw_run_child(pid_t) { g_active_child.store(0); }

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

    // The environment first: LVM's quiet switch, then the caller's entries (which win).
    std::vector<const char*> env{kLvmQuietEnv};
    for (const char* const* entry = extra_env; entry != nullptr && *entry != nullptr; ++entry) {
        env.push_back(*entry);
    }
    env.push_back(nullptr);
    ChildOptions options;
    options.publish = publish_run_child;
    options.withdraw = withdraw_run_child;
    options.stdout_fd = write_end.get();
    options.stderr_fd = write_end.get();
    options.extra_env = env.data();
    if (timing.never_kill) options.stop = StopPolicy::TermAndWait;
    // Known to the handlers before the child is published with them.
    g_active_capture_fd.store(read_end.get());
    g_active_never_kill.store(timing.never_kill);
    ChildProcess child(argv, options);
    if (!child.running()) {
        g_active_capture_fd.store(-1);
        return -1;  // both pipe ends close with their owners
    }

    write_end.reset();
    UniqueFd child_handle = open_child_handle(child.pid());
    const time_t start_s = monotonic_s();
    time_t term_sent_s = 0;
    time_t noticed_s = 0;  // the last still_waiting call (never_kill)
    bool term_sent = false;
    int status = -1;

    for (;;) {
        // Every pass ends by the next deadline at the latest (time limit, kill grace), so
        // a child that ends or is due a signal is seen to at once.
        const time_t deadline_s =
            !term_sent          ? start_s + static_cast<time_t>(time_limit_s)
            : timing.never_kill ? noticed_s + static_cast<time_t>(timing.still_waiting_every_s)
                                : term_sent_s + static_cast<time_t>(timing.kill_grace_s);
        wait_pass(read_end, child_handle, sink,
                  wait_ms_until(deadline_s, read_end ? kRunPollMs : kRunSleepMs));
        if (child.try_wait(&status)) break;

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
                child.signal(SIGKILL);
                status = child.wait();
                break;
            }
        } else if (now_s - start_s >= static_cast<time_t>(time_limit_s)) {
            out.timed_out = 1;
            term_sent_s = now_s;
            noticed_s = now_s;
            term_sent = true;
            child.signal(SIGTERM);
        }
    }

    g_active_capture_fd.store(-1);

    if (read_end) drain(read_end.get(), sink, timing.drain_limit_ms);
    read_end.reset();

    if (status >= 0 && WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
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
