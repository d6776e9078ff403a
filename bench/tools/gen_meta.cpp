// Writes a search directory of meta files as the family's catalog names them: for
// every domain a domconfig job and its disk jobs, each with a history of backups.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "common/backup_format.h"

namespace {

// Fills a directory with synthetic backup histories that consist of headers alone. main checks the
// counts, then builds one list of job names per domain and calls write_job for each; write_job
// links the headers into chains and hands each one to write_file. A single zeroed block is shared
// by all jobs, and only its header part is ever overwritten. The first failed write ends the run
// with status 1 and leaves the files already written in place.
constexpr int64_t kDay = 86400;
constexpr int kFullEvery = 7;  // a chain starts every week; the days between are incremental
constexpr uint64_t kDiskSize = 20ull << 30;
constexpr uint64_t kConfigSize = 1024;
constexpr const char* kWriterVersion = "1.0.2-alpha028";
constexpr const char* kWriterHost = "bench-host";

// The fixed seed gives the same sequence of ids on each run with the same arguments; the time
// stamps still follow the clock.
std::mt19937_64 g_random(20261218);

void random_uuid(uint8_t* id) {
    for (int i = 0; i < 16; i += 8) {
        const uint64_t v = g_random();
        std::memcpy(id + i, &v, 8);
    }
    // Overwrites six bits of the random value, so this must follow the copy: 0xA7 in byte 6
    // becomes 0x47, 0xFF in byte 8 becomes 0xBF.
    id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x40);  // version 4
    id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

bool write_file(const std::string& path, const void* data, std::size_t size) {
    // O_EXCL makes an existing file an error, so a name that occurs twice is reported and not
    // overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // A short write counts as failure; size 0 skips the write, which allows a null data pointer.
    const bool ok = size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size);
    return ::close(fd) == 0 && ok;
}

// One job's history: backups daily up to yesterday, each named "<job>-<UTC minute>".
bool write_job(const std::string& dir, const std::string& job, int backups, uint64_t source_size,
               int64_t last_time, std::vector<unsigned char>& block) {
    ruk::BackupHeader h{};
    uint8_t chain_base[16] = {};
    uint8_t previous[16] = {};
    for (int k = 0; k < backups; ++k) {
        const bool full = k % kFullEvery == 0;
        // The header is reused, so without this a full backup would keep the parent id of the
        // incremental before it.
        std::memset(&h, 0, sizeof h);
        h.magic = ruk::kBackupMagic;
        h.format_version = ruk::kBackupFormatVersion;
        h.header_length = ruk::kBackupHeaderLength;
        h.block_size = ruk::kBackupBlockSize;
        h.job_type = full ? ruk::kJobTypeFull : ruk::kJobTypeIncr;
        h.flags = 1;
        random_uuid(h.backup_id);
        // With 9 backups, k = 0 and 7 are full and have a zero parent; k = 8 has 7 as both parent
        // and chain base.
        if (full) std::memcpy(chain_base, h.backup_id, 16);
        else std::memcpy(h.parent_id, previous, 16);
        std::memcpy(h.chain_base_id, chain_base, 16);
        // Must come after the parent id is set, or an incremental would name itself as its parent.
        std::memcpy(previous, h.backup_id, 16);
        // The last backup falls on last_time itself: with 3 backups, k = 0 is two days earlier.
        h.creation_time = last_time - static_cast<int64_t>(backups - 1 - k) * kDay;
        h.source_size = source_size;
        std::snprintf(h.writer_version, sizeof h.writer_version, "%s", kWriterVersion);
        std::snprintf(h.writer_host, sizeof h.writer_host, "%s", kWriterHost);
        std::snprintf(h.job_name, sizeof h.job_name, "%s", job.c_str());
        std::memcpy(block.data(), &h, sizeof h);

        const std::time_t t = static_cast<std::time_t>(h.creation_time);
        std::tm utc{};
        ::gmtime_r(&t, &utc);
        char stamp[16];
        std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M", &utc);
        const std::string base = dir + "/" + job + "-" + stamp;
        const char* kind = full ? "fb" : "ib";
        if (!write_file(base + ".in" + kind, block.data(), block.size()) ||
            !write_file(base + ".cs" + kind, nullptr, 0)) {
            std::perror(base.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: bench_gen_meta DIR DOMAINS DISKS BACKUPS [JOB-WITH-ONE-LESS]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int domains = std::atoi(argv[2]);
    const int disks = std::atoi(argv[3]);
    const int backups = std::atoi(argv[4]);
    const std::string one_less = argc > 5 ? argv[5] : "";
    // atoi turns text without a number into 0, which is refused here; 26 disks end at xvdz.
    if (domains < 1 || domains > 100 || disks < 1 || disks > 26 || backups < 1) {
        std::fprintf(stderr, "bench_gen_meta: 1-100 domains, 1-26 disks, at least 1 backup\n");
        return 2;
    }
    // Every header is written whole, as the catalog does: 128 KiB, the rest zero.
    std::vector<unsigned char> block(ruk::kBackupHeaderLength, 0);
    const int64_t yesterday = static_cast<int64_t>(std::time(nullptr)) - kDay;
    for (int d = 0; d < domains; ++d) {
        char domain[16];
        std::snprintf(domain, sizeof domain, "dom%02d", d);
        std::vector<std::string> jobs{std::string(domain) + "-domconfig"};
        for (int k = 0; k < disks; ++k) jobs.push_back(std::string(domain) + "-xvd" + static_cast<char>('a' + k));
        for (std::size_t j = 0; j < jobs.size(); ++j) {
            // The newest date stays the same, so the shorter history starts a day later; with one
            // backup it is empty.
            const int count = jobs[j] == one_less ? backups - 1 : backups;
            // Jobs of one run are minutes apart, as one domain's disks are backed up in turn.
            const int64_t last = yesterday + static_cast<int64_t>(j) * 60;
            if (!write_job(dir, jobs[j], count, j == 0 ? kConfigSize : kDiskSize, last, block)) return 1;
        }
    }
    return 0;
}
