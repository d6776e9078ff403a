// Compares the reader and the rewrite with xl's own configuration parser (libxlutil)
// over a corpus written after Xen's documented syntax and over generated and mutated
// configurations: the same files are refused, the rest read alike, and every rewrite
// reads in xl as exactly the restored domain.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libxl.h>
#include <libxlutil.h>
}

#include "domcfg/domain_config.h"
#include "domcfg/rewrite.h"
#include "tests/domcfg/config_generator.h"

namespace ruk {
namespace {

struct Disk {
    std::string vdev, target, format;
    bool readonly;
    bool operator==(const Disk&) const = default;
};

struct Reading {
    bool ok = false;
    std::string name;
    std::vector<Disk> disks;
    std::vector<std::string> skipped;  // vdevs of CD-ROMs and empty drives
    // two refusals are alike whatever was read before them
    bool operator==(const Reading& o) const {
        return ok == o.ok && (!ok || (name == o.name && disks == o.disks && skipped == o.skipped));
    }
};

std::ostream& operator<<(std::ostream& os, const Reading& r) {
    os << (r.ok ? "ok" : "refused");
    if (!r.ok) return os;
    os << " name=" << r.name;
    for (const Disk& d : r.disks)
        os << " [" << d.vdev << " " << d.target << " " << d.format << (d.readonly ? " ro" : "") << "]";
    for (const std::string& s : r.skipped) os << " skip:" << s;
    return os;
}

std::string format_name(libxl_disk_format f) {
    switch (f) {
        case LIBXL_DISK_FORMAT_QCOW: return "qcow";
        case LIBXL_DISK_FORMAT_QCOW2: return "qcow2";
        case LIBXL_DISK_FORMAT_VHD: return "vhd";
        case LIBXL_DISK_FORMAT_QED: return "qed";
        case LIBXL_DISK_FORMAT_EMPTY: return "empty";
        default: return "raw";
    }
}

// One parse of text by libxlutil, freed again.
class XlConfig {
public:
    explicit XlConfig(const std::string& text) {
        report_ = std::fopen("/dev/null", "we");
        cfg_ = xlu_cfg_init(report_, "diff");
        ok_ = cfg_ != nullptr && xlu_cfg_readdata(cfg_, text.data(), static_cast<int>(text.size())) == 0;
    }
    ~XlConfig() {
        if (cfg_ != nullptr) xlu_cfg_destroy(cfg_);
        if (report_ != nullptr) std::fclose(report_);
    }
    XlConfig(const XlConfig&) = delete;
    XlConfig& operator=(const XlConfig&) = delete;

    bool ok() const { return ok_; }
    XLU_Config* get() const { return cfg_; }

