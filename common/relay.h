// Output of a child that cannot break: the child writes into pipes of ours, and we pass
// what arrives on to our own standard output and error. Once a reader of ours is gone
// (a dropped ssh session, `2>&1 | head`) its share is read and dropped, so the child
// never sees EPIPE or SIGPIPE and runs to its end as it would have.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "common/fd.h"

namespace ruk {

inline constexpr std::size_t kRelayChunk = 4096;
inline constexpr int kRelayStreams = 2;  // standard output and standard error
inline constexpr int kRelayPollMs = 100;  // without a pidfd: how often the child is looked at

// Two pipes, one per standard stream, both ends close-on-exec.
class RelayPipes {
public:
    // False (errno set) when the pipes cannot be made; the child then inherits our streams.
    bool open();
    // The write ends, for the child's descriptors 1 and 2.
    const int* child_ends() const { return child_fds_; }
    // The parent's copies of the write ends go away once the child has its own.
    void close_child_ends();
    // The read ends, -1 when the pipes were not made.
    const int* read_ends() const { return read_fds_; }

private:
    UniqueFd read_[kRelayStreams];
    UniqueFd write_[kRelayStreams];
    int child_fds_[kRelayStreams] = {-1, -1};
    int read_fds_[kRelayStreams] = {-1, -1};
};

// Waits for pid and reaps it, relaying what arrives on from[i] to to[i] meanwhile (from[i]
// < 0: no such stream; to[i] < 0: read and dropped; a target that fails once is dropped
// from then on). After the child has ended, what its pipes hold is relayed until they are
// empty or closed (a background descendant that keeps one open does not hold us up).
// Returns true with *status set when pid was reaped, false when it cannot be waited for.
// Async-signal-safe: the emergency handler waits for its children with it.
bool relay_until_reaped(pid_t pid, const int* from, const int* to, int count, int* status);

// The same, but pid is left a zombie once it has ended: for a child whose pid a signal
// handler knows, which its owner withdraws before it reaps it (ChildProcess::wait).
// True when pid has ended, false when it cannot be waited for. Async-signal-safe.
bool relay_until_ended(pid_t pid, const int* from, const int* to, int count);

// One pass of that: waits up to timeout_ms for output on the open streams and relays a
// chunk from each that is ready; a finished stream's from[i] becomes -1, a failed
// target's to[i] -1. With no open stream it just sleeps timeout_ms. Async-signal-safe.
void relay_pass(int* from, int* to, int count, int timeout_ms);

}  // namespace ruk
