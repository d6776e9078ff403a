// The three map options: accepted forms, every refusal with its exact line.
#include "domload/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"

namespace ruk {
namespace {

// What one parser call gave back: its return value, the entries as plain strings for easy
// comparison, and the text it wrote to stderr. The entries stay empty on a refusal as well as when
// no option matched, so a case that must tell the two apart has to check the result or the error
// too.
struct Parsed {
    int result;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string error;
};

Parsed vg_map(const std::vector<const char*>& words) {
    Parsed out;
    VgMapEntry entries[kMaxMapEntries];
    // Starts above the limit of 32 entries, so a parser that returned 0 without setting the count
    // could not pass for one that found nothing.
    std::size_t count = 99;
    testing::internal::CaptureStderr();
    out.result = parse_vg_map(words, entries, &count);
    out.error = testing::internal::GetCapturedStderr();
    // The count and the array are read after a return of 0 alone; what a refused parse left in
    // them does not reach the tests.
    for (std::size_t i = 0; i < count && out.result == 0; ++i) out.entries.emplace_back(entries[i].old_vg, entries[i].new_vg);
    return out;
}

// The same harness for the options that map a vdev to a name. The option argument selects which
// words count, and it is also the name quoted in the error lines.
Parsed remap(const char* option, const std::vector<const char*>& words) {
    Parsed out;
    NameMapEntry entries[kMaxMapEntries];
    std::size_t count = 99;
    testing::internal::CaptureStderr();
    out.result = parse_remap_option(option, words, entries, &count);
    out.error = testing::internal::GetCapturedStderr();
    for (std::size_t i = 0; i < count && out.result == 0; ++i) out.entries.emplace_back(entries[i].vdev, entries[i].name);
    return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(VgMap, AcceptedForms) {
    // The split is at the first '=', so "a=b=c" gives old "a" and new "b=c"; a new name may itself
    // contain '='.
    EXPECT_EQ(vg_map({"--vg-map", "a=b=c"}).entries, (Pairs{{"a", "b=c"}}));
    EXPECT_EQ(vg_map({"--vg-map", "a==", "--dry-run", "--vg-map", "x=y"}).entries,
              (Pairs{{"a", "="}, {"x", "y"}}));
    EXPECT_EQ(vg_map({"--vg-map=a=b"}).entries, Pairs{});  // the scanner warns about it
    EXPECT_EQ(vg_map({"--job", "--vg-map"}).entries, Pairs{});  // last word: ignored
    // The value after --vg-map is taken whatever it is, even --vg-map itself.
    Parsed taken = vg_map({"--vg-map", "--vg-map", "p=q"});
    // The second --vg-map is consumed as the value of the first and has no '=', so the parse fails
    // there and "p=q" never becomes an entry.
    EXPECT_EQ(taken.result, -1);
    EXPECT_EQ(taken.error, "error: --vg-map must be <old>=<new>, got '--vg-map'\n");
}

TEST(VgMap, Refusals) {
    // In turn: an empty old name, an empty new name, no '=' at all, and both sides empty.
    for (const char* bad : {"=b", "a=", "ab", "="}) {
        Parsed got = vg_map({"--vg-map", bad});
        EXPECT_EQ(got.result, -1) << bad;
        EXPECT_EQ(got.error, std::string("error: --vg-map must be <old>=<new>, got '") + bad + "'\n");
    }
    std::vector<const char*> many;
    // One pair more than the limit. The pairs are identical, so this also shows that duplicates
    // are counted one by one and not merged.
    for (int i = 0; i < 33; ++i) {
        many.push_back("--vg-map");
        many.push_back("a=b");
    }
    Parsed got = vg_map(many);
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.error, "error: too many --vg-map entries (max 32)\n");
    // 64 words are 32 pairs, which is exactly the limit and must still parse.
    many.resize(64);
    EXPECT_EQ(vg_map(many).entries.size(), 32u);

    // The limit applies to each side on its own: 127 characters fit, 128 are refused whether they
    // stand before or after the '='.
    const std::string long_old = std::string(128, 'o') + "=n";
    const std::string long_new = "o=" + std::string(128, 'n');
    const std::string just_fits = std::string(127, 'o') + "=" + std::string(127, 'n');
    for (const std::string& value : {long_old, long_new}) {
        got = vg_map({"--vg-map", value.c_str()});
        EXPECT_EQ(got.result, -1);
        EXPECT_EQ(got.error, "error: --vg-map volume group name too long: '" + value + "'\n");
    }
    EXPECT_EQ(vg_map({"--vg-map", just_fits.c_str()}).result, 0);
}

TEST(RemapOption, FormsAndRefusals) {
    // The same words go through both options: each picks up its own pair and passes over the
    // other's without an error.
    EXPECT_EQ(remap("--lv-name", {"--lv-name", "xvda=web-root", "--file-name", "xvdb=x"}).entries,
              (Pairs{{"xvda", "web-root"}}));
    EXPECT_EQ(remap("--file-name", {"--lv-name", "xvda=web-root", "--file-name", "xvdb=x"}).entries,
              (Pairs{{"xvdb", "x"}}));
    EXPECT_EQ(remap("--lv-name", {"--lv-name"}).result, 0);

    Parsed got = remap("--lv-name", {"--lv-name", "xvda="});
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.error, "error: --lv-name must be <vdev>=<name>, got 'xvda='\n");

