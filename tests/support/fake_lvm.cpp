// FakeLvm: reads the stand-in tools' state files directly and changes the state through
// fake_lvm_admin, so that one script knows how an LV is made and torn down.
#include "tests/support/fake_lvm.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <tuple>

#include "common/fd.h"
#include "tests/support/child.h"
#include "tests/support/fifo.h"
#include "tests/support/namespace.h"

namespace ruk::test {

namespace fs = std::filesystem;

std::string support_bin_dir() { return RUK_TEST_SUPPORT_BIN; }
std::string stubs_dir() { return RUK_TEST_STUBS_DIR; }
std::string programs_dir() { return RUK_TEST_BIN_DIR; }

namespace {

// The first line of a file, empty when it is missing (or went away meanwhile).
std::string first_line(const std::string& path) {
    std::string text;
    try {
        text = read_file(path);
    } catch (const std::runtime_error&) {
        return {};
    }
    return text.substr(0, text.find('\n'));
}

std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(sep, start);
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

void pwrite_all(int fd, std::string_view bytes, uint64_t offset, const std::string& what) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                             static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("write " + what + ": " + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
}

constexpr std::string_view kStatePrefix = "ruk_fake_lvm";

// "<pid> <start time>" of a process (start time from /proc/<pid>/stat, field 22), or
// empty when it is gone: together they name one process even when pids are reused.
std::string process_identity(pid_t pid) {
    // Read at once: a process that ends meanwhile (pids are reused quickly under a
    // parallel test run) makes the read fail, which means gone, never an exception.
    std::string text;
    try {
        text = read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::runtime_error&) {
        return {};
    }
    size_t p = text.rfind(')');
    if (p == std::string::npos) return {};
    std::vector<std::string> fields = split(text.substr(p + 2), ' ');
    constexpr size_t kStartTimeAfterName = 19;  // field 22, counted from field 3
    if (fields.size() <= kStartTimeAfterName) return {};
    return std::to_string(pid) + " " + fields[kStartTimeAfterName];
}


}  // namespace


FakeLvm::FakeLvm() : dir_(kStatePrefix), state_(dir_.path() + "/state") {
    fs::create_directories(state_);
    write_file(state_ + "/owner", process_identity(::getpid()) + "\n");
    sweep_dead_owners();
}

// A test killed before its destructor ran leaves loop devices and files behind; the next
// FakeLvm of any test removes what belongs to a process that no longer exists.
void FakeLvm::sweep_dead_owners() const {
    if (!in_private_namespace()) return;
    std::error_code ec;
    const fs::path tmp = fs::path(dir_.path()).parent_path();
    for (const auto& e : fs::directory_iterator(tmp, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(std::string(kStatePrefix) + ".", 0) != 0 || e.path() == fs::path(dir_.path())) continue;
        const std::string state = e.path().string() + "/state";
        const std::string owner = first_line(state + "/owner");
        if (owner.empty()) continue;  // being set up right now, or not ours
        const pid_t pid = static_cast<pid_t>(std::strtol(owner.c_str(), nullptr, 10));
        if (pid <= 0 || process_identity(pid) == owner) continue;
        // Tests sweep at once: the one whose rename succeeds owns the directory; the new
        // name is not listed by anyone any more.
        const fs::path claimed = tmp / (std::string(kStatePrefix) + "-swept" +
                                        name.substr(kStatePrefix.size()));
        if (::rename(e.path().c_str(), claimed.c_str()) != 0) continue;
        ChildSpec spec;
        spec.argv = {std::string(RUK_TEST_SUPPORT_DIR) + "/fake_lvm_admin", "cleanup"};
        spec.env = {{"RUK_FAKE_LVM", (claimed / "state").string()}};
        (void)run_child(std::move(spec));
        fs::remove_all(claimed, ec);
    }
}

FakeLvm::~FakeLvm() {
    try {
        cleanup();
    } catch (...) {
        // a destructor must not throw; loops left behind show in the next test's losetup -a
    }
}

std::vector<std::pair<std::string, std::string>> FakeLvm::env(
    const std::vector<std::string>& extra_path_front) const {
    std::string path = support_bin_dir();
    for (const auto& d : extra_path_front) path += ":" + d;
    if (const char* p = std::getenv("PATH"); p != nullptr && *p != '\0') path += std::string(":") + p;
    return {{"PATH", path}, {"RUK_FAKE_LVM", state_}};
}

void FakeLvm::admin(const std::vector<std::string>& args) const {
    // Outside the private namespace this would attach loops and make links in the host's /dev.
    if (auto why = namespace_unavailable()) throw std::runtime_error("FakeLvm needs the private namespace: " + *why);
    ChildSpec spec;
    spec.argv.push_back(std::string(RUK_TEST_SUPPORT_DIR) + "/fake_lvm_admin");
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = env();
    ChildResult r = run_child(std::move(spec));
    if (!r.ok()) throw std::runtime_error("fake_lvm_admin " + args.at(0) + ": " + r.describe());
}

void FakeLvm::add_vg(std::string_view vg, uint64_t extent_size) {
    std::vector<std::string> args{"add-vg", std::string(vg)};
    if (extent_size != 0) args.push_back(std::to_string(extent_size));
    admin(args);
}

std::string FakeLvm::add_lv(std::string_view vg, std::string_view lv, uint64_t size,
                            std::string_view content, const LvOptions& opts) {
    std::vector<std::string> args{"add-lv", std::string(vg), std::string(lv), std::to_string(size)};
    if (opts.is_thin) args.emplace_back("--thin");
    if (!opts.is_active) args.emplace_back("--inactive");
    if (!opts.attr_text.empty()) args.insert(args.end(), {"--attr", opts.attr_text});
    if (!opts.segtype_text.empty()) args.insert(args.end(), {"--segtype", opts.segtype_text});
    for (const auto& t : opts.tag_list) args.insert(args.end(), {"--tag", t});
    admin(args);
    if (!content.empty()) write_lv(vg, lv, 0, content);
    return "/dev/" + std::string(vg) + "/" + std::string(lv);
}

void FakeLvm::add_device(const std::string& path, uint64_t size, std::string_view content) {
    admin({"add-device", path, std::to_string(size)});
    if (content.empty()) return;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    pwrite_all(fd.get(), content, 0, path);
    if (::fsync(fd.get()) != 0) throw std::runtime_error("fsync " + path + ": " + std::strerror(errno));
}

std::string FakeLvm::add_lv_pattern(std::string_view vg, std::string_view lv, uint64_t size,
                                    uint32_t seed, const LvOptions& opts) {
    return add_lv(vg, lv, size, pattern(size, seed), opts);
}

std::string FakeLvm::pattern(uint64_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1u;
    for (auto& c : bytes) {  // xorshift: cheap, and no two offsets of a block look alike
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xff);
    }
    return bytes;
}

