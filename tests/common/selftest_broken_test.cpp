// The self-test against a zstd whose decoder always fails: this binary replaces
// ZSTD_decompress, and LZ4_compress_default only records that it was reached.
#include <gtest/gtest.h>

#include <cstddef>

#include "common/version.h"

namespace {
bool g_lz4_reached = false;
}

extern "C" std::size_t ZSTD_decompress(void*, std::size_t, const void*, std::size_t) {
    return static_cast<std::size_t>(-1);  // a zstd error code
}

extern "C" int LZ4_compress_default(const char*, char*, int, int) {
    g_lz4_reached = true;
    return 0;
}

namespace ruk {
namespace {

TEST(SelftestBrokenZstd, ReportsTheZstdTripAndSkipsLz4) {
    const char* argv[] = {"ruk_domload", "--selftest"};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = version_or_selftest(2, argv, "ruk_domload");
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "ruk_domload: selftest failed: zstd round trip failed\n");
    EXPECT_FALSE(g_lz4_reached);

    char message[kSelftestMessageSize];
    EXPECT_EQ(run_selftest(MessageBuffer{message, 5}), 1);  // the message is cut to the buffer
    EXPECT_STREQ(message, "zstd");
}

}  // namespace
}  // namespace ruk
