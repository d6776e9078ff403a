// Reader of xl domain configurations: extracts the domain name and the list of
// disk-like volumes, nothing else. No heap allocation, no logging; every failure
// is one line in the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ruk {

inline constexpr std::size_t kMaxDisks = 32;
inline constexpr std::size_t kMaxConfigText = 32767;
inline constexpr std::size_t kDomainNameSize = 256;   // name: 1..255 characters
inline constexpr std::size_t kVdevSize = 24;          // vdev: 1..23 characters
inline constexpr std::size_t kBackendSize = 16;       // backend: at most 15 characters
inline constexpr std::size_t kTargetSize = 512;       // target: 1..511 characters, longer is cut
inline constexpr std::size_t kFormatSize = 32;        // image format: at most 31 characters
inline constexpr std::size_t kMaxDiskEntry = 599;     // text between an entry's quotes

struct DiskSpec {
    char vdev[kVdevSize];
    char backend[kBackendSize];
    char target[kTargetSize];
    int32_t is_cdrom;  // only set while parsing; stored entries are never CD-ROMs
    // Image format as xl would read it ("raw", "qcow2", ...); empty when the entry does
    // not say, which xl reads as raw.
    char format[kFormatSize];
};

struct DomainConfig {
    DiskSpec disks[kMaxDisks];
    uint64_t disk_count;
    char name[kDomainNameSize];
};

// 0 on success, -1 with one message in error (when error is non-null and size > 0).
// out is cleared to zero bytes on entry, also when the parse then fails.
int parse_domain_config(const char* text, DomainConfig* out, char* error, std::size_t error_size);

// For a line [begin, end) whose leading blanks the caller skipped: when it reads
// "<key>[ \t]*=[ \t]*", returns where the value begins (may be end); otherwise null.
const char* match_config_key(const char* begin, const char* end, const char* key);

}  // namespace ruk
