// What the data movers do around raw descriptors besides the plain loops: zero
// tests, sparse writes, write-back hints.
#include "family/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/fd.h"

namespace ruk {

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
