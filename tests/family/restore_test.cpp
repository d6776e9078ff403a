// ruk_restore as a program: damaged backups are refused with the file and the
// block named; every kind of target ends up holding exactly the source's bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "tests/family/family_test.h"
#include "tests/support/namespace.h"

namespace ruk::test {
namespace {

// Each test starts from one backup of a small disk image that SetUp makes with the agent, then
// runs the restore with damaged backups, file targets, bad arguments, a full tmpfs or loop
// devices. The fixture keeps the source bytes in data_, which restored targets are compared with.
// Exit code 1 means that a restore failed, 2 that the command line was wrong. kBlock has to equal
// the block size given to the agent, since the tests compute byte ranges from it.
constexpr std::size_t kBlock = 65536;

// A backup with 64 KiB blocks: random, zero, text, zero, and a short random tail.
class RestoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // 4 * 65536 + 1234 = 263378 bytes. Blocks 1 and 3 are zero, so block 2 is the next one
        // with data after block 0, which several tests build on.
        data_ = random_bytes(kBlock, 11) + std::string(kBlock, '\0') + text_bytes(kBlock) + std::string(kBlock, '\0') +
                random_bytes(1234, 12);
        source_ = dir_.write("disk.img", data_);
        out_ = dir_.file("out");
        ASSERT_EQ(mkdir(out_.c_str(), 0700), 0);
        ChildResult r = run_agent(source_, "job", out_, {"--block-size", "64K"});
        ASSERT_TRUE(r.ok()) << r.describe();
        std::vector<std::string> metas = files_with_suffix(out_, ".infb");
        ASSERT_EQ(metas.size(), 1u);
        meta_ = out_ + "/" + metas[0];
        // The two names differ in the suffix alone; 5 is the length of .infb.
        companion_ = meta_.substr(0, meta_.size() - 5) + ".csfb";
    }

    ChildResult restore(const std::string& target, std::vector<std::string> more = {}) {
        return run_restore(meta_, out_, target, std::move(more));
    }

    TempDir dir_{"family_restore"};
    std::string data_, source_, out_, meta_, companion_;
};

TEST_F(RestoreTest, DamagedBackupsFailWithTheFileAndTheBlockNamed) {
    // Read before any damage, so the offsets used by the cases come from the intact backup. In
    // this full backup the record index equals the block number.
    const RawBackup b = read_raw_backup(meta_);
    const std::size_t record2 = kBackupHeaderLength + 2 * kIndexRecordSize;
    struct Case {
        const char* what;
        // Changes the files on disk. The two cuts fall inside block 2, 20 bytes into its record or
        // one byte into its stored data, so a partial record or block must be reported as missing.
        std::function<void()> damage;
        std::string file;
        std::string message;
    } cases[] = {
        {"companion byte", [&] { flip_byte(companion_, b.records[2].companion_offset + 10); }, companion_,
         "block 2 (bytes " + std::to_string(b.records[2].companion_offset)},
        {"index byte", [&] { flip_byte(meta_, record2 + 0x08); }, meta_,
         "index digest mismatch: index record 2 (block 2) is corrupt"},
        {"index digest", [&] { flip_byte(meta_, offsetof(BackupHeader, index_digest)); }, meta_,
         "index digest mismatch"},
        {"meta cut short", [&] { ASSERT_EQ(truncate(meta_.c_str(), static_cast<off_t>(record2 + 20)), 0); }, meta_,
         "is truncated: index record 2 (block 2) is missing"},
        {"companion cut short", [&] { ASSERT_EQ(truncate(companion_.c_str(), static_cast<off_t>(b.records[2].companion_offset + 1)), 0); },
         companion_, "is truncated: block 2 is missing"},
    };
    const std::string meta_bytes = read_file(meta_);
    const std::string companion_bytes = read_file(companion_);
    for (const Case& c : cases) {
        // Both files are put back first, so a case sees its own damage and not that of the one
        // before.
        write_file(meta_, meta_bytes, 0600);
        write_file(companion_, companion_bytes, 0600);
        c.damage();
        const std::string target = dir_.file(std::string("target-") + c.what);
        ChildResult r = restore(target);
        EXPECT_EQ(r.exit_code, 1) << c.what << ": " << r.describe();
        EXPECT_NE(r.err.find(c.file), std::string::npos) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        EXPECT_FALSE(path_exists(target)) << c.what << ": a target this run created is removed again";
    }
}

