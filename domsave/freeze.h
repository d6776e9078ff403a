// The freeze window: the operator's pre- and post-snapshot hooks around the
// LVM snapshots, so that all snapshots show the same moment.
//
//   closed --open_freeze_window--> open (after the pre-hook) --post-hook--> closed
//                                    \-- file_freeze: stays open until close_freeze_window
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>

#include "common/text.h"
#include "domsave/resolve.h"
#include "domsave/snapshot.h"

namespace ruk {

inline constexpr int32_t kDefaultHookTimeoutS = 60;
inline constexpr std::size_t kHookOutputSize = 4096;
inline constexpr std::size_t kHookNameEnvSize = 300;    // "RUK_NAME=...", at most 299
inline constexpr std::size_t kHookPhaseEnvSize = 64;    // "RUK_PHASE=...", at most 63
inline constexpr std::size_t kHookDomainEnvSize = 300;  // "RUK_XEN_DOMAIN=...", at most 299
inline constexpr const char* kDefaultJobName = "ruk_agent";
inline constexpr std::size_t kFreezeMessageSize = 512;

struct FreezeSettings {
    const char* pre_command;   // empty counts as none
    const char* post_command;  // empty counts as none
    int32_t hook_timeout;      // seconds; 0 means 60
    const char* snapshot_size;
    const char* job_prefix;    // RUK_NAME and the snapshots' job tag; none means "ruk_agent"
    int32_t file_freeze;
};

struct LvmDisk {
    ResolvedDisk disk;
    SnapshotRecord snapshot;
};

struct FreezeWindow {
    LvmDisk lvm_disks[kMaxDisks];
    uint64_t lvm_count;
    ResolvedDisk direct_disks[kMaxDisks];
    uint64_t direct_count;
    double window_seconds;
    int32_t window_open;
    char domain_name[kDomainNameSize];
    timespec opened_at;
    // A hook failed (exit status, time limit, start): the snapshots are only
    // crash-consistent, or the guest may still be frozen. The run then fails.
    int32_t pre_hook_failed;
    int32_t post_hook_failed;
};

// Runs "/bin/sh -c command" with RUK_NAME, RUK_PHASE and RUK_XEN_DOMAIN added and
// logs its outcome; true when it exited with status 0. A failed hook does not change
// the course of the window, only the run's exit status.
bool run_hook(const char* command, const char* phase, const char* job_name,
              const char* domain_name, int32_t time_limit_s);

// 0 when every Lvm disk has a snapshot; -1 with a message otherwise, and then the
// post-hook has run, this call's snapshots are gone (or reported) and the handler
// is removed again. settings may be null.
int open_freeze_window(const char* domain_name, const ResolvedDisks& disks,
                       const FreezeSettings* settings, FreezeWindow* window, MessageBuffer message);

// Runs the post-hook of a window left open by file_freeze; always 0.
int close_freeze_window(FreezeWindow* window, const FreezeSettings* settings, MessageBuffer message);

// Closes the window if it is open and removes every snapshot still registered,
// logging WARN for each one left behind. For a run that must stop after the
// window was opened successfully.
void abandon_freeze_window(FreezeWindow* window, const FreezeSettings* settings);

}  // namespace ruk