    // The items of a list setting; false when it is absent or not a list.
    bool items(const char* key, std::vector<const char*>& out) const {
        XLU_ConfigList* list = nullptr;
        int count = 0;
        if (xlu_cfg_get_list(cfg_, key, &list, &count, 1) != 0) return false;
        for (int i = 0; i < count; ++i) out.push_back(xlu_cfg_get_listitem(list, i));
        return true;
    }

private:
    FILE* report_ = nullptr;
    XLU_Config* cfg_ = nullptr;
    bool ok_ = false;
};

// xl's reading of a file, with the refusals this system shares: what libxlutil
// refuses, what libxl then refuses (no or an empty name, an empty vdev), what xl only
// warns about but would start the domain without its disks (a disk setting that is
// not a list, a nested list among the entries), and the fixed limits of the records.
Reading read_with_xl(const std::string& text) {
    Reading r;
    XlConfig xl(text);
    if (!xl.ok()) return r;
    const char* name = nullptr;
    if (xlu_cfg_get_string(xl.get(), "name", &name, 1) != 0 || name == nullptr || name[0] == '\0' ||
        std::strlen(name) >= kDomainNameSize)
        return r;
    r.name = name;
    std::vector<const char*> specs;
    const bool has_disk = xl.items("disk", specs);
    XLU_ConfigList* probe = nullptr;
    int count = 0;
    if (!has_disk && xlu_cfg_get_list(xl.get(), "disk", &probe, &count, 1) == EINVAL) return r;
    for (const char* spec : specs) {
        if (spec == nullptr) return r;
        if (spec[0] == '\0') continue;  // this reader skips an empty entry (xl refuses it)
        libxl_device_disk disk;
        libxl_device_disk_init(&disk);
        const bool parsed = xlu_disk_parse(xl.get(), 1, &spec, &disk) == 0;
        const std::string vdev = disk.vdev != nullptr ? disk.vdev : "";
        const std::string target = disk.pdev_path != nullptr ? disk.pdev_path : "";
        const bool cdrom = disk.is_cdrom != 0;
        const libxl_disk_format format = disk.format;
        const bool readonly = disk.readwrite == 0;
        libxl_device_disk_dispose(&disk);
        if (!parsed || vdev.empty() || vdev.size() >= kVdevSize) return r;
        if (cdrom || target.empty() || format == LIBXL_DISK_FORMAT_EMPTY) {
            r.skipped.push_back(vdev);
            continue;
        }
        if (target.size() >= kTargetSize) return r;
        r.disks.push_back({vdev, target, format_name(format), readonly});
    }
    if (r.disks.size() > kMaxDisks || r.skipped.size() > kMaxSkipped) return r;
    r.ok = true;
    return r;
}

Reading read_with_ours(const std::string& text) {
    Reading r;
    DomainConfig config;
    if (parse_domain_config(text.c_str(), &config, MessageBuffer{}) != 0) return r;
    r.ok = true;
    r.name = config.name;
    for (std::size_t i = 0; i < config.disk_count; ++i) {
        const DiskSpec& d = config.disks[i];
        r.disks.push_back({d.vdev, d.target, d.format, d.readonly != 0});
    }
    for (std::size_t i = 0; i < config.skipped_count; ++i) r.skipped.push_back(config.skipped[i].vdev);
    return r;
}

// The comma-separated pieces of a vif entry, trimmed, without empty ones.
std::vector<std::string> vif_pieces(const std::string& entry) {
    std::vector<std::string> pieces;
    std::stringstream in(entry);
    std::string piece;
    while (std::getline(in, piece, ',')) {
        const auto b = piece.find_first_not_of(" \t");
        if (b == std::string::npos) continue;
        pieces.push_back(piece.substr(b, piece.find_last_not_of(" \t") - b + 1));
    }
    return pieces;
}

bool is_mac_piece(const std::string& piece) {
    if (piece.size() != 21) return false;
    std::string lower = piece;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.compare(0, 4, "mac=") != 0) return false;
    for (int i = 0; i < 6; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(lower[4 + i * 3])) ||
            !std::isxdigit(static_cast<unsigned char>(lower[5 + i * 3])) || (i < 5 && lower[6 + i * 3] != ':'))
            return false;
    }
    return true;
}

std::vector<std::vector<std::string>> xl_vifs(const std::string& text, bool drop_macs) {
    std::vector<std::vector<std::string>> vifs;
    XlConfig xl(text);
    std::vector<const char*> items;
    if (!xl.ok() || !xl.items("vif", items)) return vifs;
    for (const char* item : items) {
        std::vector<std::string> pieces = vif_pieces(item != nullptr ? item : "");
        if (drop_macs) pieces.erase(std::remove_if(pieces.begin(), pieces.end(), is_mac_piece), pieces.end());
        vifs.push_back(pieces);
    }
    return vifs;
}

std::string visible(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    return out;
}

// Rewrites text onto new volumes and files and checks what xl reads in the result:
// the new name, exactly the restored disks with their format and access, no CD-ROM,
// and the source's vif entries without their MAC settings.
void expect_rewrite_reads_in_xl(const std::string& text, bool keep_network_identity) {
    DomainConfig config;
    ASSERT_EQ(parse_domain_config(text.c_str(), &config, MessageBuffer{}), 0);
    std::vector<DiskRemap> remaps(config.disk_count);
    Reading expected;
    expected.ok = true;
    expected.name = "restored-1";
    for (std::size_t i = 0; i < config.disk_count; ++i) {
        const DiskSpec& d = config.disks[i];
        DiskRemap& r = remaps[i];
        std::memset(&r, 0, sizeof r);
        std::strcpy(r.vdev, d.vdev);
        const bool lvm = i % 2 == 0;
        std::strcpy(r.backend, lvm ? "phy" : "file");
        std::snprintf(r.target, sizeof r.target, lvm ? "/dev/vg1/restored-1-%s" : "/srv/re,st'o\\re/%s.img", d.vdev);
        expected.disks.push_back({r.vdev, r.target, d.format, d.readonly != 0});
    }
    std::vector<char> output(kRewriteOutputSize);
    char error[kRewriteErrorSize];
    ASSERT_EQ(rewrite_domain_config(text.c_str(), remaps.data(), remaps.size(), keep_network_identity, "restored-1",
                                    output.data(), output.size(), MessageBuffer{error, sizeof error}),
              0)
        << error << "\nsource:\n" << visible(text);
    const std::string rewritten = output.data();
    const std::string context = "\nsource:\n" + visible(text) + "\nrewritten:\n" + visible(rewritten);
    Reading xl = read_with_xl(rewritten);
    EXPECT_EQ(xl, expected) << context;
    EXPECT_EQ(xl_vifs(rewritten, false), xl_vifs(text, !keep_network_identity)) << context;
}

