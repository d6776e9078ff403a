// TempDir and the small file helpers the tests share.
// Removal is recursive and ignores errors: a test's cleanup must never throw.
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/fd.h"

namespace ruk::test {

// The directory exists as soon as the constructor returns; if mkdtemp fails it throws, so there is
// no TempDir without a directory.
TempDir::TempDir(std::string_view prefix) {
    // An empty TMPDIR counts as unset; used as it stands, it would put the directory straight
    // under the root.
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" +
                       std::string(prefix) + ".XXXXXX";
    // mkdtemp overwrites the six X in tmpl itself, so the template string turns into the path that
    // path_ then takes over.
    if (::mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
    }
    path_ = std::move(tmpl);
}

// The source is left with an empty path, which the destructor takes as "owns nothing", so the
// directory is removed once, by the new owner.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::write(std::string_view name, std::string_view text, unsigned mode) const {
    std::string p = file(name);
    write_file(p, text, mode);
    return p;
}

std::string read_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        // A signal that arrives before any data has been read is no error; nothing was consumed,
        // so the read is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("read " + path + ": " + std::strerror(errno));
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

void write_file(const std::string& path, std::string_view text, unsigned mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    // open applies the umask to mode and ignores mode for a file that already exists. fchmod sets
    // the exact bits in both cases: with umask 077, 0644 would otherwise end up as 0600.
    if (::fchmod(fd.get(), mode) != 0) throw std::runtime_error("fchmod " + path);
    size_t done = 0;
    // write may take only part of the text, so done marks where the next call goes on. An empty
    // text skips the loop and leaves an empty file.
    while (done < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("write " + path + ": " + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
    // Closed by hand because some file systems report a failed write only at close, and a
    // destructor could not pass that on.
    if (fd.close() != 0) throw std::runtime_error("close " + path + ": " + std::strerror(errno));
}

// lstat looks at the name itself, so a symlink with a missing target exists here. Any error, such
// as an unreadable parent directory, counts as absent.
bool path_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace ruk::test
