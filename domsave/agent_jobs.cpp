// run_agent and the three job kinds.
#include "domsave/agent_jobs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/fd.h"
#include "common/log.h"
#include "common/process.h"
#include "common/progress.h"
#include "common/relay.h"
#include "common/text.h"
#include "domsave/emergency.h"

namespace ruk {
namespace {

constexpr std::size_t kTempPathSize = 64;
constexpr const char* kAgentFailed = "ruk_agent failed";

// The domain configuration copy: registered with the emergency cleanup from its
// creation, removed when it goes away.
class TempConfigFile {
public:
    TempConfigFile() = default;
    ~TempConfigFile() {
        if (path_[0] == '\0') return;
        (void)unlink(path_);
        register_temp_file(nullptr);
    }
    TempConfigFile(const TempConfigFile&) = delete;
    TempConfigFile& operator=(const TempConfigFile&) = delete;

    UniqueFd create() {
        char path[kTempPathSize];
        copy_text(path, sizeof path, kDomconfigTemplate);
        DeferTerminatingSignals deferred;  // until the handler knows the file
        UniqueFd fd(mkostemp(path, O_CLOEXEC));
        if (fd) {
            copy_text(path_, sizeof path_, path);
            register_temp_file(path_);
        }
        return fd;
    }
    const char* path() const { return path_; }

private:
    char path_[kTempPathSize] = {};
};

}  // namespace

void build_agent_command(AgentCommand* out, const char* source, const char* job_name,
                         std::span<const char* const> forwarded) {
    std::size_t n = 0;
    out->words[n++] = kAgentProgram;
    out->words[n++] = "--source";
    out->words[n++] = source;
    out->words[n++] = "--snapshot";
    out->words[n++] = "off";
    out->words[n++] = "--name";
    out->words[n++] = job_name;
    for (std::size_t i = 0; i < forwarded.size() && i < kMaxForwardedWords; ++i) {
        out->words[n++] = forwarded[i];
    }
    out->words[n] = nullptr;
}

// The agent writes into a relay of ours rather than into our own streams: when the
// reader of those goes away, its log lines are lost, but the agent still runs to its end.
bool run_agent(const char* const* argv, MessageBuffer failure) {
    failure.set(kAgentFailed);
    RelayPipes relay;
    const bool relayed = relay.open();
    if (relayed) emergency_set_child_output(relay.read_ends());
    // The pid is recorded before any signal can be handled, so the handler stops it.
    const pid_t pid =
        spawn_in_own_group(argv, emergency_set_child, relayed ? relay.child_ends() : nullptr);
    relay.close_child_ends();
    bool ok = false;
    int status = 0;  // left 0 by a failed wait
    if (pid >= 0) {
        progress_child(pid);
        if (relayed) {
            const int to[kRelayStreams] = {STDOUT_FILENO, STDERR_FILENO};
            ok = relay_until_reaped(pid, relay.read_ends(), to, kRelayStreams, &status) &&
                 WIFEXITED(status) && WEXITSTATUS(status) == 0;
        } else {
            ok = wait_child_ok(pid, &status);
        }
        emergency_set_child(0);
        progress_child(0);
    }
    emergency_set_child_output(nullptr);
    if (ok) {
        failure.clear();
    } else if (pid >= 0) {
        char note[kChildEndNoteSize];
        child_end_note(status, note, sizeof note);
        failure.format("%s%s", kAgentFailed, note);
    }
    return ok;
}

int run_direct_job(const FreezeWindow& window, std::size_t index, const char* const* argv,
                   char* message, std::size_t size) {
    (void)window;
    (void)index;
    MessageBuffer msg{message, size};
    msg.clear();
    return run_agent(argv, msg) ? 0 : -1;
}

int run_snapshot_job(FreezeWindow& window, std::size_t index, const char* const* argv,
                     char* message, std::size_t size) {
    MessageBuffer msg{message, size};
    msg.clear();
    char agent_failure[kJobMessageSize];
    const bool agent_ok = run_agent(argv, {agent_failure, sizeof agent_failure});
    const SnapshotRecord& snap = window.lvm_disks[index].snapshot;
    emergency_slot_mark(index, SlotRemoving);
    progress_stage(JobPhase, "removing snapshot %s/%s", snap.vg_name, snap.lv_name);
    char why[kSnapshotMessageSize];
    const bool removed = remove_snapshot(snap, why, sizeof why) == 0;
    emergency_slot_mark(index, SlotEmpty);
    if (!agent_ok) {
        msg.set(agent_failure);
        if (!removed) {
            log_write(Warn,
                      "snapshot %s/%s still exists after a failed backup: remove it manually (%s)",
                      snap.vg_name, snap.lv_name, why);
        }
        return -1;
    }
    if (!removed) {
        msg.format("backup succeeded, but could not remove the snapshot: %s", why);
        return -1;
    }
    return 0;
}

int run_domconfig_job(const char* text, const char* job_name, std::span<const char* const> forwarded,
                      char* message, std::size_t size) {
    MessageBuffer msg{message, size};
    msg.clear();
    TempConfigFile file;
    UniqueFd fd = file.create();
    if (!fd) {
        msg.format("mkstemp failed: %s", strerror(errno));
        return -1;
    }
    const std::size_t length = text != nullptr ? strlen(text) : 0;
    bool written = true;
    int error_number = 0;
    if (length > 0) {
        ssize_t n = write(fd.get(), text, length);
        if (n < 0) error_number = errno;
        written = n >= 0 && static_cast<std::size_t>(n) == length;
    }
    if (fd.close() != 0 && written) {
        error_number = errno;
        written = false;
    }
    if (!written) {
        msg.format("could not write the domain configuration to a temporary file: %s",
                   strerror(error_number != 0 ? error_number : EIO));
        return -1;
    }
    AgentCommand command{};
    build_agent_command(&command, file.path(), job_name, forwarded);
    return run_agent(command.words, msg) ? 0 : -1;
}

}  // namespace ruk
