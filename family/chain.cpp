// Chains of backups: directory listing by job, choice of a parent, and the
// checked walk from a backup to its chain start.
#include "family/chain.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "common/fd.h"
#include "family/file_io.h"

namespace ruk {
namespace {

// Finds the backups of a job by reading headers in a directory, and links them through their
// parent ids. For a new backup, newest_parent picks from what list_job_backups returns. For
// reading, load_chain starts at the requested backup and walks to a full one, using the listing
// only to locate candidates: each parent is then read again by read_meta and compared with its
// child by link_fault. The walk runs from newest to oldest, and the result is handed out in
// reverse.
bool same_id(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, kBackupIdSize) == 0; }

// strnlen bounds the read in case the name fills its array without a terminator. The view points
// into h, so it must not outlive that header.
std::string_view job_of(const BackupHeader& h) { return {h.job_name, strnlen(h.job_name, sizeof h.job_name)}; }

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
std::string directory_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Newer: a later creation time; at the same time, the one derived from the other.
bool newer(const CatalogItem& a, const CatalogItem& b) {
    if (a.header.base.creation_time != b.header.base.creation_time)
        return a.header.base.creation_time > b.header.base.creation_time;
    return same_id(a.header.base.parent_id, b.header.base.backup_id);
}

// Why parent cannot stand under child, or null.
const char* link_fault(const MetaFile& child, const MetaFile& parent) {
    const BackupHeader& c = child.header;
    const BackupHeader& p = parent.header;
    // The tests run in order and the first difference is the one reported.
    if (job_of(c) != job_of(p)) return "it belongs to another job";
    if (!same_id(c.chain_base_id, p.chain_base_id)) return "it belongs to another chain";
    if (c.block_size != p.block_size || c.source_size != p.source_size) return "its block or source size differs";
    if (std::memcmp(c.chain_data, p.chain_data, sizeof c.chain_data) != 0) return "its chain data differs";
    if (child.ext.encryption != parent.ext.encryption ||
        std::memcmp(child.ext.key_check, parent.ext.key_check, sizeof child.ext.key_check) != 0)
        return "it is encrypted differently";
    return nullptr;
}

}  // namespace

void uuid_text(const uint8_t id[16], char out[kUuidTextSize]) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
        // Size 3 leaves room for two digits and a terminator, which the next write replaces. The
        // last byte starts at 30 digits + 4 dashes = 34, so it ends exactly at kUuidTextSize, 37.
        format_text(out + at, 3, "%02x", id[i]);
        at += 2;
    }
    out[at] = '\0';
}

// A directory that cannot be opened gives an empty list, just like one without backups of the job;
// a file that cannot be read is passed over without a message.
std::vector<CatalogItem> list_job_backups(const std::string& dir, std::string_view job) {
    std::vector<CatalogItem> items;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return items;
    while (dirent* e = ::readdir(d.get())) {
        if (!has_meta_suffix(e->d_name)) continue;
        CatalogItem item;
        item.meta_path = dir + "/" + e->d_name;
        // O_NONBLOCK keeps the open from hanging on a FIFO that happens to carry the suffix.
        UniqueFd fd(::openat(dirfd(d.get()), e->d_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (!fd || pread_full(fd.get(), &item.header, sizeof item.header, 0) != static_cast<ssize_t>(sizeof item.header))
            continue;
        const BackupHeader& h = item.header.base;
        if (h.magic != kBackupMagic || h.format_version > kBackupFormatVersion || job_of(h) != job) continue;
        items.push_back(std::move(item));
    }
    return items;
}

// The result points into items, so it is valid only while that vector is neither changed nor
// destroyed.
const CatalogItem* newest_parent(const std::vector<CatalogItem>& items, uint8_t job_type) {
    const CatalogItem* best = nullptr;
    for (const CatalogItem& item : items) {
        if (job_type == kJobTypeDiff && item.header.base.job_type != kJobTypeFull) continue;
        if (best == nullptr || newer(item, *best)) best = &item;
    }
    return best;
}

// The path in search_dir is returned without testing that it exists, so a missing companion only
// shows when the caller opens it.
std::string find_companion(const std::string& meta_path, const std::string& search_dir) {
    std::string beside = companion_path(meta_path);
    if (beside.empty() || search_dir.empty() || ::access(beside.c_str(), F_OK) == 0) return beside;
    return search_dir + "/" + beside.substr(beside.rfind('/') + 1);
}

// chain is emptied first and filled only after the whole walk has succeeded, so a failure leaves
// it empty.
int load_chain(const std::string& meta_path, const std::vector<std::string>& dirs, std::vector<ChainLink>& chain,
               MessageBuffer message) {
    message.clear();
    chain.clear();
    std::vector<ChainLink> walk(1);
    walk[0].meta_path = meta_path;
    if (read_meta(meta_path, walk[0].meta, message) != 0) return -1;
    std::vector<std::string> where{directory_of(meta_path)};
    // Keeps the backup's own directory at where[0] and avoids listing it twice when dirs spells it
    // the same way.
    for (const std::string& d : dirs)
        if (!d.empty() && d != where[0]) where.push_back(d);
    std::vector<CatalogItem> known;
    bool listed = false;
    char id[kUuidTextSize];
    while (walk.back().meta.header.job_type != kJobTypeFull) {
        // A reference into walk: the push_back at the end of the loop may move the elements, so
        // child must not be used after it.
        const ChainLink& child = walk.back();
        // Also what ends a loop of parent ids, since nothing here records the ids already visited.
        if (walk.size() >= kChainMax) {
            message.format("backup %s: its chain is longer than %zu backups (a loop of parent ids?)",
                           child.meta_path.c_str(), kChainMax);
            return -1;
        }
        // The directories are read once, and only when a parent is needed; a full backup never
        // gets here.
        if (!listed) {
            for (const std::string& d : where)
                for (CatalogItem& item : list_job_backups(d, job_of(walk[0].meta.header))) known.push_back(std::move(item));
            listed = true;
        }
        const CatalogItem* parent = nullptr;
        for (const CatalogItem& item : known)
            if (same_id(item.header.base.backup_id, child.meta.header.parent_id)) parent = &item;
        uuid_text(child.meta.header.parent_id, id);
        if (parent == nullptr) {
            std::string places;
            for (const std::string& d : where) places += (places.empty() ? "" : ", ") + d;
            message.format("backup %s derives from backup %s, which is missing from %s: the chain is broken",
                           child.meta_path.c_str(), id, places.c_str());
            return -1;
        }
        ChainLink link;
        link.meta_path = parent->meta_path;
        // The listing checked only a few header fields, so the file is read again in full before
        // it joins the chain.
        if (read_meta(link.meta_path, link.meta, message) != 0) return -1;
        // Each parent is compared with its direct child only; as the tests are equalities, they
        // hold along the whole chain.
        if (const char* why = link_fault(child.meta, link.meta)) {
            message.format("backup %s cannot be the parent of %s: %s", link.meta_path.c_str(), child.meta_path.c_str(),
                           why);
            return -1;
        }
        walk.push_back(std::move(link));
    }
    for (auto it = walk.rbegin(); it != walk.rend(); ++it) {
        // where[1], if present, is the first entry of dirs that differs from the backup's own
        // directory.
        it->companion = find_companion(it->meta_path, where.size() > 1 ? where[1] : std::string());
        chain.push_back(std::move(*it));
    }
    return 0;
}

}  // namespace ruk
