// What the data movers do around raw descriptors besides the plain loops: zero
// tests, write-back hints, the restore target's writer.
#include "family/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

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

void AlignedDelete::operator()(unsigned char* p) const {
    ::operator delete[](p, std::align_val_t{kDirectAlignment});
}

AlignedBuffer make_aligned_buffer(std::size_t length) {
    return AlignedBuffer(static_cast<unsigned char*>(::operator new[](length, std::align_val_t{kDirectAlignment})));
}

TargetWriter::TargetWriter(int fd) : fd_(fd) {
    int flags = ::fcntl(fd_, F_GETFL);
    // File systems without direct I/O refuse the flag here; the page cache it is.
    direct_ = flags >= 0 && ::fcntl(fd_, F_SETFL, flags | O_DIRECT) == 0;
}

bool TargetWriter::to_page_cache() {
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT) != 0) return false;
    direct_ = false;
    return true;
}

int TargetWriter::write(const unsigned char* data, std::size_t length, uint64_t offset) {
    if (direct_) {
        const bool aligned = reinterpret_cast<std::uintptr_t>(data) % kDirectAlignment == 0 &&
                             offset % kDirectAlignment == 0 && length % kDirectAlignment == 0;
        if (aligned) {
            if (pwrite_full(fd_, data, length, offset) == 0) return 0;
            // A short direct write leaves the rest unaligned; EINVAL says the
            // target wants another alignment. Either way the page cache takes the rest.
            if (errno != EINVAL) return -1;
        }
        if (!to_page_cache()) return -1;
    }
    return pwrite_full(fd_, data, length, offset);
}

int TargetWriter::write_sparse(const unsigned char* data, std::size_t length, uint64_t offset) {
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
        if (write(data + pos, end - pos, offset + pos) != 0) return -1;
        pos = end;
    }
    return 0;
}

}  // namespace ruk
