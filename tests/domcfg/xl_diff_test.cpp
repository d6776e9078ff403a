// Compares the reader and the rewrite with xl's own configuration parser
// (libxlutil) over a corpus of configurations written after Xen's disk forms.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libxl.h>
#include <libxlutil.h>
}

#include "domcfg/config_scan.h"
#include "domcfg/domain_config.h"
#include "domcfg/rewrite.h"
#include "tests/domcfg/config_generator.h"

namespace ruk {
namespace {

// Files where our rules knowingly differ from xl's, and why. The test checks that
// they do differ, so the list stays true.
const std::map<std::string, const char*> kKnownDifferences = {
    {"known-two-name-lines.cfg", "the first name line wins; xl takes the last"},
    {"known-two-disk-lines.cfg", "the first disk line wins; xl takes the last"},
    {"known-escaped-quote.cfg", "backslash pairs stay in an entry; xl unescapes them"},
    {"known-target-not-last.cfg", "a comma ends a key=value target; xl's target= takes the rest of the entry"},
};

// Both readers' results are cut down to these three fields. The defaulted comparison goes member
// by member, so a differing vdev, target or raw flag makes two disks unequal.
struct Disk {
    std::string vdev, target;
    bool raw;
    bool operator==(const Disk&) const = default;
};

// Starts as refused with no name, so a reader that stops early cannot equal a successful one. The
// vector comparison is ordered: the same disks in another order count as a difference.
struct Reading {
    bool ok = false;
    std::string name;
    std::vector<Disk> disks;  // CD-ROMs left out
    bool operator==(const Reading&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Reading& r) {
    os << (r.ok ? "ok" : "refused") << " name=" << r.name;
    for (const Disk& d : r.disks) os << " [" << d.vdev << " " << d.target << (d.raw ? " raw" : "") << "]";
    return os;
}

// xl's reading: the name and, for every disk that is not a CD-ROM, vdev and target.
Reading read_with_xl(const std::string& text) {
    Reading r;
    // xl's own complaints go to /dev/null, since a refusal is a result here and not a failure; the
    // "e" closes the descriptor on exec.
    FILE* report = std::fopen("/dev/null", "we");
    XLU_Config* cfg = xlu_cfg_init(report, "corpus");
    if (cfg != nullptr && xlu_cfg_readdata(cfg, text.data(), static_cast<int>(text.size())) == 0) {
        const char* name = nullptr;
        // A configuration without a name counts as refused. The final 1 here and below keeps the
        // library from warning about an absent entry.
        r.ok = xlu_cfg_get_string(cfg, "name", &name, 1) == 0;
        if (name != nullptr) r.name = name;
        XLU_ConfigList* list = nullptr;
        int count = 0;
        // Without a disk list, ok stays as the name lookup set it, so a domain without disks still
        // reads as ok.
        if (xlu_cfg_get_list(cfg, "disk", &list, &count, 1) == 0) {
            for (int i = 0; i < count && r.ok; ++i) {
                const char* spec = xlu_cfg_get_listitem(list, i);
                libxl_device_disk disk;
                // Comes before the null check, so that the dispose at the end of the round has an
                // initialised structure to free on every path.
                libxl_device_disk_init(&disk);
                if (spec == nullptr || xlu_disk_parse(cfg, 1, &spec, &disk) != 0) {
                    r.ok = false;
                } else if (!disk.is_cdrom) {
                    // The strings are copied here because the dispose below frees vdev and
                    // pdev_path.
                    r.disks.push_back({disk.vdev != nullptr ? disk.vdev : "",
                                       disk.pdev_path != nullptr ? disk.pdev_path : "",
                                       disk.format == LIBXL_DISK_FORMAT_RAW});
                }
                libxl_device_disk_dispose(&disk);
            }
        }
    }
    // The configuration goes before the report stream it was given, and after the name and list
    // taken from it were copied.
    if (cfg != nullptr) xlu_cfg_destroy(cfg);
    if (report != nullptr) std::fclose(report);
    return r;
}

// Used once parse_domain_config has succeeded, hence ok is simply true. CD-ROMs are not filtered
// here: if the parser kept one, the comparison with xl's list would fail.
Reading from_config(const DomainConfig& config) {
    Reading r;
    r.ok = true;
    r.name = config.name;
    for (std::size_t i = 0; i < config.disk_count; ++i)
        r.disks.push_back({config.disks[i].vdev, config.disks[i].target, is_raw_format(config.disks[i].format)});
    return r;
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

TEST_P(Corpus, ReaderAgreesWithXl) {
    const std::string text = slurp(GetParam());
    ASSERT_FALSE(text.empty());
    Reading xl = read_with_xl(text);
    ASSERT_TRUE(xl.ok) << "xl refuses the corpus file itself";
    DomainConfig config;
    char error[512];
    ASSERT_EQ(parse_domain_config(text.c_str(), &config, error, sizeof error), 0) << error;
    Reading ours = from_config(config);
    if (kKnownDifferences.count(GetParam()) != 0) {
        EXPECT_NE(ours, xl) << "listed as a known difference, but both read it alike";
        return;
    }
    EXPECT_EQ(ours, xl) << "ours: " << ours << "\nxl:   " << xl;
}

// Rewrites text with remaps onto new volumes and files and checks that xl reads the
// new name and exactly the remapped disks.
void expect_rewrite_parses_in_xl(const std::string& text) {
    DomainConfig config;
    ASSERT_EQ(parse_domain_config(text.c_str(), &config, nullptr, 0), 0);
    std::vector<DiskRemap> remaps(config.disk_count);
    Reading expected;
    expected.ok = true;
    expected.name = "restored-1";
    for (std::size_t i = 0; i < config.disk_count; ++i) {
        const DiskSpec& d = config.disks[i];
        DiskRemap& r = remaps[i];
        std::memset(&r, 0, sizeof r);
        std::strcpy(r.vdev, d.vdev);
        // A target under /dev/ moves to another volume, any other to another directory: with vdev
        // xvda, /dev/vg0/a becomes /dev/vg1/restored-1-xvda and /srv/a.img becomes
        // /srv/restore/restored-1-xvda.img.
        const bool lvm = std::strncmp(d.target, "/dev/", 5) == 0;
        std::strcpy(r.backend, lvm ? "phy" : "file");
        std::snprintf(r.target, sizeof r.target, lvm ? "/dev/vg1/restored-1-%s" : "/srv/restore/restored-1-%s.img",
                      d.vdev);
        expected.disks.push_back({r.vdev, r.target, is_raw_format(d.format)});
    }
    std::vector<char> output(kRewriteOutputSize);
    char error[kRewriteErrorSize];
    ASSERT_EQ(rewrite_domain_config(text.c_str(), remaps.data(), remaps.size(), false, "restored-1", output.data(),
                                    output.size(), error, sizeof error),
              0)
        << error;
    Reading xl = read_with_xl(output.data());
    EXPECT_EQ(xl, expected) << "xl:       " << xl << "\nexpected: " << expected << "\nsource:\n"
                            << text << "\nrewritten:\n" << output.data();
}

TEST_P(Corpus, RewriteParsesInXl) { expect_rewrite_parses_in_xl(slurp(GetParam())); }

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

// An unreadable corpus directory gives an empty list and so no Corpus tests to fail; this check
// fails instead.
TEST(CorpusFiles, ArePresent) { EXPECT_GE(corpus_files().size(), 10u); }

// Generated configurations that xl reads: both readers agree, and the rewrite of each
// parses in xl.
TEST(Generated, ReaderAndRewriteAgreeWithXl) {
    constexpr int kConfigs = 2000;
    Generator gen(4242, true);
    int compared = 0;
    // An ASSERT in expect_rewrite_parses_in_xl returns from that helper alone, so the loop looks
    // for failures itself and stops at the first bad configuration.
    for (int i = 0; i < kConfigs && !::testing::Test::HasFailure(); ++i) {
        const std::string text = gen.config();
        Reading xl = read_with_xl(text);
        if (!xl.ok) continue;  // CR-LF line ends, for one, are not xl's
        DomainConfig config;
        ASSERT_EQ(parse_domain_config(text.c_str(), &config, nullptr, 0), 0) << text;
        EXPECT_EQ(from_config(config), xl) << "source:\n" << text;
        ++compared;
        expect_rewrite_parses_in_xl(text);
    }
    // More than 500 of the 2000 must have been compared; otherwise skipping what xl refuses could
    // let the test pass on next to nothing.
    EXPECT_GT(compared, kConfigs / 4);
}

}  // namespace
}  // namespace ruk
