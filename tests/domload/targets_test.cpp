// Existing-target classification and the lvcreate size text.
#include "domload/targets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "common/text.h"
#include "signatures.h"
#include "tests/support/tempdir.h"

namespace ruk {
namespace {

TEST(LvcreateSize, RoundsUpToWholeKibWithoutOverflow) {
    const struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "1K"},
        {1, "1K"},
        {1024, "1K"},
        {1025, "2K"},
        {10ull << 30, "10485760K"},
        {UINT64_MAX, "18014398509481984K"},       // must not wrap to "1K"
        {UINT64_MAX - 1022, "18014398509481984K"},
        {UINT64_MAX - 1023, "18014398509481983K"},
    };
    for (const auto& c : cases) {
        char out[kLvSizeTextSize];
        ASSERT_EQ(format_lvcreate_size(c.bytes, out, sizeof out), 0) << c.bytes;
        EXPECT_STREQ(out, c.text) << c.bytes;
    }
    char tiny[3];
    EXPECT_EQ(format_lvcreate_size(1025, tiny, sizeof tiny), 0);
    EXPECT_EQ(format_lvcreate_size(10240, tiny, sizeof tiny), -1);  // "10K" needs 4 bytes
}

struct Checked {
    int result;
    TargetState state;
    std::string message;
};

Checked check(const std::string& path, uint64_t required) {
    Checked out{};
    char message[kCheckErrorSize];
    out.state = static_cast<TargetState>(-1);
    out.result = check_existing_target(path.c_str(), required, &out.state,
                                       MessageBuffer{message, sizeof message});
    out.message = message;
    return out;
}

TEST(ExistingTarget, ClassifiesBySizeAndLeadingZeros) {
    test::TempDir dir;
    std::string late_data(32768, '\0');
    late_data[16384] = 'x';  // outside the window
    std::string small_dirty(4096, '\0');
    small_dirty[4095] = 'x';  // a 4 KiB target is examined to its last byte
    std::string dirty(65536, '\0');
    dirty[100] = 'x';
    test::write_file(dir.file("late"), late_data);
    test::write_file(dir.file("small"), small_dirty);
    test::write_file(dir.file("dirty"), dirty);
    test::write_file(dir.file("empty"), "");
    test::write_file(dir.file("big"), std::string(4097, '\0'));
    ASSERT_EQ(::symlink((dir.file("missing")).c_str(), (dir.file("dangling")).c_str()), 0);
    ASSERT_EQ(::symlink("late", (dir.file("link")).c_str()), 0);

    const struct {
        std::string path;
        uint64_t required;
        TargetState state;
        std::string message;
    } cases[] = {
        {dir.file("missing"), 4096, TargetState::Absent, ""},
        {dir.file("late"), 32768, TargetState::Reusable, ""},
        {dir.file("empty"), 0, TargetState::Reusable, ""},
        {dir.file("small"), 4096, TargetState::Conflict,
         dir.file("small") + " already exists and its first 4096 bytes are not all zero -- refusing to "
                         "overwrite what might be real data"},
        {dir.file("dirty"), 65536, TargetState::Conflict,
         dir.file("dirty") + " already exists and its first 16384 bytes are not all zero -- refusing "
                         "to overwrite what might be real data"},
        {dir.file("big"), 4096, TargetState::Conflict,
         dir.file("big") + " already exists with size 4097, expected 4096"},
        // A link is judged by what it leads to (/dev/<vg>/<lv> are links); one that leads
        // nowhere is still something there, so it is neither free nor removed on roll-back.
        {dir.file("link"), 32768, TargetState::Reusable, ""},
        {dir.file("dangling"), 4096, TargetState::Conflict,
         dir.file("dangling") + " already exists as a symbolic link to nothing -- refusing to restore "
                            "through it"},
    };
    for (const auto& c : cases) {
        const Checked got = check(c.path, c.required);
        EXPECT_EQ(got.result, 0) << c.path;
        EXPECT_EQ(got.state, c.state) << c.path;
        EXPECT_EQ(got.message, c.message) << c.path;
    }
}

