// Whole backups and restores of disks outside LVM and of LVM volumes in their other
// spellings: ruk_domsave runs ruk_agent, ruk_domload runs ruk_restore (the family's
// stand-ins), the stand-in LVM tools hold the volumes and the block devices, and every
// installed configuration is read back with xl's own parser.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libxl.h>
#include <libxlutil.h>
}

#include "tests/support/child.h"
#include "tests/support/fake_lvm.h"
#include "tests/support/namespace.h"
#include "tests/support/tempdir.h"

namespace ruk::test {
namespace {

constexpr uint64_t kMiB = 1 << 20;
const std::string kBin = RUK_TEST_BIN_DIR;

using Words = std::vector<std::string>;

// One disk as xl reads it from an installed configuration (every one in raw format).
struct XlDisk {
    std::string vdev, target;
    bool operator==(const XlDisk&) const = default;
};

std::ostream& operator<<(std::ostream& os, const XlDisk& d) { return os << "[" << d.vdev << " " << d.target << "]"; }

struct XlReading {
    bool ok = false;
    std::string name;
    std::vector<XlDisk> disks;
};

XlReading read_with_xl(const std::string& path) {
    XlReading r;
    const std::string text = read_file(path);
    FILE* report = std::fopen("/dev/null", "we");
    XLU_Config* cfg = xlu_cfg_init(report, path.c_str());
    if (cfg != nullptr && xlu_cfg_readdata(cfg, text.data(), static_cast<int>(text.size())) == 0) {
        const char* name = nullptr;
        r.ok = xlu_cfg_get_string(cfg, "name", &name, 0) == 0;
        if (name != nullptr) r.name = name;
        XLU_ConfigList* list = nullptr;
        int count = 0;
        r.ok = r.ok && xlu_cfg_get_list(cfg, "disk", &list, &count, 0) == 0;
        for (int i = 0; i < count && r.ok; ++i) {
            const char* spec = xlu_cfg_get_listitem(list, i);
            libxl_device_disk disk;
            libxl_device_disk_init(&disk);
            r.ok = spec != nullptr && xlu_disk_parse(cfg, 1, &spec, &disk) == 0 &&
                   disk.format == LIBXL_DISK_FORMAT_RAW;
            if (r.ok) {
                r.disks.push_back({disk.vdev, disk.pdev_path});
            }
            libxl_device_disk_dispose(&disk);
        }
    }
    if (cfg != nullptr) xlu_cfg_destroy(cfg);
    if (report != nullptr) std::fclose(report);
    return r;
}

// The first n bytes of a file or block device.
std::string read_prefix(const std::string& path, std::size_t n) {
    std::ifstream in(path, std::ios::binary);
    std::string out(n, '\0');
    in.read(out.data(), static_cast<std::streamsize>(n));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

class DeviceTargets : public ::testing::Test {
protected:
    void SetUp() override {
        RUK_REQUIRE_NAMESPACE();
        for (const char* d : {"src", "backup", "xen", "cfg", "files"}) {
            ASSERT_EQ(::mkdir(dir_.file(d).c_str(), 0700), 0) << d;
        }
        lvm_.add_vg("vg1");
    }

    // A source disk's bytes, remembered to compare the restored target with.
    std::string content(const std::string& vdev, uint64_t size) {
        std::string bytes = FakeLvm::pattern(size, static_cast<uint32_t>(sources_.size() + 1));
        sources_.emplace_back(vdev, bytes);
        return bytes;
    }

    // ruk_domsave of the domain configuration text (cwd: where relative targets lie).
    void back_up(const std::string& name, const std::string& config, const std::string& cwd = "") {
        const std::string path = dir_.write("xen/" + name + ".cfg", config);
        ChildSpec spec;
        spec.argv = {kBin + "/ruk_domsave", "--config-path", dir_.write("profile.cfg", ""), "--name", name,
                     "--domain-config", path, "--", "--out", dir_.file("backup"), "--no-progress"};
        spec.env = lvm_.env({kBin});
        spec.cwd = cwd;
        const ChildResult r = run_child(spec);
        ASSERT_TRUE(r.ok()) << r.describe();
        backup_lvcreates_ = lvm_.calls("lvcreate").size();
    }

    ChildResult restore(const std::string& job, const Words& more) {
        ChildSpec spec;
        spec.argv = {kBin + "/ruk_domload", "--job", job, "--search-dir", dir_.file("backup"), "--domain-cfg-dir",
                     dir_.file("cfg"), "--file-disk-dir", dir_.file("files")};
        spec.argv.insert(spec.argv.end(), more.begin(), more.end());
        spec.argv.insert(spec.argv.end(), {"--", "--no-progress"});
        spec.env = lvm_.env({kBin});
        return run_child(spec);
    }

    // Nothing was created: no LV, no file, no configuration.
    void expect_untouched(const ChildResult& r, const std::string& error) {
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_TRUE(contains(r.err, "ERROR " + error)) << r.err;
        EXPECT_EQ(lvm_.calls("lvcreate").size(), backup_lvcreates_);  // the snapshots only
        for (const char* d : {"files", "cfg"}) {
            std::error_code ec;
            EXPECT_TRUE(std::filesystem::is_empty(dir_.file(d), ec)) << d;
        }
    }

    // xl reads the installed configuration as naming exactly these disks, and each
    // target holds the bytes of its source.
    void expect_installed(const std::string& name, const std::vector<XlDisk>& disks) {
        const XlReading xl = read_with_xl(dir_.file("cfg/" + name + ".cfg"));
        ASSERT_TRUE(xl.ok) << read_file(dir_.file("cfg/" + name + ".cfg"));
        EXPECT_EQ(xl.name, name);
        EXPECT_EQ(xl.disks, disks) << read_file(dir_.file("cfg/" + name + ".cfg"));
        for (const auto& [vdev, bytes] : sources_) {
            for (const XlDisk& d : xl.disks) {
                if (d.vdev != vdev) continue;
                EXPECT_TRUE(read_prefix(d.target, bytes.size()) == bytes) << vdev << " in " << d.target;
            }
        }
    }

    std::string files(const std::string& name) const { return dir_.file("files/" + name); }

    TempDir dir_{"ruk_device_targets"};
    FakeLvm lvm_;
    std::vector<std::pair<std::string, std::string>> sources_;  // vdev, bytes
    std::size_t backup_lvcreates_ = 0;                          // snapshots of the backup
};

// Raw disks and partitions, an image file named as phy: (positional and backendtype=):
// refused without a device option, with the options needed named; restored with them.
TEST_F(DeviceTargets, RawDisksPartitionsAndPhyImageFiles) {
    lvm_.add_device("/dev/sdb", 4 * kMiB, content("xvda", 4 * kMiB));
    lvm_.add_device("/dev/sda8", 2 * kMiB, content("xvdb", 2 * kMiB));
    lvm_.add_device("/dev/mmcblk1p2", 4 * kMiB, content("xvdc", 4 * kMiB));
    const std::string raw = dir_.write("src/vm.raw", content("xvdd", kMiB + 512));
    const std::string img = dir_.write("src/data.IMG", content("xvde", 3 * kMiB));
    back_up("dev", "name = 'dev'\n"
                   "disk = [ 'phy:/dev/sdb,xvda,w', 'phy:/dev/sda8,xvdb,w', 'phy:/dev/mmcblk1p2,xvdc,w',\n"
                   "         'phy:" + raw + ",xvdd,w', 'vdev=xvde, backendtype=phy, target=" + img + "' ]\n");

    expect_untouched(restore("dev", {}),
                     "xvda: original target '/dev/sdb' is not an LVM volume: restore it into a new LV with "
                     "--device-to-vg xvda=<vg> or into a file in --file-disk-dir with --device-to-file xvda "
                     "(--all-devices-to-vg <vg> or --all-devices-to-files for every such disk)\n");
    // One disk left without a choice still stops the run before anything is made.
    expect_untouched(restore("dev", {"--device-to-vg", "xvda=vg1", "--device-to-file", "xvdb", "--device-to-vg",
                                     "xvdc=vg1", "--device-to-file", "xvdd"}),
                     "xvde: original target '" + img + "' is not an LVM volume");

    const ChildResult r = restore("dev", {"--device-to-vg", "xvda=vg1", "--device-to-vg", "xvdc=vg1", "--lv-name",
                                          "xvdc=card", "--all-devices-to-files", "--file-name", "xvdb=part.raw"});
    ASSERT_TRUE(r.ok()) << r.describe();
    expect_installed("dev", {{"xvda", "/dev/vg1/dev-xvda"},
                             {"xvdb", files("part.raw")},
                             {"xvdc", "/dev/vg1/card"},
                             {"xvdd", files("dev-xvdd.raw")},
                             {"xvde", files("dev-xvde.IMG")}});
}

// /dev/mapper names with doubled dashes are LVM volumes of their VG (mapped or not);
// a ZFS volume and a LUKS mapping are block devices outside LVM.
TEST_F(DeviceTargets, MapperNamesZfsVolumesAndLuksMappings) {
    lvm_.add_lv("my-vg", "web-root", 4 * kMiB, content("xvda", 4 * kMiB));
    lvm_.add_lv("guest", "sys7", 4 * kMiB, content("xvdb", 4 * kMiB));
    lvm_.add_device("/dev/zvol/tank/vm1", 4 * kMiB, content("xvdc", 4 * kMiB));
    lvm_.add_device("/dev/mapper/luks-3f2a", kMiB, content("xvdd", kMiB));
    back_up("web", "name = 'web'\n"
                   "disk = [ 'phy:/dev/mapper/my--vg-web--root,xvda,w', 'phy:/dev/mapper/guest-sys7,xvdb,w',\n"
                   "         'phy:/dev/zvol/tank/vm1,xvdc,w', 'phy:/dev/mapper/luks-3f2a,xvdd,w' ]\n");

    expect_untouched(restore("web", {"--new-name", "web2", "--vg-map", "guest=vg1", "--device-to-file", "xvdd"}),
                     "xvdc: original target '/dev/zvol/tank/vm1' is not an LVM volume");
    // A per-disk device option for an LVM disk is a mistake, not a silent override.
    expect_untouched(restore("web", {"--new-name", "web2", "--device-to-file", "xvda", "--all-devices-to-files"}),
                     "xvda: --device-to-file names a disk on LVM (volume group 'my-vg'); it is restored into a "
                     "new LV, placed with --vg-map and --lv-name\n");

    const ChildResult r = restore("web", {"--new-name", "web2", "--vg-map", "guest=vg1", "--all-devices-to-vg",
                                          "vg1", "--device-to-file", "xvdd"});
    ASSERT_TRUE(r.ok()) << r.describe();
    expect_installed("web2", {{"xvda", "/dev/my-vg/web2-xvda"},
                              {"xvdb", "/dev/vg1/web2-xvdb"},
                              {"xvdc", "/dev/vg1/web2-xvdc"},
                              {"xvdd", files("web2-xvdd")}});
    EXPECT_TRUE(lvm_.lv_exists("my-vg", "web2-xvda"));
}

// A domain name that makes LV names LVM refuses: stopped while planning, with the option
// to use named, before the first LV is made; restored with --lv-name.
TEST_F(DeviceTargets, LvNamesLvmRefusesAreCaughtWhilePlanning) {
    lvm_.add_lv("vg1", "guest", 4 * kMiB, content("xvda", 4 * kMiB));
    lvm_.add_lv("vg1", "guest2", 4 * kMiB, content("xvdb", 4 * kMiB));
    back_up("XenGuest2&test", "name = 'XenGuest2&test'\n"
                              "disk = [ 'phy:/dev/vg1/guest,xvda,w', 'phy:/dev/vg1/guest2,xvdb,w' ]\n");
    const ChildResult refused = restore("XenGuest2&test", {"--lv-name", "xvda=guest-a"});
    EXPECT_EQ(refused.exit_code, 1) << refused.describe();
    EXPECT_TRUE(contains(refused.err, "ERROR xvdb: LV name 'XenGuest2&test-xvdb' would be refused by LVM (only the "
                                      "characters a-z A-Z 0-9 + _ . - are allowed); choose another with --lv-name "
                                      "xvdb=<name>\n"))
        << refused.err;
    EXPECT_EQ(lvm_.calls("lvcreate").size(), backup_lvcreates_);
    EXPECT_FALSE(lvm_.lv_exists("vg1", "guest-a"));

    const ChildResult r = restore("XenGuest2&test", {"--lv-name", "xvda=guest-a", "--lv-name", "xvdb=guest-b"});
    ASSERT_TRUE(r.ok()) << r.describe();
    expect_installed("XenGuest2&test", {{"xvda", "/dev/vg1/guest-a"}, {"xvdb", "/dev/vg1/guest-b"}});
}

// An nbd address is no file name with an extension: the restored file gets none.
TEST_F(DeviceTargets, NbdTargetGetsAPlainFileName) {
    const std::string address = "134.100.233.115 20004";
    dir_.write("src/" + address, content("hda1", kMiB));
    back_up("nbd4", "name = 'nbd4'\ndisk = [ 'nbd:" + address + ",hda1,w' ]\n", dir_.file("src"));
    const ChildResult r = restore("nbd4", {});
    ASSERT_TRUE(r.ok()) << r.describe();
    expect_installed("nbd4", {{"hda1", files("nbd4-hda1")}});
}

}  // namespace
}  // namespace ruk::test
