// Signal-disposition helpers shared by the progress channel and both programs' handlers.
#include "common/signals.h"

namespace ruk {

// Reads, replaces and puts back signal actions through sigaction, and holds signals back through
// the signal mask. SignalTakeover asks signal_is_ignored before it touches a signal, then keeps
// the replaced action in saved_ for previous() to hand out, in the form chain_to_previous_handler
// takes. Its taken_ flags decide which saved entries previous() and restore() may use.
bool signal_is_ignored(int sig) {
    struct sigaction current {};
    return sigaction(sig, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
           current.sa_handler == SIG_IGN;
}

void chain_to_previous_handler(const struct sigaction& previous, int sig) {
    // With SA_SIGINFO the stored pointer is a three-argument function, so it must not be called
    // through sa_handler.
    if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL &&
        previous.sa_handler != SIG_IGN) {
        previous.sa_handler(sig);
    }
}

void reraise_with_default_action(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

void SignalTakeover::install(void (*handler)(int), const sigset_t& mask, int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_mask = mask;
    action.sa_flags = flags;
    for (std::size_t i = 0; i < kTerminatingCount; ++i) {
        saved_[i] = {};
        saved_[i].sa_handler = SIG_DFL;
        // The && keeps sigaction away from an ignored signal: with just SIGHUP ignored and the
        // other two calls succeeding, taken_ ends as {true, true, false} and restore() skips index
        // 2.
        taken_[i] = !signal_is_ignored(kTerminatingSignals[i]) &&
                    sigaction(kTerminatingSignals[i], &action, &saved_[i]) == 0;
    }
    installed_ = true;
}

void SignalTakeover::restore() {
    if (!installed_) return;
    for (std::size_t i = 0; i < kTerminatingCount; ++i) {
        if (taken_[i]) sigaction(kTerminatingSignals[i], &saved_[i], nullptr);
        taken_[i] = false;
    }
    installed_ = false;
}

const struct sigaction& SignalTakeover::previous(int sig) const {
    static const struct sigaction kDefault {};  // zero: SIG_DFL, set before main
    for (std::size_t i = 0; i < kTerminatingCount; ++i) {
        if (kTerminatingSignals[i] == sig && taken_[i]) return saved_[i];
    }
    return kDefault;
}

DeferTerminatingSignals::DeferTerminatingSignals() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : kTerminatingSignals) sigaddset(&held, sig);
    // saved_ receives the whole earlier mask, so a nested instance that ends first puts back a
    // mask that still blocks the three signals.
    sigprocmask(SIG_BLOCK, &held, &saved_);
}

DeferTerminatingSignals::~DeferTerminatingSignals() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

namespace {
void on_broken_pipe(int) {}
}  // namespace

void keep_going_without_log_reader() {
    if (signal_is_ignored(SIGPIPE)) return;
    struct sigaction quiet {};
    quiet.sa_handler = on_broken_pipe;
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &quiet, nullptr);
}

}  // namespace ruk
