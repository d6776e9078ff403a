// CRC-32C throughput over 64 MiB: the hardware path, the table path, and the
// physical limit of the crc32 instruction (one 8-byte step per cycle).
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
// Enough independent chains to hide the instruction's latency (3 cycles on current
// cores) behind its throughput of one per cycle.
constexpr int kLimitChains = 4;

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

void report(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBufferBytes));
}

void BM_crc32c_hw(benchmark::State& state) {
    if (!ruk::crc32c_has_hw()) {
        state.SkipWithError("no SSE4.2 on this processor");
        return;
    }
    const auto& data = buffer();
    for (auto _ : state) benchmark::DoNotOptimize(ruk::crc32c_hw(0, data.data(), data.size()));
    report(state);
}

void BM_crc32c_sw(benchmark::State& state) {
    const auto& data = buffer();
    for (auto _ : state) benchmark::DoNotOptimize(ruk::crc32c_sw(0, data.data(), data.size()));
    report(state);
}

#if defined(__x86_64__)
// Not a checksum: kLimitChains interleaved streams, so the loop runs at the rate at
// which the processor retires crc32 instructions rather than at their latency.
__attribute__((target("sse4.2"))) uint64_t crc32_instruction_streams(const unsigned char* p, std::size_t n) {
    uint64_t chain[kLimitChains] = {};
    constexpr std::size_t kStep = 8 * kLimitChains;
    for (std::size_t i = 0; i + kStep <= n; i += kStep) {
        for (int c = 0; c < kLimitChains; ++c) {
            uint64_t word;
            std::memcpy(&word, p + i + 8 * static_cast<std::size_t>(c), sizeof word);
            chain[c] = _mm_crc32_u64(chain[c], word);
        }
    }
    uint64_t folded = 0;
    for (uint64_t c : chain) folded ^= c;
    return folded;
}

void BM_crc32_instruction_limit(benchmark::State& state) {
    if (!ruk::crc32c_has_hw()) {
        state.SkipWithError("no SSE4.2 on this processor");
        return;
    }
    const auto& data = buffer();
    for (auto _ : state) benchmark::DoNotOptimize(crc32_instruction_streams(data.data(), data.size()));
    report(state);
}
BENCHMARK(BM_crc32_instruction_limit)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(BM_crc32c_hw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_crc32c_sw)->Unit(benchmark::kMillisecond);

}  // namespace
