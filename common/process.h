// Direct child processes for the data movers (ruk_agent, ruk_restore): started
// in a process group of their own, waited for without a time limit, stopped
// by a signal to the group followed by the same signal to the child.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace ruk {

inline constexpr std::size_t kChildEndNoteSize = 48;  // " (killed by signal SIGXXXX)"

// Starts argv[0] through PATH as the leader of a new process group, with the signal
// mask of the caller and every caught signal back at its default; a program that
// cannot be executed gives a child that exits with status 127. on_started (optional)
// receives the new pid while every signal is still blocked, so a signal handler never
// runs between the start of the child and the moment its pid is recorded.
// std_fds (optional) are two descriptors that become the child's standard output and
// error (a relay's pipes, common/relay.h); without them it inherits ours.
// Returns the child's pid, or -1 (errno set) when no child could be created.
pid_t spawn_in_own_group(const char* const* argv, void (*on_started)(pid_t pid) = nullptr,
                         const int* std_fds = nullptr);

// Waits for exactly pid, repeating on EINTR. True only when it exited with status 0.
// *wait_status (optional) receives the raw status, or is left alone when the wait failed.
bool wait_child_ok(pid_t pid, int* wait_status);

// " (killed by signal SIGKILL)" when the raw wait status is that of a child ended by
// a signal (" (killed by signal 64)" for one without a name), else the empty text.
void child_end_note(int wait_status, char* out, std::size_t size);

// Signal to the group -pid, then to pid. Async-signal-safe; pid <= 0 does nothing.
void signal_group_and_child(pid_t pid, int sig);

}  // namespace ruk
