// The reader of a backup meta file's fixed header (its layout: common/backup_format.h),
// as far as the restore side depends on it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/backup_format.h"
#include "common/log.h"

namespace ruk {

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
