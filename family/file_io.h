// Whole-buffer reads and writes that retry short transfers and EINTR;
// what both data movers need around raw descriptors.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace ruk {

// Reads up to length bytes at offset; returns the bytes read (less only at end of
// file) or -1 with errno set.
ssize_t pread_full(int fd, void* buffer, std::size_t length, uint64_t offset);

// Writes all length bytes (at offset, or at the file position); 0 or -1 with errno set.
int pwrite_full(int fd, const void* buffer, std::size_t length, uint64_t offset);
int write_full(int fd, const void* buffer, std::size_t length);

// Makes the directory's entries (new names, renames) durable; 0 or -1 with errno set.
int fsync_directory(const char* path);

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
