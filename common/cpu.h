// Processor-capability report published in every progress region.
#pragma once

#include <cstdint>

namespace ruk {

inline constexpr uint32_t kCpuAvx2Usable = 1u;  // bit 0
inline constexpr uint32_t kCpuShaExt = 2u;      // bit 1

uint32_t cpu_feature_bits();

// "SHA-NI", "AVX2", "SSSE3" or "scalar", with "*" appended when OPENSSL_ia32cap is set.
// The text is static.
const char* sha256_path_name();

}  // namespace ruk
