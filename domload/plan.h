// The restored domain's name and the restore target of each of its disks: names
// from the backup checked, maps applied, existing targets classified.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "common/text.h"
#include "domcfg/domain_config.h"
#include "domload/discovery.h"
#include "domload/options.h"
#include "domload/targets.h"

namespace ruk {

inline constexpr std::size_t kCandidateNameSize = 300;
inline constexpr std::size_t kCandidatePathSize = 1200;
inline constexpr int kMaxRestoreSuffix = 1000;  // "-restore", "-restore2" ... "-restore1000"
inline constexpr std::size_t kRemapTargetMax = kTargetSize - 1;  // what the rewrite can hold

// True when name can stand as one path component: not empty, ".", ".." and without "/".
bool is_plain_name(std::string_view name);

// The extension a restored file keeps from its backed-up target: the last "." of the
// last component and what follows, when that is an image extension (".img", ".raw",
// ".qcow2", ".vhd", ".iso" ... in any letter case); else empty.
std::string_view file_extension(std::string_view target);

// The final domain name (at most kDomainNameSize - 1 characters) into out. 0, or -1
// with a message.
int choose_final_name(const char* cfg_dir, const char* new_name, const char* backed_up_name,
                      char* out, std::size_t size, MessageBuffer error);

// What planning a disk needs besides the disk itself.
struct PlanContext {
    const RestoreOptions* options;
    const JobSet* jobs;
    const char* final_name;
    const char* file_disk_dir;
    unsigned char* header_buffer;  // kBackupHeaderReadSize bytes
};

// One plan entry per disk of config, in order, each logged. 0, or -1 with a message.
int plan_disks(const PlanContext& context, const DomainConfig& config, std::span<DiskPlan> plan,
               MessageBuffer error);

}  // namespace ruk
