// run_command: starts one tool in a process group of its own, waits with a
// time limit and captures what it prints. Synchronous; logs nothing.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "common/exit_status.h"  // kExecFailedStatus, for callers of run_command

namespace ruk {

inline constexpr std::size_t kRunReadChunk = 512;
inline constexpr int kRunPollMs = 100;
inline constexpr int kRunSleepMs = 50;
inline constexpr uint32_t kRunKillGraceSeconds = 300;  // SIGTERM, then SIGKILL this much later
inline constexpr uint32_t kRunStillWaitingEveryS = 60;  // run_command_never_kill's notices

struct RunResult {
    int32_t exit_code;  // 0..255 when the child exited; -1 when signalled or not started
    int32_t timed_out;  // set once SIGTERM was sent for the time limit
};

// Returns 0 when a child was started and reaped (whatever its outcome), -1 when
// none could be started. argv and extra_env are null-terminated; extra_env may be null.
// With capture, stdout and stderr land in buffer (at most capacity - 1 bytes, NUL-terminated;
// capacity 0 reads and drops). After the child is reaped the rest of the output is drained
// for a bounded time, so a background descendant holding the pipe cannot hang the caller.
int run_command(const char* const* argv, const char* const* extra_env, uint32_t time_limit_s,
                bool capture, char* buffer, std::size_t capacity, RunResult* result);

// As run_command, but a child that outlives its time limit gets one SIGTERM and is then
// waited for as long as it takes, never killed: an LVM tool killed while device-mapper
// holds a device suspended can leave that device suspended, and every guest I/O on it
// hangs. still_waiting (optional) is called every 60 s of that wait with argv[0] and the
// seconds since the SIGTERM.
int run_command_never_kill(const char* const* argv, const char* const* extra_env,
                           uint32_t time_limit_s, bool capture, char* buffer, std::size_t capacity,
                           RunResult* result,
                           void (*still_waiting)(const char* program, uint32_t waited_s));

// The runner child alive right now (also its process group id), 0 when none.
// Async-signal-safe: a signal handler may terminate that group.
pid_t run_command_active_child();

// Whether that child must never be killed (run_command_never_kill), and the read end of
// its capture pipe (-1 when none): a handler that waits for the child has to keep
// reading it, or a child that prints a lot blocks on the full pipe for ever.
// Async-signal-safe.
bool run_command_active_child_never_kill();
int run_command_active_capture_fd();

}  // namespace ruk
