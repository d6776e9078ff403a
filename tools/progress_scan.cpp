// Scan of /dev/shm for progress regions: open read-only, map, copy with the
// sequence protocol, keep only complete records of writers that still run.
#include "tools/progress_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "common/fd.h"
#include "common/text.h"

namespace ruk {
namespace {

constexpr char kMagic[4] = {'G', 'O', 'R', 'P'};
constexpr std::size_t kProcStatSize = 512;  // enough for pid, comm and state
constexpr std::size_t kCommSize = 64;       // the kernel keeps 15 characters

struct DirCloser {
    void operator()(DIR* d) const { (void)closedir(d); }
};

// A read-only mapping of one region, unmapped when it goes away.
class RegionMapping {
public:
    explicit RegionMapping(int fd) {
        void* p = mmap(nullptr, kProgressRegionSize, PROT_READ, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) addr_ = p;
    }
    ~RegionMapping() {
        if (addr_ != nullptr) (void)munmap(addr_, kProgressRegionSize);
    }
    RegionMapping(const RegionMapping&) = delete;
    RegionMapping& operator=(const RegionMapping&) = delete;
    const volatile ProgressRegion* get() const {
        return static_cast<const volatile ProgressRegion*>(addr_);
    }

private:
    void* addr_ = nullptr;
};

// The pid after the prefix, when the rest of the name is a plain decimal number.
pid_t pid_from_name(std::string_view name) {
    std::string_view digits = name.substr(std::strlen(kProgressNamePrefix));
    if (digits.empty() || digits.front() == '0') return 0;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
    return pid;
}

// Reads a small /proc file into buf; the length read or -1.
ssize_t read_proc_file(const char* path, char* buf, std::size_t size) {
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return -1;
    ssize_t n = read(fd.get(), buf, size - 1);
    if (n < 0) return -1;
    buf[n] = '\0';
    return n;
}

std::string process_name(pid_t pid) {
    char path[64];
    format_text(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    char buf[kCommSize];
    if (read_proc_file(path, buf, sizeof buf) <= 0) return {};
    return std::string(trim(buf));
}

// A consistent copy of the region in fd, or false.
bool read_region(int fd, pid_t pid, ProgressRegion* out) {
    struct stat st {};
    // A region is created empty and sized afterwards; mapping past its end would fault.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size < static_cast<off_t>(kProgressRegionSize))
        return false;
    RegionMapping map(fd);
    if (map.get() == nullptr) return false;
    if (!progress_read_consistent(map.get(), out, kReadAttempts)) return false;
    return std::memcmp(out->magic, kMagic, sizeof kMagic) == 0 &&
           out->layout_version == kProgressLayoutVersion && out->writer_pid == pid;
}

}  // namespace

bool process_alive(pid_t pid) {
    if (pid <= 0) return false;
    char path[64];
    format_text(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    char buf[kProcStatSize];
    if (read_proc_file(path, buf, sizeof buf) > 0) {
        // "pid (comm) S ...": the comm may hold ')' itself, so take the last one.
        const char* close = std::strrchr(buf, ')');
        if (close != nullptr && close[1] == ' ') return close[2] != 'Z' && close[2] != 'X';
        return true;
    }
    if (errno == ENOENT) return false;
    // No usable /proc: fall back to asking the kernel whether the pid exists.
    return kill(pid, 0) == 0 || errno == EPERM;
}

std::vector<RegionSnapshot> scan_progress_regions(std::string_view dir) {
    std::vector<RegionSnapshot> found;
    std::string dir_path(dir);
    std::unique_ptr<DIR, DirCloser> d(opendir(dir_path.c_str()));
    if (!d) return found;
    int dfd = dirfd(d.get());
    while (dirent* e = readdir(d.get())) {
        std::string_view name = e->d_name;
        if (!starts_with(name, kProgressNamePrefix)) continue;
        pid_t pid = pid_from_name(name);
        if (pid == 0 || !process_alive(pid)) continue;
        // O_NOFOLLOW: the directory is world-writable, a link there is not a region.
        UniqueFd fd(openat(dfd, e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!fd) continue;
        RegionSnapshot snap;
        snap.pid = pid;
        if (!read_region(fd.get(), pid, &snap.region)) continue;
        snap.child_pid = static_cast<pid_t>(snap.region.child & 0xffffffffu);
        if (snap.child_pid > 0) snap.child_name = process_name(snap.child_pid);
        found.push_back(std::move(snap));
    }
    std::sort(found.begin(), found.end(),
              [](const RegionSnapshot& a, const RegionSnapshot& b) { return a.pid < b.pid; });
    return found;
}

}  // namespace ruk
