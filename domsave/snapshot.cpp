// create_snapshot, remove_snapshot and their pieces: the size setting, the
// snapshot's name and the wait for its device node.
#include "domsave/snapshot.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <cstring>

#include "common/log.h"
#include "common/runner.h"
#include "common/text.h"
#include "common/tool_output.h"

namespace ruk {
namespace {

// Gives an origin LV a snapshot with a usable device path, and takes that snapshot away again.
// create_snapshot derives the name, works out the size for a thick origin, runs lvcreate and then
// polls until one of two possible paths is a block device; if neither appears, it tries to remove
// the new LV itself before it reports failure. remove_snapshot needs just the VG and LV names from
// the SnapshotRecord, which the caller keeps between the two calls and which carries all the
// state.
constexpr uint32_t kLvcreateTimeLimitS = 120;
constexpr std::size_t kLvcreateOutputSize = 1024;
constexpr uint32_t kSettleTimeLimitS = 10;
constexpr std::size_t kSettleOutputSize = 128;
constexpr uint32_t kLvremoveTimeLimitS = 60;
constexpr std::size_t kLostDeviceRemoveOutputSize = 1024;
constexpr std::size_t kLvremoveOutputSize = 512;
// With a pause of 100 ms after each try, 100 tries last about 10 seconds, plus the time udevadm
// takes.
constexpr int kDeviceTries = 100;
constexpr int kSettleAfterTries = 6;
constexpr long kDeviceTryPauseNs = 100L * 1000 * 1000;
constexpr int kRemoveAttempts = 5;
constexpr time_t kRemovePauseS = 1;
constexpr unsigned long long kMaxPercent = 100;
constexpr unsigned long long kMaxAbsolute = 1000000;
constexpr std::size_t kNameSize = 300;      // "vg/lv" and device paths
constexpr const char* kDefaultSizeOption = "-l";
constexpr const char* kDefaultSizeValue = "10%ORIGIN";

void pause_for(time_t seconds, long nanoseconds) {
    timespec ts{seconds, nanoseconds};
    // nanosleep stores the remaining time back into ts, so a signal does not shorten the pause or
    // start it afresh.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool is_block_device(const char* path) {
    struct stat st {};
    // stat follows links, so a /dev/vg/lv link counts only once the node behind it exists.
    return stat(path, &st) == 0 && S_ISBLK(st.st_mode);
}

// Device-mapper's name part: every "-" doubled.
void append_dm_part(std::string_view part, char* out, std::size_t size, std::size_t* used) {
    for (char c : part) {
        for (int n = c == '-' ? 2 : 1; n > 0; --n) {
            if (*used + 1 >= size) return;
            out[(*used)++] = c;
        }
    }
    out[*used] = '\0';
}

// Doubling the hyphens inside the names leaves a single one as the separator: VG "vg-a" with LV
// "root" gives /dev/mapper/vg--a-root, which cannot be confused with VG "vg" and LV "a-root".
void mapper_path(const char* vg, const char* lv, char* out, std::size_t size) {
    std::size_t used = copy_text(out, size, "/dev/mapper/");
    append_dm_part(vg, out, size, &used);
    if (used + 1 < size) {
        out[used++] = '-';
        out[used] = '\0';
    }
    append_dm_part(lv, out, size, &used);
}

bool wait_for_device(const char* vg, const char* lv, char* found, std::size_t size) {
    char a[kNameSize];
    char b[kNameSize];
    format_text(a, sizeof a, "/dev/%s/%s", vg, lv);
    mapper_path(vg, lv, b, sizeof b);
    for (int attempt = 1; attempt <= kDeviceTries; ++attempt) {
        if (is_block_device(a)) {
            copy_text(found, size, a);
            return true;
        }
        if (is_block_device(b)) {
            copy_text(found, size, b);
            return true;
        }
        // Reached after five pauses, about half a second in, so a node that appears quickly never
        // costs a udevadm run. The result is ignored because the next look at the paths decides.
        if (attempt == kSettleAfterTries) {
            const char* argv[] = {"udevadm", "settle", "-t", "5", nullptr};
            char out[kSettleOutputSize];
            RunResult r{};
            (void)run_command(argv, nullptr, kSettleTimeLimitS, true, out, sizeof out, &r);
        }
        pause_for(0, kDeviceTryPauseNs);
    }
    return false;
}

}  // namespace

int parse_snapshot_size(const char* setting, SnapshotSize* out) {
    if (setting == nullptr || setting[0] == '\0') {
        copy_text(out->option, sizeof out->option, kDefaultSizeOption);
        copy_text(out->value, sizeof out->value, kDefaultSizeValue);
        return 0;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long n = strtoull(setting, &end, 10);
    // Rejects text without leading digits, numbers too large for the type, and zero.
    if (end == setting || errno == ERANGE || n == 0) return -1;
    if (end[0] == '%') {
        // Nothing may follow the percent sign: "20%" becomes -l 20%ORIGIN, while "101%" and "20%x"
        // are invalid.
        if (end[1] != '\0' || n > kMaxPercent) return -1;
        copy_text(out->option, sizeof out->option, "-l");
        format_text(out->value, sizeof out->value, "%llu%%ORIGIN", n);
        return 0;
    }
    // A bare number means megabytes, so "512" becomes -L 512m. "2G" becomes -L 2g, and "2GB" fails
    // because just one unit letter is accepted.
    char unit = 'm';
    if (end[0] != '\0') {
        switch (end[0]) {
            case 'M': case 'm': unit = 'm'; break;
            case 'G': case 'g': unit = 'g'; break;
            case 'T': case 't': unit = 't'; break;
            default: return -1;
        }
        if (end[1] != '\0') return -1;
    }
    // The limit applies to the number as written, before its unit, so it is the same for m, g and
    // t.
    if (n > kMaxAbsolute) return -1;
    copy_text(out->option, sizeof out->option, "-L");
    format_text(out->value, sizeof out->value, "%llu%c", n, unit);
    return 0;
}

void snapshot_lv_name(std::string_view origin_lv, char* out, std::size_t size) {
    // A string_view need not end in a null byte, hence the explicit precision. Origins in one VG
    // that share their first 100 characters get the same snapshot name.
    format_text(out, size, "%.*s%s",
                static_cast<int>(origin_lv.size() < kSnapshotNameKeep ? origin_lv.size()
                                                                      : kSnapshotNameKeep),
                origin_lv.data(), kSnapshotSuffix);
}

int create_snapshot(const LvInfo& origin, const char* job_tag, const char* size_setting,
                    SnapshotRecord* out, MessageBuffer msg) {
    msg.clear();
    // The names are filled in before anything can fail, so a record with names is no proof of a
    // snapshot; the return value is.
    std::memset(out, 0, sizeof *out);
    copy_text(out->vg_name, sizeof out->vg_name, origin.vg_name);
    snapshot_lv_name(origin.lv_name, out->lv_name, sizeof out->lv_name);
    // Without a job tag the fixed tag is simply passed twice, which keeps both argument lists the
    // same length.
    const char* tag = job_tag != nullptr && job_tag[0] != '\0' ? job_tag : kFixedSnapshotTag;

    const bool thin = lv_is_thin(origin);
    SnapshotSize snap_size{};
    // A thin snapshot takes its space from the pool and gets no size, so for a thin origin the
    // setting is not even parsed and an invalid one goes unreported.
    if (!thin && parse_snapshot_size(size_setting, &snap_size) != 0) {
        msg.format("invalid snapshot size '%s'", size_setting != nullptr ? size_setting : "");
        return -1;
    }
    char origin_name[kNameSize];
    format_text(origin_name, sizeof origin_name, "%s/%s", origin.vg_name, origin.lv_name);

    const char* classic[] = {"lvcreate", "-s", "-y", "-n", out->lv_name,
                             snap_size.option, snap_size.value, "--addtag", kFixedSnapshotTag,
                             "--addtag", tag, origin_name, nullptr};
    // LVM marks thin snapshots to be skipped at activation by default; -kn turns that off, as
    // otherwise no device node would appear to wait for.
    const char* thin_argv[] = {"lvcreate", "-s", "-y", "-kn", "-n", out->lv_name,
                               "--addtag", kFixedSnapshotTag, "--addtag", tag, origin_name,
                               nullptr};
    char output[kLvcreateOutputSize];
    RunResult r{};
    int rc = run_lvm_tool(thin ? thin_argv : classic, kLvcreateTimeLimitS, output, sizeof output,
                          &r);
    if (rc != 0 || r.exit_code != 0) {
        strip_final_line_breaks(output);
        // The output is quoted only if the tool actually ran; otherwise a fixed text stands in.
        if (rc == 0 && output[0] != '\0') {
            msg.format("could not create the snapshot of %s: %.*s", origin_name, kChildOutputCut,
                       output);
        } else {
            msg.format("could not create the snapshot of %s: %s", origin_name, "lvcreate failed");
        }
        return -1;
    }

    if (wait_for_device(out->vg_name, out->lv_name, out->device_path, sizeof out->device_path)) {
        return 0;
    }
    // lvcreate has succeeded by now, so the LV exists and would go on taking up space. It gets one
    // removal attempt here; a failure is logged, while the message still names the missing device
    // as the cause.
    char name[kNameSize];
    format_text(name, sizeof name, "%s/%s", out->vg_name, out->lv_name);
    const char* remove_argv[] = {"lvremove", "-f", "-y", name, nullptr};
    char removal[kLostDeviceRemoveOutputSize];
    RunResult rr{};
    int rrc = run_lvm_tool(remove_argv, kLvremoveTimeLimitS, removal, sizeof removal, &rr);
    if (rrc != 0 || rr.exit_code != 0) {
        strip_final_line_breaks(removal);
        log_write(Warn, "snapshot %s still exists after its device did not appear: remove it "
                  "manually (%.*s)", name, kChildOutputCut,
                  rrc == 0 && removal[0] != '\0' ? removal : "lvremove failed");
    }
    msg.format("the snapshot device of %s did not appear", name);
    std::memset(out->device_path, 0, sizeof out->device_path);
    return -1;
}

int remove_snapshot(const SnapshotRecord& snapshot, MessageBuffer msg) {
    msg.clear();
    char name[kNameSize];
    format_text(name, sizeof name, "%s/%s", snapshot.vg_name, snapshot.lv_name);
    const char* argv[] = {"lvremove", "-f", "-y", name, nullptr};
    char output[kLvremoveOutputSize] = {};
    // Retrying helps when the device is still held open for a moment. The pause follows the last
    // attempt too, so a complete failure takes at least five seconds.
    for (int attempt = 1; attempt <= kRemoveAttempts; ++attempt) {
        RunResult r{};
        int rc = run_lvm_tool(argv, kLvremoveTimeLimitS, output, sizeof output, &r);
        if (rc == 0 && r.exit_code == 0) return 0;
        // The message quotes the last attempt only; if that one could not be run, it says "unknown
        // error" instead of quoting the buffer.
        if (rc != 0) output[0] = '\0';
        pause_for(kRemovePauseS, 0);
    }
    strip_final_line_breaks(output);
    msg.format("lvremove %s failed: %.*s", name, kChildOutputCut,
               output[0] != '\0' ? output : "unknown error");
    return -1;
}

}  // namespace ruk
