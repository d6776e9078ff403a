// One block of a backup on its way into and out of the companion file:
// zero detection, compression and the two CRC-32C checksums of its index record.
#include "family/block_codec.h"

#include <cstring>

#include "common/codec.h"
#include "common/crc32c.h"
#include "family/file_io.h"

namespace ruk {

// Turns one raw block into stored bytes plus the index record that describes them, and back again.
// Encoding ends in one of three ways: a zero block with nothing stored, the raw bytes unchanged,
// or compressed bytes in scratch. Decoding checks the stored CRC, decompresses, then checks the
// length and the raw CRC; the first check that fails names the fault. *stored points into a buffer
// of the caller, which must stay unchanged until those bytes have been used.
void encode_block(int codec, int level, const unsigned char* raw, std::size_t raw_length,
                  unsigned char* scratch, std::size_t scratch_capacity, IndexRecord& record,
                  const unsigned char** stored) {
    record.raw_length = static_cast<uint32_t>(raw_length);
    // Taken before the zero test, so a zero block's record carries the CRC of its contents too.
    record.raw_crc = crc32c(0, raw, raw_length);
    record.reserved0 = 0;
    // The digest that read_meta checks covers whole records, reserved bytes included, so no
    // leftovers may stay here.
    std::memset(record.reserved1, 0, sizeof record.reserved1);
    if (is_all_zero(raw, raw_length)) {
        record.flags = kBlockZero;
        record.codec = Stored;
        record.stored_length = 0;
        record.stored_crc = 0;
        *stored = raw;
        return;
    }
    record.flags = 0;
    std::size_t packed = compress_block(codec, level, raw, raw_length, scratch, scratch_capacity);
    if (packed == 0) {
        // Not compressible (or stored by choice): the raw bytes go out as they are.
        record.codec = Stored;
        record.stored_length = static_cast<uint32_t>(raw_length);
        // The stored bytes are the raw bytes, so one checksum serves both fields.
        record.stored_crc = record.raw_crc;
        *stored = raw;
        return;
    }
    record.codec = static_cast<uint8_t>(codec);
    record.stored_length = static_cast<uint32_t>(packed);
    record.stored_crc = crc32c(0, scratch, packed);
    *stored = scratch;
}

BlockFault decode_block(const IndexRecord& record, const unsigned char* stored, unsigned char* raw,
                        std::size_t raw_capacity) {
    if (crc32c(0, stored, record.stored_length) != record.stored_crc) return BlockFault::StoredCrc;
    std::size_t produced = 0;
    ErrorCode rc = decompress_block(record.codec, stored, record.stored_length, raw, raw_capacity,
                                    &produced);
    if (rc != Ok) return BlockFault::Undecodable;
    if (produced != record.raw_length) return BlockFault::WrongLength;
    // Catches a decode that succeeds with the right length but the wrong contents.
    if (crc32c(0, raw, produced) != record.raw_crc) return BlockFault::RawCrc;
    return BlockFault::None;
}

const char* block_fault_text(BlockFault fault) {
    switch (fault) {
        case BlockFault::None: return "no fault";
        case BlockFault::StoredCrc: return "stored bytes fail their CRC-32C check";
        case BlockFault::Undecodable: return "stored bytes do not decompress";
        case BlockFault::WrongLength: return "stored bytes decompress to the wrong length";
        case BlockFault::RawCrc: return "decompressed data fails its CRC-32C check";
    }
    // Reached by a value that is none of the enumerators.
    return "unknown fault";
}

}  // namespace ruk