TEST_F(RestoreTest, FileTargetsEndUpHoldingTheSource) {
    // 77 bytes longer than the source, so the comparison fails if a restore overwrites the start
    // but leaves the old tail.
    const std::string garbage = random_bytes(data_.size() + 77, 99);
    struct Case {
        const char* what;
        std::function<std::string()> prepare;  // the target path
        std::vector<std::string> flags;
    } cases[] = {
        {"missing", [&] { return dir_.file("new.img"); }, {}},
        {"empty, like the configuration job's", [&] { return dir_.write("empty.img", ""); }, {"--no-progress"}},
        {"full of other data", [&] { return dir_.write("used.img", garbage); }, {"--threads", "3", "--verify"}},
    };
    for (const Case& c : cases) {
        const std::string target = c.prepare();
        ChildResult r = restore(target, c.flags);
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.describe();
        EXPECT_TRUE(read_file(target) == data_) << c.what;
    }
    struct stat st {};
    ASSERT_EQ(stat(dir_.file("new.img").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // st_blocks counts units of 512 bytes. The blocks with data make up 132306 bytes and the limit
    // is 263378 - 65536 = 197842, which leaves room for file system rounding but fails if both
    // zero blocks are allocated.
    EXPECT_LT(static_cast<std::size_t>(st.st_blocks) * 512, data_.size() - kBlock) << "zero blocks stay holes";
}

TEST_F(RestoreTest, AssumeZeroedSkipsTheZeroBlocks) {
    // Garbage makes a skipped block visible; on a target that really is zeroed, skipped and
    // written blocks would look the same.
    const std::string garbage = random_bytes(data_.size(), 98);
    const std::string target = dir_.write("used.img", garbage);
    ChildResult r = restore(target, {"--assume-zeroed"});
    ASSERT_TRUE(r.ok()) << r.describe();
    const std::string got = read_file(target);
    EXPECT_EQ(got.substr(0, kBlock), data_.substr(0, kBlock));
    EXPECT_EQ(got.substr(kBlock, kBlock), garbage.substr(kBlock, kBlock)) << "block 1 was not written";
    EXPECT_EQ(got.substr(2 * kBlock, kBlock), data_.substr(2 * kBlock, kBlock));
}

TEST_F(RestoreTest, CommandLineErrorsAreUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--meta", meta_}, "--meta and --target are required"},
        {{"--target", dir_.file("t")}, "--meta and --target are required"},
        {{"--meta", meta_, "--target", dir_.file("t"), "--bogus"}, "unknown option '--bogus'"},
        {{"--meta", meta_, "--target", dir_.file("t"), "--threads", "0"}, "--threads must be a number from 1 to 64"},
        {{"--meta", meta_, "--target", dir_.file("t"), "--decrypt-key-file", "/nonexistent"},
         "--decrypt-key-file: cannot read the key file /nonexistent"},
    };
    for (const Case& c : cases) {
        // Runs the program directly, since restore() would supply the options that some cases
        // leave out.
        ChildResult r = run_program("ruk_restore", c.args);
        EXPECT_EQ(r.exit_code, 2) << c.message << ": " << r.describe();
        EXPECT_NE(r.err.find(std::string("error: ") + c.message), std::string::npos) << r.err;
    }
    // None of the refused command lines may create the target. This has to be checked before the
    // run below, which creates the same path.
    EXPECT_FALSE(path_exists(dir_.file("t")));
    // A key given for a backup that is not encrypted is not needed, and not refused.
    const std::string key = dir_.write("key", std::string(32, 'k'), 0600);
    ChildResult r = restore(dir_.file("t"), {"--decrypt-key-file", key});
    EXPECT_TRUE(r.ok()) << r.describe();
}

// A loop device over a file of the given size, detached again at the end.
class LoopDevice {
public:
    static constexpr int kAttachTries = 64;

    // Extends or cuts the image to size, then attaches it. ASSERT macros cannot be used in a
    // constructor, so on failure path_ stays empty and the tests check for that.
    LoopDevice(const std::string& image, std::size_t size, const std::string& content) {
        write_file(image, content, 0600);
        EXPECT_EQ(truncate(image.c_str(), static_cast<off_t>(size)), 0);
        // Parallel tests race for free loop numbers, and the number the kernel hands out
        // may have no node in the private /dev yet: make it and try again.
        ChildResult r;
        for (int attempt = 0; attempt < kAttachTries; ++attempt) {
            r = run_argv({"losetup", "--find", "--show", image});
            if (r.ok()) break;
            // Without an image, losetup prints the first unused device and attaches nothing, which
            // tells which node may have to be made.
            ChildResult free_loop = run_argv({"losetup", "--find"});
            const std::string node = free_loop.out.substr(0, free_loop.out.find('\n'));
            const std::string prefix = "/dev/loop";
            if (free_loop.ok() && node.size() > prefix.size() && node.rfind(prefix, 0) == 0 &&
                access(node.c_str(), F_OK) != 0) {
                // For /dev/loop12 this leaves 12, and the node gets major 7, the Linux loop
                // driver, with minor 12.
                const unsigned number = static_cast<unsigned>(std::stoul(node.substr(prefix.size())));
                (void)mknod(node.c_str(), S_IFBLK | 0660, makedev(7, number));
            }
        }
        EXPECT_TRUE(r.ok()) << r.describe();
        if (r.ok()) path_ = r.out.substr(0, r.out.find('\n'));
    }
    // Runs also when an ASSERT ends the test early. An empty path_ means there is nothing to
    // detach.
    ~LoopDevice() {
        if (!path_.empty()) (void)run_argv({"losetup", "-d", path_});
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Reads just the first n bytes, for devices that are larger than the source. A single pread has to
// return all of them, or the check fails.
std::string read_prefix(const std::string& path, std::size_t n) {
    std::string out(n, '\0');
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, out.data(), n, 0), static_cast<ssize_t>(n));
    close(fd);
    return out;
}

TEST_F(RestoreTest, ATargetThatFillsUpFailsNamingTheBlockAndIsRemoved) {
    RUK_REQUIRE_NAMESPACE();
    // Room for block 0 only: block 2, the next one with data, does not fit.
    const std::string mnt = dir_.file("small");
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    // rc is saved before ls and umount, so their status does not hide that of the restore, and a
    // failed mount skips the restore. The listing goes to stdout, where the last check expects
    // nothing. The 64k limit equals one block of 65536 bytes.
    ChildResult r = run_argv({"/bin/sh", "-c",
                              "mount -t tmpfs -o size=64k ruk_test \"$1\" && \"$2\" --meta \"$3\" --search-dir \"$4\" "
                              "--target \"$1/target.img\"; rc=$?; ls -A \"$1\"; umount \"$1\"; exit $rc",
                              "sh", mnt, bin("ruk_restore"), meta_, out_});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_NE(r.err.find("cannot write target " + mnt + "/target.img at block 2: No space left on device"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "") << "left behind on the full file system";
}

TEST_F(RestoreTest, BlockDeviceTargetsMustBeLargeEnough) {
    RUK_REQUIRE_NAMESPACE();
    // Rounds up to whole units of 4096 bytes: 263378 becomes 266240. One unit less is 262144,
    // which is 1234 bytes too small for the source.
    const std::size_t rounded = (data_.size() + 4095) / 4096 * 4096;
    {
        LoopDevice small(dir_.file("small.img"), rounded - 4096, "");
        ASSERT_FALSE(small.path().empty());
        ChildResult r = restore(small.path());
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_NE(r.err.find("target " + small.path() + " is a block device of " + std::to_string(rounded - 4096) +
                             " bytes, smaller than the backed-up source (" + std::to_string(data_.size()) + " bytes)"),
                  std::string::npos)
            << r.err;
    }
    // A device that held other data: the zero blocks are written too.
    LoopDevice big(dir_.file("big.img"), rounded + kBlock, random_bytes(rounded + kBlock, 5));
    ASSERT_FALSE(big.path().empty());
    ChildResult r = restore(big.path(), {"--verify", "--threads", "2"});
    ASSERT_TRUE(r.ok()) << r.describe();
    // The device is more than a block longer than the source, so the comparison stops at the
    // source's length.
    EXPECT_TRUE(read_prefix(big.path(), data_.size()) == data_);
}

}  // namespace
}  // namespace ruk::test
