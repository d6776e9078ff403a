// Fuzz target of the directory scan and job discovery: a directory of one to four
// entries made from the input, checked against what the full header reader says of
// every file: the newest valid backup of each job, nothing else, and no other file.
//
// Input: a prefix byte, then entries separated by kSeparator. An entry is a control
// byte, a creation-time byte and up to 64 job-name bytes (or, in raw mode, the file).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "domload/discovery.h"
#include "fuzz/fuzz_files.h"

namespace {

constexpr std::string_view kSeparator = "\n==\n";
constexpr std::size_t kMaxEntries = 4;
constexpr std::size_t kMaxInput = 4 * 4096;
constexpr std::size_t kProbeFile = ruk::kBackupHeaderMin;
constexpr uint32_t kBeyondRead = 4096000;  // in range, but more than is ever read

// Names by the low three bits: three meta suffixes, then names never to be opened,
// then a name that is only a suffix.
constexpr const char* kSuffixes[] = {".infb", ".indb", ".inib", ".csfb", ".INFB", ".meta", "", ".inib.bak"};
constexpr std::size_t kOnlySuffix = 6;

enum class Shape { Header, Raw, Directory, DanglingLink, Fifo };
enum class Damage { None, NewerVersion, Short, LengthBeyondRead };

std::string prefix_for(uint8_t b) {
    switch (b % 6) {
        case 0: return "web";
        case 1: return "web01";
        case 2: return "web-db";
        case 3: return "";
        case 4: return std::string(94, 'w');  // the longest prefix that fits
        default: return std::string(95, 'w');
    }
}

struct Entry {
    std::string name;
    Shape shape = Shape::Header;
    bool meta_name = false;
    // What the reference reader says of the entry.
    ruk::ErrorCode status = ruk::Ok;
    bool valid = false;
    std::string job;
    int64_t time = 0;
};

ruk::fuzz::ScratchDir* g_dir;
unsigned char* g_buffer;

std::vector<std::string_view> split(std::string_view input) {
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < kMaxEntries) {
        std::size_t at = input.find(kSeparator);
        if (at == std::string_view::npos) break;
        parts.push_back(input.substr(0, at));
        input.remove_prefix(at + kSeparator.size());
    }
    parts.push_back(input);
    return parts;
}

std::vector<uint8_t> header_file(std::string_view part, uint8_t control, uint8_t job_type) {
    std::vector<uint8_t> file(kProbeFile, 0);
    ruk::BackupHeader h{};
    h.magic = ruk::kBackupMagic;
    h.format_version = ruk::kBackupFormatVersion;
    h.header_length = ruk::kBackupHeaderMin;
    h.block_size = ruk::kBackupBlockSize;
    h.job_type = job_type;
    h.creation_time = part.size() > 1 ? static_cast<int8_t>(part[1]) : 0;
    if (part.size() > 2) {
        const std::string_view name = part.substr(2);
        std::memcpy(h.job_name, name.data(), name.size() < sizeof h.job_name ? name.size() : sizeof h.job_name);
    }
    switch (static_cast<Damage>(control >> 6)) {
        case Damage::None: break;
        case Damage::NewerVersion: h.format_version = 2; break;
        case Damage::Short: file.pop_back(); break;
        case Damage::LengthBeyondRead: h.header_length = kBeyondRead; break;
    }
    std::memcpy(file.data(), &h, sizeof h);
    return file;
}

void write_file(const std::string& path, const uint8_t* data, std::size_t size) {
    FILE* f = std::fopen(path.c_str(), "we");
    if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) abort();
}

Entry make_entry(std::size_t index, std::string_view part) {
    const uint8_t control = part.empty() ? 0 : static_cast<uint8_t>(part[0]);
    const std::size_t suffix = control & 7;
    Entry e;
    e.name = suffix == kOnlySuffix && index == 0 ? ".infb" : "f" + std::to_string(index) + kSuffixes[suffix];
    e.meta_name = ruk::is_meta_file_name(e.name);
    const uint8_t shape = (control >> 3) & 7;
    e.shape = shape < 4 ? Shape::Header : static_cast<Shape>(shape - 3);
    const std::string path = g_dir->file(e.name);
    switch (e.shape) {
        case Shape::Header: {
            std::vector<uint8_t> file = header_file(part, control, static_cast<uint8_t>(suffix));
            write_file(path, file.data(), file.size());
            break;
        }
        case Shape::Raw: {
            std::string_view body = part.empty() ? part : part.substr(1);
            write_file(path, reinterpret_cast<const uint8_t*>(body.data()), body.size());
            break;
        }
        case Shape::Directory:
            if (mkdir(path.c_str(), 0700) != 0) abort();
            break;
        case Shape::DanglingLink:
            if (symlink("nowhere", path.c_str()) != 0) abort();
            break;
        case Shape::Fifo:
            if (mkfifo(path.c_str(), 0600) != 0) abort();
            break;
    }
    e.status = ruk::read_backup_header(path.c_str(), g_buffer);
    if (e.status == ruk::Ok) {
        const ruk::BackupHeader h = ruk::decode_backup_header(g_buffer);
        e.valid = true;
        e.job.assign(h.job_name, strnlen(h.job_name, ruk::kBackupJobNameSize - 1));
        e.time = h.creation_time;
    }
    return e;
}

