// What both data movers need around raw descriptors, on top of the whole-buffer
// loops of common/full_io.h: zero tests, sparse writes, write-back hints.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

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

// Writes the non-zero granules of data at offset and skips the zero ones, for a
// target whose bytes are known to read as zero already (a new or empty file): the
// holes of a sparse image stay holes. 0 or -1 with errno set.
int pwrite_sparse(int fd, const unsigned char* data, std::size_t length, uint64_t offset);

}  // namespace ruk
