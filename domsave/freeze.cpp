// Hooks with their environment and time limit, the snapshots between them,
// the rollback of a failed window and the consistency-window report.
#include "domsave/freeze.h"

#include <stdlib.h>

#include <cstring>

#include "common/log.h"
#include "common/runner.h"
#include "common/text.h"
#include "common/tool_output.h"
#include "domsave/emergency.h"

namespace ruk {
namespace {

// Freezes a guest through the operator's pre-hook, snapshots its LVM disks one after another and
// thaws it through the post-hook, either at once or, with file_freeze, when the window is closed
// later. open_freeze_window sorts the disks, arms the emergency state and fills the FreezeWindow;
// closing and abandoning work from that same struct. The post-hook state and one slot per LVM disk
// are updated around each step, so that a signal handler can tell what is left to undo. A failed
// hook only sets a flag, whereas a failed snapshot rolls back the ones before it.
constexpr const char* kPhasePre = "pre";
constexpr const char* kPhasePost = "post";
constexpr std::size_t kSlotNameSize = kEmergencyNameSize;

// Settings with the defaults applied. The pointers are borrowed from FreezeSettings or from
// constants, so the settings must outlive this struct.
struct Effective {
    const char* pre = nullptr;
    const char* post = nullptr;
    int32_t timeout = kDefaultHookTimeoutS;
    const char* size = nullptr;
    const char* job = kDefaultJobName;
    bool file_freeze = false;
};

const char* non_empty(const char* s) { return s != nullptr && s[0] != '\0' ? s : nullptr; }

Effective effective(const FreezeSettings* settings) {
    Effective e;
    if (settings == nullptr) return e;
    e.pre = non_empty(settings->pre_command);
    e.post = non_empty(settings->post_command);
    // 0 selects the default of 60 s; another number is taken as it is.
    if (settings->hook_timeout != 0) e.timeout = settings->hook_timeout;
    e.size = settings->snapshot_size;
    if (non_empty(settings->job_prefix) != nullptr) e.job = settings->job_prefix;
    e.file_freeze = settings->file_freeze != 0;
    return e;
}

double seconds_since(const timespec& start) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and the sum still comes out right: from 10.9 s to 12.1 s
    // it is -0.8 + 2 = 1.2.
    return static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9 +
           static_cast<double>(now.tv_sec - start.tv_sec);
}

// The regular post-hook, or none: from here the main flow thaws the guest. A signal
// while its shell runs lets it finish; a signal before the shell exists runs the
// post-hook from the handler instead. False when the post-hook failed.
bool thaw(const char* command, const char* job, const char* domain, int32_t timeout) {
    if (command == nullptr) {
        emergency_set_post_hook(PostHookIdle);
        return true;
    }
    emergency_set_post_hook(PostHookMainFlow);
    const bool ok = run_hook(command, kPhasePost, job, domain, timeout);
    // Reached after a failure too: the hook has had its one run.
    emergency_set_post_hook(PostHookIdle);
    return ok;
}

// How the window is described: quiesced only when both hooks did their part.
const char* window_kind(const FreezeWindow& w) {
    return w.pre_hook_failed != 0 || w.post_hook_failed != 0
               ? "a hook failed: guest not known to be quiesced"
               : "guest quiesced until thawed";
}

// Removes the snapshots of disks [0, count). While a removal runs its slot says
// so: a signal then stops that lvremove and removes the snapshot itself.
void remove_snapshots(FreezeWindow* w, std::size_t count) {
    // The index names both the disk and its emergency slot; open_freeze_window numbers them alike.
    for (std::size_t i = 0; i < count; ++i) {
        emergency_slot_mark(i, SlotRemoving);
        char why[kSnapshotMessageSize];
        const SnapshotRecord& snap = w->lvm_disks[i].snapshot;
        const int rc = remove_snapshot(snap, MessageBuffer{why, sizeof why});
        emergency_slot_mark(i, SlotEmpty);
        if (rc != 0) {
            log_write(Warn, "snapshot %s/%s still exists after a rollback: remove it manually (%s)",
                      snap.vg_name, snap.lv_name, why);
        }
    }
}

}  // namespace

