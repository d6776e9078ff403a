// The monotonic clock in the units the runtime counts in: for time limits, elapsed
// times and deadlines that a change of the wall clock must not move.
#pragma once

#include <time.h>

#include <cstdint>

namespace ruk {

inline int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

inline time_t monotonic_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

}  // namespace ruk
