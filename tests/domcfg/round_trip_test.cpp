// Round-trip property of the reader and the rewrite: a configuration rewritten with
// remaps that keep every disk reads back with the new name and the same disks.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "domcfg/config_scan.h"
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

// A disk no entry can carry: every form trims its values; only a target= piece at
// the end of xl's current form may hold a comma, which the rewrite does not write;
// and a backslash at the end of the form that ends with the target would escape
// the closing quote.
bool inexpressible(const DiskSpec& disk) {
    std::string_view target = disk.target;
    return trim(target) != target || target.find(',') != std::string_view::npos ||
           (target.find('\'') != std::string_view::npos && target.find('"') != std::string_view::npos) ||
           (!is_raw_format(disk.format) && target.back() == '\\');
}

// True when a name line lies inside a disk or vif list that the rewrite replaces as
// a whole. The reader still reads such a line (it scans every line), so the rewrite
// would drop the name it found; xl reads no name there at all.
bool name_inside_a_list(const std::string& source) {
    const char* end = source.data() + source.size();
    const char* list_close = nullptr;  // lines that start up to here belong to a replaced list
    for (const char* line = source.data(); line < end;) {
        const char* nl = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
        const char* line_end = nl != nullptr ? nl : end;
        const char* p = line;
        while (p < line_end && (*p == ' ' || *p == '\t' || *p == '\r')) ++p;
        if (list_close != nullptr && line <= list_close) {
            if (match_config_key(p, line_end, "name") != nullptr) return true;
        } else {
            for (const char* key : {"disk", "vif"}) {
                const char* v = match_config_key(p, line_end, key);
                if (v != nullptr && v < line_end && *v == '[') list_close = find_list_end(v + 1, end);
            }
        }
        line = line_end < end ? line_end + 1 : end;
    }
    return false;
}

// Checks the property for one source. Returns false when the property does not
// apply: the reader refuses the source, two disks share a vdev (remaps go by vdev),
// or the rewrite gives one of its own refusals that xl would share.
bool check_round_trip(const std::string& source, const char* new_name) {
    DomainConfig before;
    if (parse_domain_config(source.c_str(), &before, nullptr, 0) != 0) return false;
    if (name_inside_a_list(source)) return false;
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
                                   output.size(), error, sizeof error);
    // a vif list, or a second disk list, that never closes is refused by the rewrite
    // only (the reader looks at neither); xl cannot read such a text either
    if (rc != 0 && (std::strcmp(error, "unterminated 'vif = [...]' list") == 0 ||
                    std::strcmp(error, "unterminated 'disk = [...]' list") == 0))
        return false;
    if (rc != 0 && std::strstr(error, "cannot be written as a disk entry") != nullptr) {
        bool any = false;
        for (std::size_t i = 0; i < before.disk_count; ++i) any = any || inexpressible(before.disks[i]);
        if (any) return false;
    }
    EXPECT_EQ(rc, 0) << error << "\nsource:\n" << visible(source);
    if (rc != 0) return true;

    DomainConfig after;
    char reader_error[512];
    rc = parse_domain_config(output.data(), &after, reader_error, sizeof reader_error);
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
        if (is_raw_format(b.format))
            EXPECT_TRUE(is_raw_format(a.format)) << a.format << "\n" << context;
        else
            EXPECT_STREQ(a.format, b.format) << context;
    }
    return true;
}

TEST(RoundTrip, GeneratedConfigurations) {
    Generator gen(20261218);
    for (int i = 0; i < kGenerated && !::testing::Test::HasFailure(); ++i) {
        std::string source = gen.config();
        const char* new_name = (i % 3 == 0) ? nullptr : "restored";
        ASSERT_TRUE(check_round_trip(source, new_name)) << "generator made an invalid source:\n" << visible(source);
    }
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
