// Block compression behind one codec number: 0 stored, 1 zstd, 2 lz4.
#pragma once

#include <cstddef>

#include "common/log.h"

namespace ruk {

enum Codec : int {
    Stored = 0,
    Zstd = 1,
    Lz4 = 2,
};

// Largest possible compressed size of length bytes.
std::size_t compress_bound(int codec, std::size_t length);

// Compressed length, or 0 meaning "store the block uncompressed" (also on any error
// and whenever the result would not be strictly smaller than the source).
std::size_t compress_block(int codec, int level, const void* source, std::size_t source_length,
                           void* destination, std::size_t capacity);

// Ok, InvalidArgument (unknown codec, stored block too big) or Corrupt (decoder error).
ErrorCode decompress_block(int codec, const void* source, std::size_t source_length,
                           void* destination, std::size_t capacity, std::size_t* out_length);

}  // namespace ruk
