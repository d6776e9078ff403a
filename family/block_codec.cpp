// One block of a backup on its way into and out of the companion file:
// zero detection, compression, sealing and the two CRC-32C checksums.
#include "family/block_codec.h"

#include <algorithm>
#include <cstring>

#include "common/codec.h"
#include "common/crc32c.h"
#include "family/file_io.h"

namespace ruk {

// Turns one raw block into the bytes stored for it and an index record, and back again. Writing
// runs pack_block, then seal_block; reading runs open_block, then unpack_block. The record carries
// lengths, codec and checksums from step to step, while an output pointer names whichever buffer
// now holds the bytes, so that buffer must stay alive and unchanged until the next step is done.
// The stored CRC covers the bytes exactly as they lie in the companion, the raw CRC the block
// before compression.
std::size_t stored_capacity(uint32_t block_size) {
    std::size_t n = block_size;
    for (int codec : {Zstd, Lz4}) n = std::max(n, compress_bound(codec, block_size));
    return n + kSealOverhead;
}

// XOR with a mask computed from the key, backup id and block number. Writing and checking both
// come through here, so the same three inputs must be at hand when the block is read.
uint32_t record_raw_crc(const IndexRecord& record, const Sealing* sealing, uint32_t crc) {
    if (sealing == nullptr || sealing->key == nullptr) return crc;
    return crc ^ raw_crc_mask(*sealing->key, {sealing->backup_id, record.block_number});
}

void pack_block(int codec, int level, const unsigned char* raw, std::size_t raw_length, unsigned char* scratch,
                std::size_t scratch_capacity, const Sealing* sealing, IndexRecord& record,
                const unsigned char** stored) {
    record.raw_length = static_cast<uint32_t>(raw_length);
    const uint32_t crc = crc32c(0, raw, raw_length);
    record.reserved0 = 0;
    std::memset(record.reserved1, 0, sizeof record.reserved1);
    if (is_all_zero(raw, raw_length)) {
        // A zero block stores nothing; its CRC stays plain, the flag shows it anyway.
        record.raw_crc = crc;
        record.flags = kBlockZero;
        record.codec = Stored;
        record.stored_length = 0;
        record.stored_crc = 0;
        *stored = raw;
        return;
    }
    // The local crc stays unmasked, because without a key it is reused below as the stored CRC of
    // a block kept raw.
    record.raw_crc = record_raw_crc(record, sealing, crc);
    record.flags = 0;
    std::size_t packed = compress_block(codec, level, raw, raw_length, scratch, scratch_capacity);
    if (packed == 0) {
        // Not compressible (or stored by choice): the raw bytes go out as they are.
        record.codec = Stored;
        record.stored_length = static_cast<uint32_t>(raw_length);
        *stored = raw;
    } else {
        record.codec = static_cast<uint8_t>(codec);
        // Length before sealing: a 65536-byte block packed to 20000 bytes records 20000 here, and
        // seal_block adds kSealOverhead.
        record.stored_length = static_cast<uint32_t>(packed);
        *stored = scratch;
    }
    // A sealed block's CRC is taken over the sealed bytes, by seal_block.
    if (sealing == nullptr || sealing->key == nullptr)
        record.stored_crc = *stored == raw ? crc : crc32c(0, *stored, record.stored_length);
}

void seal_block(Sealing& sealing, unsigned char* sealed, IndexRecord& record, const unsigned char** stored) {
    if (sealing.key == nullptr || (record.flags & kBlockZero)) return;
    // The cipher needs the unsealed length, so this call must come before stored_length grows; the
    // CRC after it needs the grown one.
    sealing.cipher->seal(*stored, record.stored_length, {sealing.backup_id, record.block_number}, sealed);
    record.stored_length += static_cast<uint32_t>(kSealOverhead);
    record.stored_crc = crc32c(0, sealed, record.stored_length);
    *stored = sealed;
}

BlockFault open_block(const IndexRecord& record, const unsigned char* stored, Sealing* sealing,
                      unsigned char* opened, std::size_t opened_capacity, const unsigned char** packed,
                      std::size_t* length) {
    // Checked before any key is used, so damaged bytes show up as StoredCrc, while intact bytes
    // under a wrong key pass here and fail at the cipher.
    if (crc32c(0, stored, record.stored_length) != record.stored_crc) return BlockFault::StoredCrc;
    *packed = stored;
    *length = record.stored_length;
    if (sealing == nullptr || sealing->key == nullptr) return BlockFault::None;
    // Keeps the unsigned subtraction below from wrapping round to a huge length.
    if (*length < kSealOverhead) return BlockFault::Unsealed;
    *length -= kSealOverhead;
    // The length comes from the record, so it is held against the buffer before the cipher writes
    // there.
    if (*length > opened_capacity) return BlockFault::WrongLength;
    // Takes the full stored length, overhead included, unlike *length, which now counts the opened
    // bytes only.
    if (!sealing->cipher->open(stored, record.stored_length, {sealing->backup_id, record.block_number}, opened))
        return BlockFault::Unsealed;
    *packed = opened;
    return BlockFault::None;
}

BlockFault unpack_block(const IndexRecord& record, const unsigned char* packed, std::size_t length,
                        unsigned char* raw, std::size_t raw_capacity, const Sealing* sealing) {
    std::size_t produced = 0;
    if (decompress_block(record.codec, packed, length, raw, raw_capacity, &produced) != Ok)
        return BlockFault::Undecodable;
    if (produced != record.raw_length) return BlockFault::WrongLength;
    // The fresh CRC is masked and compared in the record's form. Zero blocks must not come here:
    // their record keeps a plain CRC even when there is a key.
    if (record_raw_crc(record, sealing, crc32c(0, raw, produced)) != record.raw_crc) return BlockFault::RawCrc;
    return BlockFault::None;
}

const char* block_fault_text(BlockFault fault) {
    switch (fault) {
        case BlockFault::None: return "no fault";
        case BlockFault::StoredCrc: return "stored bytes fail their CRC-32C check";
        case BlockFault::Undecodable: return "stored bytes do not decompress";
        case BlockFault::WrongLength: return "stored bytes decompress to the wrong length";
        case BlockFault::RawCrc: return "decompressed data fails its CRC-32C check";
        case BlockFault::Unsealed:
            return "sealed bytes fail authentication (a damaged block, or one moved from another place or backup)";
    }
    // Reached only by a value outside the enumerators; with no default case, a compiler can warn
    // when a new fault lacks its text.
    return "unknown fault";
}

}  // namespace ruk
