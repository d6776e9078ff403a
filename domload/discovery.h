// Finding the backup jobs of one domain in a search directory: the scan of every
// meta file's header and the choice of the newest backup of each job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "domload/backup_header.h"

namespace ruk {

inline constexpr std::size_t kMetaPathSize = 1024;      // meta paths: at most 1023 characters
inline constexpr std::size_t kMaxDiskJobs = 32;
inline constexpr std::size_t kJobVdevSize = 24;         // vdev: at most 23 characters
inline constexpr std::size_t kMatchPrefixSize = 96;     // "<prefix>-"
inline constexpr std::size_t kCatalogInitialCapacity = 16;
inline constexpr std::size_t kBackupIdSize = 16;
inline constexpr const char* kDomconfigJob = "domconfig";

// One readable meta file. Its path lives in the owning Catalog, so an entry stays
// small however many files a directory holds.
struct CatalogEntry {
    uint32_t path_offset;
    uint8_t backup_id[kBackupIdSize];
    uint8_t parent_id[kBackupIdSize];
    uint8_t job_type;
    char job_name[kBackupJobNameSize];
    int64_t creation_time;
};

// The scan's result: entries in directory-listing order and the text of their paths.
class Catalog {
public:
    std::span<const CatalogEntry> entries() const { return entries_; }
    // NUL-terminated, "<directory>/<name>" cut to kMetaPathSize - 1 characters.
    const char* meta_path(const CatalogEntry& entry) const { return paths_.data() + entry.path_offset; }
    // May throw std::bad_alloc.
    void append(std::string_view meta_path, const BackupHeader& header);
    void clear();

private:
    std::vector<CatalogEntry> entries_;
    std::string paths_;  // every path followed by its NUL
};

// Reads the header of every meta file (".infb", ".indb", ".inib") in dir. A missing
// directory gives Ok with no entries. Logs skipped files (WARN) and failures (ERROR).
ErrorCode scan_backup_dir(const char* dir, Catalog* out);

struct DiskJob {
    char vdev[kJobVdevSize];
    char meta_path[kMetaPathSize];
};

struct JobSet {
    DiskJob disk_jobs[kMaxDiskJobs];  // in the order their vdevs were first met
    uint64_t disk_job_count;
    char domconfig_meta_path[kMetaPathSize];
    bool domconfig_found;
};

// The newest backup of "<prefix>-domconfig" and of every "<prefix>-<vdev>" job under
// search_dir. 0, or -1 with one line in message (when message is usable).
int discover_jobs(const char* search_dir, const char* prefix, JobSet* out, char* message,
                  std::size_t size);

// True for a name ending in a meta-file suffix (".infb", ".indb", ".inib").
bool is_meta_file_name(std::string_view name);

}  // namespace ruk
