// Retention of a job's backups: the newest chains are kept whole, older chains are
// removed whole, derived backups before what they derive from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ruk {

inline constexpr unsigned long long kRetentionMax = 100000;

// Keeps the newest `keep` chains of job in dir (the chain of kept_id always among
// them) and removes the others: meta file, companion and block digests of each
// backup, the newest derived backup first and the chain start last, never a backup
// that a kept one derives from. One INFO line per removed file; a removal that
// fails is a WARN line and leaves the rest of that chain in place.
void apply_retention(const std::string& dir, std::string_view job, uint64_t keep, const uint8_t kept_id[16]);

}  // namespace ruk
