// LVM snapshots of the backed-up logical volumes: created with lvcreate, waited
// for until their device node exists, removed with lvremove and retries.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/lvm.h"
#include "common/text.h"

namespace ruk {

inline constexpr std::size_t kSnapshotDevicePathSize = 300;
inline constexpr std::size_t kSnapshotNameKeep = 100;  // characters of the origin's name
inline constexpr const char* kSnapshotSuffix = "_ruksnap";
inline constexpr const char* kFixedSnapshotTag = "ruk_agent";
inline constexpr std::size_t kSnapshotMessageSize = 256;

struct SnapshotRecord {
    char vg_name[kLvNameSize];
    char lv_name[kLvNameSize];
    char device_path[kSnapshotDevicePathSize];
};

inline constexpr std::size_t kSizeOptionSize = 3;  // "-L" or "-l"
inline constexpr std::size_t kSizeValueSize = 32;

struct SnapshotSize {
    char option[kSizeOptionSize];
    char value[kSizeValueSize];
};

// 0 with option and value for lvcreate, -1 when the setting is invalid.
// Absent or empty: -l 10%ORIGIN.
int parse_snapshot_size(const char* setting, SnapshotSize* out);

// The first 100 characters of the origin's LV name followed by "_ruksnap".
void snapshot_lv_name(std::string_view origin_lv, char* out, std::size_t size);

// 0 with the record filled, or -1 with a message. Logs a WARN line only when a
// snapshot whose device never appeared could not be removed again.
int create_snapshot(const LvInfo& origin, const char* job_tag, const char* size_setting,
                    SnapshotRecord* out, MessageBuffer message);

// 0, or -1 after five failed lvremove attempts.
int remove_snapshot(const SnapshotRecord& snapshot, MessageBuffer message);

}  // namespace ruk
