// The emergency handler and the small writers the main flow uses to keep its
// state current. Everything the handler calls is async-signal-safe.
#include "domsave/emergency.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "common/process.h"
#include "common/relay.h"
#include "common/runner.h"
#include "common/signals.h"
#include "common/temp_file.h"
#include "common/text.h"

extern char** environ;

namespace ruk {
namespace {

EmergencyState g_state{};
// The runner child a handler run has already dealt with, so that a nested run
// (a second, different signal) does not signal a reaped, maybe reused, pid.
std::atomic<pid_t> g_runner_handled{0};

constexpr const char* kShell = "/bin/sh";
constexpr const char* kLvremove = "lvremove";
constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Signal-safe.
int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Signal-safe: SIGTERM to the group and the child, up to 50 checks 100 ms apart
// (passing on what it still writes to the streams from[i]), then SIGKILL and a reap.
// For the agent and the hooks only: an LVM tool is never killed (wait_for_lvm_tool).
void terminate_and_reap(pid_t pid, int* from, int* to, int count) {
    signal_group_and_child(pid, SIGTERM);
    // By the clock: a pass ends early when output arrives.
    const int64_t deadline = monotonic_ms() + int64_t{kAgentTermChecks} * kAgentTermCheckMs;
    for (int64_t now = monotonic_ms(); now < deadline; now = monotonic_ms()) {
        int status = 0;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid || (got < 0 && errno != EINTR)) return;
        const int64_t left = deadline - now;
        relay_pass(from, to, count,
                   left < kAgentTermCheckMs ? static_cast<int>(left) : kAgentTermCheckMs);
    }
    signal_group_and_child(pid, SIGKILL);
    int status = 0;
    (void)relay_until_reaped(pid, from, to, count, &status);
}

// Signal-safe: waits for pid under the 120-second alarm, reading its output pipes
// meanwhile (a child blocked on a full pipe would never end).
void wait_under_alarm(pid_t pid, const int* from, const int* to, int count) {
    alarm(kEmergencyChildAlarmS);
    int status = 0;
    (void)relay_until_reaped(pid, from, to, count, &status);
    alarm(0);
}

// Signal-safe: an LVM tool gets one SIGTERM and is then waited for (within the alarm):
// one killed while device-mapper holds the origin suspended can leave the guest's disk
// suspended, and all its I/O hangs.
void wait_for_lvm_tool(pid_t pid, int capture_fd) {
    signal_group_and_child(pid, SIGTERM);
    const int from[] = {capture_fd};
    wait_under_alarm(pid, from, nullptr, 1);
}

// Signal-safe: runs path with argv and the process's environment, descriptors
// 3 to 1023 closed, and waits for it under the alarm. A fork failure skips it. Its
// standard output and error are pipes that this handler passes on to ours, dropping
// what a reader that is gone would get: a thaw hook must not die of EPIPE at its first
// echo when the log reader went away with the signal (ssh session lost).
void run_and_wait(const char* path, const char* const* argv) {
    int pipes[kRelayStreams][2];
    int made = 0;
    for (; made < kRelayStreams; ++made) {
        if (pipe2(pipes[made], O_CLOEXEC) != 0) break;
    }
    const bool relayed = made == kRelayStreams;
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &old);
    pid_t pid = _Fork();
    if (pid == 0) {
        // No handler of this process may run in the child; an ignored signal stays so.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        for (int sig : kTerminatingSignals) {
            if (!signal_is_ignored(sig)) sigaction(sig, &dfl, nullptr);
        }
        sigaction(SIGALRM, &dfl, nullptr);
        if (relayed) {
            dup2(pipes[0][1], STDOUT_FILENO);
            dup2(pipes[1][1], STDERR_FILENO);
        }
        for (int fd = kEmergencyCloseFrom; fd <= kEmergencyCloseTo; ++fd) close(fd);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(path, const_cast<char* const*>(argv), environ);
        _exit(kExecFailedStatus);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    int from[kRelayStreams] = {-1, -1};
    for (int i = 0; i < made; ++i) {
        close(pipes[i][1]);
        from[i] = pipes[i][0];
    }
    const int to[kRelayStreams] = {STDOUT_FILENO, STDERR_FILENO};
    if (pid > 0) wait_under_alarm(pid, from, to, relayed ? kRelayStreams : 0);
    for (int i = 0; i < made; ++i) close(pipes[i][0]);
}

// The first executable regular file named `tool` in PATH, or empty.
void resolve_in_path(const char* tool, char* out, std::size_t size) {
    out[0] = '\0';
    const char* env = getenv("PATH");
    std::string_view path = env != nullptr ? env : kDefaultPath;
    while (true) {
        std::size_t colon = path.find(':');
        std::string_view dir = path.substr(0, colon);
        if (dir.empty()) dir = ".";
        char candidate[kEmergencyToolPathSize];
        format_text(candidate, sizeof candidate, "%.*s/%s", static_cast<int>(dir.size()),
                    dir.data(), tool);
        struct stat st {};
        if (stat(candidate, &st) == 0 && S_ISREG(st.st_mode) && access(candidate, X_OK) == 0) {
            copy_text(out, size, candidate);
            return;
        }
        if (colon == std::string_view::npos) return;
        path.remove_prefix(colon + 1);
    }
}

}  // namespace

