// One restore run of ruk_domload, from the search directory to the installed
// configuration, with the roll-back of what it created when a step fails.
#pragma once

#include <cstddef>

#include "common/text.h"
#include "domload/options.h"

namespace ruk {

inline constexpr std::size_t kRunErrorSize = 1024;
inline constexpr std::size_t kParseErrorSize = 512;
inline constexpr std::size_t kInstalledPathSize = 1100;
inline constexpr std::size_t kInstallTempPathSize = 1120;
inline constexpr const char* kDomconfigTempTemplate = "/tmp/ruk_domload_domconfig.XXXXXX";
inline constexpr const char* kInstallTempName = ".ruk_domload.XXXXXX";

// 0 with the final domain name in final_name, or -1 with one line in error.
int run_restore(const RestoreOptions& options, char* final_name, std::size_t name_size,
                MessageBuffer error);

}  // namespace ruk
