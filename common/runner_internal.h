// The runner's timing knobs as parameters of one internal entry, so the
// kill grace and the final drain bound can be exercised with small values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/runner.h"

namespace ruk::detail {

// After the child is reaped, output is still read for at most this long.
inline constexpr int kRunDrainLimitMs = 2000;

struct RunTiming {
    uint32_t kill_grace_s = kRunKillGraceSeconds;
    int drain_limit_ms = kRunDrainLimitMs;
    bool never_kill = false;  // after the SIGTERM, wait as long as it takes
    uint32_t still_waiting_every_s = kRunStillWaitingEveryS;
    void (*still_waiting)(const char* program, uint32_t waited_s) = nullptr;
};

int run_command_timed(const char* const* argv, const char* const* extra_env,
                      uint32_t time_limit_s, bool capture, char* buffer, std::size_t capacity,
                      RunResult* result, const RunTiming& timing);

}  // namespace ruk::detail
