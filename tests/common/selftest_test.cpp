// Digest, checksum, codecs, processor report and the version and self-test answers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/codec.h"
#include "common/cpu.h"
#include "common/crc32c.h"
#include "common/digest.h"
#include "common/version.h"

namespace ruk {
namespace {

// Writes two lowercase digits per byte, high nibble first, so 0xBA becomes "ba" and the result
// holds 2 * n characters. The expected digests below are written in the same form, which lets a
// failure show both as text.
std::string hex(const uint8_t* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The standard fixes the sequence of std::mt19937, so a seed gives the same bytes on every run and
// a failure that prints its seed can be repeated. The cast keeps the low eight bits of each draw.
std::vector<unsigned char> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<unsigned char> v(n);
    for (auto& b : v) b = static_cast<unsigned char>(gen());
    return v;
}

TEST(Sha256, KnownAnswersOneShotAndIncremental) {
    uint8_t out[kSha256Size];
    sha256_digest("abc", 3, out);
    EXPECT_EQ(hex(out, kSha256Size), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    sha256_digest("", 0, out);
    EXPECT_EQ(hex(out, kSha256Size), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    const char* msg = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    Sha256 incremental;
    // The message has 56 bytes. With SHA-256's 0x80 byte and eight-byte length the padding no
    // longer fits the first 64-byte block, so finish() has to process a second one. The empty
    // update in the middle must leave the state as it was.
    incremental.update(msg, 10);
    incremental.update(msg, 0);
    incremental.update(msg + 10, std::strlen(msg) - 10);
    incremental.finish(out);
    EXPECT_EQ(hex(out, kSha256Size), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Crc32c, CheckValueOnBothPaths) {
    EXPECT_EQ(crc32c(0, "123456789", 9), kCrc32cCheckValue);
    EXPECT_EQ(crc32c_sw(0, "123456789", 9), kCrc32cCheckValue);
    // Empty input hands back the value passed in. The chaining test below depends on this at its
    // splits 0 and 4099, where one of the two parts is empty.
    EXPECT_EQ(crc32c(0x1234u, "", 0), 0x1234u);
    // GTEST_SKIP returns from the test at once, so the checks that need no SSE4.2 have to stand
    // above it to run on each machine.
    if (!crc32c_has_hw()) GTEST_SKIP() << "processor without SSE4.2: hardware path not testable";
    EXPECT_EQ(crc32c_hw(0, "123456789", 9), kCrc32cCheckValue);
}

// Long inputs run as three chains over stretches of 8 KiB, then of 256 bytes, joined
// afterwards; lengths on either side of each group size, with a seed and an odd start.
TEST(Crc32c, TheHardwarePathsThreeChainsAgreeWithTheTable) {
    if (!crc32c_has_hw()) GTEST_SKIP() << "processor without SSE4.2: hardware path not testable";
    constexpr std::size_t kLongGroup = 3 * 8192, kShortGroup = 3 * 256;
    auto data = random_bytes(3 * kLongGroup + kShortGroup + 64, 11);
    for (std::size_t length : {kShortGroup - 1, kShortGroup, kShortGroup + 1, 2 * kShortGroup + 5, kLongGroup - 1,
                               kLongGroup, kLongGroup + kShortGroup + 7, 2 * kLongGroup + 2 * kShortGroup + 3,
                               3 * kLongGroup + kShortGroup + 63})
        for (std::size_t offset : {0ul, 5ul}) {
            const unsigned char* p = data.data() + offset;
            const std::size_t n = std::min(length, data.size() - offset);
            EXPECT_EQ(crc32c_hw(0x9E3779B9u, p, n), crc32c_sw(0x9E3779B9u, p, n)) << length << "/" << offset;
        }
}

TEST(Crc32c, SplitBuffersChainAndPathsAgree) {
    auto data = random_bytes(4099, 7);
    // The reference comes from the software path, so the comparison with crc32c() below also
    // compares the two paths wherever crc32c() uses the hardware.
    const uint32_t whole = crc32c_sw(0, data.data(), data.size());
    // Every tail length 0..7 and odd alignments cross the 8/4/1-byte steps of the hardware path.
    for (std::size_t split : {0ul, 1ul, 3ul, 4ul, 7ul, 8ul, 13ul, 2048ul, 4098ul, 4099ul}) {
        // The result for the first part is the starting value for the second. A split at 13, for
        // example, runs 13 bytes and then 4086, and must give the value of all 4099 in one call.
        uint32_t first = crc32c(0, data.data(), split);
        EXPECT_EQ(crc32c(first, data.data() + split, data.size() - split), whole) << split;
        EXPECT_EQ(crc32c_sw(crc32c_sw(0, data.data(), split), data.data() + split, data.size() - split),
                  whole)
            << split;
    }
    if (!crc32c_has_hw()) GTEST_SKIP() << "processor without SSE4.2: hardware path not testable";
    // The seed also serves as the starting CRC, so values other than 0 are covered. The lengths
    // run 0, 37, 74 and so on, wrapping at 301: seed 9 gives 333 % 301 = 32.
    for (unsigned seed = 0; seed < 50; ++seed) {
        auto buf = random_bytes(seed * 37 % 301, seed);
        // Raising the offset shifts the alignment and shortens the input together, so a buffer of
        // seven bytes or more meets each length modulo 8. The second condition keeps p within the
        // buffer: for seed 0 it is empty and just offset 0 runs, with n = 0.
        for (std::size_t offset = 0; offset < 8 && offset <= buf.size(); ++offset) {
            const unsigned char* p = buf.data() + offset;
            std::size_t n = buf.size() - offset;
            EXPECT_EQ(crc32c_hw(seed, p, n), crc32c_sw(seed, p, n)) << seed << "/" << offset;
        }
    }
}

TEST(Codec, RoundTripsOfBothCodecs) {
    std::vector<unsigned char> pattern(kSelftestPatternSize);
    fill_selftest_pattern(pattern.data(), pattern.size());
    for (int codec : {Zstd, Lz4}) {
        std::vector<unsigned char> packed(compress_bound(codec, pattern.size()));
        std::size_t n = compress_block(codec, 3, pattern.data(), pattern.size(), packed.data(), packed.size());
        // Zero is the answer for "not compressed", so n must be above 0 and below the input size
        // before it is worth decoding. The assertions end the test otherwise.
        ASSERT_GT(n, 0u) << codec;
        ASSERT_LT(n, pattern.size()) << codec;
        std::vector<unsigned char> out(pattern.size());
        std::size_t produced = 0;
        ASSERT_EQ(decompress_block(codec, packed.data(), n, out.data(), out.size(), &produced), Ok) << codec;
        EXPECT_EQ(produced, pattern.size());
        EXPECT_EQ(out, pattern) << codec;
        // Too small a destination is a decoder error, not an overflow.
        EXPECT_EQ(decompress_block(codec, packed.data(), n, out.data(), out.size() / 2, nullptr), Corrupt);
    }
}

TEST(Codec, IncompressibleAndStoredBlocksGiveZero) {
    auto noise = random_bytes(16, 1);
    std::vector<unsigned char> dst(256);
    // The destination has 256 bytes for 16 bytes of noise, so the zero comes from the lack of any
    // gain and not from a lack of room.
    EXPECT_EQ(compress_block(Lz4, 0, noise.data(), noise.size(), dst.data(), dst.size()), 0u);
    EXPECT_EQ(compress_block(Zstd, 3, noise.data(), noise.size(), dst.data(), dst.size()), 0u);
    std::vector<unsigned char> zeros(4096, 0);
    EXPECT_EQ(compress_block(Stored, 0, zeros.data(), zeros.size(), dst.data(), dst.size()), 0u);
    // Codec 9 is unknown. Compression treats it like Stored and compress_bound gives the plain
    // size, whereas decompress_block refuses an unknown codec with InvalidArgument, as the next
    // test shows.
    EXPECT_EQ(compress_block(9, 0, zeros.data(), zeros.size(), dst.data(), dst.size()), 0u);
    // A destination too small for the compressed form also means "store it".
    EXPECT_EQ(compress_block(Zstd, 3, zeros.data(), zeros.size(), dst.data(), 4), 0u);
    EXPECT_EQ(compress_bound(Stored, 100), 100u);
    EXPECT_EQ(compress_bound(9, 100), 100u);
    EXPECT_GE(compress_bound(Lz4, 100), 100u);
    EXPECT_GE(compress_bound(Zstd, 100), 100u);
}

TEST(Codec, DecompressErrors) {
    auto garbage = random_bytes(64, 3);
    std::vector<unsigned char> out(1024);
    // A start value that differs from 0 and from the sizes used here shows whether a failed call
    // wrote to it.
    std::size_t produced = 99;
    EXPECT_EQ(decompress_block(Zstd, garbage.data(), garbage.size(), out.data(), out.size(), &produced), Corrupt);
    EXPECT_EQ(decompress_block(Lz4, garbage.data(), garbage.size(), out.data(), out.size(), &produced), Corrupt);
    EXPECT_EQ(produced, 99u);  // untouched on failure
    // For Stored, a destination of 10 for 64 bytes is InvalidArgument, while the real codecs
    // answer Corrupt when theirs is too small. A destination of exactly the input size is enough,
    // as the last call shows.
    EXPECT_EQ(decompress_block(Stored, garbage.data(), garbage.size(), out.data(), 10, &produced), InvalidArgument);
    EXPECT_EQ(decompress_block(5, garbage.data(), garbage.size(), out.data(), out.size(), &produced), InvalidArgument);
    ASSERT_EQ(decompress_block(Stored, garbage.data(), garbage.size(), out.data(), garbage.size(), &produced), Ok);
    EXPECT_EQ(produced, garbage.size());
    EXPECT_EQ(std::memcmp(out.data(), garbage.data(), garbage.size()), 0);
}

TEST(Selftest, PatternAndHealthyRun) {
    unsigned char head[40];
    fill_selftest_pattern(head, sizeof head);
    const unsigned char expected[] = {0x00, 0x07, 0x0E, 0x15, 0x1C, 0x23, 0x2A, 0x31};
    EXPECT_EQ(std::memcmp(head, expected, sizeof expected), 0);
    EXPECT_EQ(head[32], static_cast<unsigned char>((7 * 32) ^ 1));

    char message[kSelftestMessageSize] = "stale";
    EXPECT_EQ(run_selftest(MessageBuffer{message, sizeof message}), 0);
    EXPECT_STREQ(message, "");
    EXPECT_EQ(run_selftest(MessageBuffer{}), 0);
}

struct Answer {
    int status;
    std::string out, err;
};

// Puts the program name in front as argv[0], then runs the call with both streams captured.
// Googletest allows one capture per stream at a time, so both are collected here before the next
// call of answer() can start new ones.
Answer answer(std::vector<const char*> words) {
    words.insert(words.begin(), "ruk_domsave");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = version_or_selftest(static_cast<int>(words.size()), words.data(), "ruk_domsave");
    std::string out = testing::internal::GetCapturedStdout();
    return {status, out, testing::internal::GetCapturedStderr()};
}

TEST(VersionOrSelftest, Answers) {
    Answer v = answer({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, std::string("ruk_domsave ") + kVersionText + "\n");
    EXPECT_EQ(answer({"--selftest", "--version"}).out, std::string("ruk_domsave ") + kVersionText + "\n");
    EXPECT_EQ(answer({"--", "--version"}).out, std::string("ruk_domsave ") + kVersionText + "\n");
    Answer s = answer({"--selftest"});
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.out, std::string("ruk_domsave ") + kVersionText + ": selftest ok\n");
    EXPECT_EQ(s.err, "");
    Answer none = answer({"--version=1", "--name", "web"});
    EXPECT_EQ(none.status, -1);
    EXPECT_EQ(none.out, "");
}

TEST(Cpu, ReportIsConsistent) {
    const uint32_t bits = cpu_feature_bits();
    // Masking out the two known bits must leave nothing, so a new feature bit has to be added here
    // as well.
    EXPECT_EQ(bits & ~(kCpuAvx2Usable | kCpuShaExt), 0u);
    // The name carries a star while this variable is set, so an inherited value has to go before
    // the plain name is read.
    unsetenv("OPENSSL_ia32cap");
    const std::string plain = sha256_path_name();
    EXPECT_TRUE(plain == "SHA-NI" || plain == "AVX2" || plain == "SSSE3" || plain == "scalar") << plain;
    // A processor with the SHA extensions must not be reported as using the AVX2 path, even when
    // both bits are set.
    if (bits & kCpuShaExt) {
        EXPECT_NE(plain, "AVX2");
    }
    setenv("OPENSSL_ia32cap", "", 1);
    EXPECT_EQ(std::string(sha256_path_name()), plain + "*");
    // The environment belongs to the whole process, so a value left behind would reach tests that
    // run later.
    unsetenv("OPENSSL_ia32cap");
}

}  // namespace
}  // namespace ruk
