// Signal hygiene around fork shared by the runner and spawn_in_own_group:
// the child must never run one of the parent's handlers before its exec.
#pragma once

#include <signal.h>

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

// Whether this process runs a handler of its own for sig (neither default nor ignored):
// such a signal must be back to its default in a child.
bool signal_is_caught(int sig);

}  // namespace ruk::detail
