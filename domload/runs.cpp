// Run grouping over a scanned catalog: configuration backups in time order, each
// disk backup put into the run whose window holds its creation time.
#include "domload/runs.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace ruk {

// Groups the backups of one domain into runs by creation time alone. build collects configuration
// and disk jobs in one pass over the catalog, turns each distinct configuration time into a run,
// and places each disk backup by binary search over those times. Until sort_vdevs runs near the
// end, a vdev's number is its order of first appearance, and vdevs_, Found::vdev and
// BackupRun::disks all share that numbering. Runs are built oldest first and reversed as the last
// step.
void RunList::sort_vdevs() {
    std::size_t order[kMaxDiskJobs];
    for (std::size_t v = 0; v < vdev_count_; ++v) order[v] = v;
    std::sort(order, order + vdev_count_,
              [&](std::size_t a, std::size_t b) { return std::strcmp(vdevs_[a], vdevs_[b]) < 0; });
    char names[kMaxDiskJobs][kJobVdevSize];
    std::memcpy(names, vdevs_, sizeof names);
    for (std::size_t v = 0; v < vdev_count_; ++v) std::memcpy(vdevs_[v], names[order[v]], kJobVdevSize);
    for (BackupRun& run : runs_) {
        uint32_t disks[kMaxDiskJobs];
        std::memcpy(disks, run.disks, sizeof disks);
        // order[v] is the old number of the name now at v. With names sdb, sda it is {1, 0}, so
        // disks[0] takes the old disks[1]; names and columns have to move together.
        for (std::size_t v = 0; v < vdev_count_; ++v) run.disks[v] = disks[order[v]];
    }
}

int RunList::build(const Catalog& catalog, const char* prefix, MessageBuffer error) {
    runs_.clear();
    vdev_count_ = 0;
    char match_prefix[kMatchPrefixSize];
    if (!format_match_prefix(prefix, match_prefix, error)) return -1;

    const auto entries = catalog.entries();
    struct Found {
        int64_t time;
        uint32_t index;  // in the catalog
        std::size_t vdev;
    };
    std::vector<Found> configurations;
    std::vector<Found> disks;
    for (uint32_t i = 0; i < entries.size(); ++i) {
        const std::string_view job = job_of(entries[i], match_prefix);
        if (job.empty()) continue;
        if (job == kDomconfigJob) {
            configurations.push_back({entries[i].creation_time, i, 0});
            continue;
        }
        std::size_t vdev = 0;
        while (vdev < vdev_count_ && job != vdevs_[vdev]) ++vdev;
        if (vdev == vdev_count_) {
            if (vdev_count_ == kMaxDiskJobs) {
                error.format("more than %d distinct disk vdevs match prefix '%s'",
                             static_cast<int>(kMaxDiskJobs), prefix);
                return -1;
            }
            copy_text(vdevs_[vdev_count_++], kJobVdevSize, job);
        }
        disks.push_back({entries[i].creation_time, i, vdev});
    }

    // Oldest first; of equal times the first listed stands for the run, as in discovery.
    std::sort(configurations.begin(), configurations.end(), [](const Found& a, const Found& b) {
        return a.time != b.time ? a.time < b.time : a.index < b.index;
    });
    configurations.erase(std::unique(configurations.begin(), configurations.end(),
                                     [](const Found& a, const Found& b) { return a.time == b.time; }),
                         configurations.end());
    BackupRun empty{};
    std::fill(std::begin(empty.disks), std::end(empty.disks), kNoBackup);
    for (const Found& c : configurations) {
        runs_.push_back(empty);
        runs_.back().time = c.time;
        runs_.back().configuration = c.index;
    }

    // One run per distinct configuration time, so runs_[i] belongs to configurations[i], and index
    // closed is free for the open run.
    const std::size_t closed = runs_.size();
    for (const Found& d : disks) {  // in listing order: of equal times the first listed stays
        // The first configuration not older than the disk backup. With configurations at 100 and
        // 200, a disk at 100 goes to run 0, one at 101 to run 1, and one at 201 gets index 2, the
        // open run.
        const auto later = std::lower_bound(configurations.begin(), configurations.end(), d.time,
                                            [](const Found& c, int64_t t) { return c.time < t; });
        const std::size_t run = static_cast<std::size_t>(later - configurations.begin());
        if (run == closed && runs_.size() == closed) {
            runs_.push_back(empty);
            runs_.back().time = d.time;
            runs_.back().configuration = kNoBackup;
        }
        // Taken only after the push_back above, which may move the runs in memory.
        BackupRun& into = runs_[run];
        uint32_t& slot = into.disks[d.vdev];
        if (slot == kNoBackup || d.time > entries[slot].creation_time) slot = d.index;
        if (run == closed && d.time > into.time) into.time = d.time;
    }

    sort_vdevs();
    // Counted last, when every vdev is known; slots from vdev_count_ on are unused and must not
    // count.
    for (BackupRun& run : runs_) {
        run.missing = static_cast<std::size_t>(
            std::count(run.disks, run.disks + vdev_count_, kNoBackup));
    }
    std::reverse(runs_.begin(), runs_.end());
    return 0;
}

}  // namespace ruk