std::vector<std::string> corpus_files() {
    std::vector<std::string> names;
    DIR* dir = opendir(RUK_DOMCFG_CORPUS);
    if (dir == nullptr) return names;
    while (dirent* e = readdir(dir)) {
        std::string n = e->d_name;
        // Longer than four, so a file called just .cfg is left out and the suite's name generator,
        // which cuts four characters, has at least one left.
        if (n.size() > 4 && n.substr(n.size() - 4) == ".cfg") names.push_back(n);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::string slurp(const std::string& name) {
    std::ifstream in(std::string(RUK_DOMCFG_CORPUS) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Corpus : public ::testing::TestWithParam<std::string> {};

TEST_P(Corpus, ReaderAndRewriteAgreeWithXl) {
    const std::string text = slurp(GetParam());
    ASSERT_FALSE(text.empty());
    const Reading xl = read_with_xl(text);
    ASSERT_TRUE(xl.ok) << "xl refuses the corpus file itself";
    EXPECT_EQ(read_with_ours(text), xl);
    expect_rewrite_reads_in_xl(text, false);
    expect_rewrite_reads_in_xl(text, true);
}

INSTANTIATE_TEST_SUITE_P(Files, Corpus, ::testing::ValuesIn(corpus_files()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             // Turns known-two-name-lines.cfg into known_two_name_lines, since
                             // GoogleTest wants letters, digits and underscores. Two files that
                             // differ just in punctuation would get the same name.
                             std::string n = info.param.substr(0, info.param.size() - 4);
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

TEST(CorpusFiles, ArePresent) { EXPECT_GE(corpus_files().size(), 20u); }

// Both readers accept and refuse the same texts and read the accepted ones alike;
// every accepted text rewrites into one that xl reads as the restored domain.
// Returns whether xl accepted the text.
bool compare(const std::string& text, int round) {
    const Reading xl = read_with_xl(text);
    const Reading ours = read_with_ours(text);
    EXPECT_EQ(ours, xl) << "source:\n" << visible(text);
    if (!xl.ok || !ours.ok) return false;
    std::vector<std::string> vdevs;
    for (const Disk& d : ours.disks) vdevs.push_back(d.vdev);
    std::sort(vdevs.begin(), vdevs.end());
    if (std::adjacent_find(vdevs.begin(), vdevs.end()) == vdevs.end())  // remaps go by vdev
        expect_rewrite_reads_in_xl(text, round % 4 == 0);
    return true;
}

TEST(Generated, ReaderAndRewriteAgreeWithXl) {
    constexpr int kConfigs = 3000;
    Generator gen(4242);
    int accepted = 0;
    for (int i = 0; i < kConfigs && !::testing::Test::HasFailure(); ++i)
        if (compare(gen.config(), i)) ++accepted;
    EXPECT_GT(accepted, kConfigs / 3);  // enough of them are legal xl to mean something
}

TEST(Mutated, ReaderAndRewriteAgreeWithXl) {
    constexpr int kConfigs = 1500;
    constexpr int kMutationsEach = 4;
    Generator gen(97);
    int accepted = 0;
    for (int i = 0; i < kConfigs && !::testing::Test::HasFailure(); ++i) {
        const std::string base = gen.config();
        for (int m = 0; m < kMutationsEach && !::testing::Test::HasFailure(); ++m)
            if (compare(gen.mutate(base), m)) ++accepted;
    }
    EXPECT_GT(accepted, kConfigs / 2);
}

}  // namespace
}  // namespace ruk
