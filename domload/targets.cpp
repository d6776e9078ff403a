// Existing-target check, LV creation and roll-back for the restore run.
#include "domload/targets.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/fd.h"
#include "common/log.h"
#include "common/lvm.h"
#include "common/progress.h"
#include "common/runner.h"
#include "common/text.h"
#include "common/tool_output.h"
#include "domload/signature_probe.h"

namespace ruk {
namespace {

// Decides whether a restore may write to a target, creates the targets that are absent, and takes
// them away again after a failure. check_existing_target gives a path its state; absent entries
// then go through create_target_volume or claim_file_target, and confirm_lvm_target ties an
// existing path to the planned LV. roll_back_targets relies on the state from planning together
// with the created flag. claim_file_target sets that flag itself, but create_target_volume takes a
// const entry and leaves it alone.
constexpr uint64_t kKiB = 1024;
constexpr mode_t kClaimedFileMode = 0600;  // a disk image holds the guest's data
constexpr std::size_t kLvsReplySize = 1024;  // what lvs said when it failed

bool all_zero(const unsigned char* bytes, std::size_t count) {
    return std::all_of(bytes, bytes + count, [](unsigned char b) { return b == 0; });
}

// Both are needed: ran tells whether the tool could be run at all, exit_code how it ended.
bool run_ok(int ran, const RunResult& result) { return ran == 0 && result.exit_code == 0; }

}  // namespace

// Goes from cheap to thorough tests: existence, size, leading zeros, then signatures. A conflict
// also returns 0, so the caller has to look at *state; on -1 *state is left unwritten.
int check_existing_target(const char* path, uint64_t required_size, TargetState* state,
                          MessageBuffer message) {
    message.clear();
    // lstat: a link that leads nowhere is something there, not room for a new target.
    // Only a path that is certainly free counts as absent, since the roll-back of a
    // failed run removes absent targets again.
    struct stat st {};
    if (::lstat(path, &st) != 0) {
        // Other errors, such as a directory that may not be searched, do not prove the path is
        // free.
        if (errno != ENOENT) {
            message.format("cannot open %s: %s", path, std::strerror(errno));
            return -1;
        }
        *state = TargetState::Absent;
        return 0;
    }
    // O_NONBLOCK: a FIFO at the target path fails the size test instead of hanging.
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // lstat saw the link itself while open follows it, so ENOENT here means the link's destination
    // is missing. If a plain file vanished between the two calls, the general error below applies.
    if (!fd && errno == ENOENT && S_ISLNK(st.st_mode)) {
        *state = TargetState::Conflict;
        message.format("%s already exists as a symbolic link to nothing -- refusing to restore "
                       "through it",
                       path);
        return 0;
    }
    if (!fd) {
        message.format("cannot open %s: %s", path, std::strerror(errno));
        return -1;
    }
    // Seeking to the end gives the size of block devices too, for which st_size does not hold it.
    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0) {
        message.format("cannot determine the size of %s: %s", path, std::strerror(errno));
        return -1;
    }
    const auto actual = static_cast<uint64_t>(end);
    // The match must be exact: a larger target is refused just like a smaller one.
    if (actual != required_size) {
        *state = TargetState::Conflict;
        message.format("%s already exists with size %llu, expected %llu", path,
                       static_cast<unsigned long long>(actual),
                       static_cast<unsigned long long>(required_size));
        return 0;
    }
    // Never more than the bytes buffer holds: a 1 MiB target is checked over 16384 bytes, a
    // 4096-byte one over all its 4096.
    const std::size_t window =
        static_cast<std::size_t>(std::min<uint64_t>(required_size, kZeroCheckWindow));
    // The size test left the offset at the end, where a read would return nothing.
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
        message.format("cannot seek %s: %s", path, std::strerror(errno));
        return -1;
    }
    // Required and actual size are both 0 here, so there is no content to lose and nothing to
    // probe.
    if (window == 0) {
        *state = TargetState::Reusable;
        return 0;
    }
    unsigned char bytes[kZeroCheckWindow];
    std::size_t filled = 0;
    // read may return fewer bytes than asked, so it is repeated until the window is full; all_zero
    // must not see bytes that were never filled.
    while (filled < window) {
        const ssize_t n = ::read(fd.get(), bytes + filled, window - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            message.format("cannot read %s: %s", path, std::strerror(errno));
            return -1;
        }
        // The size was measured before, so an early end means the file shrank meanwhile; that is
        // an error, not a conflict.
        if (n == 0) {
            fd.reset();
            message.format("%s: short read while checking for zero content", path);
            return -1;
        }
        filled += static_cast<std::size_t>(n);
    }
    if (!all_zero(bytes, window)) {
        *state = TargetState::Conflict;
        message.format("%s already exists and its first %zu bytes are not all zero -- refusing to "
                       "overwrite what might be real data",
                       path, window);
        return 0;
    }
    // Zeros at the start prove little: btrfs keeps its superblock at 64 KiB, ZFS and some
    // RAID layouts keep their metadata at the end.
    char found[kSignatureTypeSize];
    // Only None makes the target reusable. A failed probe leaves the switch and becomes an error,
    // since nothing is known about the content.
    switch (probe_signature(fd.get(), found, sizeof found)) {
    case SignatureProbe::None:
        *state = TargetState::Reusable;
        return 0;
    case SignatureProbe::Found:
        *state = TargetState::Conflict;
        message.format("%s already exists and carries a %s signature -- refusing to overwrite "
                       "what might be real data",
                       path, found);
        return 0;
    case SignatureProbe::Several:
        *state = TargetState::Conflict;
        message.format("%s already exists and carries several signatures -- refusing to "
                       "overwrite what might be real data",
                       path);
        return 0;
    case SignatureProbe::Failed:
        break;
    }
    message.format("cannot probe %s for signatures: %s", path, found);
    return -1;
}

