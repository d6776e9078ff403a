// The run driver of ruk_domsave: one backup of one Xen domain, from the argument
// vector to the exit status (0 success, 1 failed run, 2 usage or configuration error).
#pragma once

#include <cstdio>

namespace ruk {

inline constexpr const char* kDomsaveProgram = "ruk_domsave";

int run_domsave(int argc, const char* const* argv);

// The usage text, with the program name as invoked.
void print_domsave_usage(std::FILE* out, const char* program);

}  // namespace ruk
