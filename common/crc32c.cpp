// CRC-32C with the SSE4.2 CRC32 instruction when the processor has it (three
// chains at once over long inputs) and a 256-entry table otherwise; the choice is
// made once per process.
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
namespace {

// The instruction's latency is three times its issue rate, so one chain of crc32
// steps runs at a third of the processor's speed. Long inputs are cut into three
// stretches that run as independent chains and are joined afterwards: the CRC
// register is linear, so the register after a stretch of n bytes that started at
// r equals shift_n(r) XOR the register of the same bytes started at 0, and
// shift_n (feeding n zero bytes) is one lookup per byte of the register.
constexpr std::size_t kLongStretch = 8192;
constexpr std::size_t kShortStretch = 256;

using ShiftTable = std::array<std::array<uint32_t, 256>, 4>;

// Product of a 32x32 matrix over GF(2) (one column per bit) and a vector.
constexpr uint32_t gf2_times(const std::array<uint32_t, 32>& matrix, uint32_t vector) {
    uint32_t sum = 0;
    for (std::size_t i = 0; vector != 0; ++i, vector >>= 1)
        if (vector & 1u) sum ^= matrix[i];
    return sum;
}

constexpr std::array<uint32_t, 32> gf2_square(const std::array<uint32_t, 32>& matrix) {
    std::array<uint32_t, 32> square{};
    for (std::size_t i = 0; i < 32; ++i) square[i] = gf2_times(matrix, matrix[i]);
    return square;
}

// The table of shift_n for n zero bytes, n a power of two; built while compiling.
constexpr ShiftTable build_shift_table(std::size_t bytes) {
    std::array<uint32_t, 32> op{};  // one zero bit
    op[0] = kCrc32cPolynomial;
    for (std::size_t i = 1; i < 32; ++i) op[i] = 1u << (i - 1);
    for (std::size_t bits = 1; bits < 8 * bytes; bits *= 2) op = gf2_square(op);
    ShiftTable table{};
    for (uint32_t n = 0; n < 256; ++n)
        for (std::size_t b = 0; b < 4; ++b) table[b][n] = gf2_times(op, n << (8 * b));
    return table;
}

constexpr ShiftTable kLongShift = build_shift_table(kLongStretch);
constexpr ShiftTable kShortShift = build_shift_table(kShortStretch);

uint32_t shift(const ShiftTable& table, uint32_t crc) {
    return table[0][crc & 0xFFu] ^ table[1][(crc >> 8) & 0xFFu] ^ table[2][(crc >> 16) & 0xFFu] ^
           table[3][crc >> 24];
}

__attribute__((target("sse4.2"))) uint64_t crc_word(uint64_t crc, const unsigned char* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return _mm_crc32_u64(crc, word);
}

// Runs whole groups of three stretches of `stretch` bytes as three chains.
__attribute__((target("sse4.2"))) uint64_t crc_three_way(uint64_t crc, const unsigned char*& p, std::size_t& length,
                                                        std::size_t stretch, const ShiftTable& table) {
    while (length >= 3 * stretch) {
        uint64_t second = 0;
        uint64_t third = 0;
        for (const unsigned char* end = p + stretch; p < end; p += 8) {
            crc = crc_word(crc, p);
            second = crc_word(second, p + stretch);
            third = crc_word(third, p + 2 * stretch);
        }
        crc = shift(table, static_cast<uint32_t>(crc)) ^ second;
        crc = shift(table, static_cast<uint32_t>(crc)) ^ third;
        p += 2 * stretch;
        length -= 3 * stretch;
    }
    return crc;
}

}  // namespace

__attribute__((target("sse4.2"))) uint32_t crc32c_hw(uint32_t seed, const void* data,
                                                     std::size_t length) {
    const auto* p = static_cast<const unsigned char*>(data);
    uint64_t running = ~seed;
    running = crc_three_way(running, p, length, kLongStretch, kLongShift);
    running = crc_three_way(running, p, length, kShortStretch, kShortShift);
    while (length >= 8) {
        running = crc_word(running, p);
        p += 8;
        length -= 8;
    }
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
