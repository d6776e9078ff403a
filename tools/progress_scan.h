// Finding the live progress regions that running tools publish under /dev/shm,
// each copied with the odd/even protocol and paired with what /proc says.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/progress.h"

namespace ruk {

// Where POSIX shared memory objects appear on Linux.
inline constexpr const char* kShmDir = "/dev/shm";
// Tries at a consistent copy before a busy region is left out of this round.
inline constexpr int kReadAttempts = 1000;

// One region as it was at the moment of the scan.
struct RegionSnapshot {
    pid_t pid = 0;              // the writer, from the name and the record
    ProgressRegion region{};    // a consistent copy
    pid_t child_pid = 0;        // running child, 0 when none
    std::string child_name;     // its /proc comm, empty when unknown or gone
};

// Every region under dir whose name starts "ruk_progress.", whose record is
// complete (size, magic and layout version) and whose writer still runs, ordered
// by writer pid. Regions that cannot be opened or read consistently are left out.
std::vector<RegionSnapshot> scan_progress_regions(std::string_view dir);

// True while pid names a process that has not exited (zombies count as gone).
bool process_alive(pid_t pid);

}  // namespace ruk
