// Whole-buffer reads and writes that retry short transfers and EINTR.
#include "family/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/fd.h"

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

bool is_all_zero(const unsigned char* data, std::size_t length) {
    if (length == 0) return true;
    // The first byte is zero and every byte equals its successor: libc's memcmp
    // makes this one vectorised pass.
    return data[0] == 0 && std::memcmp(data, data + 1, length - 1) == 0;
}

}  // namespace ruk

namespace ruk {

void WritebackWindow::written(uint64_t end) {
    if (end - started_ < kStretch) return;
    // Only a hint: a failure here shows up again at the fsync.
    (void)::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(end - started_),
                            SYNC_FILE_RANGE_WRITE);
    started_ = end;
}

}  // namespace ruk

namespace ruk {

int pwrite_sparse(int fd, const unsigned char* data, std::size_t length, uint64_t offset) {
    std::size_t pos = 0;
    while (pos < length) {
        std::size_t n = std::min(kSparseGranule, length - pos);
        if (is_all_zero(data + pos, n)) {
            pos += n;
            continue;
        }
        // Extend the run over every following non-zero granule: one write per run.
        std::size_t end = pos + n;
        while (end < length) {
            std::size_t m = std::min(kSparseGranule, length - end);
            if (is_all_zero(data + end, m)) break;
            end += m;
        }
        if (pwrite_full(fd, data + pos, end - pos, offset + pos) != 0) return -1;
        pos = end;
    }
    return 0;
}

}  // namespace ruk
