// LVM queries through `lvs` and `vgs`: is a block device an active logical volume,
// and which; does a volume group exist. Never changes anything in LVM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/runner.h"
#include "common/text.h"

namespace ruk {

inline constexpr std::size_t kLvNameSize = 128;
inline constexpr std::size_t kLvAttrSize = 16;
inline constexpr std::size_t kLvSegtypeSize = 32;
inline constexpr std::size_t kLvsOutputSize = 262144;
inline constexpr std::size_t kLvsLineMax = 1023;
inline constexpr uint32_t kLvsTimeLimitS = 30;
inline constexpr std::size_t kVgsOutputSize = 65536;
inline constexpr uint32_t kVgsTimeLimitS = 30;

struct LvInfo {
    char vg_name[kLvNameSize];
    char lv_name[kLvNameSize];
    char lv_attr[kLvAttrSize];
    char segtype[kLvSegtypeSize];
    char origin[kLvNameSize];
    uint64_t lv_size;
    int64_t lv_kernel_major;  // -1 when lvs left it empty (inactive LV)
    int64_t lv_kernel_minor;
};

// 0: path is an active LV (out filled); 1: not an LV (or lvs missing, with the message
// "the lvm tools (lvs) are not installed"); -1: lvs failed (message: its output).
int lookup_lv_by_device(const char* path, LvInfo* out, MessageBuffer message);

// 0 and out filled, or -1 when the line is not a complete record.
int parse_lvs_line(std::string_view line, LvInfo* out);

bool lv_is_thin(const LvInfo& lv);

// 1: volume group vg exists on this host; 0: it does not, or the LVM tools are not
// installed; -1: vgs failed (message: its output, or "vgs failed" when it printed
// nothing). The name is looked for in vgs' list of all VGs, never passed to it.
int volume_group_exists(std::string_view vg, MessageBuffer message);

// An LVM tool (lvs, vgs, lvcreate, lvremove) through the runner with capture, never killed:
// past its time limit it gets one SIGTERM and is waited for, with the WARN line
// "<tool> has not ended <n> s after its time limit: still waiting for it (an LVM tool is
// never killed)" every minute (a killed lvcreate can leave the origin suspended).
int run_lvm_tool(const char* const* argv, uint32_t time_limit_s, char* buffer,
                 std::size_t capacity, RunResult* result);

}  // namespace ruk