// Rounds up so that the volume is never smaller than asked: 1024 bytes give "1K", 1025 give "2K",
// and 0 gives "1K".
int format_lvcreate_size(uint64_t bytes, char* out, std::size_t size) {
    // Divide first: adding 1023 to a size near 2^64 would wrap around.
    uint64_t kib = bytes / kKiB + (bytes % kKiB != 0 ? 1 : 0);
    if (kib == 0) kib = 1;
    const int n = std::snprintf(out, size, "%lluK", static_cast<unsigned long long>(kib));
    // snprintf returns the length it wanted to write, so n >= size means the text was cut; a cut
    // number would ask for a wrong size.
    if (n <= 0 || static_cast<std::size_t>(n) >= size) return -1;
    return 0;
}

// Returns a pointer into entry.target_path, valid only as long as the entry is. A path without a
// slash is the name itself.
const char* lv_name_of(const DiskPlan& entry) {
    const char* slash = std::strrchr(entry.target_path, '/');
    return slash != nullptr ? slash + 1 : entry.target_path;
}

int create_target_volume(const DiskPlan& entry, MessageBuffer message, bool* cut_short) {
    message.clear();
    if (cut_short != nullptr) *cut_short = false;
    char size_text[kLvSizeTextSize];
    if (format_lvcreate_size(entry.required_size, size_text, sizeof size_text) != 0) {
        message.format("%s: required size does not fit an lvcreate size argument", entry.vdev);
        return -1;
    }
    const char* lv_name = lv_name_of(entry);
    progress_stage(Preparing, "%s: creating LV %s/%s", entry.vdev, entry.volume_group, lv_name);
    const char* argv[] = {"lvcreate", "-y", "-n", lv_name, "-L", size_text, entry.volume_group,
                          nullptr};
    char output[kLvcreateOutputSize];
    // Keeps the buffer a valid empty string if the tool never writes to it, because the failure
    // path reads it.
    output[0] = '\0';
    RunResult result{};
    const int ran =
        run_lvm_tool(argv, kLvcreateTimeLimitS, output, sizeof output, &result);
    if (run_ok(ran, result)) return 0;
    strip_final_line_breaks(output);  // quoted inside one ERROR line
    // Set only if lvcreate was started and then timed out or left a negative exit code. An
    // ordinary nonzero exit leaves it false, as does a tool that could not be run.
    if (cut_short != nullptr) *cut_short = ran == 0 && (result.timed_out != 0 || result.exit_code < 0);
    message.format("%s: could not create LV %s/%s: %.*s", entry.vdev, entry.volume_group,
                   lv_name, kChildOutputCut, output[0] != '\0' ? output : "lvcreate failed");
    return -1;
}

