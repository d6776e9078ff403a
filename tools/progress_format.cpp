// Table and JSON rendering of progress snapshots, with the texts of the record
// treated as untrusted: cut to their fields, escaped, never sent raw to a terminal.
#include "tools/progress_format.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <ctime>

#include "common/text.h"

namespace ruk {
namespace {

// Turns snapshots that were already copied out of shared memory into a table or a line of JSON.
// format_table and format_json both ask movers_of which listed region is the child of which, skip
// such children in their main loop and place them with the run that started them. Record texts go
// through field_text first, then through printable_text for the table or json_string for JSON. The
// current time is a parameter throughout and no state is kept between calls, so the same input
// gives the same output.
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// A NUL-terminated text inside a fixed field of the record (which may lack the NUL).
std::string_view field_text(const char* field, std::size_t size) {
    // The search is bounded by the field, since strlen would run on into the next field when the
    // NUL is missing.
    const void* nul = std::memchr(field, '\0', size);
    // The view points into the record itself and is valid only as long as the snapshot is.
    return {field, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : size};
}

// Length of the valid UTF-8 sequence at s[i], or 0 when there is none.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    // Plain char may be signed, and a byte such as 0xE2 would then compare as negative.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    std::size_t len;
    uint32_t cp;
    if (c < 0x80) return 1;
    // Lead bytes C0 and C1 could only start overlong forms, so the range begins at C2 and two-byte
    // sequences need no check further down.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else return 0;
    // A text cut inside a character ends here: for "ab" followed by E2 82, i is 2 and len 3, which
    // passes the size of 4.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        // Six more bits per continuation byte: C3 A9 starts with 3 and becomes 3 * 64 + 0x29 =
        // 0xE9.
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

// Cuts or pads s (already printable) to exactly width code points.
std::string column(std::string_view s, std::size_t width) {
    std::string out;
    std::size_t points = 0, i = 0;
    while (i < s.size() && points < width) {
        std::size_t n = utf8_length(s, i);
        // Counting a stray byte as one code point keeps the loop moving.
        if (n == 0) n = 1;
        out.append(s.substr(i, n));
        i += n;
        ++points;
    }
    // The loop stops at width, so the subtraction cannot wrap. A text of 4 code points in 5 bytes
    // gets 4 blanks in a column of 8, where counting bytes would give 3.
    out.append(width - points, ' ');
    return out;
}

// One blank, then text. Appended in place: " " + text would build a temporary string
// each time (and GCC 12 at -O3 takes the insert into it for an overlapping copy).
void append_after_blank(std::string& out, std::string_view text) {
    out += ' ';
    out += text;
}

std::string child_text(const RegionSnapshot& r) {
    // The dash keeps the column from being blank, so a reader splitting rows at blanks still finds
    // something there.
    if (r.child_pid <= 0) return "-";
    std::string s = std::to_string(r.child_pid);
    if (!r.child_name.empty()) append_after_blank(s, printable_text(r.child_name));
    return s;
}

std::string iso_time(int64_t epoch_s) {
    std::time_t t = static_cast<std::time_t>(epoch_s);
    std::tm tm{};
    char buf[32];
    // A year that does not fit in tm makes gmtime_r fail, and the contents of buf are unspecified
    // when strftime returns 0; both give an empty string.
    if (gmtime_r(&t, &tm) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        return "";
    return buf;
}

}  // namespace

std::string tool_name(uint8_t kind) {
    switch (kind) {
        case kToolDomsave: return "ruk_domsave";
        case kToolDomload: return "ruk_domload";
        case kToolAgent: return "ruk_agent";
        case kToolRestore: return "ruk_restore";
        // to_string takes the byte as an integer, so kind 9 gives "tool-9" and not a control
        // character.
        default: return "tool-" + std::to_string(kind);
    }
}

std::string state_name(uint8_t state) {
    switch (state) {
        case Preparing: return "preparing";
        case JobPhase: return "running";
        case Finished: return "finished";
        case Failed: return "failed";
        default: return "state-" + std::to_string(state);
    }
}

int64_t run_elapsed_ms(const ProgressRegion& r, int64_t now_mono_ms) {
    // An ended run, or a clock reading from before the start, falls back to the time stored with
    // the last update. Without the last condition the difference would be negative.
    if (r.state == Finished || r.state == Failed || now_mono_ms < r.start_mono_ms)
        return r.elapsed_ms;
    return now_mono_ms - r.start_mono_ms;
}

std::string format_duration(int64_t ms) {
    if (ms < 0) ms = 0;
    int64_t s = ms / 1000;
    char buf[32];
    // For 3,723 s: 3723 / 3600 = 1, 62 % 60 = 2 and 3723 % 60 = 3, giving "1:02:03".
    format_text(buf, sizeof buf, "%" PRId64 ":%02" PRId64 ":%02" PRId64, s / 3600, s / 60 % 60,
                s % 60);
    return buf;
}

std::string printable_text(std::string_view s) {
    std::string out;
    // Enough for the whole result, as no step writes more bytes than it consumes.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_length(s, i);
        unsigned char c = static_cast<unsigned char>(s[i]);
        // C0 controls, DEL and the C1 controls (U+0080..U+009F) can drive a terminal.
        bool control = c < 0x20 || c == 0x7F ||
                       (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0);
        if (n == 0 || control) {
            out += '?';
            // After an invalid byte only that byte is skipped, so the next one is tried as a new
            // start. A control sequence is skipped whole, so C2 9B leaves one '?' and no stray
            // second byte.
            i += n == 0 ? 1 : n;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_length(s, i);
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (n == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            // The escape takes six characters and the NUL, which fits in 8 bytes.
            format_text(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            // C1 controls pass unchanged here, since JSON allows them in strings; only
            // printable_text replaces them.
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
    return out;
}

WorkProgress work_progress(const ProgressRegion& r) {
    WorkProgress w;
    const uint64_t done = r.stats_a[kWorkDoneCounter];
    // The cap keeps the share at 100% or less when the counter passes the total. Without a total,
    // percent stays at -1.
    if (r.work_total > 0) w.percent = 100.0 * static_cast<double>(std::min(done, r.work_total)) / r.work_total;
    // Uses the elapsed time stored in the record, not the current time, so that bytes and time
    // come from the same copy. The rate is not capped by the total, and the test for a positive
    // time avoids dividing by zero.
    if (done > 0 && r.elapsed_ms > 0) w.rate = static_cast<double>(done) * 1000.0 / static_cast<double>(r.elapsed_ms);
    return w;
}

std::string format_rate(double bytes_per_s) {
    static constexpr const char* kUnits[] = {"B/s", "KiB/s", "MiB/s", "GiB/s", "TiB/s"};
    std::size_t unit = 0;
    // 26,214,400 is divided twice and gives 25.0 MiB/s. The second condition stops at the last
    // unit, so larger values stay in TiB/s with more digits.
    while (bytes_per_s >= 1024 && unit + 1 < std::size(kUnits)) {
        bytes_per_s /= 1024;
        ++unit;
    }
    char buf[32];
    format_text(buf, sizeof buf, "%.1f %s", bytes_per_s, kUnits[unit]);
    return buf;
}

std::string progress_text(const ProgressRegion& r) {
    const WorkProgress w = work_progress(r);
    // Without a total the rate is left out as well, even if some bytes are counted.
    if (w.percent < 0) return "";
    char buf[32];
    format_text(buf, sizeof buf, "%.1f%%", w.percent);
    std::string out = buf;
    if (w.rate >= 0) out += ", " + format_rate(w.rate);
    // eta_s is in seconds while format_duration takes milliseconds. An ended run may still carry
    // its last estimate, so the state is checked too.
    if (r.eta_s >= 0 && r.state != Finished && r.state != Failed) out += ", ETA " + format_duration(r.eta_s * 1000);
    return out;
}

namespace {

// For each region, the index of the mover it started (its running child, itself
// listed), or npos.
std::vector<std::size_t> movers_of(std::span<const RegionSnapshot> regions) {
    // npos cannot be a real index, so it marks regions without a listed child.
    std::vector<std::size_t> mover(regions.size(), std::string::npos);
    for (std::size_t i = 0; i < regions.size(); ++i) {
        if (regions[i].child_pid <= 0) continue;
        // Compares all pairs, so the input need not be sorted. The test j != i keeps a region that
        // names itself as child from becoming its own mover and vanishing from the main loop.
        for (std::size_t j = 0; j < regions.size(); ++j)
            if (j != i && regions[j].pid == regions[i].child_pid) mover[i] = j;
    }
    return mover;
}

bool is_listed_mover(const std::vector<std::size_t>& mover, std::size_t j) {
    return std::find(mover.begin(), mover.end(), j) != mover.end();
}

void append_row(std::string& out, const RegionSnapshot& r, int64_t now_mono_ms, bool indented) {
    const ProgressRegion& g = r.region;
    // The indent is part of the cell: two blanks and "200" are padded to the same 8 columns, so
    // the cells to the right stay aligned.
    out += column((indented ? kMoverIndent : "") + std::to_string(r.pid), kPidColumn);
    append_after_blank(out, column(tool_name(g.tool_kind), kToolColumn));
    append_after_blank(out, column(state_name(g.state), kStateColumn));
    append_after_blank(out, column(format_duration(run_elapsed_ms(g, now_mono_ms)), kElapsedColumn));
    // Cleaning comes before cutting, because column expects printable text and counts its code
    // points.
    append_after_blank(out, column(printable_text(field_text(g.label, sizeof g.label)), kLabelColumn));
    append_after_blank(out, column(child_text(r), kChildColumn));
    std::string status = printable_text(field_text(g.status, sizeof g.status));
    const std::string work = progress_text(g);
    // The progress goes first, as in "25.0%, 25.0 MiB/s: copying", and stands alone when the
    // status is empty.
    if (!work.empty()) status = status.empty() ? work : work + ": " + status;
    append_after_blank(out, status);
    // Trailing blanks of an empty status would only confuse line-based readers.
    while (!out.empty() && out.back() == ' ') out.pop_back();
    // Line feeds inside the texts have already become '?', so a region takes exactly one line.
    out += '\n';
}

std::string json_number(double v, const char* format) {
    // WorkProgress uses -1 for values that are not known, and JSON readers get null instead.
    if (v < 0) return "null";
    char buf[48];
    format_text(buf, sizeof buf, format, v);
    return buf;
}

// The object is returned without its closing brace, so that format_json can still add "mover" to
// it; the caller must append the brace.
std::string region_json(const RegionSnapshot& r, int64_t now_mono_ms) {
    const ProgressRegion& g = r.region;
    std::string out = "{\"pid\":" + std::to_string(r.pid);
    out += ",\"tool\":" + json_string(tool_name(g.tool_kind));
    out += ",\"tool_kind\":" + std::to_string(g.tool_kind);
    out += ",\"tool_subkind\":" + std::to_string(g.tool_subkind);
    out += ",\"state\":" + json_string(state_name(g.state));
    out += ",\"state_code\":" + std::to_string(g.state);
    out += ",\"label\":" + json_string(field_text(g.label, sizeof g.label));
    out += ",\"detail\":" + json_string(field_text(g.detail, sizeof g.detail));
    out += ",\"status\":" + json_string(field_text(g.status, sizeof g.status));
    // Both keys are written in either case, so readers can rely on them and test for null.
    if (r.child_pid > 0) {
        out += ",\"child_pid\":" + std::to_string(r.child_pid);
        out += ",\"child_name\":" + (r.child_name.empty() ? std::string("null") : json_string(r.child_name));
    } else {
        out += ",\"child_pid\":null,\"child_name\":null";
    }
    out += ",\"started\":" + json_string(iso_time(g.start_wall_s));
    out += ",\"started_epoch\":" + std::to_string(g.start_wall_s);
    out += ",\"elapsed_ms\":" + std::to_string(run_elapsed_ms(g, now_mono_ms));
    // The stored value beside the running one above: with start 10,000, now 75,000 and 2,000
    // stored, elapsed_ms is 65,000 and this is 2,000.
    out += ",\"last_update_ms\":" + std::to_string(g.elapsed_ms);
    // Given as recorded whatever the state, whereas progress_text hides the estimate of an ended
    // run.
    out += ",\"eta_s\":" + (g.eta_s < 0 ? std::string("null") : std::to_string(g.eta_s));
    out += ",\"work_total\":" + std::to_string(g.work_total);
    const WorkProgress w = work_progress(g);
    // The raw counter, which may exceed work_total although percent stops at 100.
    out += ",\"work_done\":" + std::to_string(g.stats_a[kWorkDoneCounter]);
    out += ",\"percent\":" + json_number(w.percent, "%.1f");
    out += ",\"rate_bytes_per_s\":" + json_number(w.rate, "%.0f");
    out += ",\"sha_path\":" + json_string(field_text(g.sha_path, sizeof g.sha_path));
    return out;
}

}  // namespace

std::string format_table(std::span<const RegionSnapshot> regions, int64_t now_mono_ms) {
    if (regions.empty()) return "no live progress regions\n";
    // The titles use the same widths as append_row, which is what lines them up with the cells.
    std::string out = column("PID", kPidColumn) + " " + column("TOOL", kToolColumn) + " " + column("STATE", kStateColumn) +
                      " " + column("ELAPSED", kElapsedColumn) + " " + column("LABEL", kLabelColumn) + " " +
                      column("CHILD", kChildColumn) + " STATUS\n";
    const std::vector<std::size_t> mover = movers_of(regions);
    for (std::size_t i = 0; i < regions.size(); ++i) {
        // Regions found as a child are printed from the row of their parent, not here.
        if (is_listed_mover(mover, i)) continue;
        append_row(out, regions[i], now_mono_ms, false);
        if (mover[i] != std::string::npos) append_row(out, regions[mover[i]], now_mono_ms, true);
    }
    return out;
}

std::string format_json(std::span<const RegionSnapshot> regions, int64_t now_mono_ms,
                        int64_t now_wall_s) {
    std::string out = "{\"time\":" + std::to_string(now_wall_s) + ",\"regions\":[";
    const std::vector<std::size_t> mover = movers_of(regions);
    // The index cannot decide about the comma: if region 0 is a mover it is skipped, and region 1
    // is then the first one written.
    bool first = true;
    for (std::size_t i = 0; i < regions.size(); ++i) {
        if (is_listed_mover(mover, i)) continue;
        if (!first) out += ',';
        first = false;
        out += region_json(regions[i], now_mono_ms);
        // region_json leaves both objects open: the brace here closes the mover, the next one the
        // run around it.
        if (mover[i] != std::string::npos) out += ",\"mover\":" + region_json(regions[mover[i]], now_mono_ms) + '}';
        out += '}';
    }
    out += "]}\n";
    return out;
}

}  // namespace ruk
