// The run locks: at most one ruk_domsave run of a domain at a time, and at most one
// run that snapshots a given origin LV (two profile sections may name one domain
// configuration). Exclusive flocks, released by the kernel however the process ends,
// even by SIGKILL.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string_view>

#include "common/fd.h"

namespace ruk {

// The locks live in a directory only this user can write: anybody who can create files
// in it can block every backup by making a lock file first. root's is /run/ruk; another
// user's is below its runtime directory. Lock files are never removed: removing a lock
// file races with a run that has just opened it.
inline constexpr const char* kLockDir = "/run/ruk";
inline constexpr const char* kUserLockDirFormat = "/run/user/%u/ruk";
inline constexpr mode_t kLockDirMode = 0700;
inline constexpr const char* kDomainLockFormat = "ruk_domsave.%s.lock";
// '@' is not in LVM's name set, so no two vg/lv pairs share a file name.
inline constexpr const char* kOriginLockFormat = "ruk_domsave.lv.%s@%s.lock";
inline constexpr std::size_t kLockPathSize = 600;    // at most 599 characters
inline constexpr std::size_t kLockHolderSize = 256;  // the holder's domain, at most 255

// False when the domain name cannot be part of a file name (it holds a "/").
bool valid_lock_name(const char* name);

// The lock directory of this user, and the path of a domain's run lock in it (both
// without touching the file system).
void lock_dir_path(char* out, std::size_t size);
void domain_lock_path(const char* name, char* out, std::size_t size);

// The lock directory of this user, created (mode 0700) when it is missing.
class LockDir {
public:
    enum class Status { Ok, NotPrivate, Failed };

    // NotPrivate: the path is no directory (a link counts as none), or it is not owned by
    // this user, or others may write to it; *st then describes it. Failed: *error_number.
    Status open(int* error_number, struct stat* st);
    const char* path() const { return path_; }
    int fd() const { return fd_.get(); }

private:
    char path_[kLockPathSize] = {};
    UniqueFd fd_;
};

class RunLock {
public:
    enum class Status { Held, Busy, NotRegular, Foreign, Failed };

    // Opens file_name in dir (creating it if needed, never through a symbolic link) and
    // locks it without waiting; holder (the domain of this run) is written into it so
    // that a run that finds it busy can say whose it is. Busy: holder() is the other
    // run's domain (empty when it has not written it yet). Foreign: the file belongs to
    // another user. Failed: *error_number holds the errno. The descriptor is
    // close-on-exec, so no child keeps the lock after its owner ends.
    Status acquire(const LockDir& dir, const char* file_name, std::string_view holder,
                   int* error_number);
    const char* holder() const { return holder_; }
    const char* path() const { return path_; }

private:
    char path_[kLockPathSize] = {};
    char holder_[kLockHolderSize] = {};
    UniqueFd fd_;
};

}  // namespace ruk