// The entry whose path is meta_path; it must be a valid meta file of that job and,
// when newest is asked for, the newest of them.
const Entry& chosen(const std::vector<Entry>& entries, const char* meta_path, const std::string& job, bool newest) {
    for (const Entry& e : entries) {
        if (g_dir->file(e.name) != meta_path) continue;
        if (!e.meta_name || !e.valid || e.job != job) __builtin_trap();
        for (const Entry& other : entries)
            if (newest && other.meta_name && other.valid && other.job == job && other.time > e.time) __builtin_trap();
        return e;
    }
    __builtin_trap();
}

// The status of a meta-named entry that ends the scan, or Ok.
ruk::ErrorCode stop_status(const std::vector<Entry>& entries) {
    for (const Entry& e : entries) {
        if (!e.meta_name) continue;
        if (e.status != ruk::Ok && e.status != ruk::NotFound && e.status != ruk::Corrupt &&
            e.status != ruk::NotSupported)
            return e.status;
    }
    return ruk::Ok;
}

void check_scan(const std::vector<Entry>& entries, ruk::ErrorCode stop) {
    ruk::Catalog catalog;
    const ruk::ErrorCode code = ruk::scan_backup_dir(g_dir->path(), &catalog);
    if (stop != ruk::Ok) {
        if (code != stop || !catalog.entries().empty()) __builtin_trap();
        return;
    }
    std::size_t valid = 0;
    for (const Entry& e : entries) valid += e.meta_name && e.valid;
    if (code != ruk::Ok || catalog.entries().size() != valid) __builtin_trap();
    for (const ruk::CatalogEntry& c : catalog.entries()) {
        if (strnlen(c.job_name, sizeof c.job_name) == sizeof c.job_name) __builtin_trap();
        const Entry& e = chosen(entries, catalog.meta_path(c), c.job_name, false);
        if (c.creation_time != e.time) __builtin_trap();
    }
}

void check_discovery(const std::vector<Entry>& entries, const std::string& prefix, ruk::ErrorCode stop) {
    ruk::JobSet* jobs = new ruk::JobSet;
    char message[256];
    const int rc = ruk::discover_jobs(g_dir->path(), prefix.c_str(), jobs,
                                      ruk::MessageBuffer{message, sizeof message});
    const std::string match = prefix + "-";
    if (match.size() >= ruk::kMatchPrefixSize) {
        if (rc != -1 || std::strcmp(message, "job prefix is too long") != 0) __builtin_trap();
    } else if (stop != ruk::Ok) {
        const std::string expected = std::string("cannot scan ") + g_dir->path() + ": " + ruk::error_text(stop) +
                                     " (status=" + std::to_string(stop) + ")";
        if (rc != -1 || expected != message) __builtin_trap();
    } else {
        if (rc != 0 || message[0] != '\0' || jobs->disk_job_count > ruk::kMaxDiskJobs) __builtin_trap();
        bool domconfig = false;
        for (const Entry& e : entries) {
            if (!e.meta_name || !e.valid || !e.job.starts_with(match)) continue;
            const std::string rest = e.job.substr(match.size());
            if (rest == ruk::kDomconfigJob) domconfig = true;
            if (rest.empty() || rest == ruk::kDomconfigJob || rest.size() >= ruk::kJobVdevSize) continue;
            bool found = false;  // every job of the domain that fits is there
            for (std::size_t i = 0; i < jobs->disk_job_count; ++i) found |= rest == jobs->disk_jobs[i].vdev;
            if (!found) __builtin_trap();
        }
        if (jobs->domconfig_found != domconfig) __builtin_trap();
        if (domconfig) chosen(entries, jobs->domconfig_meta_path, match + ruk::kDomconfigJob, true);
        for (std::size_t i = 0; i < jobs->disk_job_count; ++i) {
            const ruk::DiskJob& d = jobs->disk_jobs[i];
            const std::size_t n = strnlen(d.vdev, sizeof d.vdev);
            if (n == 0 || n == sizeof d.vdev || std::string_view(d.vdev) == ruk::kDomconfigJob) __builtin_trap();
            for (std::size_t j = 0; j < i; ++j)
                if (!std::strcmp(jobs->disk_jobs[j].vdev, d.vdev)) __builtin_trap();
            chosen(entries, d.meta_path, match + d.vdev, true);
        }
    }
    delete jobs;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ruk::fuzz::quiet_logs("fuzz_discovery");
    g_dir = new ruk::fuzz::ScratchDir("fuzz_discovery");
    g_buffer = new unsigned char[ruk::kBackupHeaderReadSize];
    std::atexit([] { delete g_dir; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > kMaxInput) return 0;
    const std::string prefix = prefix_for(data[0]);
    g_dir->clear();
    std::vector<Entry> entries;
    for (std::string_view part : split(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1))) {
        entries.push_back(make_entry(entries.size(), part));
    }
    // A directory or a FIFO named like a meta file cannot be read and ends the scan.
    const ruk::ErrorCode stop = stop_status(entries);
    check_scan(entries, stop);
    check_discovery(entries, prefix, stop);
    return 0;
}
