// The fixed header at the start of every backup meta file, as far as the
// restore side depends on it, and its reader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/log.h"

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

// Reads and checks the header of a meta file into buffer (kBackupHeaderReadSize bytes,
// the bytes read followed by zeros): Ok, NotFound, Corrupt, NotSupported or another
// status from error_from_errno.
ErrorCode read_backup_header(const char* meta_path, unsigned char* buffer);

// Every field this system uses lies in the first kBackupProbeSize bytes.
inline constexpr std::size_t kBackupProbeSize = kBackupHeaderMin;
static_assert(sizeof(BackupHeader) <= kBackupProbeSize);

// The directory scan's form of read_backup_header: same status for every file, but a
// regular file is read only for its first kBackupProbeSize bytes and its length is taken
// from the descriptor. buffer holds kBackupHeaderReadSize bytes; on Ok its first
// kBackupProbeSize bytes (zero-padded) are the file's, the rest is unspecified.
ErrorCode probe_backup_header(const char* meta_path, unsigned char* buffer);

// Carried by a scan from one probe to the next. A header is first looked for in the
// page cache alone, which saves switching readahead off for the file; but looking there
// starts the kernel's readahead when the page is missing, so after a miss the next
// kProbeColdStretch files are read with readahead off straight away.
inline constexpr unsigned kProbeColdStretch = 64;
struct ProbeCacheHint {
    unsigned cold_left = 0;  // files still to read without looking in the cache first
};

// probe_backup_header of the entry name in the directory open as dir_fd (AT_FDCWD: name
// is a path), whose type in the listing was listed_type (a dirent d_type; DT_UNKNOWN
// when not known). The scan opens every file relative to its directory handle, which
// spares the kernel walking the directory's path once per file, and a file listed as
// regular is not asked for its type again. hint may be null (no look into the cache).
ErrorCode probe_backup_header_at(int dir_fd, const char* name, unsigned char listed_type,
                                 unsigned char* buffer, ProbeCacheHint* hint);

// Header buffers start on a page boundary: the kernel's copy into a buffer that lies a
// few bytes past one is several times slower.
inline constexpr std::size_t kHeaderBufferAlignment = 4096;

// The header fields from the start of a buffer filled by either reader.
BackupHeader decode_backup_header(const unsigned char* buffer);

}  // namespace ruk
