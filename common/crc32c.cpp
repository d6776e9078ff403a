// CRC-32C with the SSE4.2 CRC32 instruction when the processor has it and a
// 256-entry table otherwise; the choice is made once per process.
#include "common/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <nmmintrin.h>
#endif

namespace ruk {
namespace {

// Computes the checksum by table or by processor instruction, with crc32c choosing between the two
// on each call from a cached answer. Both paths invert the seed on entry and the result on exit,
// so the result for one piece can be the seed for the next, starting from 0. The table and the
// processor check are local statics, set up once on first use even with several threads.
constexpr unsigned kCpuidFeatureLeaf = 1;
constexpr unsigned kSse42Bit = 1u << 20;  // leaf 1, ECX

std::array<uint32_t, 256> build_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < table.size(); ++n) {
        uint32_t value = n;
        // Does the eight single-bit steps for one byte value, low bit first, so that crc32c_sw
        // needs one lookup per byte.
        for (int bit = 0; bit < 8; ++bit) value = (value & 1u) ? (value >> 1) ^ kCrc32cPolynomial : value >> 1;
        table[n] = value;
    }
    return table;
}

}  // namespace

bool crc32c_has_hw() {
#if defined(__x86_64__)
    static const bool has = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (__get_cpuid(kCpuidFeatureLeaf, &eax, &ebx, &ecx, &edx) == 0) return false;
        return (ecx & kSse42Bit) != 0;
    }();
    return has;
#else
    return false;
#endif
}

uint32_t crc32c_sw(uint32_t seed, const void* data, std::size_t length) {
    static const std::array<uint32_t, 256> table = build_table();
    const auto* p = static_cast<const unsigned char*>(data);
    uint32_t running = ~seed;
    for (std::size_t i = 0; i < length; ++i) running = table[(running ^ p[i]) & 0xFFu] ^ (running >> 8);
    return ~running;
}

#if defined(__x86_64__)
// The attribute enables SSE4.2 for this function alone; callers must check crc32c_has_hw first, or
// the instruction may fault.
__attribute__((target("sse4.2"))) uint32_t crc32c_hw(uint32_t seed, const void* data,
                                                     std::size_t length) {
    const auto* p = static_cast<const unsigned char*>(data);
    uint64_t running = ~seed;
    while (length >= 8) {
        uint64_t word;
        // memcpy allows data at any alignment.
        std::memcpy(&word, p, sizeof word);
        running = _mm_crc32_u64(running, word);
        p += 8;
        length -= 8;
    }
    // The 64-bit instruction leaves the upper half zero, so nothing is lost. A length of 15 takes
    // one 8-byte step, one of 4 and three of 1.
    uint32_t running32 = static_cast<uint32_t>(running);
    if (length >= 4) {
        uint32_t word;
        std::memcpy(&word, p, sizeof word);
        running32 = _mm_crc32_u32(running32, word);
        p += 4;
        length -= 4;
    }
    while (length > 0) {
        running32 = _mm_crc32_u8(running32, *p);
        ++p;
        --length;
    }
    return ~running32;
}
#else
uint32_t crc32c_hw(uint32_t seed, const void* data, std::size_t length) {
    return crc32c_sw(seed, data, length);
}
#endif

uint32_t crc32c(uint32_t seed, const void* data, std::size_t length) {
    return crc32c_has_hw() ? crc32c_hw(seed, data, length) : crc32c_sw(seed, data, length);
}

}  // namespace ruk