bool run_hook(const char* command, const char* phase, const char* job_name,
              const char* domain_name, int32_t time_limit_s) {
    char name_env[kHookNameEnvSize];
    char phase_env[kHookPhaseEnvSize];
    char domain_env[kHookDomainEnvSize];
    format_text(name_env, sizeof name_env, "RUK_NAME=%s",
                non_empty(job_name) != nullptr ? job_name : kDefaultJobName);
    format_text(phase_env, sizeof phase_env, "RUK_PHASE=%s", phase);
    format_text(domain_env, sizeof domain_env, "RUK_XEN_DOMAIN=%s", domain_name);
    const char* env[] = {name_env, phase_env, domain_env, nullptr};
    const char* argv[] = {"/bin/sh", "-c", command, nullptr};
    char output[kHookOutputSize];
    RunResult r{};
    if (run_command(argv, env, static_cast<uint32_t>(time_limit_s), true, output, sizeof output,
                    &r) != 0) {
        log_write(Error, "%s-snapshot hook could not be started", phase);
        return false;
    }
    strip_final_whitespace(output);
    const char* sep = output[0] != '\0' ? ": " : "";
    // Asked before the exit status, so that a killed hook is reported as a timeout whatever
    // exit_code holds.
    if (r.timed_out != 0) {
        log_write(Error, "%s-snapshot hook timed out after %u s and was killed%s%s", phase,
                  static_cast<unsigned>(time_limit_s), sep, output);
    } else if (r.exit_code != 0) {
        log_write(Error, "%s-snapshot hook failed (exit status %d)%s%s", phase, r.exit_code, sep,
                  output);
    } else {
        log_write(Info, "%s-snapshot hook finished successfully%s%s", phase, sep, output);
        return true;
    }
    return false;
}