// Zeros at the start are not enough: whatever libblkid recognises anywhere is refused.
TEST(ExistingTarget, SignatureBeyondTheZeroWindowIsAConflict) {
    test::TempDir dir;
    constexpr std::size_t kSize = 1 << 20;
    std::string image(kSize, '\0');
    image.replace(test::kBtrfsSuperblockOffset, test::btrfs_superblock().size(), test::btrfs_superblock());
    test::write_file(dir.file("btrfs"), image);
    Checked got = check(dir.file("btrfs"), kSize);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.state, TargetState::Conflict);
    EXPECT_EQ(got.message, dir.file("btrfs") + " already exists and carries a btrfs signature -- refusing to "
                                               "overwrite what might be real data");
    test::write_file(dir.file("zero"), std::string(kSize, '\0'));
    got = check(dir.file("zero"), kSize);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.state, TargetState::Reusable) << got.message;
}

TEST(ExistingTarget, UnusableTargetsAreErrors) {
    test::TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Checked got = check(fifo, 4096);  // must not block waiting for a writer
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.message, "cannot determine the size of " + fifo + ": Illegal seek");

    // A path that cannot be looked at is not known to be free.
    const std::string loop = dir.file("loop");
    ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
    got = check(loop + "/disk.img", 4096);
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.message, "cannot open " + loop + "/disk.img: Too many levels of symbolic links");

    // A zero-filled character device has no end to seek to: size 0.
    got = check("/dev/zero", 4096);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.state, TargetState::Conflict);
}

// A file target is claimed empty and exclusively; roll-back removes only the very file
// the run claimed, never one that merely stands where an absent target was planned or
// has taken the claimed file's name since.
TEST(RollBack, RemovesOnlyTheFilesThisRunClaimed) {
    test::TempDir dir;
    enum { kMade, kReplaced, kTaken, kNotStarted, kReused, kCount };
    const char* const names[kCount] = {"made", "replaced", "taken", "not-started", "reused"};
    DiskPlan plan[kCount] = {};
    for (std::size_t i = 0; i < kCount; ++i) {
        copy_text(plan[i].vdev, sizeof plan[i].vdev, names[i]);
        copy_text(plan[i].target_path, sizeof plan[i].target_path, dir.file(names[i]).c_str());
    }
    char error[kCheckErrorSize];
    for (int i : {kMade, kReplaced}) {
        ASSERT_EQ(claim_file_target(plan[i], MessageBuffer{error, sizeof error}), 0) << error;
        EXPECT_TRUE(plan[i].created);
    }
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("made").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::unlink(dir.file("replaced").c_str()), 0);
    test::write_file(dir.file("replaced"), "another run's disk");

    // Another run got there first (or a link was put there): not this run's to claim.
    test::write_file(dir.file("taken"), "theirs");
    EXPECT_EQ(claim_file_target(plan[kTaken], MessageBuffer{error, sizeof error}), -1);
    EXPECT_EQ(std::string(error), "taken: " + dir.file("taken") + " appeared after planning (another restore into "
                                  "the same place?) -- refusing to touch it");
    EXPECT_FALSE(plan[kTaken].created);
    ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), dir.file("link").c_str()), 0);
    DiskPlan through_link{};
    copy_text(through_link.target_path, sizeof through_link.target_path, dir.file("link").c_str());
    EXPECT_EQ(claim_file_target(through_link, MessageBuffer{error, sizeof error}), -1);
    EXPECT_FALSE(test::path_exists(dir.file("elsewhere")));

    test::write_file(dir.file("not-started"), "x");
    test::write_file(dir.file("reused"), "x");
    plan[kReused].state = TargetState::Reusable;
    plan[kReused].created = true;
    roll_back_targets(plan, kCount);
    EXPECT_FALSE(test::path_exists(dir.file("made")));
    EXPECT_EQ(test::read_file(dir.file("replaced")), "another run's disk");
    EXPECT_EQ(test::read_file(dir.file("taken")), "theirs");
    EXPECT_TRUE(test::path_exists(dir.file("not-started")));
    EXPECT_TRUE(test::path_exists(dir.file("reused")));
}

}  // namespace
}  // namespace ruk
