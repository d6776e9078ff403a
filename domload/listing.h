// "ruk_domload --list": the backup runs of one domain, newest first, as text for
// people or (--json) as one JSON document for scripts, on standard output.
#pragma once

#include <cstdio>

#include "common/text.h"

namespace ruk {

inline constexpr const char* kChainStartType = "chain start";
inline constexpr const char* kDerivedType = "derived";

enum class ListFormat { Text, Json };

// Writes the runs of the jobs "<prefix>-*" under search_dir to out. 0 when some were
// found; -1 with a message when none were found (the JSON document is written all the
// same), when the directory cannot be scanned or when out cannot be written.
int list_runs(const char* search_dir, const char* prefix, ListFormat format, std::FILE* out,
              MessageBuffer error);

}  // namespace ruk
