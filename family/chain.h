// Chains of backups of one job: the backups a directory holds (from their headers),
// the parent a new derived backup builds on, and the checked chain from a backup
// back to its chain start that a restore reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "family/meta_file.h"

namespace ruk {

// Longest chain a restore follows; a longer one is taken for a loop of parent ids.
inline constexpr std::size_t kChainMax = 10000;
inline constexpr std::size_t kUuidTextSize = 37;

// One backup of a job as its header describes it.
struct CatalogItem {
    std::string meta_path;
    MetaHeader header{};
};

// Every meta file in dir whose header can be read and names job, in listing order.
std::vector<CatalogItem> list_job_backups(const std::string& dir, std::string_view job);

// The parent of a new backup of job_type: the newest backup of the job for an
// incremental, the newest chain start for a differential; null when there is none.
const CatalogItem* newest_parent(const std::vector<CatalogItem>& items, uint8_t job_type);

// One backup of a chain, read and checked, with its companion file.
struct ChainLink {
    std::string meta_path;
    std::string companion;
    MetaFile meta;
};

// Reads meta_path and follows the parent ids through dirs (the meta file's own
// directory is searched first) back to the chain start: chain[0] is the chain
// start, chain.back() the backup asked for. Every file is checked as read_meta
// does, and every link against its child (job, chain base, sizes, chain data,
// encryption). 0, or -1 with a message naming the backup at fault.
int load_chain(const std::string& meta_path, const std::vector<std::string>& dirs, std::vector<ChainLink>& chain,
               MessageBuffer message);

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
void uuid_text(const uint8_t id[16], char out[kUuidTextSize]);

// The companion of meta_path: beside it, else the one of that name in search_dir.
std::string find_companion(const std::string& meta_path, const std::string& search_dir);

}  // namespace ruk
