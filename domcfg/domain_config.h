// Reader of xl domain configurations: the domain name and the disk-like volumes as
// xl itself reads them, plus the entries it skipped. No heap allocation, no logging;
// every failure is one line in the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/text.h"

namespace ruk {

inline constexpr std::size_t kMaxDisks = 32;
inline constexpr std::size_t kMaxConfigText = 32767;
inline constexpr std::size_t kDomainNameSize = 256;   // name: 1..255 characters
inline constexpr std::size_t kVdevSize = 24;          // vdev: 1..23 characters
inline constexpr std::size_t kBackendSize = 16;       // backend: at most 15 characters
inline constexpr std::size_t kTargetSize = 512;       // target: 1..511 characters, longer is cut
inline constexpr std::size_t kFormatSize = 32;        // image format: at most 31 characters
inline constexpr std::size_t kMaxDiskEntry = 599;     // text between an entry's quotes
inline constexpr std::size_t kMaxSkipped = 32;        // CD-ROM and empty drive entries

struct DiskSpec {
    char vdev[kVdevSize];
    char backend[kBackendSize];
    char target[kTargetSize];
    int32_t is_cdrom;  // only set while parsing; stored entries are never CD-ROMs
    // Image format as xl reads it: "raw" (also when the entry does not say), "qcow",
    // "qcow2", "vhd" or "qed".
    char format[kFormatSize];
    int32_t readonly;  // access=ro or the mode "r"
};

// An entry xl attaches that holds no disk to back up: a CD-ROM (with or without a
// medium) or a drive without a target.
struct SkippedEntry {
    char vdev[kVdevSize];
    char target[kTargetSize];  // empty for an empty drive
    int32_t is_cdrom;
};

struct DomainConfig {
    DiskSpec disks[kMaxDisks];
    uint64_t disk_count;
    char name[kDomainNameSize];
    SkippedEntry skipped[kMaxSkipped];
    uint64_t skipped_count;
};

// 0 on success, -1 with one message in error (when error is usable).
// out is cleared to zero bytes on entry, also when the parse then fails.
int parse_domain_config(const char* text, DomainConfig* out, MessageBuffer error);

}  // namespace ruk
