// Whole-buffer reads and writes that retry short transfers and EINTR.
#include "common/full_io.h"

#include <unistd.h>

#include <cerrno>

namespace ruk {

ssize_t pread_full(int fd, void* buffer, std::size_t length, uint64_t offset) {
    auto* p = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, p + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

namespace {

// Writes all of buffer with `step(pointer, count, done)`, retrying EINTR and short
// writes; a write of nothing counts as EIO so the loop cannot spin.
template <class Step>
int write_all(const void* buffer, std::size_t length, Step step) {
    const auto* p = static_cast<const unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = step(p + done, length - done, done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

int pwrite_full(int fd, const void* buffer, std::size_t length, uint64_t offset) {
    return write_all(buffer, length, [&](const unsigned char* p, std::size_t n, std::size_t done) {
        return ::pwrite(fd, p, n, static_cast<off_t>(offset + done));
    });
}

int write_full(int fd, const void* buffer, std::size_t length) {
    return write_all(buffer, length, [&](const unsigned char* p, std::size_t n, std::size_t) {
        return ::write(fd, p, n);
    });
}

}  // namespace ruk
