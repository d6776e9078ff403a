// Processor-capability report from the identification instruction (leaves 0, 1, 7):
// AVX2 and SHA extension bits, and the SHA-256 code path OpenSSL is expected to take.
#include "common/cpu.h"

#include <cstdlib>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace ruk {
namespace {

constexpr const char* kIa32capEnv = "OPENSSL_ia32cap";

struct CpuFlags {
    bool have_leaf7 = false;
    bool avx2_usable = false;
    bool sha_ext = false;
    bool ssse3 = false;
    bool bmi1 = false;
    bool bmi2 = false;
};

#if defined(__x86_64__)
// Leaf 1, ECX.
constexpr unsigned kSsse3Bit = 1u << 9;
constexpr unsigned kOsxsaveBit = 1u << 27;
constexpr unsigned kAvxBit = 1u << 28;
// Leaf 7, EBX.
constexpr unsigned kBmi1Bit = 1u << 3;
constexpr unsigned kAvx2Bit = 1u << 5;
constexpr unsigned kBmi2Bit = 1u << 8;
constexpr unsigned kShaBit = 1u << 29;
// XCR0: SSE and AVX register state enabled by the operating system.
constexpr unsigned long long kXcr0SseAvx = 0x6;

unsigned long long read_xcr0() {
    unsigned eax = 0, edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<unsigned long long>(edx) << 32) | eax;
}

CpuFlags read_flags() {
    CpuFlags flags;
    unsigned max_leaf = __get_cpuid_max(0, nullptr);
    if (max_leaf < 1) return flags;
    unsigned eax = 0, ebx = 0, ecx1 = 0, edx = 0;
    __cpuid(1, eax, ebx, ecx1, edx);
    flags.ssse3 = (ecx1 & kSsse3Bit) != 0;
    if (max_leaf < 7) return flags;
    unsigned ebx7 = 0, ecx7 = 0, edx7 = 0;
    __cpuid_count(7, 0, eax, ebx7, ecx7, edx7);
    flags.have_leaf7 = true;
    bool os_avx = (ecx1 & kOsxsaveBit) != 0 && (ecx1 & kAvxBit) != 0 &&
                  (read_xcr0() & kXcr0SseAvx) == kXcr0SseAvx;
    flags.avx2_usable = os_avx && (ebx7 & kAvx2Bit) != 0;
    flags.sha_ext = (ebx7 & kShaBit) != 0;
    flags.bmi1 = (ebx7 & kBmi1Bit) != 0;
    flags.bmi2 = (ebx7 & kBmi2Bit) != 0;
    return flags;
}
#else
CpuFlags read_flags() { return {}; }
#endif

}  // namespace

uint32_t cpu_feature_bits() {
    CpuFlags flags = read_flags();
    if (!flags.have_leaf7) return 0;
    uint32_t bits = 0;
    if (flags.avx2_usable) bits |= kCpuAvx2Usable;
    if (flags.sha_ext) bits |= kCpuShaExt;
    return bits;
}

const char* sha256_path_name() {
    // Plain and marked forms: the mark says OpenSSL's own detection is overridden.
    static constexpr const char* kNames[][2] = {
        {"SHA-NI", "SHA-NI*"}, {"AVX2", "AVX2*"}, {"SSSE3", "SSSE3*"}, {"scalar", "scalar*"}};
    CpuFlags flags = read_flags();
    int path = 3;
    if (flags.sha_ext && flags.ssse3) {
        path = 0;
    } else if (flags.avx2_usable && flags.bmi1 && flags.bmi2) {
        path = 1;
    } else if (flags.ssse3) {
        path = 2;
    }
    const bool overridden = std::getenv(kIa32capEnv) != nullptr;
    return kNames[path][overridden ? 1 : 0];
}

}  // namespace ruk