    // A vdev has a much shorter limit than a name: 23 characters fit and 24 do not, while a name
    // may have 127.
    const std::string vdev24 = std::string(24, 'v') + "=n";
    got = remap("--file-name", {"--file-name", vdev24.c_str()});
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.error, "error: --file-name entry too long: '" + vdev24 + "'\n");
    const std::string name128 = "v=" + std::string(128, 'n');
    EXPECT_EQ(remap("--lv-name", {"--lv-name", name128.c_str()}).result, -1);
    const std::string fits = std::string(23, 'v') + "=" + std::string(127, 'n');
    EXPECT_EQ(remap("--lv-name", {"--lv-name", fits.c_str()}).result, 0);

    std::vector<const char*> many;
    for (int i = 0; i < 33; ++i) {
        many.push_back("--file-name");
        many.push_back("a=b");
    }
    got = remap("--file-name", many);
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.error, "error: too many --file-name entries (max 32)\n");
}

TEST(DeviceOptions, PerDiskFilesAndChoicesThatContradict) {
    NameMapEntry files[kMaxMapEntries];
    std::size_t count = 99;
    // Three uses but two entries: --lv-name and its value are skipped, and the last
    // --device-to-file has no value after it, so it is ignored.
    const std::vector<const char*> words = {"--device-to-file", "xvda", "--lv-name", "x=y", "--device-to-file",
                                            "hda1", "--device-to-file"};
    ASSERT_EQ(parse_device_files(words, files, &count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(files[0].vdev, "xvda");
    EXPECT_STREQ(files[1].vdev, "hda1");

    // Declared before the table because the table keeps its c_str() pointer, which is valid while
    // this string lives.
    const std::string vdev24(24, 'v');
    const struct {
        std::vector<const char*> words;
        const char* error;
    } refused[] = {
        {{"--device-to-file", ""}, "error: --device-to-file needs a <vdev>\n"},
        {{"--device-to-file", vdev24.c_str()}, "error: --device-to-file entry too long: 'vvvvvvvvvvvvvvvvvvvvvvvv'\n"},
    };
    for (const auto& c : refused) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse_device_files(c.words, files, &count), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.error);
    }

    // One disk goes to a file and a different one to a volume group, so the choices do not clash.
    // These options are then changed step by step, and each later check builds on what is already
    // set.
    RestoreOptions options;
    options.device_files[0] = NameMapEntry{"xvdb", ""};
    options.device_file_count = 1;
    options.device_vgs[0] = NameMapEntry{"xvda", "vg1"};
    options.device_vg_count = 1;
    EXPECT_EQ(check_device_choices(options), 0);
    // Sending every device to files may be combined with a volume group for the single disk xvda;
    // that is no contradiction.
    options.all_devices_to_files = true;
    options.all_devices_vg = "";  // empty: not given
    EXPECT_EQ(check_device_choices(options), 0);

    // all_devices_to_files is still true here, so the first row clashes as soon as a group for all
    // devices is given. The second row takes that group away again and names xvda in the file
    // entry, the vdev that device_vgs[0] already holds.
    const struct {
        const char* all_vg;
        const char* file_vdev;
        const char* error;
    } contradictions[] = {
        {"vg1", "xvdb", "error: --all-devices-to-vg and --all-devices-to-files exclude each other\n"},
        {nullptr, "xvda", "error: --device-to-vg and --device-to-file both name 'xvda'\n"},
    };
    for (const auto& c : contradictions) {
        options.all_devices_vg = c.all_vg;
        copy_text(options.device_files[0].vdev, sizeof options.device_files[0].vdev, c.file_vdev);
        testing::internal::CaptureStderr();
        EXPECT_EQ(check_device_choices(options), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.error);
    }
}

TEST(MapLookup, FirstExactMatchWins) {
    // The repeated vg0 shows that the earlier entry wins, and the upper-case VG1 that the
    // comparison is case-sensitive.
    const VgMapEntry vgs[] = {{"vg0", "first"}, {"vg0", "second"}, {"VG1", "upper"}};
    EXPECT_STREQ(find_vg_mapping(vgs, "vg0"), "first");
    EXPECT_EQ(find_vg_mapping(vgs, "vg1"), nullptr);
    // A shorter text that merely begins a key does not match, and neither does a longer one such
    // as "xvdaa" against "xvda" below.
    EXPECT_EQ(find_vg_mapping(vgs, "vg"), nullptr);
    const NameMapEntry names[] = {{"xvda", "a"}, {"xvda", "b"}};
    EXPECT_STREQ(find_name_mapping(names, "xvda"), "a");
    EXPECT_EQ(find_name_mapping(names, "xvdaa"), nullptr);
}

}  // namespace
}  // namespace ruk
