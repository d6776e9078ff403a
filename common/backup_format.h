// The layout of a backup meta file, shared by the data movers that write and read it
// and by the restore program that scans for it: the fixed header at its start, then
// one 58-byte index record per block of the source, sorted by block number.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ruk {

inline constexpr uint32_t kBackupMagic = 0x50554B42u;  // "BKUP" read little-endian
inline constexpr uint16_t kBackupFormatVersion = 1;    // readers refuse 2 and above
inline constexpr uint32_t kBackupHeaderLength = 131072;
inline constexpr uint32_t kBackupHeaderMin = 4096;
inline constexpr uint32_t kBackupHeaderMax = 4194304;
inline constexpr uint32_t kBackupBlockSize = 2097152;
inline constexpr std::size_t kBackupHeaderReadSize = 131072;
inline constexpr std::size_t kBackupJobNameSize = 64;
inline constexpr std::size_t kIndexRecordSize = 58;

// Job types and the meta-file suffix that goes with each.
inline constexpr uint8_t kJobTypeFull = 0;  // ".infb" / ".csfb"; any unknown type is named so too
inline constexpr uint8_t kJobTypeDiff = 1;  // ".indb" / ".csdb"
inline constexpr uint8_t kJobTypeIncr = 2;  // ".inib" / ".csib"

struct BackupHeader {
    uint32_t magic;
    uint16_t format_version;
    uint16_t reserved0;
    uint32_t header_length;  // also the file offset of the index
    uint32_t block_size;
    uint8_t job_type;
    uint8_t flags;
    uint16_t reserved1;
    uint8_t backup_id[16];
    uint8_t parent_id[16];
    uint8_t chain_base_id[16];
    int64_t creation_time;
    uint64_t source_size;
    uint64_t index_record_count;
    uint64_t reserved2;
    uint8_t index_digest[32];  // SHA-256 over all index records; zero when none
    char writer_version[32];
    char writer_host[64];
    uint8_t chain_data[256];
    char job_name[kBackupJobNameSize];
} __attribute__((packed));

static_assert(sizeof(BackupHeader) == 0x224);
static_assert(offsetof(BackupHeader, header_length) == 0x008);
static_assert(offsetof(BackupHeader, job_type) == 0x010);
static_assert(offsetof(BackupHeader, backup_id) == 0x014);
static_assert(offsetof(BackupHeader, parent_id) == 0x024);
static_assert(offsetof(BackupHeader, chain_base_id) == 0x034);
static_assert(offsetof(BackupHeader, creation_time) == 0x044);
static_assert(offsetof(BackupHeader, source_size) == 0x04C);
static_assert(offsetof(BackupHeader, index_record_count) == 0x054);
static_assert(offsetof(BackupHeader, index_digest) == 0x064);
static_assert(offsetof(BackupHeader, writer_version) == 0x084);
static_assert(offsetof(BackupHeader, writer_host) == 0x0A4);
static_assert(offsetof(BackupHeader, chain_data) == 0x0E4);
static_assert(offsetof(BackupHeader, job_name) == 0x1E4);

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
