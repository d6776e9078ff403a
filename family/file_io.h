// What both data movers need around raw descriptors, on top of the whole-buffer
// loops of common/full_io.h: zero tests, write-back hints, and the restore
// target's writer (direct I/O where the target takes it, sparse writes).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/full_io.h"

namespace ruk {

// True when all length bytes are zero.
bool is_all_zero(const unsigned char* data, std::size_t length);

}  // namespace ruk

namespace ruk {

// Starts the kernel's write-back of what a sequential writer has written, a
// stretch at a time, so that the final fsync finds little left to do.
class WritebackWindow {
public:
    explicit WritebackWindow(int fd) : fd_(fd) {}
    // Everything below end has been written.
    void written(uint64_t end);

private:
    static constexpr uint64_t kStretch = 32ull << 20;
    int fd_;
    uint64_t started_ = 0;
};

}  // namespace ruk

namespace ruk {

// Granule of sparse writes: a run of this many zero bytes is left unwritten.
inline constexpr std::size_t kSparseGranule = 4096;

// Alignment of buffers, offsets and lengths for direct I/O: the largest logical
// sector in common use, so it suits any file system or device that takes direct
// I/O at all.
inline constexpr std::size_t kDirectAlignment = 4096;

struct AlignedDelete {
    void operator()(unsigned char* p) const;
};
using AlignedBuffer = std::unique_ptr<unsigned char[], AlignedDelete>;

// length bytes, uninitialised, aligned to kDirectAlignment.
AlignedBuffer make_aligned_buffer(std::size_t length);

// Writes a restore target past the page cache where the target takes direct I/O,
// so that restoring a whole disk neither pushes the host's cached data out nor
// piles up dirty pages for the final fsync, and a later read-back sees what
// reached the disk; through the page cache otherwise. Buffers should come from
// make_aligned_buffer: a write whose buffer, offset or length is not aligned (the
// end of a source of odd size), or that the target refuses to take directly
// (EINVAL), switches the descriptor to the page cache for the rest of the run.
class TargetWriter {
public:
    explicit TargetWriter(int fd);

    // Writes all length bytes at offset; 0 or -1 with errno set.
    int write(const unsigned char* data, std::size_t length, uint64_t offset);

    // Writes the non-zero granules of data at offset and skips the zero ones, for a
    // target whose bytes are known to read as zero already (a new or empty file): the
    // holes of a sparse image stay holes. 0 or -1 with errno set.
    int write_sparse(const unsigned char* data, std::size_t length, uint64_t offset);

    bool direct() const { return direct_; }

private:
    bool to_page_cache();

    int fd_;
    bool direct_ = false;
};

}  // namespace ruk
