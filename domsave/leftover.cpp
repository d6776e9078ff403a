// One lvs call over the volume groups of the run's LVM disks, the match of each
// reported LV against the snapshot names of this run, and their removal.
#include "domsave/leftover.h"

#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "common/log.h"
#include "common/lvm.h"
#include "common/runner.h"
#include "common/text.h"
#include "domsave/snapshot.h"
#include "common/tool_output.h"

namespace ruk {
namespace {

constexpr char kSeparator = '|';
constexpr std::size_t kFieldCount = 4;  // vg_name, lv_name, origin, lv_tags
constexpr char kTagSeparator = ',';
constexpr std::size_t kFixedWords = 6;  // lvs and its options before the VG names

struct Reported {
    std::string_view vg, lv, origin, tags;
};

bool split_line(std::string_view line, Reported* out) {
    std::string_view f[kFieldCount];
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        std::size_t bar = line.find(kSeparator);
        if (bar == std::string_view::npos && i + 1 < kFieldCount) return false;
        f[i] = trim(line.substr(0, bar));
        line.remove_prefix(bar == std::string_view::npos ? line.size() : bar + 1);
    }
    *out = {f[0], f[1], f[2], f[3]};
    return true;
}

bool has_tag(std::string_view tags, std::string_view tag) {
    while (!tags.empty()) {
        std::size_t comma = tags.find(kTagSeparator);
        if (tags.substr(0, comma) == tag) return true;
        if (comma == std::string_view::npos) break;
        tags.remove_prefix(comma + 1);
    }
    return false;
}

// Its name, its origin and the tag every snapshot of this program carries. The job tag
// is not asked for: a run killed under another --job-name left it just the same, and
// it blocks every later lvcreate of that name.
bool is_leftover(const Reported& r, const LvInfo& origin, std::string_view snapshot) {
    return r.vg == origin.vg_name && r.lv == snapshot && r.origin == origin.lv_name &&
           has_tag(r.tags, kFixedSnapshotTag);
}

// The distinct volume groups of the Lvm disks, as lvs arguments after the fixed words.
std::size_t collect_vgs(const ResolvedDisks& disks, const char** argv) {
    std::size_t n = kFixedWords;
    for (std::size_t i = 0; i < disks.count && i < kMaxDisks; ++i) {
        if (disks.disks[i].kind != DiskKind::Lvm) continue;
        const char* vg = disks.disks[i].lv.vg_name;
        bool seen = false;
        for (std::size_t k = kFixedWords; k < n; ++k) seen = seen || std::strcmp(argv[k], vg) == 0;
        if (!seen) argv[n++] = vg;
    }
    argv[n] = nullptr;
    return n - kFixedWords;
}

void remove_one(const ResolvedDisk& disk, const char* snapshot) {
    log_write(Warn, "snapshot %s/%s was left by an interrupted run: removing it",
              disk.lv.vg_name, snapshot);
    SnapshotRecord record{};
    copy_text(record.vg_name, sizeof record.vg_name, disk.lv.vg_name);
    copy_text(record.lv_name, sizeof record.lv_name, snapshot);
    char why[kSnapshotMessageSize];
    if (remove_snapshot(record, MessageBuffer{why, sizeof why}) != 0) {
        log_write(Warn, "snapshot %s/%s left by an interrupted run could not be removed (%s)",
                  disk.lv.vg_name, snapshot, why);
    }
}

}  // namespace

void remove_leftover_snapshots(ResolvedDisks* resolved) {
    ResolvedDisks& disks = *resolved;
    const char* argv[kFixedWords + kMaxDisks + 1] = {
        "lvs", "--noheadings", "--separator", "|", "-o", "vg_name,lv_name,origin,lv_tags"};
    if (collect_vgs(disks, argv) == 0) return;

    std::unique_ptr<char[]> output(new (std::nothrow) char[kLeftoverOutputSize]);
    if (!output) return;
    RunResult r{};
    const int rc = run_lvm_tool(argv, kLvsTimeLimitS, output.get(), kLeftoverOutputSize, &r);
    if (rc != 0 || r.exit_code != 0) {
        strip_final_line_breaks(output.get());
        log_write(Warn, "could not look for snapshots left by an interrupted run: %.*s",
                  kChildOutputCut, rc == 0 && output[0] != '\0' ? output.get() : "lvs failed");
        return;
    }

    for (std::size_t i = 0; i < disks.count && i < kMaxDisks; ++i) {
        ResolvedDisk& d = disks.disks[i];
        if (d.kind != DiskKind::Lvm) continue;
        char snapshot[kLvNameSize];
        snapshot_lv_name(d.lv.lv_name, snapshot, sizeof snapshot);
        std::string_view rest = output.get();
        while (!rest.empty()) {
            std::size_t nl = rest.find('\n');
            Reported line;
            if (split_line(rest.substr(0, nl), &line) && line.vg == d.lv.vg_name &&
                line.lv == snapshot) {
                if (is_leftover(line, d.lv, snapshot)) {
                    remove_one(d, snapshot);
                } else {
                    d.snapshot_name_taken = 1;
                }
                break;
            }
            rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        }
    }
}

}  // namespace ruk
