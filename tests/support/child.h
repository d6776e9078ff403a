// Child: runs a program for a test with its own argv, environment, working directory and
// standard input, captures stdout and stderr separately and waits with a bounded time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ruk::test {

// Long enough for any run the tests make, short enough to end a hung test.
inline constexpr std::chrono::milliseconds kChildTimeout{60000};
// How long a timed-out child's group may take to die of its SIGKILL.
inline constexpr std::chrono::milliseconds kGroupGoneWait{10000};

struct ChildSpec {
    std::vector<std::string> argv;  // argv[0] without "/" is looked up in the child's PATH
    // Set or replace these variables in the environment the child inherits.
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> unset_env;  // removed before env is applied
    std::string cwd;                     // empty: the test's own
    std::optional<std::string> stdin_text;  // none: /dev/null
    bool own_group = true;  // the child leads a new process group (the group is killed on timeout)
    // Descriptors of the test to pass on; every other one above 2 is closed at exec, so
    // what the program's children inherit is the program's doing alone.
    std::vector<int> keep_fds;
};

struct ChildResult {
    pid_t pid = -1;
    bool exited = false;   // ended by exit(); exit_code is valid
    int exit_code = -1;
    int term_signal = 0;   // the signal that ended it, 0 when it exited
    bool timed_out = false;  // killed by wait() after the time limit
    std::string out, err;

    bool ok() const { return exited && exit_code == 0; }
    bool killed_by(int sig) const { return !exited && term_signal == sig; }
    // "exit 1" / "signal 15" / "timed out", then stderr: for assertion messages.
    std::string describe() const;
};

// A started child. Exec failures give a result with exit code 127 and the reason on err.
// Signal dispositions and the signal mask are reset to defaults in the child, and it gets
// no descriptor of the test's beyond 0-2 and keep_fds.
class Child {
public:
    explicit Child(ChildSpec spec);
    ~Child();  // a child still running is killed (SIGKILL to its group and to it) and reaped
    Child(Child&&) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const;
    void signal(int sig) const;        // to the child
    void signal_group(int sig) const;  // to the child's process group
    // Waits until the child ends, or kills it after the timeout (timed_out is then set).
    // Returns the same result when called again.
    const ChildResult& wait(std::chrono::milliseconds timeout = kChildTimeout);
    // Output captured up to now, while it still runs.
    std::string out_so_far() const;
    std::string err_so_far() const;

    struct State;

private:
    std::unique_ptr<State> s_;
};

// Start, wait and return the result.
ChildResult run_child(ChildSpec spec, std::chrono::milliseconds timeout = kChildTimeout);

// Processes (not zombies) whose process group is pgid, from /proc.
std::vector<pid_t> live_processes_in_group(pid_t pgid);
// Waits (on pidfds, not by sleeping) until no process of group pgid is left;
// false when some are still there after timeout.
bool wait_until_group_gone(pid_t pgid, std::chrono::milliseconds timeout);
// True while pid exists and is not a zombie.
bool process_alive(pid_t pid);

}  // namespace ruk::test