int open_freeze_window(const char* domain_name, const ResolvedDisks& disks,
                       const FreezeSettings* settings, FreezeWindow* window, MessageBuffer msg) {
    msg.clear();
    // Zeroed before the first check: after an early return window_open and lvm_count are 0, so
    // closing or abandoning the window finds nothing to do.
    std::memset(window, 0, sizeof *window);
    {
        char why[kFreezeMessageSize];
        if (!check_all_resolved(disks, MessageBuffer{why, sizeof why})) {
            msg.set(why);
            return -1;
        }
    }
    const Effective e = effective(settings);
    copy_text(window->domain_name, sizeof window->domain_name, domain_name);
    // Each group keeps the order of the input: LVM, file, LVM gives lvm_disks 0 and 1 and
    // direct_disks 0. The bound keeps both arrays within kMaxDisks.
    for (std::size_t i = 0; i < disks.count && i < kMaxDisks; ++i) {
        if (disks.disks[i].kind == DiskKind::Lvm) {
            window->lvm_disks[window->lvm_count++].disk = disks.disks[i];
        } else {
            window->direct_disks[window->direct_count++] = disks.disks[i];
        }
    }

    // Every later child (the emergency post-hook, the agents) inherits these.
    setenv("RUK_NAME", e.job, 1);
    setenv("RUK_XEN_DOMAIN", window->domain_name, 1);
    // The process itself carries "post" because the emergency post-hook inherits it; the pre-hook
    // gets "pre" from the list that run_hook builds.
    setenv("RUK_PHASE", kPhasePost, 1);

    // The command is handed over before the handlers are installed, so that a signal right after
    // the installation already finds it.
    emergency_prepare(e.post);
    emergency_install();

    // Armed before the pre-hook starts: a signal during a freeze still thaws.
    if (e.post != nullptr) emergency_set_post_hook(PostHookArmed);
    // A failed pre-hook does not stop the snapshots; it is only recorded for the report and the
    // caller.
    if (e.pre != nullptr && !run_hook(e.pre, kPhasePre, e.job, window->domain_name, e.timeout)) {
        window->pre_hook_failed = 1;
    }
    // The measured time starts after the pre-hook and ends after the post-hook, so only the
    // latter's running time counts.
    clock_gettime(CLOCK_MONOTONIC, &window->opened_at);

    // Counts the snapshots made without a gap from disk 0. If the second of three disks fails, it
    // is 1 and the rollback touches disk 0 alone.
    std::size_t created = 0;
    bool all_ok = true;
    for (std::size_t i = 0; i < window->lvm_count; ++i) {
        LvmDisk& d = window->lvm_disks[i];
        char planned[kLvNameSize];
        snapshot_lv_name(d.disk.lv.lv_name, planned, sizeof planned);
        char slot_name[kSlotNameSize];
        format_text(slot_name, sizeof slot_name, "%s/%s", d.disk.lv.vg_name, planned);
        if (d.disk.snapshot_name_taken != 0) {
            // Not through lvcreate: a signal during it would have the handler remove the
            // planned name, which here is somebody else's LV.
            msg.format("could not snapshot %s (%s): %s already exists and is not a snapshot "
                       "left by this program",
                       d.disk.spec.vdev, d.disk.spec.target, slot_name);
            all_ok = false;
            break;
        }
        // Known while lvcreate runs: a signal then removes it if it came into being.
        emergency_slot_set(i, slot_name, SlotCreating);
        char why[kSnapshotMessageSize];
        if (create_snapshot(d.disk.lv, e.job, e.size, &d.snapshot, MessageBuffer{why, sizeof why}) != 0) {
            emergency_slot_mark(i, SlotEmpty);
            msg.format("could not snapshot %s (%s): %s", d.disk.spec.vdev, d.disk.spec.target, why);
            all_ok = false;
            break;
        }
        emergency_slot_mark(i, SlotCreated);
        ++created;
    }

    // Returns with the guest still frozen and the post-hook, if there is one, still armed. The
    // caller must end this with close_freeze_window or abandon_freeze_window.
    if (all_ok && e.file_freeze) {
        window->window_open = 1;
        return 0;
    }
    // Success without file_freeze and a failed snapshot both come through here. The thaw precedes
    // the rollback, so the guest does not wait for the removals.
    if (!thaw(e.post, e.job, window->domain_name, e.timeout)) window->post_hook_failed = 1;
    window->window_seconds = seconds_since(window->opened_at);
    window->window_open = 0;
    if (all_ok) {
        log_write(Info, "domain %s: consistency window (%s): %.2f s over %zu LVM disk(s)",
                  window->domain_name, window_kind(*window), window->window_seconds,
                  static_cast<std::size_t>(window->lvm_count));
        return 0;
    }
    remove_snapshots(window, created);
    // Last, because the handler is still needed while remove_snapshots marks its slots as being
    // removed.
    restore_signal_dispositions();
    return -1;
}

int close_freeze_window(FreezeWindow* window, const FreezeSettings* settings, MessageBuffer msg) {
    msg.clear();
    // A window that was already thawed is left alone, so a second call does not run the post-hook
    // again.
    if (window->window_open == 0) return 0;
    // The window does not store the commands, so the caller has to pass the settings it opened the
    // window with.
    const Effective e = effective(settings);
    if (!thaw(e.post, e.job, window->domain_name, e.timeout)) window->post_hook_failed = 1;
    window->window_seconds = seconds_since(window->opened_at);
    window->window_open = 0;
    log_write(Info,
              "domain %s: consistency window (%s): %.2f s over %zu LVM disk(s) + %zu file disk(s)",
              window->domain_name, window_kind(*window), window->window_seconds,
              static_cast<std::size_t>(window->lvm_count),
              static_cast<std::size_t>(window->direct_count));
    return 0;
}

void abandon_freeze_window(FreezeWindow* window, const FreezeSettings* settings) {
    (void)close_freeze_window(window, settings, MessageBuffer{});
    // After a successful open every LVM disk has its snapshot, so the whole range is removed,
    // again only after the thaw.
    remove_snapshots(window, window->lvm_count);
}

}  // namespace ruk
