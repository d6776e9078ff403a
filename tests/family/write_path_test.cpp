// The movers' way onto disk: the target writer (direct I/O while buffers, offsets
// and lengths are aligned, the page cache after the first write that is not, holes
// for zero granules), the write-behind thread (order, the first failure stops the
// rest and is reported) and the agent's chunked companion writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/fd.h"
#include "family/companion_writer.h"
#include "family/file_io.h"
#include "family/write_behind.h"
#include "tests/family/family_test.h"

namespace ruk::test {
namespace {

constexpr std::size_t kChunk = 4 * kDirectAlignment;
constexpr std::size_t kMiB = 1 << 20;

// A new file for writing, as the movers create theirs.
UniqueFd create(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
}

AlignedBuffer aligned_copy(const std::string& data) {
    AlignedBuffer buffer = make_aligned_buffer(data.size());
    std::memcpy(buffer.get(), data.data(), data.size());
    return buffer;
}

TEST(TargetWriter, AlignedWritesGoDirectAndAnOddTailFinishesThroughThePageCache) {
    TempDir dir("family_writer");
    const std::string path = dir.file("target.img");
    UniqueFd fd = create(path);
    ASSERT_TRUE(fd);
    const std::string data = random_bytes(2 * kChunk + 1000, 21);
    AlignedBuffer buffer = aligned_copy(data);

    TargetWriter writer(fd.get());
    const bool started_direct = writer.direct();  // false where the file system has no direct I/O
    ASSERT_EQ(writer.write(buffer.get() + kChunk, kChunk, kChunk), 0) << std::strerror(errno);
    ASSERT_EQ(writer.write(buffer.get(), kChunk, 0), 0) << std::strerror(errno);
    EXPECT_EQ(writer.direct(), started_direct) << "aligned writes keep the descriptor as it was";
    ASSERT_EQ(writer.write(buffer.get() + 2 * kChunk, 1000, 2 * kChunk), 0) << std::strerror(errno);
    EXPECT_FALSE(writer.direct()) << "an unaligned length goes through the page cache";
    // A buffer off the alignment, after the switch: still written.
    ASSERT_EQ(writer.write(buffer.get() + 1, 100, 1), 0) << std::strerror(errno);
    ASSERT_EQ(::fsync(fd.get()), 0);
    EXPECT_TRUE(read_file(path) == data);
}

TEST(TargetWriter, SparseWritesLeaveZeroGranulesAsHoles) {
    TempDir dir("family_sparse");
    const std::string path = dir.file("target.img");
    UniqueFd fd = create(path);
    ASSERT_TRUE(fd);
    // Granules: data, zero, zero, data, then a short tail of data.
    std::string data = random_bytes(kSparseGranule, 1) + std::string(2 * kSparseGranule, '\0') +
                       random_bytes(kSparseGranule + 300, 2);
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(data.size())), 0);
    AlignedBuffer buffer = aligned_copy(data);
    TargetWriter writer(fd.get());
    ASSERT_EQ(writer.write_sparse(buffer.get(), data.size(), 0), 0) << std::strerror(errno);
    ASSERT_EQ(::fsync(fd.get()), 0);
    EXPECT_TRUE(read_file(path) == data);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_LE(static_cast<std::size_t>(st.st_blocks) * 512, 3 * kSparseGranule)
        << "only the three granules with data take room: the two zero ones stay a hole";
}

TEST(WriteBehind, RunsWritesInOrderAndStopsAtTheFirstFailure) {
    std::vector<int> ran;  // touched by the write-behind thread only until finish()
    WriteBehind behind;
    uint64_t first = behind.submit([&] { ran.push_back(1); return 0; });
    behind.wait_for(first);
    EXPECT_EQ(behind.failed(), 0);
    behind.submit([&] { ran.push_back(2); return 0; });
    behind.submit([&] { ran.push_back(3); return ENOSPC; });
    uint64_t last = behind.submit([&] { ran.push_back(4); return 0; });
    behind.wait_for(last);
    EXPECT_EQ(behind.failed(), ENOSPC);
    behind.submit([&] { ran.push_back(5); return EIO; });
    EXPECT_EQ(behind.finish(), ENOSPC) << "the first failure is the one reported";
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3})) << "nothing runs after a failed write";
    behind.wait_for(0);  // no ticket: no wait
}

TEST(WriteBehind, TheDestructorRunsWhatWasHandedOver) {
    int ran = 0;
    {
        WriteBehind behind;
        for (int i = 0; i < 50; ++i) behind.submit([&] { ++ran; return 0; });
    }
    EXPECT_EQ(ran, 50);
}

// Pieces of odd lengths, more than three chunks' worth: every chunk is filled,
// handed over and filled again, and the end is a partial chunk.
TEST(CompanionWriter, AppendsPiecesInOrderAcrossChunks) {
    TempDir dir("family_companion");
    const std::string path = dir.file("companion");
    UniqueFd fd = create(path);
    ASSERT_TRUE(fd);
    const std::string data = random_bytes(29 * kMiB + 4321, 31);
    CompanionWriter out(fd.get());
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    for (std::size_t pos = 0, n = 1; pos < data.size(); pos += n, n = n * 7 % 1999993 + 1) {
        n = std::min(n, data.size() - pos);
        ASSERT_EQ(out.append(p + pos, n), 0) << std::strerror(errno);
    }
    ASSERT_EQ(out.finish(), 0) << std::strerror(errno);
    EXPECT_TRUE(read_file(path) == data);
}

TEST(CompanionWriter, AFailedWriteIsReportedWithItsErrno) {
    TempDir dir("family_companion_fail");
    const std::string path = dir.write("companion", "");
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));  // every write fails
    ASSERT_TRUE(fd);
    const std::string data = random_bytes(20 * kMiB, 32);
    CompanionWriter out(fd.get());
    int rc = out.append(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    if (rc == 0) rc = out.finish();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace ruk::test
