// Block compression behind one codec number: stored, zstd or lz4. Compression
// failures fold into "store uncompressed"; decoder errors become Corrupt.
#include "common/codec.h"

#include <lz4.h>
#include <zstd.h>

#include <climits>
#include <cstring>

namespace ruk {
namespace {

// lz4 counts in int; larger blocks are not for it.
int lz4_size(std::size_t n) { return n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

}  // namespace

// The default case serves Stored, whose output is as long as its input, and also any unknown
// number. For Lz4 a result of 0 means the library does not accept that size.
std::size_t compress_bound(int codec, std::size_t length) {
    switch (codec) {
        case Zstd: return ZSTD_compressBound(length);
        case Lz4: {
            int bound = LZ4_compressBound(static_cast<int>(length));
            return bound > 0 ? static_cast<std::size_t>(bound) : 0;
        }
        default: return length;
    }
}

// level matters only to zstd. When 0 comes back, destination may already have been partly written,
// so the caller must take the block from source.
std::size_t compress_block(int codec, int level, const void* source, std::size_t source_length,
                           void* destination, std::size_t capacity) {
    std::size_t produced = 0;
    switch (codec) {
        case Zstd: {
            std::size_t n = ZSTD_compress(destination, capacity, source, source_length, level);
            if (ZSTD_isError(n)) return 0;
            produced = n;
            break;
        }
        case Lz4: {
            if (source_length > static_cast<std::size_t>(INT_MAX)) return 0;
            // Capping the capacity at INT_MAX only understates the room, so lz4 still can't write
            // past the buffer.
            int n = LZ4_compress_default(static_cast<const char*>(source), static_cast<char*>(destination),
                                         static_cast<int>(source_length), lz4_size(capacity));
            if (n <= 0) return 0;
            produced = static_cast<std::size_t>(n);
            break;
        }
        default: return 0;
    }
    // A 4096-byte block that compresses to 4096 gives 0, one that reaches 4095 gives 4095. An
    // empty source always gives 0.
    return produced < source_length ? produced : 0;
}

// out_length may be null and is set only on Ok. A block that decodes to less than capacity is
// still Ok, so a caller expecting an exact size has to compare it.
ErrorCode decompress_block(int codec, const void* source, std::size_t source_length,
                           void* destination, std::size_t capacity, std::size_t* out_length) {
    std::size_t produced = 0;
    switch (codec) {
        case Stored:
            if (capacity < source_length) return InvalidArgument;
            // memcpy must not get null pointers even for zero bytes, and an empty block may come
            // with them.
            if (source_length > 0) std::memcpy(destination, source, source_length);
            produced = source_length;
            break;
        case Zstd: {
            std::size_t n = ZSTD_decompress(destination, capacity, source, source_length);
            if (ZSTD_isError(n)) return Corrupt;
            produced = n;
            break;
        }
        case Lz4: {
            if (source_length > static_cast<std::size_t>(INT_MAX)) return Corrupt;
            int n = LZ4_decompress_safe(static_cast<const char*>(source), static_cast<char*>(destination),
                                        static_cast<int>(source_length), lz4_size(capacity));
            // Zero is a valid result here, unlike in compression: it is an empty block.
            if (n < 0) return Corrupt;
            produced = static_cast<std::size_t>(n);
            break;
        }
        default: return InvalidArgument;
    }
    if (out_length != nullptr) *out_length = produced;
    return Ok;
}

}  // namespace ruk
