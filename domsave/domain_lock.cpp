// The lock directory and the non-blocking flocks in it.
#include "domsave/domain_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/text.h"

namespace ruk {
namespace {

constexpr mode_t kLockMode = 0600;
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

// Retries when a signal interrupts the call. *error_number is written only on failure; EWOULDBLOCK
// there means that another open of the file holds the lock.
bool lock_without_waiting(int fd, int* error_number) {
    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) *error_number = errno;
    return rc == 0;
}

// What the holder wrote, up to its line end; empty when nothing could be read.
void read_holder(int fd, char* out, std::size_t size) {
    // One byte is kept back for the terminator, so size must be at least 1. pread leaves the file
    // offset alone.
    ssize_t n;
    do {
        n = pread(fd, out, size - 1, 0);
    } while (n < 0 && errno == EINTR);
    out[n > 0 ? n : 0] = '\0';
    out[std::strcspn(out, "\n")] = '\0';
}

}  // namespace

bool valid_lock_name(const char* name) {
    // A null name is refused as well.
    return name != nullptr && std::strchr(name, '/') == nullptr;
}

void lock_dir_path(char* out, std::size_t size) {
    const uid_t uid = geteuid();
    if (uid == 0) {
        copy_text(out, size, kLockDir);
    } else {
        // For user 1000 this gives /run/user/1000/ruk.
        format_text(out, size, kUserLockDirFormat, static_cast<unsigned>(uid));
    }
}

void domain_lock_path(const char* name, char* out, std::size_t size) {
    char dir[kLockPathSize];
    lock_dir_path(dir, sizeof dir);
    char file[kLockPathSize];
    format_text(file, sizeof file, kDomainLockFormat, name);
    format_text(out, size, "%s/%s", dir, file);
}

LockDir::Status LockDir::open(int* error_number, struct stat* st) {
    const uid_t uid = geteuid();
    lock_dir_path(path_, sizeof path_);
    // An existing directory is the normal case; its owner and mode are judged below. Only the last
    // path component is created, so a parent that does not exist ends in Failed.
    if (mkdir(path_, kLockDirMode) != 0 && errno != EEXIST) {
        *error_number = errno;
        return Status::Failed;
    }
    UniqueFd fd(::open(path_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        *error_number = errno;
        if (errno != ENOTDIR && errno != ELOOP) return Status::Failed;
        // When even lstat fails, *st is zeroed so that the caller does not print undefined values.
        if (lstat(path_, st) != 0) std::memset(st, 0, sizeof *st);
        return Status::NotPrivate;
    }
    if (fstat(fd.get(), st) != 0) {
        *error_number = errno;
        return Status::Failed;
    }
    // The opened descriptor is judged, not the path, so the directory checked is the one used by
    // openat later. Mode 0755 passes, 0770 does not.
    if (st->st_uid != uid || (st->st_mode & kOthersWrite) != 0) return Status::NotPrivate;
    fd_ = std::move(fd);
    return Status::Ok;
}

RunLock::Status RunLock::acquire(const LockDir& dir, const char* file_name,
                                 std::string_view holder, int* error_number) {
    int ignored = 0;
    int& error = error_number != nullptr ? *error_number : ignored;
    format_text(path_, sizeof path_, "%s/%s", dir.path(), file_name);
    holder_[0] = '\0';
    // O_NONBLOCK: a FIFO planted under the lock's name must not hang the run.
    UniqueFd fd(openat(dir.fd(), file_name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                       kLockMode));
    struct stat st {};
    // On failure of either call errno is taken at once; ELOOP is how O_NOFOLLOW reports a link.
    if (!fd || fstat(fd.get(), &st) != 0) {
        error = errno;
        return error == ELOOP ? Status::NotRegular : Status::Failed;
    }
    if (!S_ISREG(st.st_mode)) return Status::NotRegular;
    if (st.st_uid != geteuid()) return Status::Foreign;
    if (!lock_without_waiting(fd.get(), &error)) {
        if (error != EWOULDBLOCK) return Status::Failed;
        read_holder(fd.get(), holder_, sizeof holder_);
        return Status::Busy;
    }
    // Best effort: the name only makes the other run's message clearer.
    if (ftruncate(fd.get(), 0) == 0) {
        [[maybe_unused]] const ssize_t written =
            pwrite(fd.get(), holder.data(), holder.size(), 0);
    }
    // Only a held lock keeps its descriptor; on every other return the local one is closed.
    fd_ = std::move(fd);
    return Status::Held;
}

}  // namespace ruk
