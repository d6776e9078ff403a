// One run of the family's restore tool ruk_restore: one backup job onto one target,
// in a process group of its own, waited for without a time limit.
#pragma once

#include <cstddef>
#include <span>

#include "common/text.h"

namespace ruk {

inline constexpr std::size_t kRestoreArgvSlots = 128;
inline constexpr std::size_t kRestoreFixedWords = 7;
inline constexpr std::size_t kMaxForwardedWords = 120;  // more are dropped without notice
inline constexpr std::size_t kRestoreErrorSize = 256;
inline constexpr const char* kRestoreToolName = "ruk_restore";
static_assert(kRestoreFixedWords + kMaxForwardedWords + 1 == kRestoreArgvSlots);

// 0 when ruk_restore exited with status 0; -1 with a message otherwise.
int run_restore_tool(const char* meta_path, const char* search_dir, const char* target,
                     std::span<const char* const> forwarded, MessageBuffer error);

}  // namespace ruk
