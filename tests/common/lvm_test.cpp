// lvs output lines and the lookup of a block device's logical volume, with a
// stand-in `lvs` first on PATH and device nodes made with mknod.
#include "common/lvm.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/text.h"
#include "tests/support/tempdir.h"

namespace ruk {
namespace {

// A record whose last field is white space up to the given line length.
std::string padded_to(std::size_t length) {
    // The record ends after its seventh separator, so the padding becomes the eighth field; blank,
    // it reads as minor number -1. A length below the record's own 33 characters would cut it
    // instead.
    std::string line = "vg0|web|-wi-ao----|1|linear||253|";
    line.resize(length, ' ');
    return line;
}

// A record needs seven separators; fields past the eighth are ignored. White space around a field
// is dropped, the first three fields and the size must not be blank, and a blank device number
// becomes -1. The size is taken from its leading digits, so "12abc" gives 12 while "size" is
// refused.
TEST(ParseLvsLine, Lines) {
    const struct {
        std::string line;
        int rc;
        const char* vg = "";
        const char* lv = "";
        const char* attr = "";
        uint64_t size = 0;
        const char* segtype = "";
        const char* origin = "";
        int64_t major = 0;
        int64_t minor = 0;
    } cases[] = {
        {"  vg0|web|-wi-ao----|10737418240|linear||253|3", 0, "vg0", "web", "-wi-ao----", 10737418240ull,
         "linear", "", 253, 3},
        {" vg0 | snap |swi-a-s---| 42 |snapshot| web |  |", 0, "vg0", "snap", "swi-a-s---", 42, "snapshot",
         "web", -1, -1},
        {"vg|pool|twi-aotz--|1|thin-pool||253|7|extra|fields", 0, "vg", "pool", "twi-aotz--", 1, "thin-pool",
         "", 253, 7},
        {"vg|lv|-wi-a-----|12abc|linear||8|1", 0, "vg", "lv", "-wi-a-----", 12, "linear", "", 8, 1},
        {"vg0|web|-wi-ao----|10737418240|linear||253", -1},  // six separators
        {"|web|-wi-ao----|1|linear||253|3", -1},             // empty vg_name
        {"vg0| |-wi-ao----|1|linear||253|3", -1},
        {"vg0|web||1|linear||253|3", -1},
        {"vg0|web|-wi-ao----|size|linear||253|3", -1},
        {"vg0|web|-wi-ao----||linear||253|3", -1},
        {padded_to(kLvsLineMax), 0, "vg0", "web", "-wi-ao----", 1,
         "linear", "", 253, -1},
        {padded_to(kLvsLineMax + 1), -1},  // longer than 1023
    };
    for (const auto& c : cases) {
        LvInfo info;
        // The pattern makes a field that the parser leaves unset, or a string it does not
        // terminate, show up in the comparisons.
        std::memset(&info, 0x55, sizeof info);
        ASSERT_EQ(parse_lvs_line(c.line, &info), c.rc) << c.line;
        if (c.rc != 0) continue;
        EXPECT_STREQ(info.vg_name, c.vg);
        EXPECT_STREQ(info.lv_name, c.lv);
        EXPECT_STREQ(info.lv_attr, c.attr);
        EXPECT_EQ(info.lv_size, c.size);
        EXPECT_STREQ(info.segtype, c.segtype);
        EXPECT_STREQ(info.origin, c.origin);
        EXPECT_EQ(info.lv_kernel_major, c.major) << c.line;
        EXPECT_EQ(info.lv_kernel_minor, c.minor) << c.line;
    }
}

TEST(ParseLvsLine, FieldsAreCutToTheirWidths) {
    // The whole line has 670 characters, so the line limit does not get in the way. An overlong
    // field is cut and the record still accepted: a name keeps 127 of its 200 characters.
    std::string line = std::string(200, 'v') + "|" + std::string(200, 'l') + "|" + std::string(20, 'a') +
                       "|1|" + std::string(40, 's') + "|" + std::string(200, 'o') + "|1|2";
    LvInfo info;
    ASSERT_EQ(parse_lvs_line(line, &info), 0);
    EXPECT_EQ(std::string(info.vg_name), std::string(127, 'v'));
    EXPECT_EQ(std::string(info.lv_name), std::string(127, 'l'));
    EXPECT_EQ(std::string(info.lv_attr), std::string(15, 'a'));
    EXPECT_EQ(std::string(info.segtype), std::string(31, 's'));
    EXPECT_EQ(std::string(info.origin), std::string(127, 'o'));
}

// Either sign is enough: the first check has thin attributes with a linear segment type, the last
// the reverse. The middle one has neither and must say no.
TEST(LvIsThin, AttrOrSegtype) {
    LvInfo lv{};
    copy_text(lv.lv_attr, sizeof lv.lv_attr, "Vwi-a-tz--");
    copy_text(lv.segtype, sizeof lv.segtype, "linear");
    EXPECT_TRUE(lv_is_thin(lv));
    copy_text(lv.lv_attr, sizeof lv.lv_attr, "-wi-ao----");
    EXPECT_FALSE(lv_is_thin(lv));
    copy_text(lv.segtype, sizeof lv.segtype, "thin");
    EXPECT_TRUE(lv_is_thin(lv));
}

// A stand-in `lvs` first on PATH: prints `output`, exits with `status`, and leaves
// its arguments and LVM_SUPPRESS_FD_WARNINGS in a file to show it ran.
class LookupTest : public testing::Test {
protected:
    void SetUp() override {
        // The value is copied into a string because setenv may invalidate the pointer from getenv.
        // The old PATH stays behind the temporary directory so that the scripts still find cat.
        saved_path_ = getenv("PATH") != nullptr ? getenv("PATH") : "";
        setenv("PATH", (dir_.path() + ":" + saved_path_).c_str(), 1);
    }
    void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

