// run_agent and the three job kinds.
#include "domsave/agent_jobs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/fd.h"
#include "common/full_io.h"
#include "common/log.h"
#include "common/process.h"
#include "common/progress.h"
#include "common/relay.h"
#include "common/temp_file.h"
#include "common/text.h"
#include "domsave/emergency.h"

namespace ruk {
namespace {

// Runs ruk_agent for one backup job and turns its end into 0 or -1 with a message. The job
// functions share run_agent, which starts the child, relays its output and waits for it. They
// differ in what surrounds that call: nothing for a direct disk, removal of the snapshot for an
// LVM disk, and a temporary file for the domain configuration. While a child runs, the emergency
// handler knows its pid and relay descriptors, and both are withdrawn before run_agent returns.
constexpr const char* kAgentFailed = "ruk_agent failed";

// Known to the emergency handler and the progress channel while it runs; withdrawn
// from both before it is reaped.
void publish_agent(pid_t pid) {
    emergency_set_child(pid);
    progress_child(pid);
}

void withdraw_agent(pid_t) {
    emergency_set_child(0);
    progress_child(0);
}

}  // namespace

// Stores pointers only, so source, job_name and the forwarded words must outlive the command.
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
    // 7 fixed words, at most 120 forwarded ones and the final null pointer fill the 128 slots
    // exactly.
    for (std::size_t i = 0; i < forwarded.size() && i < kMaxForwardedWords; ++i) {
        out->words[n++] = forwarded[i];
    }
    out->words[n] = nullptr;
}

// The agent writes into a relay of ours rather than into our own streams: when the
// reader of those goes away, its log lines are lost, but the agent still runs to its end.
bool run_agent(const char* const* argv, MessageBuffer failure) {
    // Set in advance, so that a child that could not be started, with status still -1, already has
    // its message.
    failure.set(kAgentFailed);
    RelayPipes relay;
    const bool relayed = relay.open();
    // Without a relay the job still runs; the agent then gets no replacement for its output
    // streams.
    if (relayed) emergency_set_child_output(relay.read_ends());
    ChildOptions options;
    options.publish = publish_agent;  // before any signal can be handled: the handler stops it
    options.withdraw = withdraw_agent;
    if (relayed) {
        options.stdout_fd = relay.child_ends()[0];
        options.stderr_fd = relay.child_ends()[1];
    }
    ChildProcess agent(argv, options);
    // While this process holds the write ends, the read ends would never report end of file, even
    // after the agent has closed its own.
    relay.close_child_ends();
    int status = -1;
    if (agent.running()) {
        if (relayed) {
            const int to[kRelayStreams] = {STDOUT_FILENO, STDERR_FILENO};
            (void)relay_until_ended(agent.pid(), relay.read_ends(), to, kRelayStreams);
        }
        status = agent.wait();
    }
    // The relay is local to this function, so the handler must let go of its descriptors before
    // they go out of scope.
    emergency_set_child_output(nullptr);
    const bool ok = exited_ok(status);
    if (ok) {
        failure.clear();
    } else if (status >= 0) {
        char note[kChildEndNoteSize];
        child_end_note(status, note, sizeof note);
        failure.format("%s%s", kAgentFailed, note);
    }
    return ok;
}

// Neither window nor index is used, as a direct disk has no snapshot to remove.
int run_direct_job(const FreezeWindow& window, std::size_t index, const char* const* argv,
                   MessageBuffer msg) {
    (void)window;
    (void)index;
    msg.clear();
    return run_agent(argv, msg) ? 0 : -1;
}

// The snapshot is removed only after the agent has ended, since it is the source being read. If
// both steps fail, the agent's failure goes into msg and the removal's into the log; a failed
// removal alone still fails the job.
int run_snapshot_job(FreezeWindow& window, std::size_t index, const char* const* argv,
                     MessageBuffer msg) {
    msg.clear();
    char agent_failure[kJobMessageSize];
    const bool agent_ok = run_agent(argv, {agent_failure, sizeof agent_failure});
    const SnapshotRecord& snap = window.lvm_disks[index].snapshot;
    // The slot is marked before the removal starts and emptied after it, so the emergency handler
    // can tell a removal under way from a snapshot nobody is handling.
    emergency_slot_mark(index, SlotRemoving);
    progress_stage(JobPhase, "removing snapshot %s/%s", snap.vg_name, snap.lv_name);
    char why[kSnapshotMessageSize];
    const bool removed = remove_snapshot(snap, MessageBuffer{why, sizeof why}) == 0;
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
                      MessageBuffer msg) {
    msg.clear();
    // The domain configuration copy, known to the emergency handler from its creation.
    TempFile file;
    if (file.create(kDomconfigTemplate) != 0) {
        msg.format("mkstemp failed: %s", strerror(errno));
        return -1;
    }
    // A null text counts as empty: the agent then gets a file of 0 bytes.
    const std::size_t length = text != nullptr ? strlen(text) : 0;
    bool written = write_full(file.fd(), text, length) == 0;
    int error_number = written ? 0 : errno;
    // Closing can report a write error that write did not. An earlier write error keeps its own
    // errno, and the close is made either way.
    if (file.close() != 0 && written) {
        error_number = errno;
        written = false;
    }
    if (!written) {
        msg.format("could not write the domain configuration to a temporary file: %s",
                   strerror(error_number != 0 ? error_number : EIO));
        return -1;
    }
    // Only now is the file complete and closed, so the agent, which opens it by path, reads the
    // whole text. file stays in scope until run_agent has returned.
    AgentCommand command{};
    build_agent_command(&command, file.path(), job_name, forwarded);
    return run_agent(command.words, msg) ? 0 : -1;
}

}  // namespace ruk