extern "C" void emergency_cleanup(int sig) {
    const int saved_errno = errno;
    EmergencyState& s = g_state;

    // 1. The agent child, and whatever the runner is running (a hook, lvcreate,
    // lvremove); the shell of a regular post-hook is let finish, since it thaws the guest.
    pid_t agent = s.child_pid.exchange(0);
    if (agent > 0) {
        // Its last words are read and dropped: passed on, they could block this handler
        // on a reader that stopped reading, before the guest is thawed.
        int from[kRelayStreams] = {s.child_output[0].load(), s.child_output[1].load()};
        int to[kRelayStreams] = {-1, -1};
        terminate_and_reap(agent, from, to, kRelayStreams);
    }
    const bool main_flow_thaws = s.post_hook.load() == PostHookMainFlow;
    const pid_t runner = run_command_active_child();
    const int capture = run_command_active_capture_fd();
    const bool thaw_under_way = main_flow_thaws && runner > 0;
    if (runner > 0 && g_runner_handled.exchange(runner) != runner) {
        int from[] = {capture};
        int to[] = {-1};  // the captured output had only been for the log line
        if (thaw_under_way) {
            wait_under_alarm(runner, from, to, 1);
        } else if (run_command_active_child_never_kill()) {
            wait_for_lvm_tool(runner, capture);
        } else {
            terminate_and_reap(runner, from, to, 1);
        }
    }

    // 2. Files: the secret, and the domain configuration copy (both TempFiles).
    remove_registered_temp_files();

    // 3. The post-hook, when the guest may still be frozen: armed, or taken over by the
    // main flow that has not started its shell yet (or has just seen it end: a second
    // thaw does no harm, a guest left frozen does).
    const int32_t hook = s.post_hook.exchange(PostHookIdle);
    const bool thaw_here =
        hook == PostHookArmed || (hook == PostHookMainFlow && !thaw_under_way);
    if (thaw_here && s.has_command != 0) run_and_wait(kShell, s.emergency_argv);

    // 4. Snapshots, including one whose lvcreate was interrupted.
    for (EmergencySlot& slot : s.snapshot_slots) {
        if (slot.state.exchange(SlotEmpty) == SlotEmpty) continue;
        if (s.lvremove_path[0] == '\0') continue;
        const char* argv[] = {s.lvremove_path, "-f", "-y", slot.name, nullptr};
        run_and_wait(s.lvremove_path, argv);
    }

    // 5. Chain to the previous handler (normally the progress channel's).
    chain_to_previous_handler(s.takeover.previous(sig), sig);

    // 6. End the process as the signal would have: delivered on return.
    reraise_with_default_action(sig);
    errno = saved_errno;
}

void emergency_prepare(const char* post_command) {
    EmergencyState& s = g_state;
    s.has_command = 0;
    if (post_command != nullptr && post_command[0] != '\0') {
        copy_text(s.command, sizeof s.command, post_command);
        s.emergency_argv[0] = kShell;
        s.emergency_argv[1] = "-c";
        s.emergency_argv[2] = s.command;
        s.emergency_argv[3] = nullptr;
        s.has_command = 1;
    }
    s.post_hook.store(PostHookIdle);
    for (EmergencySlot& slot : s.snapshot_slots) slot.state.store(SlotEmpty);
    s.child_pid.store(0);
    emergency_set_child_output(nullptr);
    g_runner_handled.store(0);
    resolve_in_path(kLvremove, s.lvremove_path, sizeof s.lvremove_path);
}

void emergency_install() {
    sigset_t none;
    sigemptyset(&none);
    g_state.takeover.install(emergency_cleanup, none, 0);
}

void restore_signal_dispositions() { g_state.takeover.restore(); }

void emergency_set_post_hook(PostHookState state) { g_state.post_hook.store(state); }

void emergency_set_child(pid_t pid) { g_state.child_pid.store(pid); }

void emergency_set_child_output(const int* read_ends) {
    for (int i = 0; i < kRelayStreams; ++i) {
        g_state.child_output[i].store(read_ends != nullptr ? read_ends[i] : -1);
    }
}

void emergency_slot_set(std::size_t slot, const char* name, SlotState state) {
    if (slot >= kEmergencySlots) return;
    EmergencySlot& s = g_state.snapshot_slots[slot];
    s.state.store(SlotEmpty);
    copy_text(s.name, sizeof s.name, name);
    s.state.store(state);
}

void emergency_slot_mark(std::size_t slot, SlotState state) {
    if (slot >= kEmergencySlots) return;
    g_state.snapshot_slots[slot].state.store(state);
}

}  // namespace ruk
