// LVM's name rules and device-mapper's name split, as tables of names and verdicts.
#include "common/lvm_names.h"

#include <gtest/gtest.h>

#include <string>

namespace ruk {
namespace {

// Both checkers return a null pointer for an accepted name and a reason text otherwise, so each
// row holds two verdicts on one string. A name may pass as a volume group and still fail as an LV,
// since the LV check also covers reserved words and the combined length.
TEST(LvmNames, VolumeGroupAndLvRules) {
    const std::string longest(127, 'a');
    const struct {
        std::string name;
        bool vg_ok;
        bool lv_ok;  // in volume group "vg0"
    } cases[] = {
        {"vg0", true, true},
        {"My+VG_1.x-y", true, true},
        {longest, true, false},           // "vg0-" + 127 characters: too long for device-mapper
        {longest + "a", false, false},
        {"", false, false},
        {"-v", false, false},
        {".", false, false},
        {"..", false, false},
        {"..x", true, true},
        {"XenGuest2&test-xvda", false, false},
        {"web server", false, false},
        {"a/b", false, false},
        {"web\xc3\xa9", false, false},
        {"snapshot", true, false},
        {"snapshot1", true, false},
        {"pvmove0", true, false},
        {"my_snapshot", true, true},
        {"data_tmeta", true, false},
        {"a_rimage_1", true, false},
        {"a_tme", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vg_name_problem(c.name) == nullptr, c.vg_ok) << c.name;
        EXPECT_EQ(lv_name_problem("vg0", c.name) == nullptr, c.lv_ok) << c.name;
    }
    EXPECT_STREQ(lv_name_problem("vg0", "-x"), "it must not begin with '-'");
    EXPECT_STREQ(lv_name_problem("vg0", "snapshot7"), "names beginning with 'snapshot' or 'pvmove' are reserved");
}

// The length is both names with each dash doubled, plus one separator: "my-vg" gives 5 + 1,
// "a-b-c" gives 5 + 2, and the separator makes 14.
TEST(LvmNames, DeviceMapperNameLengthCountsDoubledDashes) {
    EXPECT_EQ(dm_name_length("vg0", "web"), 7u);
    EXPECT_EQ(dm_name_length("my-vg", "a-b-c"), 14u);  // my--vg-a--b--c
    // 61 + 1 + 65 = 127 fits; one more "-" in the LV name doubles into 128.
    const std::string vg(61, 'v');
    EXPECT_EQ(lv_name_problem(vg, std::string(65, 'l')), nullptr);
    // This LV name has 65 characters like the accepted one above, so only the doubled dash pushes
    // 61 + 1 + 66 past the limit.
    EXPECT_NE(lv_name_problem(vg, std::string(64, 'l') + "-"), nullptr);
}

TEST(LvmNames, SplitDeviceMapperName) {
    const struct {
        const char* dm_name;
        bool ok;
        const char* vg = "";
        const char* lv = "";
    } cases[] = {
        {"guest-sys7", true, "guest", "sys7"},
        {"my--vg-web--root", true, "my-vg", "web-root"},
        {"vg--0-lv", true, "vg-0", "lv"},
        {"a---b", true, "a-", "b"},       // "--" then the separator
        {"vg-lv--", true, "vg", "lv-"},
        {"luks-3f2a", true, "luks", "3f2a"},
        {"control", false},
        {"vg-lv-real", false},            // a layer device, not an LV
        {"-lv", false},
        {"vg-", false},
        {"only--dashes", false},
    };
    for (const auto& c : cases) {
        // The filler shows whether a refused name left the volume group buffer alone.
        char vg[128] = "untouched";
        char lv[128] = "untouched";
        // A wrong verdict ends the test here, because the comparisons below depend on whether the
        // buffers were filled.
        ASSERT_EQ(split_dm_name(c.dm_name, vg, lv, sizeof vg), c.ok) << c.dm_name;
        if (!c.ok) {
            EXPECT_STREQ(vg, "untouched") << c.dm_name;
            continue;
        }
        EXPECT_STREQ(vg, c.vg) << c.dm_name;
        EXPECT_STREQ(lv, c.lv) << c.dm_name;
    }
    char small[4];
    char lv[128];
    // "long" needs five bytes with its terminator and the buffer has four, so the split fails
    // instead of cutting the name.
    EXPECT_FALSE(split_dm_name("long-lv", small, lv, sizeof small));
}

}  // namespace
}  // namespace ruk
