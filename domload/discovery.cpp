// Directory scan over the meta files' headers and the discovery rules that turn
// it into the JobSet of one domain.
#include "domload/discovery.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common/text.h"

namespace ruk {
namespace {

// Walks one directory, checks the header of each file with a meta suffix and reduces the readable
// ones to the newest backup per job of one domain. discover_jobs drives this: scan_backup_dir
// fills a Catalog, whose job names are then matched against "<prefix>-". The winning paths are
// copied into the JobSet, so the result does not point into the Catalog. Within a scan, one header
// buffer and one cache hint pass from file to file. A vanished, corrupt or too new file is left
// out, while another read error ends the scan and empties the Catalog.
constexpr std::string_view kMetaSuffixes[] = {".infb", ".indb", ".inib"};

struct DirCloser {
    void operator()(DIR* dir) const { (void)::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// What the scan does with one file whose header was read with status code.
enum class Verdict { Take, Skip, Stop };

// A skipped file costs only itself. Any other status stops the scan, since passing over an
// unreadable file could let an older backup be chosen as the newest.
Verdict judge(const char* meta_path, ErrorCode code) {
    switch (code) {
    case Ok:
        return Verdict::Take;
    case NotFound:  // vanished between listing and opening
        return Verdict::Skip;
    case Corrupt:
        log_write(Warn, "skipping %s: %s", meta_path, "corrupt or incomplete header");
        return Verdict::Skip;
    case NotSupported:
        log_write(Warn, "skipping %s: %s", meta_path, "newer format version");
        return Verdict::Skip;
    default:
        log_write(Error, "cannot read backup header %s (%s, status=%d)", meta_path,
                  error_text(code), static_cast<int>(code));
        return Verdict::Stop;
    }
}

// A page-aligned header buffer of kBackupHeaderReadSize bytes. Throws std::bad_alloc.
class HeaderBuffer {
public:
    HeaderBuffer()
        : data_(static_cast<unsigned char*>(
              ::operator new(kBackupHeaderReadSize, std::align_val_t{kHeaderBufferAlignment}))) {}
    // Memory from the aligned operator new must go back through the aligned delete with the same
    // alignment.
    ~HeaderBuffer() { ::operator delete(data_, std::align_val_t{kHeaderBufferAlignment}); }
    HeaderBuffer(const HeaderBuffer&) = delete;
    HeaderBuffer& operator=(const HeaderBuffer&) = delete;
    unsigned char* get() const { return data_; }

private:
    unsigned char* data_;
};

// On Stop or an exception, out keeps the entries taken so far; scan_backup_dir is what clears
// them.
ErrorCode scan_into(const char* dir, Catalog* out, unsigned char* header_buffer) {
    DirHandle listing(::opendir(dir));
    if (!listing) {
        if (errno == ENOENT) return Ok;
        log_write(Error, "cannot open backup directory %s: %s", dir, std::strerror(errno));
        return IoError;
    }
    // The descriptor belongs to listing and is closed with it, so it must not be closed
    // separately.
    const int dir_fd = ::dirfd(listing.get());
    // Lives across the whole loop: a failed cache look at one file sets cold_left to 64, the next
    // 64 regular files count it down to 0, and the one after them looks in the cache again.
    ProbeCacheHint hint;
    char meta_path[kMetaPathSize];
    while (const dirent* entry = ::readdir(listing.get())) {
        if (!is_meta_file_name(entry->d_name)) continue;
        const int length = std::snprintf(meta_path, sizeof meta_path, "%s/%s", dir, entry->d_name);
        // snprintf returns the uncut length, so 1023 characters still fit beside the NUL and 1024
        // mean the path was cut.
        const bool whole = length >= 0 && static_cast<std::size_t>(length) < sizeof meta_path;
        // The file is opened by its name in the listing, unless the path was cut: an entry's
        // path must name the file that was read, so the cut path is what is read then.
        const ErrorCode code =
            whole ? probe_backup_header_at(dir_fd, entry->d_name, entry->d_type, header_buffer, &hint)
                  : probe_backup_header(meta_path, header_buffer);
        switch (judge(meta_path, code)) {
        case Verdict::Take:
            out->append(meta_path, decode_backup_header(header_buffer));
            break;
        case Verdict::Skip:
            break;
        case Verdict::Stop:
            return code;
        }
    }
    return Ok;
}

}  // namespace

const char* search_dir_note(const char* dir) {
    struct stat st {};
    if (::stat(dir, &st) != 0) return " (the directory does not exist)";
    if (!S_ISDIR(st.st_mode)) return " (not a directory)";
    return "";
}

bool is_meta_file_name(std::string_view name) {
    for (std::string_view suffix : kMetaSuffixes) {
        // The size test comes first because the subtraction would wrap for a shorter name and
        // substr would throw.
        if (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
            return true;
        }
    }
    return false;
}

void Catalog::append(std::string_view meta_path, const BackupHeader& header) {
    CatalogEntry entry{};
    entry.path_offset = static_cast<uint32_t>(paths_.size());
    std::memcpy(entry.backup_id, header.backup_id, sizeof entry.backup_id);
    std::memcpy(entry.parent_id, header.parent_id, sizeof entry.parent_id);
    entry.job_type = header.job_type;
    copy_text(entry.job_name, sizeof entry.job_name,
              std::string_view(header.job_name, ::strnlen(header.job_name, sizeof header.job_name)));
    entry.creation_time = header.creation_time;
    entry.source_size = header.source_size;
    const std::size_t paths_before = paths_.size();
    paths_.append(meta_path.data(), meta_path.size(), kCatalogPathsInitialSize);
    const char nul = '\0';
    paths_.append(&nul, 1, kCatalogPathsInitialSize);
    try {
        entries_.append(&entry, 1, kCatalogInitialCapacity);
    } catch (...) {
        paths_.truncate(paths_before);
        throw;
    }
}

void Catalog::clear() {
    entries_.clear();
    paths_.clear();
}

ErrorCode scan_backup_dir(const char* dir, Catalog* out) {
    out->clear();
    try {
        // Reused for every file; only regular files' first 4 KiB are ever read into it.
        HeaderBuffer header_buffer;
        const ErrorCode code = scan_into(dir, out, header_buffer.get());
        if (code != Ok) out->clear();
        return code;
    } catch (const std::bad_alloc&) {
        out->clear();
        return OutOfMemory;
    }
}

std::string_view job_of(const CatalogEntry& entry, std::string_view match_prefix) {
    std::string_view name(entry.job_name, ::strnlen(entry.job_name, sizeof entry.job_name));
    if (!starts_with(name, match_prefix)) return {};
    const std::string_view job = name.substr(match_prefix.size());
    // No disk has a longer vdev; cut, such a name could pass for another disk's job.
    if (job != kDomconfigJob && job.size() >= kJobVdevSize) return {};
    return job;
}

bool format_match_prefix(const char* prefix, char* out, MessageBuffer error) {
    const int length = std::snprintf(out, kMatchPrefixSize, "%s-", prefix);
    if (length < 0 || static_cast<std::size_t>(length) >= kMatchPrefixSize) {
        error.set("job prefix is too long");
        return false;
    }
    return true;
}

bool in_configuration_run(const JobSet& jobs, int64_t time) {
    return jobs.domconfig_found && time <= jobs.domconfig_time &&
           (!jobs.has_run_start || time > jobs.run_start);
}

int collect_jobs(const Catalog& catalog, std::string_view match_prefix, const char* prefix,
                 const int64_t* at, JobSet* out, MessageBuffer error) {
    // The configuration backup first: with a moment, it bounds the disk backups taken.
    for (const CatalogEntry& entry : catalog.entries()) {
        if (job_of(entry, match_prefix) != kDomconfigJob) continue;
        if (at != nullptr && entry.creation_time > *at) continue;
        if (!out->domconfig_found || entry.creation_time > out->domconfig_time) {
            copy_text(out->domconfig_meta_path, sizeof out->domconfig_meta_path,
                      catalog.meta_path(entry));
            out->domconfig_time = entry.creation_time;
            out->domconfig_found = true;
        }
    }
    if (at != nullptr && !out->domconfig_found) return 0;
    for (const CatalogEntry& entry : catalog.entries()) {
        if (!out->domconfig_found || job_of(entry, match_prefix) != kDomconfigJob) continue;
        if (entry.creation_time < out->domconfig_time &&
            (!out->has_run_start || entry.creation_time > out->run_start)) {
            out->run_start = entry.creation_time;
            out->has_run_start = true;
        }
    }

    for (const CatalogEntry& entry : catalog.entries()) {
        const std::string_view job = job_of(entry, match_prefix);
        if (job.empty() || job == kDomconfigJob) continue;
        if (at != nullptr && entry.creation_time > out->domconfig_time) continue;
        const char* meta_path = catalog.meta_path(entry);
        std::size_t index = 0;
        while (index < out->disk_job_count && job != out->disk_jobs[index].vdev) ++index;
        if (index < out->disk_job_count) {
            DiskJob& known = out->disk_jobs[index];
            if (entry.creation_time > known.creation_time) {
                copy_text(known.meta_path, kMetaPathSize, meta_path);
                known.creation_time = entry.creation_time;
            }
            continue;
        }
        if (out->disk_job_count == kMaxDiskJobs) {
            error.format("more than %d distinct disk vdevs match prefix '%s'",
                         static_cast<int>(kMaxDiskJobs), prefix);
            return -1;
        }
        DiskJob& added = out->disk_jobs[out->disk_job_count++];
        copy_text(added.vdev, sizeof added.vdev, job);
        copy_text(added.meta_path, sizeof added.meta_path, meta_path);
        added.creation_time = entry.creation_time;
    }
    return 0;
}

int discover_jobs_at(const char* search_dir, const char* prefix, const int64_t* at, JobSet* out,
                     MessageBuffer error) {
    std::memset(out, 0, sizeof *out);
    error.clear();

    char match_prefix[kMatchPrefixSize];
    if (!format_match_prefix(prefix, match_prefix, error)) return -1;

    Catalog catalog;
    if (ErrorCode code = scan_backup_dir(search_dir, &catalog); code != Ok) {
        error.format("cannot scan %s: %s (status=%d)", search_dir, error_text(code),
                     static_cast<int>(code));
        return -1;
    }
    return collect_jobs(catalog, match_prefix, prefix, at, out, error);
}

int discover_jobs(const char* search_dir, const char* prefix, JobSet* out, MessageBuffer message) {
    return discover_jobs_at(search_dir, prefix, nullptr, out, message);
}

}  // namespace ruk
