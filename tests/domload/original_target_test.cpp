// Which backed-up phy targets name an LVM volume group by their path alone; whether
// that VG exists is the run's question (the whole restores ask the stand-in vgs).
#include "domload/original_target.h"

#include <gtest/gtest.h>

#include <string>

namespace ruk {
namespace {

TEST(LvmPathVolumeGroup, OnlyTheTwoLvmSpellings) {
    const struct {
        std::string target;
        const char* vg;  // null: not an LVM path
    } cases[] = {
        {"/dev/vg0/web", "vg0"},
        {"/dev/mapper/guest-sys7", "guest"},
        {"/dev/mapper/my--vg-web--root", "my-vg"},
        {"/dev/sdb", nullptr},
        {"/dev/sda8", nullptr},
        {"/dev/mmcblk1p2", nullptr},
        {"/dev/zvol/tank/vm1", nullptr},
        {"/dev/disk/by-id/ata-WDC_1234-part1", nullptr},
        {"/dev/md/0", "md"},  // shaped like an LV: only an existing VG "md" makes it one
        {"/dev/mapper/control", nullptr},
        {"/dev/mapper/vg-lv-real", nullptr},
        {"/dev/../etc/x", nullptr},
        {"/dev/--help/lv", nullptr},
        {"/dev/vg0/", nullptr},
        {"/dev//lv", nullptr},
        {"/srv/vm.raw", nullptr},
        {"134.100.233.115 20004", nullptr},
        {"/dev/" + std::string(128, 'v') + "/lv", nullptr},
    };
    for (const auto& c : cases) {
        char vg[kVgNameMax + 1] = "untouched";
        const bool lvm = lvm_path_volume_group(c.target, vg);
        EXPECT_EQ(lvm, c.vg != nullptr) << c.target;
        if (lvm) {
            EXPECT_STREQ(vg, c.vg) << c.target;
        }
    }
}

}  // namespace
}  // namespace ruk
