// Signal-disposition helpers shared by the progress channel and both programs' handlers.
#include "common/signals.h"

namespace ruk {

bool signal_is_ignored(int sig) {
    struct sigaction current {};
    // A null new action makes sigaction a pure query. SA_SIGINFO is tested before sa_handler
    // because the two handler fields may share storage, so sa_handler means something only without
    // that flag. A failed query counts as not ignored.
    return sigaction(sig, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
           current.sa_handler == SIG_IGN;
}

void chain_to_previous_handler(const struct sigaction& previous, int sig) {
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

namespace {
void on_broken_pipe(int) {}
}  // namespace

void keep_going_without_log_reader() {
    if (signal_is_ignored(SIGPIPE)) return;
    struct sigaction quiet {};
    quiet.sa_handler = on_broken_pipe;
    sigemptyset(&quiet.sa_mask);
    // Without SA_RESTART, a SIGPIPE caught during a restartable blocking call would make that call
    // fail with EINTR.
    quiet.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &quiet, nullptr);
}

}  // namespace ruk
