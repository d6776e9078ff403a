// SIGINT, SIGTERM and SIGHUP during a restore: the handler only records the signal
// and stops the running child's group; the run then fails and rolls back in its own
// flow, and the program ends by that signal once it has cleaned up (one that comes
// after the restore is complete is dropped instead).
#pragma once

#include <sys/types.h>

namespace ruk {

// A ruk_restore child that outlives the forwarded signal by this much gets SIGKILL, so
// the roll-back is never held up by a tool that ignores the signal.
inline constexpr unsigned kRestoreStopGraceS = 5;

// Installs the handler for the three signals (on top of the progress channel's),
// except for a signal that was ignored when the program started. From here on a
// broken standard error no longer ends the process (SIGPIPE is caught and dropped).
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    // Blocks the three signals and puts the previous actions back. They stay blocked
    // until end_run_signals, so nothing interrupts the program's last words.
    void finish();

private:
    bool finished_ = false;
};

// The first signal recorded during the run, 0 when none.
int interrupt_signal();

// The ruk_restore child now waited for (0: none). When a signal came already, the
// child is stopped at once, so a signal between fork and this call is not lost.
// Stopping a child also arms the kRestoreStopGraceS alarm; 0 disarms it.
void interrupt_watch_child(pid_t pid);

// From now on signals are only recorded: the roll-back's own children must finish.
void interrupt_begin_cleanup();

// "SIGINT", "SIGTERM", "SIGHUP" or "signal".
const char* signal_name(int sig);

// After InterruptGuard::finish, for a run that failed: a recorded signal ends the
// process by that signal; otherwise the three signals are unblocked again and the call
// returns.
void end_run_signals();

// After InterruptGuard::finish, for a run that succeeded: nothing is undone any more, so
// a signal that came late (recorded, or pending since finish) is dropped and returned
// (0: none came). The three signals stay blocked until the process exits, so its exit
// status stays that of the finished run.
int drop_late_signals();

}  // namespace ruk
