// The lock file's path and the non-blocking flock on it.
#include "domsave/domain_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstring>

#include "common/text.h"

namespace ruk {
namespace {

constexpr mode_t kLockMode = 0600;

bool is_directory(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool valid_lock_name(const char* name) {
    return name != nullptr && std::strchr(name, '/') == nullptr;
}

// The directory is tested on each call, so two runs meet at the same file only while both see the
// same answer.
void domain_lock_path(const char* name, char* out, std::size_t size) {
    const char* dir = is_directory(kLockDir) ? kLockDir : kLockFallbackDir;
    format_text(out, size, kLockFormat, dir, name);
}

DomainLock::Status DomainLock::acquire(const char* path, int* error_number) {
    int ignored = 0;
    int& error = error_number != nullptr ? *error_number : ignored;
    // O_NONBLOCK: a FIFO planted under the lock's name must not hang the run.
    UniqueFd fd(open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kLockMode));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) {
        error = errno;
        return Status::Failed;
    }
    // Returning here leaves *error_number untouched, since no call has failed.
    if (!S_ISREG(st.st_mode)) return Status::NotRegular;
    int rc;
    do {
        // With LOCK_NB a lock held elsewhere comes back as EWOULDBLOCK, which becomes Busy. An
        // interrupted call says nothing about the lock and is repeated.
        rc = flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        error = errno;
        return error == EWOULDBLOCK ? Status::Busy : Status::Failed;
    }
    // The lock belongs to the open descriptor, so moving it into the member keeps the lock after
    // this function returns; a local descriptor would drop it on return.
    fd_ = std::move(fd);
    return Status::Held;
}

}  // namespace ruk
