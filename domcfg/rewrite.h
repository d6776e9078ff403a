// Rewrite of a backed-up xl domain configuration for its restored domain: new name,
// disks pointed at the restored volumes or files, MAC addresses removed unless asked
// otherwise, one statement of each; every other statement is carried over byte for byte.
#pragma once

#include <cstddef>

#include "common/text.h"
#include "domcfg/domain_config.h"

namespace ruk {

inline constexpr std::size_t kRemapBackendSize = 8;  // "phy" or "file", at most 7 characters
inline constexpr std::size_t kRewriteOutputSize = 32768;
inline constexpr std::size_t kRewriteErrorSize = 256;

struct DiskRemap {
    char vdev[kVdevSize];
    char backend[kRemapBackendSize];
    char target[kTargetSize];  // "/dev/<vg>/<lv>" or the restored file's path
};

// 0 with the new text in output (always NUL-terminated), checked to read back as the
// restored domain, or -1 with one line in error.
// new_name empty or null leaves the name lines alone.
int rewrite_domain_config(const char* source, const DiskRemap* remaps, std::size_t remap_count,
                          bool keep_network_identity, const char* new_name, char* output,
                          std::size_t output_size, MessageBuffer error);

}  // namespace ruk
