// Small signal-disposition helpers shared by the handlers of both programs:
// chaining to the handler that was there before, ending by the signal, SIGPIPE.
#pragma once

#include <signal.h>

namespace ruk {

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

// A reader of standard error that went away (a dropped ssh session, `2>&1 | head`) must
// not end a run half-way: SIGPIPE is caught by a handler that does nothing, so a log
// write just fails with EPIPE. Caught rather than ignored, it is back at its default in
// every child; already ignored, it is left so.
void keep_going_without_log_reader();

}  // namespace ruk
