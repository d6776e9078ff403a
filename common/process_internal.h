// The inside of the child-process owner (and of the relay, common/relay.cpp): signal
// hygiene around its fork and its waits.
// A freshly forked child must never run one of the parent's handlers before its exec.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace ruk::detail {

// Blocks every signal for its lifetime, so that no handler runs in a freshly
// forked child while it still carries the parent's dispositions.
class BlockAllSignals {
public:
    BlockAllSignals();
    ~BlockAllSignals();
    BlockAllSignals(const BlockAllSignals&) = delete;
    BlockAllSignals& operator=(const BlockAllSignals&) = delete;

    // In the child, after fork: put every caught signal back to its default
    // action, then restore the mask the parent had. Async-signal-safe.
    void reset_in_child() const;

    // The mask in force before the block.
    const sigset_t& saved_mask() const { return saved_; }

private:
    sigset_t saved_;
};

// The end of pid learnt with WNOWAIT (plus options, e.g. WNOHANG), so it stays a zombie
// and its pid cannot go to another process while it is still published: true when it
// has ended; false while it runs, or with *gone set when it cannot be waited for.
// Repeats on EINTR.
bool ended_unreaped(pid_t pid, int options, bool* gone);

// Reaps pid, which has ended; true with *status set when it was reaped here.
bool reap(pid_t pid, int* status);

// Whether this process runs a handler of its own for sig (neither default nor ignored):
// such a signal must be back to its default in a child.
bool signal_is_caught(int sig);

}  // namespace ruk::detail
