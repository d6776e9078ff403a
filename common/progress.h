// Progress channel: a 1208-byte record in POSIX shared memory, named
// "ruk_progress.<pid>", that monitoring tools read with the odd/even
// sequence protocol. Optional: the run goes on without it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace ruk {

inline constexpr const char* kProgressNamePrefix = "ruk_progress.";
inline constexpr uint32_t kProgressLayoutVersion = 6;
inline constexpr std::size_t kProgressRegionSize = 1208;
inline constexpr std::size_t kProgressLabelSize = 64;
inline constexpr std::size_t kProgressDetailSize = 256;
inline constexpr std::size_t kProgressStatusSize = 128;
inline constexpr std::size_t kProgressShaPathSize = 16;
inline constexpr std::size_t kProgressWorkerSlots = 64;
inline constexpr std::size_t kProgressNameSize = 64;  // recorded name, at most 63 characters

inline constexpr uint8_t kToolDomsave = 3;
inline constexpr uint8_t kToolDomload = 5;
// The family's data movers, which publish regions of their own.
inline constexpr uint8_t kToolAgent = 1;
inline constexpr uint8_t kToolRestore = 2;
// The statistics counter that holds the work done, in the unit of work_total (bytes).
inline constexpr std::size_t kWorkDoneCounter = 0;

enum ProgressState : uint8_t {
    Preparing = 0,
    JobPhase = 1,
    Finished = 3,
    Failed = 4,
};

// The shared record, little-endian, at fixed offsets (checked below).
struct ProgressRegion {
    char magic[4];                // "GORP"
    uint32_t layout_version;      // 6
    uint64_t sequence;            // odd while an update is under way
    int32_t writer_pid;
    uint8_t tool_kind;
    uint8_t tool_subkind;
    uint8_t state;
    uint8_t pad0;
    char label[kProgressLabelSize];
    char detail[kProgressDetailSize];
    uint64_t work_total;
    uint64_t stats_a[7];
    int64_t start_wall_s;
    int64_t start_mono_ms;
    int64_t elapsed_ms;
    int64_t eta_s;                // -1: unknown
    char status[kProgressStatusSize];
    uint64_t stats_b;
    uint64_t stats_c[2];
    uint32_t stats_d[2];
    int64_t worker[kProgressWorkerSlots];  // -1: unused
    uint32_t cpu_features;
    char sha_path[kProgressShaPathSize];
    unsigned char stats_e[60];
    int64_t first_stats_mono_ms;
    uint64_t child;               // process id in the low 32 bits, 0 when none
} __attribute__((packed));

static_assert(sizeof(ProgressRegion) == kProgressRegionSize);
static_assert(offsetof(ProgressRegion, sequence) == 0x008);
static_assert(offsetof(ProgressRegion, writer_pid) == 0x010);
static_assert(offsetof(ProgressRegion, state) == 0x016);
static_assert(offsetof(ProgressRegion, label) == 0x018);
static_assert(offsetof(ProgressRegion, detail) == 0x058);
static_assert(offsetof(ProgressRegion, work_total) == 0x158);
static_assert(offsetof(ProgressRegion, start_wall_s) == 0x198);
static_assert(offsetof(ProgressRegion, start_mono_ms) == 0x1A0);
static_assert(offsetof(ProgressRegion, elapsed_ms) == 0x1A8);
static_assert(offsetof(ProgressRegion, eta_s) == 0x1B0);
static_assert(offsetof(ProgressRegion, status) == 0x1B8);
static_assert(offsetof(ProgressRegion, worker) == 0x258);
static_assert(offsetof(ProgressRegion, cpu_features) == 0x458);
static_assert(offsetof(ProgressRegion, sha_path) == 0x45C);
static_assert(offsetof(ProgressRegion, first_stats_mono_ms) == 0x4A8);
static_assert(offsetof(ProgressRegion, child) == 0x4B0);

// Opens the region unless one of words[0..count) is "--no-progress"; on failure logs
// WARN "progress reporting unavailable (...)" and the run goes on without it.
void progress_open(uint8_t tool_kind, const char* label, const char* const* words, int count);

// Publishes a status line (cut to 127) with the state and the elapsed time.
void progress_stage(uint8_t state, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Publishes the work total and the work done so far (the data movers: bytes),
// the elapsed time and the estimated seconds left (-1 until something is done).
void progress_work(uint64_t total, uint64_t done);

// Publishes the child the program now waits for; 0 when it has ended.
void progress_child(pid_t pid);

// Publishes child 0 and the final state (3 or 4), then removes the region.
void progress_close(bool success);

// Name "/ruk_progress.<pid>" of a process's region, for readers and tests.
void progress_region_name(pid_t pid, char* out, std::size_t size);

// A consistent copy of a region read with the odd/even protocol; false when
// no consistent copy could be had within `attempts` tries.
bool progress_read_consistent(const volatile ProgressRegion* region, ProgressRegion* out,
                              int attempts);

}  // namespace ruk
