// "--version" and "--selftest" for every program of the family, and the
// known-answer self-test of SHA-256, CRC-32C, zstd and lz4.
#include "common/version.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common/codec.h"
#include "common/crc32c.h"
#include "common/digest.h"
#include "common/options.h"
#include "common/text.h"

namespace ruk {
namespace {

constexpr int kSelftestLevel = 3;
// A plain array without a terminating NUL, so sizeof gives exactly the 3 bytes to be hashed.
constexpr unsigned char kAbc[] = {'a', 'b', 'c'};
// FIPS 180-2, SHA-256 of "abc".
constexpr uint8_t kAbcDigest[kSha256Size] = {
    0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
    0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
constexpr const char kCrcCheckInput[] = "123456789";

enum class Trip { Ok, Failed, NoMemory };

// Compresses the pattern, unpacks it and compares the two. The nothrow allocations let a shortage
// of memory come back as NoMemory, apart from a codec that gives a wrong result.
Trip round_trip(int codec, const unsigned char* pattern) {
    const std::size_t bound = compress_bound(codec, kSelftestPatternSize);
    std::unique_ptr<unsigned char[]> packed(new (std::nothrow) unsigned char[bound]);
    std::unique_ptr<unsigned char[]> unpacked(new (std::nothrow) unsigned char[kSelftestPatternSize]);
    if (!packed || !unpacked) return Trip::NoMemory;
    std::size_t packed_length =
        compress_block(codec, kSelftestLevel, pattern, kSelftestPatternSize, packed.get(), bound);
    if (packed_length == 0) return Trip::Failed;
    std::size_t produced = 0;
    if (decompress_block(codec, packed.get(), packed_length, unpacked.get(), kSelftestPatternSize,
                         &produced) != Ok) {
        return Trip::Failed;
    }
    // The length must be checked before the memcmp: unpacked starts uninitialised, so after a
    // short result the comparison would read bytes that were never written.
    if (produced != kSelftestPatternSize) return Trip::Failed;
    return std::memcmp(unpacked.get(), pattern, kSelftestPatternSize) == 0 ? Trip::Ok : Trip::Failed;
}

}  // namespace

void fill_selftest_pattern(unsigned char* out, std::size_t size) {
    // The cast keeps the low 8 bits. 7 * i alone would repeat every 256 bytes; i >> 5 changes
    // every 32 bytes and stretches the period to 8192. At i = 256, 1792 ^ 8 = 1800, stored as 8,
    // while i = 0 stores 0.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>((7 * i) ^ (i >> 5));
}

int run_selftest(MessageBuffer msg) {
    msg.clear();

    uint8_t digest[kSha256Size];
    sha256_digest(kAbc, sizeof kAbc, digest);
    if (std::memcmp(digest, kAbcDigest, kSha256Size) != 0) {
        msg.set("SHA-256 gives a wrong result");
        return 1;
    }
    if (crc32c(0, kCrcCheckInput, sizeof kCrcCheckInput - 1) != kCrc32cCheckValue) {
        msg.set("CRC32C gives a wrong result");
        return 1;
    }
    std::unique_ptr<unsigned char[]> pattern(new (std::nothrow) unsigned char[kSelftestPatternSize]);
    if (!pattern) {
        msg.set("out of memory");
        return 1;
    }
    fill_selftest_pattern(pattern.get(), kSelftestPatternSize);

    struct {
        int codec;
        const char* failure;
    } constexpr kTrips[] = {{Zstd, "zstd round trip failed"}, {Lz4, "lz4 round trip failed"}};
    for (const auto& trip : kTrips) {
        Trip outcome = round_trip(trip.codec, pattern.get());
        if (outcome == Trip::NoMemory) {
            msg.set("out of memory");
            return 1;
        }
        if (outcome == Trip::Failed) {
            msg.set(trip.failure);
            return 1;
        }
    }
    return 0;
}

int version_or_selftest(int argc, const char* const* argv, const char* program_name) {
    if (option_present(argc, argv, "--version", nullptr)) {
        std::printf("%s %s\n", program_name, kVersionText);
        return 0;
    }
    if (option_present(argc, argv, "--selftest", nullptr)) {
        char message[kSelftestMessageSize] = {};
        if (run_selftest(MessageBuffer{message, sizeof message}) != 0) {
            std::fprintf(stderr, "%s: selftest failed: %s\n", program_name, message);
            return 1;
        }
        std::printf("%s %s: selftest ok\n", program_name, kVersionText);
        return 0;
    }
    return -1;
}

}  // namespace ruk
