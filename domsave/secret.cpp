// parse_secret_spec and the secret file's creation and removal.
#include "domsave/secret.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "common/fd.h"
#include "common/full_io.h"
#include "common/log.h"
#include "common/text.h"

namespace ruk {
namespace {

// Reads the form of an API-key value, and writes a literal key to a private file that is removed
// again after use. SecretFile::create puts the process's pid into the file name, and
// remove_stale_secret_files later depends on it: secret_owner takes the pid back out of the name
// and process_gone decides whether the file has been left behind. The name format, the prefix and
// the suffix length in the header must therefore change together.
constexpr std::string_view kFilePrefix = kSecretFilePrefix;
constexpr std::string_view kKmsPrefix = "kms:";
constexpr mode_t kSecretMode = 0600;
constexpr pid_t kMaxPid = 1 << 22;  // the kernel's PID_MAX_LIMIT

struct DirCloser {
    void operator()(DIR* d) const { (void)closedir(d); }
};

// The pid of a name "ruk_domsave_key.<pid>.XXXXXX", or 0 for any other name.
pid_t secret_owner(std::string_view name) {
    if (!starts_with(name, kSecretNamePrefix)) return 0;
    name.remove_prefix(kSecretNamePrefix.size());
    // For "ruk_domsave_key.4711.aB3xYz" the rest is "4711.aB3xYz": 11 characters with the dot at
    // 4, and 11 - 4 - 1 gives the required 6.
    const std::size_t dot = name.find('.');
    if (dot == 0 || dot == std::string_view::npos || name.size() - dot - 1 != kSecretNameSuffix) {
        return 0;
    }
    pid_t pid = 0;
    for (char c : name.substr(0, dot)) {
        if (c < '0' || c > '9') return 0;
        pid = pid * 10 + (c - '0');
        // Checked after each digit, so pid is at most 4194304 before the next multiplication and a
        // long run of digits cannot overflow it.
        if (pid > kMaxPid) return 0;
    }
    return pid;
}

// Only ESRCH proves that the process is gone; EPERM means that it runs under another user, so its
// file has to stay.
bool process_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

int parse_secret_spec(const char* text, SecretSpec* out, MessageBuffer msg) {
    msg.clear();
    std::string_view t = text != nullptr ? text : "";
    // Text without a known prefix stays Literal, and so does empty or null text; rejecting an
    // empty key is left to the caller.
    SecretSpec spec{SecretKind::Literal, text != nullptr ? text : ""};
    if (starts_with(t, kFilePrefix)) {
        if (t.size() == kFilePrefix.size()) {
            msg.set("file: needs a path");
            return -1;
        }
        // The value is a pointer into text, not a copy, so text must outlive the spec.
        spec = {SecretKind::File, text + kFilePrefix.size()};
    } else if (starts_with(t, kKmsPrefix)) {
        if (t.size() == kKmsPrefix.size()) {
            msg.set("kms: needs a url");
            return -1;
        }
        spec = {SecretKind::Kms, text + kKmsPrefix.size()};
    }
    if (out != nullptr) *out = spec;
    return 0;
}

SecretFile::Status SecretFile::create(std::string_view secret, int* error_number) {
    remove();
    char path[kSecretPathSize];
    format_text(path, sizeof path, kSecretPathFormat, static_cast<int>(getpid()));
    // Known to the signal handler from its creation, before the key is in it.
    if (file_.create(path) != 0) {
        if (error_number != nullptr) *error_number = errno;
        return Status::CreateFailed;
    }
    // fchmod is not subject to the umask, and it runs before the key is written.
    bool ok = fchmod(file_.fd(), kSecretMode) == 0;
    if (ok) ok = write_full(file_.fd(), secret.data(), secret.size()) == 0;
    // Closing happens even after a failed step, and its own error counts as a failed write.
    if (file_.close() != 0) ok = false;
    if (!ok) {
        // A partly written key must not stay behind. *error_number is left untouched on this path.
        remove();
        return Status::WriteFailed;
    }
    return Status::Ok;
}

void SecretFile::remove() { file_.remove(); }

}  // namespace ruk

namespace ruk {

void remove_stale_secret_files() {
    std::unique_ptr<DIR, DirCloser> dir(opendir(kSecretDir));
    if (!dir) return;
    const uid_t uid = geteuid();
    while (const dirent* e = readdir(dir.get())) {
        const pid_t pid = secret_owner(e->d_name);
        // Zero marks a foreign name and must not reach kill, where it would mean the caller's own
        // process group.
        if (pid <= 0 || pid == getpid() || !process_gone(pid)) continue;
        struct stat st {};
        const int fd = dirfd(dir.get());
        // The entry itself is examined, not what a link points to; links, directories and other
        // users' files are skipped.
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != uid) {
            continue;
        }
        if (unlinkat(fd, e->d_name, 0) == 0) {
            log_write(Warn, "secret file %s/%s of process %d, which no longer runs, removed",
                      kSecretDir, e->d_name, static_cast<int>(pid));
        }
    }
}

}  // namespace ruk
