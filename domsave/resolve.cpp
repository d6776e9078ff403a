// resolve_disks and check_all_resolved. Every target that is a block device is
// looked up in LVM, whatever backend the configuration names: a live LV copied
// without a snapshot would give a torn image.
#include "domsave/resolve.h"

#include <sys/stat.h>

#include <cstring>

#include "common/text.h"
#include "common/tool_output.h"

namespace ruk {
namespace {

// Sorts the selected disks into missing, direct and LVM-backed ones, then turns the missing ones
// into a single error text. resolve_disks stats each target, asks LVM about block devices alone,
// and stores the result under the disk's own index. check_all_resolved reads those entries, so it
// belongs after a resolve_disks that returned 0: a missing target does not fail the first step, a
// failed LVM query does.
constexpr int kTargetCut = 255;
constexpr std::size_t kLookupMessageSize = 256;

}  // namespace

int resolve_disks(const DomainConfig& selected, ResolvedDisks* out, MessageBuffer msg) {
    msg.clear();
    // Zero is also DiskKind::Lvm, so after a return of -1 the entries from the failing disk
    // onwards must not be read as results.
    std::memset(out, 0, sizeof *out);
    out->count = selected.disk_count;
    for (std::size_t i = 0; i < selected.disk_count && i < kMaxDisks; ++i) {
        ResolvedDisk& d = out->disks[i];
        d.spec = selected.disks[i];
        struct stat st {};
        // stat follows symbolic links, so a link is judged by the node it leads to.
        if (stat(d.spec.target, &st) != 0) {
            d.kind = DiskKind::Missing;
            format_text(d.message, sizeof d.message, "target does not exist: %.*s", kTargetCut,
                        d.spec.target);
            continue;
        }
        if (!S_ISBLK(st.st_mode)) {
            d.kind = DiskKind::Direct;
            continue;
        }
        char why[kLookupMessageSize] = {};
        int found = lookup_lv_by_device(d.spec.target, &d.lv, MessageBuffer{why, sizeof why});
        if (found == 0) {
            d.kind = DiskKind::Lvm;
        } else if (found == 1) {
            d.kind = DiskKind::Direct;
            // The lookup was handed d.lv to fill; clearing it keeps the rule that only Lvm entries
            // carry LV data.
            std::memset(&d.lv, 0, sizeof d.lv);
        } else {
            strip_final_line_breaks(why);  // it may be what lvs printed
            msg.set(why[0] != '\0' ? why : "lvm lookup failed");
            return -1;
        }
    }
    return 0;
}

bool check_all_resolved(const ResolvedDisks& disks, MessageBuffer msg) {
    msg.clear();
    char list[kMissingListMax + 1] = {};
    std::size_t used = 0;
    bool any = false;
    for (std::size_t i = 0; i < disks.count && i < kMaxDisks; ++i) {
        const ResolvedDisk& d = disks.disks[i];
        if (d.kind != DiskKind::Missing) continue;
        // Once the list is full, further missing disks still set any, so the result stays false
        // although their text is left out.
        if (used < kMissingListMax) {
            format_text(list + used, sizeof list - used, "%s%s (%s): %s", any ? "; " : "",
                        d.spec.vdev, d.spec.target, d.message);
            used += std::strlen(list + used);
        }
        any = true;
    }
    if (!any) return true;
    msg.format("not every disk could be resolved: %s", list);
    return false;
}

}  // namespace ruk
