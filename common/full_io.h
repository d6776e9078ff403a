// Whole-buffer reads and writes that retry short transfers and EINTR, for every
// program of the system.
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

}  // namespace ruk
