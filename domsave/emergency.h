// Emergency cleanup on SIGINT, SIGTERM and SIGHUP while snapshots, a frozen
// guest, a running agent or a secret file exist: undo what can be undone, then
// let the signal end the process as it would have without this handler.
//
//   inactive --emergency_install--> active --restore_signal_dispositions--> inactive
//
// The main flow keeps the state below current; the handler reads and clears it. The
// secret file and the configuration copy are TempFiles, which the handler removes.
// The handler starts the post-hook and lvremove directly, by a fork and exec of its own
// made of async-signal-safe calls only (ChildProcess allocates, so it is not used there).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/signals.h"

namespace ruk {

inline constexpr std::size_t kEmergencySlots = 32;
inline constexpr std::size_t kEmergencyNameSize = 300;
inline constexpr std::size_t kEmergencyCommandSize = 4096;
inline constexpr std::size_t kEmergencyToolPathSize = 600;
inline constexpr unsigned kEmergencyChildAlarmS = 120;
inline constexpr int kAgentTermChecks = 50;
inline constexpr int kEmergencyCloseFrom = 3;
inline constexpr int kEmergencyCloseTo = 1023;
inline constexpr int kAgentTermCheckMs = 100;

enum SlotState : int32_t {
    SlotEmpty = 0,
    SlotCreated = 1,   // the snapshot exists
    SlotCreating = 2,  // lvcreate is running: it may come into being
    SlotRemoving = 3,  // a regular lvremove is running; the handler stops it and removes again
};

// Who thaws the guest: nobody yet (no hook, or it has run), the handler when a signal
// comes (armed), or the main flow, which has taken the regular post-hook over.
enum PostHookState : int32_t {
    PostHookIdle = 0,
    PostHookArmed = 1,
    PostHookMainFlow = 2,  // let its shell finish; before the shell exists, run it here
};

struct EmergencySlot {
    std::atomic<int32_t> state;
    char name[kEmergencyNameSize];  // "vg/lv", complete before state is set
};

struct EmergencyState {
    std::atomic<pid_t> child_pid;  // the running ruk_agent, 0 when none
    std::atomic<int> child_output[2];  // the read ends of its relay pipes, -1 when none
    int32_t has_command;      // emergency_argv is "/bin/sh" "-c" command
    char command[kEmergencyCommandSize];
    const char* emergency_argv[4];
    std::atomic<int32_t> post_hook;  // a PostHookState
    EmergencySlot snapshot_slots[kEmergencySlots];
    char lvremove_path[kEmergencyToolPathSize];  // resolved through PATH when arming
    SignalTakeover takeover;  // SIGINT, SIGTERM, SIGHUP and what they had before
};

static_assert(std::atomic<int32_t>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);

// The handler. Async-signal-safe: no allocation, no stdio, no locks.
extern "C" void emergency_cleanup(int sig);

// Resets the whole state for a new window: the post command (may be null or empty),
// no armed hook, no slots, no child; resolves lvremove through PATH.
void emergency_prepare(const char* post_command);

// Installs the handler for SIGINT, SIGTERM and SIGHUP, keeping the previous actions.
// A signal that is ignored (nohup, trap '' HUP) is left ignored.
void emergency_install();

// Puts back the saved actions if the handler is installed; otherwise nothing.
void restore_signal_dispositions();

void emergency_set_post_hook(PostHookState state);

// The running agent, 0 when none. run_agent publishes it through ChildProcess,
// which calls it while signals are still blocked: a signal that arrives as the agent
// starts is handled only once its pid is known, so the handler stops it.
void emergency_set_child(pid_t pid);

// The read ends of the running agent's relay pipes (two descriptors), or null: while the
// handler stops the agent it keeps passing on what the agent still writes.
void emergency_set_child_output(const int* read_ends);

// Slot i: name first, then the state, so the handler never sees half a name.
void emergency_slot_set(std::size_t slot, const char* name, SlotState state);
void emergency_slot_mark(std::size_t slot, SlotState state);


}  // namespace ruk
