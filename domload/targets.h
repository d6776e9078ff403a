// The places a restore writes into: the check of an existing target, LV creation
// with lvcreate, and the roll-back of what a failed run created.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/fd.h"
#include "common/text.h"
#include "domload/discovery.h"
#include "domload/options.h"

namespace ruk {

inline constexpr std::size_t kTargetPathSize = 600;   // at most 599 characters
inline constexpr std::size_t kPlanNameSize = 300;     // an LV or file name: at most 299
inline constexpr std::size_t kZeroCheckWindow = 16384;
inline constexpr std::size_t kLvSizeTextSize = 32;
inline constexpr std::size_t kCheckErrorSize = 300;
inline constexpr std::size_t kLvcreateOutputSize = 1024;
inline constexpr std::size_t kLvremoveOutputSize = 256;
inline constexpr uint32_t kLvcreateTimeLimitS = 120;
inline constexpr uint32_t kLvremoveTimeLimitS = 60;

enum class TargetState : int {
    Absent = 0,    // nothing there: created by this run (lvcreate, or claimed empty as a file)
    Reusable = 1,  // right size, zero at the start: restored into, never removed
    Conflict = 2,  // something else is there: the run refuses it
};

// One disk of the restored domain.
struct DiskPlan {
    char vdev[kJobVdevSize];
    bool is_lvm;
    char volume_group[kVgNameMax + 1];  // LVM only
    char target_path[kTargetPathSize];  // "/dev/<vg>/<lv>" or "<file-disk dir>/<file>"
    uint64_t required_size;
    TargetState state;
    // Absent entries: set once this run made the LV (lvcreate) or claimed the file; only
    // these are rolled back.
    bool created;
    // A claimed file, held open for the whole run: while it is, no other file can get
    // its inode number, so the roll-back can tell the very file this run made from one
    // that has taken its name since.
    UniqueFd claimed;
    const DiskJob* job;  // in the run's JobSet
};

// 0 with *state set (for Conflict the reason is in error); -1 with a message on I/O errors.
int check_existing_target(const char* path, uint64_t required_size, TargetState* state,
                          MessageBuffer error);

// An LVM entry whose target exists: 0 when it is the LV <volume group>/<LV name> as lvs
// reports it (the device numbers match), else -1 with a message naming the vdev.
int confirm_lvm_target(const DiskPlan& entry, MessageBuffer error);

// Creates the absent file target of entry empty, with O_EXCL, and records it as this
// run's; ruk_restore then writes into it in place. 0, or -1 with a message (a file that
// appeared there since planning is another's and is left alone).
int claim_file_target(DiskPlan& entry, MessageBuffer error);

// "<KiB>K", rounded up to whole KiB and at least 1K. 0, or -1 when it does not fit.
int format_lvcreate_size(uint64_t bytes, char* out, std::size_t size);

// lvcreate for an absent LVM entry. 0, or -1 with a message. *cut_short (optional) is
// set when lvcreate did not end by itself (a signal, or stopped at the time limit): the
// LV may then exist although the call failed.
int create_target_volume(const DiskPlan& entry, MessageBuffer error,
                         bool* cut_short = nullptr);

// True when the entry's target path exists now: after a cut-short lvcreate of a target
// that was absent at planning time, the LV it names is this run's.
bool target_exists(const DiskPlan& entry);

// Removes every target this run created (absent and created) among the first count
// entries; reusable ones are never touched, nor a file that is no longer the one this
// run claimed. An LV that cannot be removed is named in a WARN line.
void roll_back_targets(std::span<const DiskPlan> plan, std::size_t count);

// The LV name: what follows the last "/" of the target path.
const char* lv_name_of(const DiskPlan& entry);

}  // namespace ruk
