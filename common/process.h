// Direct child processes (the data movers ruk_agent and ruk_restore, and the tools
// run_command starts): started in a process group of their own, stopped by a signal
// to the group followed by the same signal to the child.
//
// ChildProcess owns one such child: everything the child gets (environment, standard
// output and error, signal mask and dispositions) is built before the start, so nothing
// allocates between fork and exec; it publishes the pid for signal handlers while
// every signal is blocked, withdraws it before the child is reaped (so a handler never
// signals a pid that may already belong to another process) and, when it goes away
// with the child still running, stops and reaps it by the caller's policy.
//
// A signal handler that must start a child itself (the backup program's emergency
// clean-up runs the post-hook and lvremove directly) cannot use this owner, which
// allocates the child's environment before the start: it keeps its own
// async-signal-safe fork and exec (domsave/emergency.cpp).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace ruk {

inline constexpr std::size_t kChildEndNoteSize = 48;  // " (killed by signal SIGXXXX)"

// How a child still running is stopped when its owner goes away.
enum class StopPolicy {
    TermThenKill,  // SIGTERM, then SIGKILL once the grace time is over
    TermAndWait,   // SIGTERM, then wait however long it takes: never SIGKILL (LVM tools)
};

inline constexpr uint32_t kChildStopGraceSeconds = 10;

struct ChildOptions {
    // publish is called with the new pid while every signal is still blocked (a signal
    // that comes meanwhile is handled once the pid is recorded), withdraw with the pid
    // once the child has ended but before it is reaped; both optional. They may be
    // the same function: withdraw receives the pid being withdrawn.
    void (*publish)(pid_t pid) = nullptr;
    void (*withdraw)(pid_t pid) = nullptr;
    StopPolicy stop = StopPolicy::TermThenKill;
    uint32_t grace_s = kChildStopGraceSeconds;
    bool own_group = true;  // the leader of a new process group
    // When >= 0: the child's standard output and error (a runner's capture pipe, a
    // relay's pipes, common/relay.h); otherwise it inherits ours.
    int stdout_fd = -1;
    int stderr_fd = -1;
    // NAME=value entries (null-terminated) in place of the same names of this process's
    // environment; built before the start, like everything the child gets.
    const char* const* extra_env = nullptr;
};

class ChildProcess {
public:
    ChildProcess() = default;
    // Starts argv[0] through PATH, as the leader of a new process group unless the
    // options say otherwise, with the signal mask of the caller and every caught signal
    // back at its default; a program that cannot be executed gives a child that exits
    // with status 127. running() tells whether a child was created (errno is set when
    // not).
    ChildProcess(const char* const* argv, const ChildOptions& options);
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Waits for the end without reaping, withdraws the pid, then reaps. Returns the
    // raw wait status, or -1 when the child could not be waited for (no child owned,
    // or it was reaped elsewhere). Repeats on EINTR.
    int wait();

    // The same without blocking: false while the child runs; true once it is done
    // (withdrawn and reaped, *status as wait() returns it).
    bool try_wait(int* status);

    // The signal to the child's group and to the child; nothing once it is reaped.
    void signal(int sig) const;

    // Stops the child by the policy and reaps it (as the destructor does); the raw
    // status, or -1 as wait().
    int stop();

    // Gives the child up without waiting or withdrawing, for one that was reaped by
    // other means; returns its pid.
    pid_t release() { return std::exchange(pid_, 0); }

private:
    void reset_to(ChildProcess&& other) noexcept;
    bool finish(int wait_options, int* status);

    pid_t pid_ = 0;
    ChildOptions options_{};
};

// True when a raw wait status says the program exited with status 0.
bool exited_ok(int wait_status);

// " (killed by signal SIGKILL)" when the raw wait status is that of a child ended by
// a signal (" (killed by signal 64)" for one without a name), else the empty text.
void child_end_note(int wait_status, char* out, std::size_t size);

// Signal to the group -pid, then to pid. Async-signal-safe; pid <= 0 does nothing.
void signal_group_and_child(pid_t pid, int sig);

}  // namespace ruk
