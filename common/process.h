// Direct child processes for the data movers (ruk_agent, ruk_restore): started
// in a process group of their own, waited for without a time limit, stopped
// by a signal to the group followed by the same signal to the child.
#pragma once

#include <sys/types.h>

namespace ruk {

// Fork; the child becomes leader of a new group and execs argv[0] through PATH
// (exit 127 when that fails); the parent also puts it into its group.
// Returns the child's pid, or -1 when no child could be created.
pid_t spawn_in_own_group(const char* const* argv);

// Waits for exactly pid, repeating on EINTR. True only when it exited with status 0.
// *wait_status (optional) receives the raw status, or is left alone when the wait failed.
bool wait_child_ok(pid_t pid, int* wait_status);

// Signal to the group -pid, then to pid. Async-signal-safe; pid <= 0 does nothing.
void signal_group_and_child(pid_t pid, int sig);

}  // namespace ruk
