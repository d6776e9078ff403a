// The exit statuses of every program of the system (both programs, the data movers,
// ruk_progress): done, the run failed, a usage or configuration error.
#pragma once

namespace ruk {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// A child whose program could not be executed (the shell's convention): the LVM lookup
// and the movers tell a missing program by it.
inline constexpr int kExecFailedStatus = 127;

}  // namespace ruk
