// The per-domain run lock: at most one ruk_domsave run of a domain at a time. An
// exclusive flock, released by the kernel however the process ends, even by SIGKILL.
#pragma once

#include <cstddef>

#include "common/fd.h"

namespace ruk {

// The lock lives in /run/lock, the host's directory for lock files; a host without it
// keeps the lock in /run. The file is never removed: removing a lock file races with
// a run that has just opened it.
inline constexpr const char* kLockDir = "/run/lock";
inline constexpr const char* kLockFallbackDir = "/run";
inline constexpr const char* kLockFormat = "%s/ruk_domsave.%s.lock";
inline constexpr std::size_t kLockPathSize = 600;  // at most 599 characters

// False when the domain name cannot be part of a file name (it holds a "/").
bool valid_lock_name(const char* name);

// "<dir>/ruk_domsave.<name>.lock" in the first of the two directories that exists.
void domain_lock_path(const char* name, char* out, std::size_t size);

class DomainLock {
public:
    enum class Status { Held, Busy, NotRegular, Failed };

    // Opens (creating it if needed, never through a symbolic link) and locks the file
    // without waiting. On Failed, *error_number holds the errno. The descriptor is
    // close-on-exec, so no child keeps the lock after its owner ends.
    Status acquire(const char* path, int* error_number);

private:
    UniqueFd fd_;
};

}  // namespace ruk
