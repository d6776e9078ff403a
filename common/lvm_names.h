// LVM's rules for volume group and logical volume names, and device-mapper's
// spelling of an LV's name under /dev/mapper ("<vg>-<lv>" with every "-" doubled).
#pragma once

#include <cstddef>
#include <string_view>

namespace ruk {

inline constexpr std::size_t kLvmNameMax = 127;  // LVM's NAME_LEN, less the terminator
inline constexpr std::size_t kDmNameMax = 127;   // the kernel's DM_NAME_LEN, less the terminator

// Why LVM would refuse name as a volume group name, or null when it takes it.
const char* vg_name_problem(std::string_view name);

// Why LVM would refuse name as the name of a new LV in volume group vg, or null.
// Besides the LV's own rules, "<vg>-<lv>" as device-mapper spells it must fit.
const char* lv_name_problem(std::string_view vg, std::string_view name);

// The length of device-mapper's name for vg/lv.
std::size_t dm_name_length(std::string_view vg, std::string_view lv);

// A /dev/mapper name split back into VG and LV: the first "-" that is not part of a
// doubled "--" separates them, and "--" stands for one "-". False (outputs untouched)
// when there is no such separator, when either part is empty, or when a single "-"
// follows in the LV part (a layer device such as "<vg>-<lv>-real", not an LV).
// vg and lv receive at most size - 1 characters; false when a part does not fit.
bool split_dm_name(std::string_view dm_name, char* vg, char* lv, std::size_t size);

}  // namespace ruk
