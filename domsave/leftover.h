// Snapshots left behind by an interrupted run of this domain (SIGKILL, power loss):
// found and removed before the freeze window, so that they do not make every later
// lvcreate of the same name fail.
#pragma once

#include "domsave/resolve.h"

namespace ruk {

inline constexpr std::size_t kLeftoverOutputSize = 262144;

// For every Lvm disk: a snapshot named like the one this run is about to create, of
// that disk's own origin LV, carrying the "ruk_agent" tag (whatever its job tag), is
// removed with a WARN line naming it. Anything else of that name is left alone and marks
// the disk's snapshot_name_taken. A failed lvs or lvremove is logged as WARN; the run
// goes on. Call it only while holding the locks of the domain and of every origin LV.
void remove_leftover_snapshots(ResolvedDisks* disks);

}  // namespace ruk
