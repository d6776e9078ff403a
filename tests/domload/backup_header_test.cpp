// The header reader and the scan's short read: both must reach the same verdict
// for every kind of file, and neither may block on a FIFO.
#include "domload/backup_header.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "meta_files.h"
#include "tests/support/tempdir.h"

namespace ruk {
namespace {

using test::MetaSpec;

struct HeaderCase {
    const char* what;
    MetaSpec spec;
    ErrorCode expected;
};

// Drops the file's pages from the cache (where the file system keeps one), so that
// a read has to go to the device.
void evict(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// The scan's form for a file the listing calls regular, looking into the cache first.
ErrorCode probe_listed_regular(const std::string& path, unsigned char* buffer) {
    ProbeCacheHint hint;
    return probe_backup_header_at(AT_FDCWD, path.c_str(), DT_REG, buffer, &hint);
}

MetaSpec with(void (*change)(MetaSpec&)) {
    MetaSpec spec;
    spec.job_name = "web01-xvda";
    change(spec);
    return spec;
}

TEST(BackupHeader, FullAndShortReadsAgree) {
    const HeaderCase cases[] = {
        {"valid", with([](MetaSpec&) {}), Ok},
        {"4096 bytes holding a 4096-byte header", with([](MetaSpec& s) { s.header_length = 4096; s.file_size = 4096; }), Ok},
        {"4095 bytes", with([](MetaSpec& s) { s.header_length = 4096; s.file_size = 4095; }), Corrupt},
        {"empty file", with([](MetaSpec& s) { s.file_size = 0; }), Corrupt},
        {"no magic", with([](MetaSpec& s) { s.magic = 0x12345678; }), Corrupt},
        {"header length below 4096", with([](MetaSpec& s) { s.header_length = 4095; }), Corrupt},
        {"header length 4096000, beyond the 128 KiB read", with([](MetaSpec& s) { s.header_length = 4096000; s.file_size = 4200000; }), Corrupt},
        {"header length 131073 in a 200 KiB file", with([](MetaSpec& s) { s.header_length = 131073; s.file_size = 204800; }), Corrupt},
        {"header length above the file", with([](MetaSpec& s) { s.header_length = 8192; s.file_size = 5000; }), Corrupt},
        {"header length above 4 MiB", with([](MetaSpec& s) { s.header_length = 4194305; s.file_size = 4096; }), Corrupt},
        {"format version 2", with([](MetaSpec& s) { s.format_version = 2; }), NotSupported},
        {"format version 2 and no magic", with([](MetaSpec& s) { s.format_version = 2; s.magic = 0; }), Corrupt},
        {"format version 0", with([](MetaSpec& s) { s.format_version = 0; }), Ok},
    };
    test::TempDir dir;
    auto buffer = std::make_unique<unsigned char[]>(kBackupHeaderReadSize);
    for (const HeaderCase& c : cases) {
        const std::string path = dir.file("m.infb");
        test::write_meta(path, c.spec);
        EXPECT_EQ(read_backup_header(path.c_str(), buffer.get()), c.expected) << c.what;
        EXPECT_EQ(probe_backup_header(path.c_str(), buffer.get()), c.expected) << c.what;
        EXPECT_EQ(probe_listed_regular(path, buffer.get()), c.expected) << c.what << ", cached";
        evict(path);
        EXPECT_EQ(probe_listed_regular(path, buffer.get()), c.expected) << c.what << ", not cached";
    }
}

TEST(BackupHeader, FieldsDecodedAtTheirOffsets) {
    test::TempDir dir;
    MetaSpec spec;
    spec.job_name = "web01-xvdb";
    spec.creation_time = -5;
    spec.source_size = 0xFFFFFFFFFFFFFC01ull;
    const std::string path = dir.file("m.indb");
    test::write_meta(path, spec);
    auto buffer = std::make_unique<unsigned char[]>(kBackupHeaderReadSize);
    ASSERT_EQ(probe_backup_header(path.c_str(), buffer.get()), Ok);
    const BackupHeader header = decode_backup_header(buffer.get());
    EXPECT_EQ(header.creation_time, -5);
    EXPECT_EQ(header.source_size, 0xFFFFFFFFFFFFFC01ull);
    EXPECT_STREQ(header.job_name, "web01-xvdb");
    // Raw offsets, independent of the struct: source size at 0x4C, job name at 0x1E4.
    EXPECT_EQ(buffer[0x4C], 0x01);
    EXPECT_EQ(buffer[0x4D], 0xFC);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.get() + 0x1E4)), "web01-xvdb");
}

TEST(BackupHeader, OtherFileKindsGetTheLongReadsStatus) {
    test::TempDir dir;
    auto buffer = std::make_unique<unsigned char[]>(kBackupHeaderReadSize);
    const std::string missing = dir.file("gone.infb");
    const std::string subdir = dir.file("d.infb");
    const std::string fifo = dir.file("f.infb");
    const std::string zero = dir.file("z.infb");
    ASSERT_EQ(::mkdir(subdir.c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    const struct {
        const std::string& path;
        ErrorCode expected;
    } cases[] = {
        {missing, NotFound},
        {subdir, IoError},  // EISDIR
        {fifo, IoError},    // no writer: must neither block nor pass
        {zero, Corrupt},    // a device reads like a file of zeros
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_backup_header(c.path.c_str(), buffer.get()), c.expected) << c.path;
        EXPECT_EQ(probe_backup_header(c.path.c_str(), buffer.get()), c.expected) << c.path;
        // Listed as a regular file, but something else by the time it is opened.
        EXPECT_EQ(probe_listed_regular(c.path, buffer.get()), c.expected) << c.path;
    }
}

}  // namespace
}  // namespace ruk
