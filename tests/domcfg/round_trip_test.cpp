// Round-trip property of the reader and the rewrite: a configuration rewritten with
// remaps that keep every disk reads back with the new name and the same disks.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "domcfg/domain_config.h"
#include "domcfg/rewrite.h"
#include "tests/domcfg/config_generator.h"

namespace ruk {
namespace {

constexpr std::size_t kBigOutput = 1 << 17;  // room for any rewrite of a small source
constexpr int kGenerated = 3000;
constexpr int kMutationsEach = 8;

// The text with control characters and backslashes visible, for failure messages.
std::string visible(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += "\\n\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    return out;
}

// Checks the property for one source. Returns false when the property does not
// apply: the reader refuses the source, or two disks share a vdev (remaps go by vdev).
bool check_round_trip(const std::string& source, const char* new_name) {
    DomainConfig before;
    if (parse_domain_config(source.c_str(), &before, MessageBuffer{}) != 0) return false;
    std::set<std::string> vdevs;
    std::vector<DiskRemap> remaps(before.disk_count);
    for (std::size_t i = 0; i < before.disk_count; ++i) {
        const DiskSpec& d = before.disks[i];
        if (!vdevs.insert(d.vdev).second) return false;
        DiskRemap& r = remaps[i];
        std::memset(&r, 0, sizeof r);
        std::memcpy(r.vdev, d.vdev, sizeof r.vdev);
        std::memcpy(r.target, d.target, sizeof r.target);
        const bool fits = std::strlen(d.backend) < sizeof r.backend;
        std::strcpy(r.backend, fits ? d.backend : (std::strncmp(d.target, "/dev/", 5) == 0 ? "phy" : "file"));
    }
    std::vector<char> output(kBigOutput);
    char error[kRewriteErrorSize];
    int rc = rewrite_domain_config(source.c_str(), remaps.data(), remaps.size(), false, new_name, output.data(),
                                   output.size(), MessageBuffer{error, sizeof error});
    EXPECT_EQ(rc, 0) << error << "\nsource:\n" << visible(source);
    if (rc != 0) return true;

    DomainConfig after;
    char reader_error[512];
    rc = parse_domain_config(output.data(), &after, MessageBuffer{reader_error, sizeof reader_error});
    const std::string context = "source:\n" + visible(source) + "\nrewritten:\n" + visible(output.data());
    EXPECT_EQ(rc, 0) << reader_error << "\n" << context;
    if (rc != 0) return true;
    const std::string expected_name = (new_name != nullptr && new_name[0] != '\0') ? new_name : before.name;
    EXPECT_EQ(after.name, expected_name) << context;
    EXPECT_EQ(after.disk_count, before.disk_count) << context;
    for (std::size_t i = 0; i < std::min(after.disk_count, before.disk_count); ++i) {
        const DiskSpec &a = after.disks[i], &b = before.disks[i];
        EXPECT_STREQ(a.vdev, b.vdev) << context;
        EXPECT_STREQ(a.target, b.target) << context;
        EXPECT_STREQ(a.format, b.format) << context;
        EXPECT_EQ(a.readonly, b.readonly) << context;
    }
    return true;
}

TEST(RoundTrip, GeneratedConfigurations) {
    Generator gen(20261218);
    int accepted = 0;
    for (int i = 0; i < kGenerated && !::testing::Test::HasFailure(); ++i)
        if (check_round_trip(gen.config(), (i % 3 == 0) ? nullptr : "restored")) ++accepted;
    // the generator writes some files xl refuses (CR-LF, an empty name); most are legal
    EXPECT_GT(accepted, kGenerated / 3);
}

TEST(RoundTrip, MutatedConfigurationsThatStillParse) {
    Generator gen(7);
    int accepted = 0;
    for (int i = 0; i < kGenerated; ++i) {
        std::string base = gen.config();
        for (int m = 0; m < kMutationsEach && !::testing::Test::HasFailure(); ++m)
            if (check_round_trip(gen.mutate(base), (m % 2 == 0) ? "restored" : nullptr)) ++accepted;
    }
    // the mutations must leave enough sources the reader accepts to mean something
    EXPECT_GT(accepted, kGenerated);
}

}  // namespace
}  // namespace ruk