std::string FakeLvm::lv_dir(std::string_view vg, std::string_view lv) const {
    return state_ + "/lv/" + std::string(vg) + "/" + std::string(lv);
}

void FakeLvm::write_lv(std::string_view vg, std::string_view lv, uint64_t offset,
                       std::string_view bytes) {
    const std::string dir = lv_dir(vg, lv);
    std::string loop = first_line(dir + "/loop");
    std::string target = loop.empty() ? dir + "/image" : loop;
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) throw std::runtime_error("open " + target + ": " + std::strerror(errno));
    pwrite_all(fd.get(), bytes, offset, target);
    if (::fsync(fd.get()) != 0) throw std::runtime_error("fsync " + target + ": " + std::strerror(errno));
}

std::string FakeLvm::read_lv(std::string_view vg, std::string_view lv, uint64_t offset,
                             std::optional<uint64_t> length) const {
    const std::string dir = lv_dir(vg, lv);
    std::string loop = first_line(dir + "/loop");
    std::string source = loop.empty() ? dir + "/image" : loop;
    UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw std::runtime_error("open " + source + ": " + std::strerror(errno));
    off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0) throw std::runtime_error("lseek " + source + ": " + std::strerror(errno));
    uint64_t total = static_cast<uint64_t>(end);
    uint64_t n = offset >= total ? 0 : total - offset;
    if (length) n = std::min(n, *length);
    std::string out(n, '\0');
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(fd.get(), out.data() + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) throw std::runtime_error("read " + source + ": " + std::strerror(errno));
        done += static_cast<size_t>(r);
    }
    return out;
}

std::optional<FakeLv> FakeLvm::find_lv(std::string_view vg, std::string_view lv) const {
    const std::string dir = lv_dir(vg, lv);
    if (!fs::is_directory(dir)) return std::nullopt;
    FakeLv info;
    info.vg = vg;
    info.lv = lv;
    info.attr = first_line(dir + "/attr");
    info.segtype = first_line(dir + "/segtype");
    info.origin = first_line(dir + "/origin");
    std::string size = first_line(dir + "/size");
    info.size = size.empty() ? 0 : std::strtoull(size.c_str(), nullptr, 10);
    info.loop = first_line(dir + "/loop");
    if (path_exists(dir + "/tags")) {
        for (auto& t : split(read_file(dir + "/tags"), '\n')) {
            if (!t.empty()) info.tags.push_back(t);
        }
    }
    return info;
}