// Guards against a path that exists but leads to some other device: lvs is asked by device, and
// its answer must match both the planned group and LV name.
int confirm_lvm_target(const DiskPlan& entry, MessageBuffer message) {
    message.clear();
    LvInfo lv{};
    char lvs_error[kLvsReplySize];
    const int found = lookup_lv_by_device(entry.target_path, &lv, MessageBuffer{lvs_error, sizeof lvs_error});
    if (found < 0) {
        message.format("%s: cannot ask lvs about %s: %.*s", entry.vdev, entry.target_path,
                       kChildOutputCut, lvs_error);
        return -1;
    }
    // A positive result of the lookup also ends in the refusal below; it is not treated as a
    // match.
    if (found == 0 && std::strcmp(lv.vg_name, entry.volume_group) == 0 &&
        std::strcmp(lv.lv_name, lv_name_of(entry)) == 0) {
        return 0;
    }
    message.format("%s: %s exists but is not the LV %s/%s that lvs reports -- refusing to "
                   "restore into it",
                   entry.vdev, entry.target_path, entry.volume_group, lv_name_of(entry));
    return -1;
}

int claim_file_target(DiskPlan& entry, MessageBuffer message) {
    message.clear();
    // O_EXCL makes the existence test and the creation one step, so of two runs claiming the same
    // path only one succeeds. It also refuses a symbolic link at that name.
    UniqueFd fd(::open(entry.target_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       kClaimedFileMode));
    if (!fd && errno == EEXIST) {
        message.format("%s: %s appeared after planning (another restore into the same place?) "
                       "-- refusing to touch it",
                       entry.vdev, entry.target_path);
        return -1;
    }
    if (!fd) {
        message.format("%s: cannot create %s: %s", entry.vdev, entry.target_path,
                       std::strerror(errno));
        return -1;
    }
    // The descriptor is kept rather than closed because roll_back_targets compares its inode with
    // the one at the path.
    entry.claimed = std::move(fd);
    entry.created = true;
    return 0;
}

// Follows links, unlike the lstat in check_existing_target, so a link leading nowhere counts as
// not existing.
bool target_exists(const DiskPlan& entry) {
    struct stat st {};
    return ::stat(entry.target_path, &st) == 0;
}

// Carries on past entries it cannot remove, so one failure does not keep the others from being
// cleaned up. A count beyond the plan is cut to its size.
void roll_back_targets(std::span<const DiskPlan> plan, std::size_t count) {
    for (const DiskPlan& entry : plan.first(std::min(count, plan.size()))) {
        // Only what this run made: a target that was absent at planning time and then
        // created by lvcreate or claimed. Anything else at that path now is someone else's.
        if (entry.state != TargetState::Absent || !entry.created) continue;
        if (!entry.is_lvm) {
            struct stat now {};
            struct stat made {};
            // lstat looks at the name itself, so a symbolic link put there since is not mistaken
            // for the claimed file. Device and inode must both match, as inode numbers are unique
            // only within one file system.
            if (::lstat(entry.target_path, &now) == 0 && ::fstat(entry.claimed.get(), &made) == 0 &&
                now.st_dev == made.st_dev && now.st_ino == made.st_ino) {
                (void)::unlink(entry.target_path);
            }
            continue;
        }
        // Room for the group name, the slash, and the LV name with its final null.
        char name[kVgNameMax + 1 + kPlanNameSize];
        format_text(name, sizeof name, "%s/%s", entry.volume_group, lv_name_of(entry));
        const char* argv[] = {"lvremove", "-f", "-y", name, nullptr};
        char output[kLvremoveOutputSize];
        RunResult result{};
        const int ran =
            run_lvm_tool(argv, kLvremoveTimeLimitS, output, sizeof output, &result);
        if (!run_ok(ran, result)) log_write(Warn, "could not roll back LV %s: remove it manually", name);
    }
}

}  // namespace ruk
