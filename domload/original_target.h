// What the backed-up target of a "phy" disk lay on: an LVM volume (its volume group
// read from /dev/<vg>/<lv> or /dev/mapper/<vg>-<lv>) or another block device.
#pragma once

#include <span>
#include <string_view>

#include "common/text.h"
#include "domload/options.h"

namespace ruk {

enum class OriginalKind {
    LvmVolume,    // its VG exists on this host or is named by --vg-map
    OtherDevice,  // a raw disk, a partition, a ZFS volume, an image file named as phy: ...
};

struct OriginalTarget {
    OriginalKind kind;
    // LvmVolume: the original volume group. OtherDevice: the volume group the path would
    // name if it were on LVM (a hint for --vg-map), or empty when it is no LVM path.
    char volume_group[kVgNameMax + 1];
};

// The volume group an LVM device path names, with a valid LVM name, into vg (at least
// kVgNameMax + 1 bytes): "/dev/<vg>/<lv>" (exactly two components) or
// "/dev/mapper/<dm name>" split by device-mapper's rule. False for any other path.
bool lvm_path_volume_group(std::string_view target, char* vg);

// Classifies a "phy" target; only the VG's existence is asked of LVM (vgs). 0 with *out
// set, or -1 with a message when vgs failed.
int classify_original_target(std::string_view target, std::span<const VgMapEntry> vg_map,
                             OriginalTarget* out, MessageBuffer error);

}  // namespace ruk
