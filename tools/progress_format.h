// The two views of the live regions: an aligned table for people and one JSON
// object per refresh for monitoring systems.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tools/progress_scan.h"

namespace ruk {

// Column widths of the table; longer texts are cut, status stays last and whole.
inline constexpr std::size_t kPidColumn = 8;
inline constexpr std::size_t kToolColumn = 12;
inline constexpr std::size_t kStateColumn = 9;
inline constexpr std::size_t kElapsedColumn = 9;
inline constexpr std::size_t kLabelColumn = 24;
inline constexpr std::size_t kChildColumn = 22;

// The prefix of a data mover's row under the run that started it.
inline constexpr const char* kMoverIndent = "  ";

// "ruk_domsave", "ruk_domload", "ruk_agent", "ruk_restore", or "tool-<kind>" for other tools of the family.
std::string tool_name(uint8_t kind);
// "preparing", "running", "finished", "failed", or "state-<n>".
std::string state_name(uint8_t state);

// Milliseconds the run has lasted: up to now while it runs, frozen once it ended.
int64_t run_elapsed_ms(const ProgressRegion& r, int64_t now_mono_ms);

// "H:MM:SS" (hours not limited to two digits).
std::string format_duration(int64_t ms);

// A text from the record made safe for a terminal: control characters and
// bytes that are not UTF-8 become '?'.
std::string printable_text(std::string_view s);

// A JSON string literal, quotes included; bytes that are not UTF-8 become U+FFFD.
std::string json_string(std::string_view s);

// How far the work of a region has come: its share of the work total (-1 when
// there is no total), and the average rate in bytes per second since the start
// (-1 until something is done).
struct WorkProgress {
    double percent = -1;
    double rate = -1;
};
WorkProgress work_progress(const ProgressRegion& r);

// "12.3 MiB/s" (B, KiB, MiB, GiB, TiB per second).
std::string format_rate(double bytes_per_s);

// "42.0%, 12.3 MiB/s, ETA 0:00:13" (the parts that are known), or "" without a work total.
std::string progress_text(const ProgressRegion& r);

// Table with a header line; "no live progress regions" when there are none. A
// data mover whose writer is the running child of a listed run is shown on its own
// row right under that run, indented, with its progress before its status.
std::string format_table(std::span<const RegionSnapshot> regions, int64_t now_mono_ms);

// One JSON object on one line, ended by a line feed. Every region carries its
// work fields; a data mover started by a listed run appears inside that run's
// object as "mover" instead of on its own.
std::string format_json(std::span<const RegionSnapshot> regions, int64_t now_mono_ms,
                        int64_t now_wall_s);

}  // namespace ruk
