// Signal dispositions shared by the handlers of both programs and the stand-in movers:
// one takeover of the terminating signals (SIGINT, SIGTERM, SIGHUP) that leaves an
// ignored one ignored and can be undone, chaining to the handler that was there
// before, ending by the signal, SIGPIPE.
//
// SIGALRM keeps its default action in the backup program: the emergency handler bounds
// each child it waits for with alarm(2), and should a child outlast that, the default
// action ends the process instead of letting a stuck clean-up hold it for ever.
#pragma once

#include <signal.h>

#include <cstddef>
#include <iterator>

namespace ruk {

inline constexpr int kTerminatingSignals[] = {SIGINT, SIGTERM, SIGHUP};
inline constexpr std::size_t kTerminatingCount = std::size(kTerminatingSignals);

// The terminating signals taken over by one handler, with what was there before kept
// in fixed storage, so the handler can chain to it. A signal ignored when the takeover
// happens (nohup, trap '' HUP) is left ignored: the operator wants the run to go on
// through it. Reading previous() is async-signal-safe.
class SignalTakeover {
public:
    // Installs handler with mask and flags (sigaction's sa_mask, sa_flags).
    void install(void (*handler)(int), const sigset_t& mask, int flags);
    // Puts back what install replaced; nothing when not installed.
    void restore();
    bool installed() const { return installed_; }
    // The action sig had before install (SIG_DFL for a signal outside the set or
    // not taken over).
    const struct sigaction& previous(int sig) const;

private:
    struct sigaction saved_[kTerminatingCount] = {};
    bool taken_[kTerminatingCount] = {};
    volatile bool installed_ = false;
};

// True when sig is ignored right now (SIG_IGN). A signal ignored when the program
// started (nohup, trap '' HUP) is left ignored by every handler we install.
// Async-signal-safe.
bool signal_is_ignored(int sig);

// Calls the handler of `previous` when it is an ordinary one (neither SIG_DFL nor
// SIG_IGN, not installed with SA_SIGINFO). Async-signal-safe.
void chain_to_previous_handler(const struct sigaction& previous, int sig);

// Sets sig back to its default action and raises it; inside a handler it is delivered,
// and ends the process, as soon as the handler returns. Async-signal-safe.
void reraise_with_default_action(int sig);

// Holds SIGINT, SIGTERM and SIGHUP back for its lifetime, for the few steps between
// creating a file and registering it: a signal there would find the file unknown and
// leave it behind. Nothing may be started meanwhile (a child would inherit the mask).
class DeferTerminatingSignals {
public:
    DeferTerminatingSignals();
    ~DeferTerminatingSignals();
    DeferTerminatingSignals(const DeferTerminatingSignals&) = delete;
    DeferTerminatingSignals& operator=(const DeferTerminatingSignals&) = delete;

private:
    sigset_t saved_;
};

// A reader of standard error that went away (a dropped ssh session, `2>&1 | head`) must
// not end a run half-way: SIGPIPE is caught by a handler that does nothing, so a log
// write just fails with EPIPE. Caught rather than ignored, it is back at its default in
// every child; already ignored, it is left so.
void keep_going_without_log_reader();

}  // namespace ruk
