// Disk resolution: for every selected disk, an active logical volume (backed up
// from a snapshot), something read directly, or a missing target.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/lvm.h"
#include "common/text.h"
#include "domcfg/domain_config.h"

namespace ruk {

inline constexpr std::size_t kDiskMessageSize = 256;
inline constexpr std::size_t kMissingListMax = 2047;

enum class DiskKind : int32_t {
    Lvm = 0,
    Direct = 1,
    Missing = 2,
};

struct ResolvedDisk {
    DiskSpec spec;
    LvInfo lv;  // only for Lvm
    DiskKind kind;
    char message[kDiskMessageSize];  // why the disk is Missing
    // Lvm only: an LV of the snapshot's planned name exists and is not one this program
    // left (remove_leftover_snapshots): creating the snapshot must fail without lvcreate,
    // and nothing may ever remove that LV.
    int32_t snapshot_name_taken;
};

struct ResolvedDisks {
    ResolvedDisk disks[kMaxDisks];
    uint64_t count;
};

// 0 when every disk got a kind (some may be Missing); -1 when an LVM query failed.
int resolve_disks(const DomainConfig& selected, ResolvedDisks* out, MessageBuffer message);

// True when no disk is Missing; else "not every disk could be resolved: ..." .
bool check_all_resolved(const ResolvedDisks& disks, MessageBuffer message);

}  // namespace ruk
