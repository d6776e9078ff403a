// Backup runs of one domain: the jobs one ruk_domsave run wrote, told apart by
// creation time alone, since a header carries no run id.
//
// A run is one configuration backup together with the disk backups created after the
// configuration backup before it and not after it (ruk_domsave writes the disk jobs
// first and the configuration job last). Disk backups newer than the newest
// configuration backup form an open run. Configuration backups with equal creation
// times cannot be told apart and make one run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "domload/discovery.h"

namespace ruk {

inline constexpr uint32_t kNoBackup = UINT32_MAX;  // an index that names no catalog entry

struct BackupRun {
    int64_t time;            // the configuration backup's; an open run: its newest disk backup's
    uint32_t configuration;  // catalog index, kNoBackup for the open run
    // Per vdev (as RunList::vdev numbers them): the newest backup in the run, or kNoBackup.
    uint32_t disks[kMaxDiskJobs];
    std::size_t missing;     // vdevs seen in some run that this run has no backup of
};

class RunList {
public:
    // Groups the jobs of "<prefix>-" in catalog. 0, or -1 with a message (a prefix too
    // long, more than kMaxDiskJobs vdevs). May throw std::bad_alloc.
    int build(const Catalog& catalog, const char* prefix, MessageBuffer error);

    const std::vector<BackupRun>& runs() const { return runs_; }  // newest first
    std::size_t vdev_count() const { return vdev_count_; }
    // In byte order of their names (the listing's order is the file system's).
    const char* vdev(std::size_t index) const { return vdevs_[index]; }

private:
    void sort_vdevs();

    std::vector<BackupRun> runs_;
    char vdevs_[kMaxDiskJobs][kJobVdevSize] = {};
    std::size_t vdev_count_ = 0;
};

}  // namespace ruk
