// Finding the backup jobs of one domain in a search directory: the scan of every
// meta file's header and the choice of the newest backup of each job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>

#include "common/log.h"
#include "common/text.h"
#include "domload/backup_header.h"

namespace ruk {

inline constexpr std::size_t kMetaPathSize = 1024;      // meta paths: at most 1023 characters
inline constexpr std::size_t kMaxDiskJobs = 32;
inline constexpr std::size_t kJobVdevSize = 24;         // vdev: at most 23 characters
inline constexpr std::size_t kMatchPrefixSize = 96;     // "<prefix>-"
inline constexpr std::size_t kCatalogInitialCapacity = 16;
inline constexpr std::size_t kCatalogPathsInitialSize = kCatalogInitialCapacity * 64;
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
    uint64_t source_size;
};

namespace detail {

// A growing array of trivially copyable elements in memory from realloc. Once a block
// is large, the C library grows it by moving its pages (mremap): what is stored is
// neither copied nor touched again, however often the array doubles.
template <typename T>
class GrowingArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    GrowingArray() = default;
    ~GrowingArray() { std::free(data_); }
    GrowingArray(const GrowingArray&) = delete;
    GrowingArray& operator=(const GrowingArray&) = delete;

    const T* data() const { return data_; }
    std::size_t size() const { return size_; }
    // Keeps the memory for what is appended next.
    void truncate(std::size_t size) {
        if (size < size_) size_ = size;
    }
    void clear() { truncate(0); }

    // Throws std::bad_alloc; the array is unchanged then.
    void append(const T* items, std::size_t count, std::size_t first_capacity) {
        if (count > capacity_ - size_) grow(count, first_capacity);
        std::memcpy(data_ + size_, items, count * sizeof(T));
        size_ += count;
    }

private:
    void grow(std::size_t count, std::size_t first_capacity) {
        std::size_t capacity = capacity_ == 0 ? first_capacity : capacity_;
        while (count > capacity - size_) {
            if (capacity > SIZE_MAX / 2 / sizeof(T)) throw std::bad_alloc();
            capacity *= 2;
        }
        void* grown = std::realloc(data_, capacity * sizeof(T));
        if (grown == nullptr) throw std::bad_alloc();
        data_ = static_cast<T*>(grown);
        capacity_ = capacity;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace detail

// The scan's result: entries in directory-listing order and the text of their paths.
class Catalog {
public:
    std::span<const CatalogEntry> entries() const { return {entries_.data(), entries_.size()}; }
    // NUL-terminated, "<directory>/<name>" cut to kMetaPathSize - 1 characters.
    const char* meta_path(const CatalogEntry& entry) const { return paths_.data() + entry.path_offset; }
    // May throw std::bad_alloc.
    void append(std::string_view meta_path, const BackupHeader& header);
    void clear();

private:
    detail::GrowingArray<CatalogEntry> entries_;
    detail::GrowingArray<char> paths_;  // every path followed by its NUL
};

// Reads the header of every meta file (".infb", ".indb", ".inib") in dir. A missing
// directory gives Ok with no entries. Logs skipped files (WARN) and failures (ERROR).
ErrorCode scan_backup_dir(const char* dir, Catalog* out);

struct DiskJob {
    char vdev[kJobVdevSize];
    char meta_path[kMetaPathSize];
    int64_t creation_time;
};

struct JobSet {
    DiskJob disk_jobs[kMaxDiskJobs];  // in the order their vdevs were first met
    uint64_t disk_job_count;
    char domconfig_meta_path[kMetaPathSize];
    bool domconfig_found;
    int64_t domconfig_time;
    // The run of the chosen configuration backup began after the configuration backup
    // before it: a disk backup created at or before run_start is from an earlier run.
    bool has_run_start;
    int64_t run_start;
};

// The newest backup of "<prefix>-domconfig" and of every "<prefix>-<vdev>" job under
// search_dir. 0, or -1 with one line in message (when message is usable).
int discover_jobs(const char* search_dir, const char* prefix, JobSet* out, MessageBuffer message);

// The same, for the state at a moment: the newest configuration backup created at or
// before *at, and of each disk job the newest backup created at or before that
// configuration backup. A null at is discover_jobs. Without a configuration backup in
// time, domconfig_found stays false and no disk job is taken.
int discover_jobs_at(const char* search_dir, const char* prefix, const int64_t* at, JobSet* out,
                     MessageBuffer message);

// The same over a catalog already scanned; match_prefix is "<prefix>-".
int collect_jobs(const Catalog& catalog, std::string_view match_prefix, const char* prefix,
                 const int64_t* at, JobSet* out, MessageBuffer error);

// "<prefix>-" into out[kMatchPrefixSize]; false (message set) when it does not fit.
bool format_match_prefix(const char* prefix, char* out, MessageBuffer error);

// What names the job of entry after match_prefix: "domconfig", a vdev, or empty when the
// entry is not a job of this prefix (or names a vdev longer than any disk can have).
std::string_view job_of(const CatalogEntry& entry, std::string_view match_prefix);

// True when a disk backup created at time belongs to the run of the chosen configuration
// backup of jobs (false also when no configuration backup was found).
bool in_configuration_run(const JobSet& jobs, int64_t time);

// Discovery takes a missing directory for an empty one: when nothing was found, this
// tells the operator which of the two it was. "" for a directory, else
// " (the directory does not exist)" or " (not a directory)".
const char* search_dir_note(const char* dir);

// True for a name ending in a meta-file suffix (".infb", ".indb", ".inib").
bool is_meta_file_name(std::string_view name);

}  // namespace ruk
