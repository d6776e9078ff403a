// "--version" and "--selftest", answered by every program before anything else,
// and the self-test of digest, checksum and both codecs.
#pragma once

#include <cstddef>

#include "common/text.h"

namespace ruk {

inline constexpr const char* kVersionText = "1.0.2-alpha028";
inline constexpr std::size_t kSelftestMessageSize = 256;
inline constexpr std::size_t kSelftestPatternSize = 262144;

// -1: neither option given, go on; 0 or 1: the exit status, stop now.
int version_or_selftest(int argc, const char* const* argv, const char* program_name);

// 0 when every check passed; 1 with the first failure's message otherwise.
int run_selftest(MessageBuffer message);

// Byte i of the self-test pattern: (7*i) XOR (i >> 5), modulo 256.
void fill_selftest_pattern(unsigned char* out, std::size_t size);

}  // namespace ruk
