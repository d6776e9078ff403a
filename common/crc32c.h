// CRC-32C (Castagnoli, reflected 0x82F63B78): SSE4.2 instruction when the
// processor has it, a 256-entry table otherwise; both give the same value.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ruk {

inline constexpr uint32_t kCrc32cPolynomial = 0x82F63B78u;
inline constexpr uint32_t kCrc32cCheckValue = 0xE3069283u;  // of "123456789"

// Continues from seed (0 starts a new checksum); zero length returns seed.
uint32_t crc32c(uint32_t seed, const void* data, std::size_t length);

// The two paths, for tests and benchmarks; crc32c_hw needs SSE4.2.
uint32_t crc32c_sw(uint32_t seed, const void* data, std::size_t length);
uint32_t crc32c_hw(uint32_t seed, const void* data, std::size_t length);
bool crc32c_has_hw();

}  // namespace ruk
