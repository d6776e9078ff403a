// The relay loop: poll on the pipes and on the child's pidfd, pass chunks on.
#include "common/relay.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "common/process_internal.h"

namespace ruk {
namespace {

constexpr int kMaxStreams = kRelayStreams + 1;  // the runner's capture pipe fits too
// After the child ended: at most this many chunks more, so that a background
// descendant that keeps writing cannot hold us for ever.
constexpr int kDrainPasses = 256;

// Signal-safe: all of data to fd, or false.
bool write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Signal-safe: one chunk from from[i] to to[i]; a finished stream gets -1.
void pass_chunk(int* from, int* to, int i) {
    char chunk[kRelayChunk];
    ssize_t n;
    do {
        n = read(from[i], chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        from[i] = -1;
        return;
    }
    if (to[i] >= 0 && !write_all(to[i], chunk, static_cast<std::size_t>(n))) to[i] = -1;
}

// Signal-safe: one poll over the open streams (and the pidfd, when there is one); passes
// a chunk from each ready stream. timeout_ms 0 only takes what is there already.
// Returns the number of streams that were ready.
int pass_once(int* from, int* to, int count, int pidfd, int timeout_ms) {
    pollfd fds[kMaxStreams + 1];
    int index[kMaxStreams + 1];
    nfds_t n = 0;
    for (int i = 0; i < count; ++i) {
        if (from[i] < 0) continue;
        index[n] = i;
        fds[n++] = {from[i], POLLIN, 0};
    }
    if (pidfd >= 0) {
        index[n] = -1;
        fds[n++] = {pidfd, POLLIN, 0};
    }
    if (n == 0) return 0;
    const int ready = poll(fds, n, timeout_ms);
    if (ready <= 0) return 0;
    int passed = 0;
    for (nfds_t k = 0; k < n; ++k) {
        if (index[k] < 0 || fds[k].revents == 0) continue;
        pass_chunk(from, to, index[k]);
        ++passed;
    }
    return passed;
}

}  // namespace

void relay_pass(int* from, int* to, int count, int timeout_ms) {
    bool open_stream = false;
    for (int i = 0; i < count && i < kMaxStreams; ++i) open_stream = open_stream || from[i] >= 0;
    if (open_stream) {
        (void)pass_once(from, to, count < kMaxStreams ? count : kMaxStreams, -1, timeout_ms);
        return;
    }
    timespec ts{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000 * 1000};
    (void)nanosleep(&ts, nullptr);
}

bool RelayPipes::open() {
    for (int i = 0; i < kRelayStreams; ++i) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        read_[i].reset(fds[0]);
        write_[i].reset(fds[1]);
    }
    for (int i = 0; i < kRelayStreams; ++i) {
        read_fds_[i] = read_[i].get();
        child_fds_[i] = write_[i].get();
    }
    return true;
}

void RelayPipes::close_child_ends() {
    for (int i = 0; i < kRelayStreams; ++i) {
        write_[i].reset();
        child_fds_[i] = -1;
    }
}

namespace {

enum class Look { Ended, Running, Gone };

// One look at pid (blocking or not). With keep_zombie the end is only seen (WNOWAIT),
// else the child is reaped into *status. Async-signal-safe.
Look look_at(pid_t pid, bool keep_zombie, bool block, int* status) {
    const int hang = block ? 0 : WNOHANG;
    if (keep_zombie) {
        bool gone = false;
        if (detail::ended_unreaped(pid, hang, &gone)) return Look::Ended;
        return gone ? Look::Gone : Look::Running;
    }
    pid_t got;
    do {
        got = waitpid(pid, status, hang);
    } while (got < 0 && errno == EINTR);
    if (got == pid) return Look::Ended;
    return got < 0 ? Look::Gone : Look::Running;
}

bool relay_until(pid_t pid, const int* from_in, const int* to_in, int count, bool keep_zombie,
                 int* status) {
    int from[kMaxStreams];
    int to[kMaxStreams];
    if (count > kMaxStreams) count = kMaxStreams;
    for (int i = 0; i < count; ++i) {
        from[i] = from_in[i];
        to[i] = to_in != nullptr ? to_in[i] : -1;
    }
#ifdef SYS_pidfd_open
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    const int pidfd = -1;
#endif
    bool ended = false;
    for (;;) {
        const Look now = look_at(pid, keep_zombie, false, status);
        if (now != Look::Running) {
            ended = now == Look::Ended;
            break;
        }
        bool open_stream = false;
        for (int i = 0; i < count; ++i) open_stream = open_stream || from[i] >= 0;
        if (!open_stream && pidfd < 0) {
            // Nothing to relay and nothing to poll on: a plain blocking wait.
            ended = look_at(pid, keep_zombie, true, status) == Look::Ended;
            break;
        }
        (void)pass_once(from, to, count, pidfd, pidfd >= 0 ? -1 : kRelayPollMs);
    }
    if (pidfd >= 0) close(pidfd);
    for (int pass = 0; pass < kDrainPasses && pass_once(from, to, count, -1, 0) > 0; ++pass) {
    }
    return ended;
}

}  // namespace

bool relay_until_reaped(pid_t pid, const int* from, const int* to, int count, int* status) {
    return relay_until(pid, from, to, count, false, status);
}

bool relay_until_ended(pid_t pid, const int* from, const int* to, int count) {
    return relay_until(pid, from, to, count, true, nullptr);
}

}  // namespace ruk
