// ruk_domsave --check: what a run would do, and whether it would get past the
// freeze window's doorstep, without freezing, snapshotting, locking or writing
// anything. The driver has already read the profile and the domain configuration
// and resolved the disks; this looks at what a run finds only later (the run lock,
// ruk_agent, the API-key file) and prints the plan.
#pragma once

#include <cstddef>
#include <span>

#include "domsave/freeze.h"
#include "domsave/resolve.h"

namespace ruk {

struct CheckInput {
    const char* name;            // the --name value, which names the run lock
    const char* domain;          // the name inside the domain configuration
    const char* config_path;     // the domain configuration file
    const char* lock_path;       // the run lock a run would take
    const char* api_key;         // the profile's api-key value, or none
    bool no_domconfig;
    const FreezeSettings* freeze;  // hooks, snapshot size, job prefix, file_freeze
    const ResolvedDisks* disks;
    std::span<const char* const> forwarded;  // the words every ruk_agent run gets
};

// How the lock of a run stands, seen from outside: a run lock is never created,
// taken or even probed with flock (a probe could make a starting run fail).
enum class LockState { Free, Held, Unknown };

// Looks up /proc/locks for an flock on the file; a missing file is Free, an unreadable
// /proc/locks or file Unknown.
LockState probe_run_lock(const char* path);

// The first executable regular file named `program` along PATH (as execvp searches
// it, "/bin:/usr/bin" when PATH is unset), or false. A name with a "/" is taken as is.
bool find_program(const char* program, char* out, std::size_t size);

// Prints the plan on standard output and each problem as an ERROR line; 0 when a
// run would get past these checks, 1 when it would fail.
int run_check(const CheckInput& input);

}  // namespace ruk
