// Retention: chains grouped by their chain base id, ordered by their start, the
// old ones taken apart from their newest end.
#include "family/retention.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/log.h"
#include "family/chain.h"

namespace ruk {
namespace {

// Groups a job's catalog items into chains, decides which chains stay and unlinks the files of the
// others. Chains, protect and gone all name a backup by its index in the one items vector, so that
// vector must not change while they are in use. The set to keep is settled first and then widened
// along parent ids; removal starts only after that.
bool same_id(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 16) == 0; }

struct Chain {
    // Points into a header held by items, not a copy.
    const uint8_t* base_id;
    int64_t start_time;  // of its chain start, or of its oldest backup when the start is gone
    bool has_start = false;
    std::vector<std::size_t> members;
    bool kept = false;
};

bool is_start(const BackupHeader& h) { return h.job_type == kJobTypeFull && same_id(h.backup_id, h.chain_base_id); }

// Removes one file; ENOENT for a companion or digest file counts as done.
bool remove_file(const std::string& path, bool must_exist) {
    if (::unlink(path.c_str()) == 0) {
        log_write(Info, "retention: removed %s", path.c_str());
        return true;
    }
    if (errno == ENOENT && !must_exist) return true;
    log_write(Warn, "retention: cannot remove %s: %s", path.c_str(), std::strerror(errno));
    return false;
}

}  // namespace

void apply_retention(const std::string& dir, std::string_view job, uint64_t keep, const uint8_t kept_id[16]) {
    std::vector<CatalogItem> items = list_job_backups(dir, job);
    std::vector<Chain> chains;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const BackupHeader& h = items[i].header.base;
        auto it = std::find_if(chains.begin(), chains.end(), [&](const Chain& c) { return same_id(c.base_id, h.chain_base_id); });
        if (it == chains.end()) {
            chains.push_back({h.chain_base_id, h.creation_time, false, {}, false});
            it = chains.end() - 1;
        }
        it->members.push_back(i);
        if (is_start(h)) {
            // The start's own time replaces any derived backup's time seen earlier, and later
            // members no longer move it.
            it->start_time = h.creation_time;
            it->has_start = true;
        } else if (!it->has_start && h.creation_time < it->start_time) {
            it->start_time = h.creation_time;
        }
    }
    // Newest first: the keep count below takes chains from the front, and the removal loop walks
    // from the back, oldest first.
    std::sort(chains.begin(), chains.end(), [](const Chain& a, const Chain& b) { return a.start_time > b.start_time; });
    uint64_t kept = 0;
    // The chain of kept_id takes its place before the others are counted, even when keep is 0.
    // With three chains, keep 2 and kept_id in the oldest, the oldest and the newest stay.
    for (Chain& c : chains)
        for (std::size_t m : c.members)
            if (same_id(items[m].header.base.backup_id, kept_id) && !c.kept) c.kept = ++kept > 0;
    for (Chain& c : chains)
        if (!c.kept && kept < keep) c.kept = ++kept > 0;

    // Whatever a kept backup derives from stays, whichever chain it was counted in.
    std::vector<char> protect(items.size(), 0);
    for (const Chain& c : chains)
        if (c.kept)
            for (std::size_t m : c.members) protect[m] = 1;
    // Passes repeat until one adds nothing, because a parent may have a lower index than its
    // child. If 2 derives from 1 and 1 from 0, the pass that marks 1 from 2 has already gone by 1,
    // so 0 needs another pass.
    for (bool grew = true; grew;) {
        grew = false;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!protect[i]) continue;
            for (std::size_t j = 0; j < items.size(); ++j)
                if (!protect[j] && same_id(items[j].header.base.backup_id, items[i].header.base.parent_id))
                    protect[j] = grew = true;
        }
    }

    std::vector<char> gone(items.size(), 0);
    // Looks through the items of every chain, not just p's own; a backup that names itself as
    // parent does not block itself.
    auto has_child_left = [&](std::size_t p) {
        for (std::size_t i = 0; i < items.size(); ++i)
            if (!gone[i] && i != p && same_id(items[i].header.base.parent_id, items[p].header.base.backup_id)) return true;
        return false;
    };
    for (auto c = chains.rbegin(); c != chains.rend(); ++c) {
        if (c->kept) continue;
        for (;;) {
            // The newest derived backup that nothing left derives from; the chain start last.
            auto rank = [&](std::size_t m) {
                const int64_t created = items[m].header.base.creation_time;
                // The bool is compared first, so a derived backup at time 5 outranks a chain start
                // at time 9.
                return std::pair<bool, int64_t>(!is_start(items[m].header.base), created);
            };
            std::size_t pick = items.size();
            for (std::size_t m : c->members) {
                if (gone[m] || protect[m] || has_child_left(m)) continue;
                if (pick == items.size() || rank(m) > rank(pick)) pick = m;
            }
            if (pick == items.size()) break;
            const std::string& meta = items[pick].meta_path;
            if (!remove_file(meta, true)) break;
            // Set only once the meta file is gone; from here this backup no longer holds back its
            // parent.
            gone[pick] = 1;
            bool rest = remove_file(companion_path(meta), false);
            // The call stands left of && so that the digests are tried even if the companion could
            // not be removed.
            rest = remove_file(digest_path(meta), false) && rest;
            if (!rest) break;
        }
    }
}

}  // namespace ruk
