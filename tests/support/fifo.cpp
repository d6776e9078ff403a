// Fifo: mkfifo, a non-blocking reader and a writer of its own to hold the pipe open,
// and a poll with a deadline for each line.
#include "tests/support/fifo.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ruk::test {

// Carries newline-terminated messages between processes over a named pipe. Bytes that arrive past
// a newline stay in buffered_ for the next read_line, so one read may serve several calls.
// write_to_fifo is the sending side and needs a reader that already has the pipe open.
Fifo::Fifo(std::string path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0 && errno != EEXIST) {
        throw std::runtime_error("mkfifo " + path_ + ": " + std::strerror(errno));
    }
    read_fd_.reset(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // The read end must come first: a non-blocking write-only open fails with ENXIO while nobody
    // reads.
    if (read_fd_) write_fd_.reset(::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!read_fd_ || !write_fd_) {
        throw std::runtime_error("open fifo " + path_ + ": " + std::strerror(errno));
    }
}

Fifo::~Fifo() {
    if (!path_.empty() && read_fd_) (void)::unlink(path_.c_str());
}

std::optional<std::string> Fifo::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered lines come before the deadline check, so a zero timeout still returns one,
        // though it never polls the pipe.
        size_t nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{read_fd_.get(), POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buf[4096];
        ssize_t n = ::read(read_fd_.get(), buf, sizeof buf);
        if (n > 0) buffered_.append(buf, static_cast<size_t>(n));
    }
}

// False when the path is missing or has no reader; it never waits for one.
bool write_to_fifo(const std::string& path, std::string_view line) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    std::string text(line);
    text += '\n';
    // One write keeps lines up to PIPE_BUF whole among concurrent writers.
    return ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

}  // namespace ruk::test