    // The output goes into its own file and is printed with cat, so quotes in it need no shell
    // escaping. Each run overwrites the "called" file, which therefore describes the last run
    // only.
    void fake_lvs(const std::string& output, int status = 0) {
        test::write_file(dir_.file("output"), output);
        test::write_file(dir_.file("lvs"),
                         "#!/bin/sh\n"
                         "echo \"$*|$LVM_SUPPRESS_FD_WARNINGS\" > '" + dir_.file("called") + "'\n"
                         "cat '" + dir_.file("output") + "'\n"
                         "exit " + std::to_string(status) + "\n",
                         0755);
    }
    bool lvs_called() const { return access(dir_.file("called").c_str(), F_OK) == 0; }

    // A block device node with the given numbers; no such device needs to exist for stat.
    std::string block_node(unsigned maj, unsigned min) {
        std::string path = dir_.file("blk" + std::to_string(maj) + "_" + std::to_string(min));
        // Making a block device node usually needs privileges; the empty string tells the callers
        // to skip their test rather than fail it.
        if (mknod(path.c_str(), S_IFBLK | 0600, makedev(maj, min)) != 0) return "";
        return path;
    }

    test::TempDir dir_;
    std::string saved_path_;
};

// The first row has no device numbers, the third line is blank and the fourth is malformed; a
// lookup has to pass over them all to reach 253:9 in the last row.
constexpr const char* kListing =
    "  vg0|old|-wi-------|1024|linear|||\n"
    "  vg0|web|-wi-ao----|10737418240|linear||253|3\n"
    "\n"
    "  broken|line\n"
    "  vg1|thin1|Vwi-aotz--|2048|thin||253|9\n";

TEST_F(LookupTest, FindsTheLvByDeviceNumberAlsoThroughASymlink) {
    std::string node = block_node(253, 9);
    if (node.empty()) GTEST_SKIP() << "mknod of a block device node is not permitted here";
    std::string link = dir_.file("link");
    ASSERT_EQ(symlink(node.c_str(), link.c_str()), 0);
    fake_lvs(kListing);
    for (const std::string& path : {node, link}) {
        LvInfo info{};
        char message[256] = "stale";
        // The match rests on the node's device numbers, since its path names neither the group nor
        // the LV. Success must also replace "stale" with an empty message.
        ASSERT_EQ(lookup_lv_by_device(path.c_str(), &info,
                                      MessageBuffer{message, sizeof message}), 0) << path;
        EXPECT_STREQ(message, "");
        EXPECT_STREQ(info.vg_name, "vg1");
        EXPECT_STREQ(info.lv_name, "thin1");
        EXPECT_EQ(info.lv_size, 2048u);
        EXPECT_TRUE(lv_is_thin(info));
    }
    // The file holds the second lookup's arguments. The "|" after --separator is an argument of
    // its own; the last one comes from the script's echo and precedes the environment value.
    EXPECT_EQ(test::read_file(dir_.file("called")),
              "--noheadings --separator | --units b --nosuffix -o "
              "vg_name,lv_name,lv_attr,lv_size,segtype,origin,lv_kernel_major,lv_kernel_minor|1\n");
}

TEST_F(LookupTest, NotAnLv) {
    std::string node = block_node(8, 1);
    if (node.empty()) GTEST_SKIP() << "mknod of a block device node is not permitted here";
    fake_lvs(kListing);
    LvInfo info{};
    char message[256] = "stale";
    // The result 1 means no LV, as opposed to 0 for found and -1 for a failed lvs. No row in the
    // listing has 8:1, which takes a run of lvs to learn.
    EXPECT_EQ(lookup_lv_by_device(node.c_str(), &info, MessageBuffer{message, sizeof message}), 1);
    EXPECT_STREQ(message, "");
    EXPECT_TRUE(lvs_called());
    EXPECT_EQ(lookup_lv_by_device(node.c_str(), nullptr, MessageBuffer{}), 1);  // message may be absent
}

TEST_F(LookupTest, NonBlockPathsNeverRunLvs) {
    fake_lvs(kListing);
    test::write_file(dir_.file("regular"), "x");
    for (const std::string& path : {dir_.file("regular"), std::string("/dev/null"), dir_.file("missing"),
                                    dir_.path()}) {
        LvInfo info{};
        char message[256] = "stale";
        EXPECT_EQ(lookup_lv_by_device(path.c_str(), &info,
                                      MessageBuffer{message, sizeof message}), 1) << path;
        EXPECT_STREQ(message, "");
    }
    // One check serves the four paths, since a run for an earlier one would have left the marker
    // behind.
    EXPECT_FALSE(lvs_called());
}

TEST_F(LookupTest, LvsMissingOrFailing) {
    std::string node = block_node(253, 3);
    if (node.empty()) GTEST_SKIP() << "mknod of a block device node is not permitted here";
    LvInfo info{};
    std::memset(&info, 0x55, sizeof info);
    const LvInfo untouched = info;
    char message[256];

    // fake_lvs has not been called yet, so the temporary directory holds no lvs either. The result
    // is 1, as for a device that is no LV, and only the message tells the two apart.
    setenv("PATH", dir_.path().c_str(), 1);  // no lvs anywhere
    EXPECT_EQ(lookup_lv_by_device(node.c_str(), &info, MessageBuffer{message, sizeof message}), 1);
    EXPECT_STREQ(message, "the lvm tools (lvs) are not installed");

    setenv("PATH", (dir_.path() + ":" + saved_path_).c_str(), 1);
    fake_lvs("  Volume group \"vg9\" not found\n", 5);
    EXPECT_EQ(lookup_lv_by_device(node.c_str(), &info, MessageBuffer{message, sizeof message}), -1);
    EXPECT_STREQ(message, "  Volume group \"vg9\" not found\n");
    // A failing lvs that prints nothing leaves an empty message, so -1 is the only sign of
    // failure.
    fake_lvs("", 3);
    EXPECT_EQ(lookup_lv_by_device(node.c_str(), &info, MessageBuffer{message, sizeof message}), -1);
    EXPECT_STREQ(message, "");
    EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);  // written only on success
}

// vgs is asked for every VG and the name looked for in its list; it never reaches the
// command line, where a name from a backup ("--help") could pass for an option.
TEST_F(LookupTest, VolumeGroupExists) {
    // The list has indented names, a blank line and "vg10", so the search must trim, compare whole
    // names and not take the blank line for "". "vg1" and "vg" are prefixes of "vg10" and still
    // count as absent.
    test::write_file(dir_.file("vgs"),
                     "#!/bin/sh\n"
                     "echo \"$*|$LVM_SUPPRESS_FD_WARNINGS\" > '" + dir_.file("called") + "'\n"
                     "printf '  vg0\\n  my-vg\\n\\n  vg10\\n'\n",
                     0755);
    char message[256] = "stale";
    const struct {
        const char* vg;
        int exists;
    } cases[] = {{"vg0", 1}, {"my-vg", 1}, {"vg10", 1}, {"vg1", 0}, {"vg", 0}, {"", 0}, {"--help", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(volume_group_exists(c.vg, MessageBuffer{message, sizeof message}), c.exists) << c.vg;
        EXPECT_STREQ(message, "");
    }
    // The last lookup was for "--help", yet the recorded arguments are the same fixed ones.
    EXPECT_EQ(test::read_file(dir_.file("called")), "--noheadings -o vg_name|1\n");

    test::write_file(dir_.file("vgs"), "#!/bin/sh\necho '  Locking failed'\nexit 5\n", 0755);
    EXPECT_EQ(volume_group_exists("vg0", MessageBuffer{message, sizeof message}), -1);
    EXPECT_STREQ(message, "  Locking failed\n");
    // $$ is the script's own process id, so it dies from a signal without output; the message is
    // then a fixed text.
    test::write_file(dir_.file("vgs"), "#!/bin/sh\nkill -9 $$\n", 0755);
    EXPECT_EQ(volume_group_exists("vg0", MessageBuffer{message, sizeof message}), -1);
    EXPECT_STREQ(message, "vgs failed");

    setenv("PATH", dir_.path().c_str(), 1);  // a host without the LVM tools has no VG
    ASSERT_EQ(::unlink(dir_.file("vgs").c_str()), 0);
    EXPECT_EQ(volume_group_exists("vg0", MessageBuffer{message, sizeof message}), 0);
    EXPECT_STREQ(message, "");
}

}  // namespace
}  // namespace ruk
