// CRC-32C throughput: the hardware and the table path over 64 MiB and over a block
// that stays in the L1 cache, and the limit of one crc32 instruction per 8 bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "common/crc32c.h"

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace {

constexpr std::size_t kBufferBytes = 64u << 20;
constexpr std::size_t kCachedBytes = 16u << 10;  // fits any L1 data cache

const std::vector<unsigned char>& buffer() {
    static const std::vector<unsigned char> data = [] {
        std::vector<unsigned char> bytes(kBufferBytes);
        std::mt19937_64 random(42);
        for (std::size_t i = 0; i < bytes.size(); i += 8) {
            const uint64_t word = random();
            std::memcpy(bytes.data() + i, &word, sizeof word);
        }
        return bytes;
    }();
    return data;
}

std::size_t length(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)); }

void report(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_crc32c_hw(benchmark::State& state) {
    if (!ruk::crc32c_has_hw()) {
        state.SkipWithError("no SSE4.2 on this processor");
        return;
    }
    const auto& data = buffer();
    for (auto _ : state) benchmark::DoNotOptimize(ruk::crc32c_hw(0, data.data(), length(state)));
    report(state);
}

void BM_crc32c_sw(benchmark::State& state) {
    const auto& data = buffer();
    for (auto _ : state) benchmark::DoNotOptimize(ruk::crc32c_sw(0, data.data(), length(state)));
    report(state);
}

#if defined(__x86_64__)
// Not a checksum: four independent chains, so the loop runs at the rate at which the
// processor retires crc32 instructions (one per 8 bytes) rather than at their latency.
__attribute__((target("sse4.2"))) uint64_t crc32_instruction_streams(const unsigned char* p, std::size_t n) {
    uint64_t a = 0, b = 0, c = 0, d = 0;
    for (std::size_t i = 0; i + 32 <= n; i += 32) {
        uint64_t w[4];
        std::memcpy(w, p + i, sizeof w);
        a = _mm_crc32_u64(a, w[0]);
        b = _mm_crc32_u64(b, w[1]);
        c = _mm_crc32_u64(c, w[2]);
        d = _mm_crc32_u64(d, w[3]);
    }
    return a ^ b ^ c ^ d;
}

void BM_crc32_instruction_limit(benchmark::State& state) {
    if (!ruk::crc32c_has_hw()) {
        state.SkipWithError("no SSE4.2 on this processor");
        return;
    }
    const auto& data = buffer();
    for (auto _ : state) benchmark::DoNotOptimize(crc32_instruction_streams(data.data(), length(state)));
    report(state);
}
BENCHMARK(BM_crc32_instruction_limit)->Arg(kCachedBytes)->Arg(kBufferBytes);
#endif

BENCHMARK(BM_crc32c_hw)->Arg(kCachedBytes)->Arg(kBufferBytes);
BENCHMARK(BM_crc32c_sw)->Arg(kCachedBytes)->Arg(kBufferBytes);

}  // namespace
