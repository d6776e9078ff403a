// The 58-byte index record that follows the header of a meta file, one per block
// of the source, sorted by block number; and the flags a record can carry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "domload/backup_header.h"

namespace ruk {

// Bits of IndexRecord::flags.
inline constexpr uint8_t kBlockZero = 0x01;  // all bytes zero; nothing stored in the companion

// Little-endian and packed, like the header. A zero block has stored_length 0,
// codec Stored and the companion offset where its data would have started.
// Both checksums are CRC-32C: stored_crc over the companion bytes (so a damaged
// companion is caught before the decoder sees it), raw_crc over the block itself.
struct IndexRecord {
    uint64_t block_number;      // 0x00: block index; the block starts at block_number * block size
    uint64_t companion_offset;  // 0x08: where the stored bytes start in the companion file
    uint32_t stored_length;     // 0x10: bytes in the companion (0 for a zero block)
    uint32_t raw_length;        // 0x14: bytes of source data (the block size, less for the last block)
    uint8_t codec;              // 0x18: Codec of the stored bytes
    uint8_t flags;              // 0x19: kBlockZero, ...
    uint16_t reserved0;         // 0x1A: zero
    uint32_t stored_crc;        // 0x1C: CRC-32C of the stored bytes (0 for a zero block)
    uint32_t raw_crc;           // 0x20: CRC-32C of the raw block
    uint8_t reserved1[22];      // 0x24: zero
} __attribute__((packed));

static_assert(sizeof(IndexRecord) == kIndexRecordSize);
static_assert(offsetof(IndexRecord, companion_offset) == 0x08);
static_assert(offsetof(IndexRecord, stored_length) == 0x10);
static_assert(offsetof(IndexRecord, raw_length) == 0x14);
static_assert(offsetof(IndexRecord, codec) == 0x18);
static_assert(offsetof(IndexRecord, flags) == 0x19);
static_assert(offsetof(IndexRecord, stored_crc) == 0x1C);
static_assert(offsetof(IndexRecord, raw_crc) == 0x20);
static_assert(offsetof(IndexRecord, reserved1) == 0x24);

}  // namespace ruk
