// Signal handling of a restore run. Everything the handlers touch is a
// sig_atomic_t or a saved action; they call only kill(2) (through
// signal_group_and_child) and alarm(2), and read the runner's atomic child id.
#include "domload/interrupt.h"

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>

#include "common/process.h"
#include "common/runner.h"
#include "common/signals.h"

namespace ruk {
namespace {

volatile sig_atomic_t g_signal = 0;       // first signal received
volatile sig_atomic_t g_restore_child = 0;
volatile sig_atomic_t g_cleanup = 0;      // roll-back under way: only record
SignalTakeover g_takeover;
struct sigaction g_saved_alarm;
bool g_alarm_installed = false;

sigset_t handled_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kTerminatingSignals) sigaddset(&set, sig);
    return set;
}

// Async-signal-safe. The restore child gets the signal and, should it ignore it, SIGKILL
// once the grace time is over; the runner's children have their own time limit.
void stop_restore_child(int sig) {
    const auto pid = static_cast<pid_t>(g_restore_child);
    if (pid <= 0) return;
    signal_group_and_child(pid, sig);
    const unsigned left = alarm(0);  // a further signal does not put the SIGKILL off
    alarm(left != 0 ? left : kRestoreStopGraceS);
}

// Async-signal-safe.
void on_signal(int sig) {
    const int saved_errno = errno;
    if (g_signal == 0) g_signal = sig;
    if (g_cleanup == 0) {
        stop_restore_child(sig);
        signal_group_and_child(run_command_active_child(), sig);
    }
    errno = saved_errno;
}

// Async-signal-safe. The pid stays a zombie at least until it is forgotten here.
void on_grace_over(int) {
    const int saved_errno = errno;
    signal_group_and_child(static_cast<pid_t>(g_restore_child), SIGKILL);
    errno = saved_errno;
}

}  // namespace

InterruptGuard::InterruptGuard() {
    g_signal = 0;
    g_restore_child = 0;
    g_cleanup = 0;
    keep_going_without_log_reader();  // for the rest of the process: its last lines too
    struct sigaction grace {};
    grace.sa_handler = on_grace_over;
    grace.sa_mask = handled_set();
    grace.sa_flags = SA_RESTART;
    g_alarm_installed = sigaction(SIGALRM, &grace, &g_saved_alarm) == 0;
    // Started with a signal ignored (nohup, for instance): it is left so.
    g_takeover.install(on_signal, handled_set(), SA_RESTART);
}

InterruptGuard::~InterruptGuard() {
    // Only an early way out gets here unfinished: hand the signals back as they were.
    if (finished_) return;
    finish();
    const sigset_t set = handled_set();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void InterruptGuard::finish() {
    if (finished_) return;
    finished_ = true;
    const sigset_t set = handled_set();
    sigprocmask(SIG_BLOCK, &set, nullptr);
    g_takeover.restore();
    alarm(0);
    if (g_alarm_installed) sigaction(SIGALRM, &g_saved_alarm, nullptr);
    g_alarm_installed = false;
}

int interrupt_signal() { return g_signal; }

void interrupt_watch_child(pid_t pid) {
    if (pid <= 0) alarm(0);
    g_restore_child = pid;
    const int sig = g_signal;
    if (sig != 0 && g_cleanup == 0) stop_restore_child(sig);
}

void interrupt_begin_cleanup() { g_cleanup = 1; }

const char* signal_name(int sig) {
    switch (sig) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "signal";
    }
}

int drop_late_signals() {
    int late = g_signal;
    const sigset_t set = handled_set();
    const timespec now{};
    for (;;) {
        const int sig = sigtimedwait(&set, nullptr, &now);
        if (sig < 0 && errno == EINTR) continue;
        if (sig <= 0) return late;
        if (late == 0) late = sig;
    }
}

void end_run_signals() {
    const int sig = g_signal;
    if (sig != 0) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(sig, &dfl, nullptr);
        raise(sig);  // pending until the unblock below
    }
    const sigset_t set = handled_set();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace ruk