bool FakeLvm::lv_exists(std::string_view vg, std::string_view lv) const {
    return fs::is_directory(lv_dir(vg, lv));
}

std::vector<FakeLv> FakeLvm::list_lvs() const {
    std::vector<FakeLv> all;
    const fs::path root = fs::path(state_) / "lv";
    if (!fs::is_directory(root)) return all;
    for (const auto& vg : fs::directory_iterator(root)) {
        if (!vg.is_directory()) continue;
        for (const auto& lv : fs::directory_iterator(vg.path())) {
            if (!lv.is_directory()) continue;
            if (auto info = find_lv(vg.path().filename().string(), lv.path().filename().string())) {
                all.push_back(std::move(*info));
            }
        }
    }
    std::sort(all.begin(), all.end(), [](const FakeLv& a, const FakeLv& b) {
        return std::tie(a.vg, a.lv) < std::tie(b.vg, b.lv);
    });
    return all;
}

void FakeLvm::add_fault(std::string_view rule) {
    const std::string path = state_ + "/faults";
    std::string text = path_exists(path) ? read_file(path) : std::string();
    text.append(rule);
    text += '\n';
    write_file(path, text);
}

void FakeLvm::clear_faults() { (void)::unlink((state_ + "/faults").c_str()); }

std::vector<ToolCall> FakeLvm::calls() const {
    std::vector<ToolCall> out;
    const std::string log = state_ + "/calls.log";
    if (!path_exists(log)) return out;
    for (const auto& line : split(read_file(log), '\n')) {
        if (line.empty()) continue;
        std::vector<std::string> words = split(line, '\t');
        ToolCall call;
        call.tool = words.front();
        call.args.assign(words.begin() + 1, words.end());
        out.push_back(std::move(call));
    }
    return out;
}

std::vector<ToolCall> FakeLvm::calls(std::string_view tool) const {
    std::vector<ToolCall> all = calls();
    std::erase_if(all, [&](const ToolCall& c) { return c.tool != tool; });
    return all;
}

bool FakeLvm::release(std::string_view tool, int n) const {
    return write_to_fifo(state_ + "/release/" + std::string(tool) + "." + std::to_string(n));
}

std::vector<std::string> FakeLvm::bound_loops() const {
    std::error_code ec;
    const std::string real = fs::canonical(state_, ec).string();
    return ec ? std::vector<std::string>{} : bound_loops_under(real);
}

std::vector<std::string> bound_loops_under(const std::string& real) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/block", ec)) {
        const std::string name = e.path().filename().string();
        const std::string backing = e.path().string() + "/loop/backing_file";
        if (name.rfind("loop", 0) != 0) continue;
        std::string file_in_sysfs;
        try {
            file_in_sysfs = read_file(backing);  // gone when the loop is not bound
        } catch (const std::runtime_error&) {
            continue;
        }
        if (file_in_sysfs.rfind(real + "/", 0) != 0) continue;
        // A detach while someone else (say a udev probe) has the device open only sets
        // autoclear, and the teardown itself runs later: sysfs shows such loops for a
        // while. The status ioctl answers only while bound, with the flag and the (cut)
        // file name, which tells a reuse of the number by another test apart.
        const std::string dev = "/dev/" + name;
        UniqueFd fd(::open(dev.c_str(), O_RDONLY | O_CLOEXEC));
        loop_info64 info{};
        if (!fd || ::ioctl(fd.get(), LOOP_GET_STATUS64, &info) != 0) continue;
        if ((info.lo_flags & LO_FLAGS_AUTOCLEAR) != 0) continue;
        std::string file(reinterpret_cast<const char*>(info.lo_file_name),
                         strnlen(reinterpret_cast<const char*>(info.lo_file_name), LO_NAME_SIZE));
        const std::string prefix = real + "/";
        if (prefix.compare(0, std::min(prefix.size(), file.size()), file, 0,
                           std::min(prefix.size(), file.size())) == 0) {
            found.push_back(dev);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

void FakeLvm::cleanup() {
    if (fs::is_directory(state_) && in_private_namespace()) admin({"cleanup"});
}

}  // namespace ruk::test
