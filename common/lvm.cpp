// LVM queries through `lvs` and `vgs`: one line of lvs output parsed into an LvInfo,
// the lookup of a block device's logical volume by kernel device number, and the
// test whether a volume group exists.
#include "common/lvm.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/log.h"
#include "common/runner.h"
#include "common/text.h"

namespace ruk {
namespace {

constexpr char kLvsSeparator = '|';
constexpr std::size_t kLvsFieldCount = 8;
constexpr const char* kLvsMissingMessage = "the lvm tools (lvs) are not installed";
// parse_lvs_line reads the columns by position, so the -o list, its order and kLvsFieldCount
// change together, and the separator has to equal kLvsSeparator. "--units b --nosuffix" makes
// lv_size a bare byte count.
constexpr const char* kLvsArgv[] = {
    "lvs", "--noheadings", "--separator", "|", "--units", "b", "--nosuffix", "-o",
    "vg_name,lv_name,lv_attr,lv_size,segtype,origin,lv_kernel_major,lv_kernel_minor",
    nullptr,
};
constexpr const char* kVgsArgv[] = {"vgs", "--noheadings", "-o", "vg_name", nullptr};
constexpr const char* kVgsFailedMessage = "vgs failed";

// Numbers are read the way strtoull/strtoll read them. The fields are views into a
// longer line, so each is copied first to end the number where the field ends.
bool read_unsigned(std::string_view field, uint64_t* out) {
    char copy[kLvsLineMax + 1];
    copy_text(copy, sizeof copy, field);
    char* end = nullptr;
    unsigned long long value = std::strtoull(copy, &end, 10);
    // Text after the digits is ignored: "4096B" reads as 4096.
    if (end == copy) return false;  // no digits at the start
    *out = value;
    return true;
}

// -1 for an empty field (an inactive LV has no kernel device numbers).
int64_t read_kernel_number(std::string_view field) {
    if (field.empty()) return -1;
    char copy[kLvsLineMax + 1];
    copy_text(copy, sizeof copy, field);
    return std::strtoll(copy, nullptr, 10);
}

}  // namespace

// A line such as "  vg0|root|-wi-ao----|1073741824|linear||253|0" gives vg0/root, 1073741824
// bytes, an empty origin and device 253:0.
int parse_lvs_line(std::string_view line, LvInfo* out) {
    if (out == nullptr || line.size() > kLvsLineMax) return -1;

    std::string_view fields[kLvsFieldCount];
    std::string_view rest = line;
    // The first seven fields must each end in a bar, so a line with fewer than seven bars is
    // refused; the eighth runs to the end or to an extra bar, and what follows that is dropped.
    for (std::size_t i = 0; i + 1 < kLvsFieldCount; ++i) {
        std::size_t bar = rest.find(kLvsSeparator);
        if (bar == std::string_view::npos) return -1;
        fields[i] = rest.substr(0, bar);
        rest.remove_prefix(bar + 1);
    }
    fields[kLvsFieldCount - 1] = rest.substr(0, rest.find(kLvsSeparator));
    for (auto& f : fields) f = trim(f);

    if (fields[0].empty() || fields[1].empty() || fields[2].empty()) return -1;

    uint64_t size = 0;
    if (!read_unsigned(fields[3], &size)) return -1;

    // Built aside and copied at the end, so a refused line leaves *out as it was.
    LvInfo info{};
    copy_text(info.vg_name, sizeof info.vg_name, fields[0]);
    copy_text(info.lv_name, sizeof info.lv_name, fields[1]);
    copy_text(info.lv_attr, sizeof info.lv_attr, fields[2]);
    info.lv_size = size;
    copy_text(info.segtype, sizeof info.segtype, fields[4]);
    copy_text(info.origin, sizeof info.origin, fields[5]);
    info.lv_kernel_major = read_kernel_number(fields[6]);
    info.lv_kernel_minor = read_kernel_number(fields[7]);
    *out = info;
    return 0;
}

namespace {

void warn_still_waiting(const char* program, uint32_t waited_s) {
    log_write(Warn,
              "%s has not ended %u s after its time limit: still waiting for it (an LVM tool is "
              "never killed)",
              program, static_cast<unsigned>(waited_s));
}

}  // namespace

int run_lvm_tool(const char* const* argv, uint32_t time_limit_s, char* buffer,
                 std::size_t capacity, RunResult* result) {
    return run_command_never_kill(argv, nullptr, time_limit_s, true, buffer, capacity, result,
                                  warn_still_waiting);
}

bool lv_is_thin(const LvInfo& lv) {
    // 'V' is the attribute of a thin volume; the segment type test also takes a pool, as
    // "thin-pool" contains "thin".
    return lv.lv_attr[0] == 'V' || std::strstr(lv.segtype, "thin") != nullptr;
}

int lookup_lv_by_device(const char* path, LvInfo* out, MessageBuffer msg) {
    msg.clear();
    struct stat st {};
    // Anything but an existing block device is answered without starting lvs.
    if (path == nullptr || stat(path, &st) != 0 || !S_ISBLK(st.st_mode)) return 1;
    // st_rdev is the device the node stands for, st_dev the file system that holds the node.
    // Comparing numbers rather than names lets /dev/<vg>/<lv>, /dev/mapper and /dev/dm-N paths all
    // find the same LV.
    const int64_t want_major = major(st.st_rdev);
    const int64_t want_minor = minor(st.st_rdev);

    std::unique_ptr<char[]> output(new (std::nothrow) char[kLvsOutputSize]);
    if (!output) return -1;

    RunResult run{};
    int rc = run_lvm_tool(kLvsArgv, kLvsTimeLimitS, output.get(), kLvsOutputSize, &run);
    if (rc != 0 || run.exit_code != 0) {
        // Tested before the general failure: a host without lvs answers "not an LV" rather than an
        // error.
        if (rc == 0 && run.exit_code == kExecFailedStatus) {
            msg.set(kLvsMissingMessage);
            return 1;
        }
        // When the runner itself failed, the buffer is not used as message text.
        msg.set(rc == 0 ? output.get() : "");
        return -1;
    }

    std::string_view rest = output.get();
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // npos + 1 would wrap to 0, and the loop would never end on a last line without a newline.
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (line.empty()) continue;
        LvInfo info;
        if (parse_lvs_line(line, &info) != 0) continue;
        // Inactive LVs carry -1 and so never match a real device number.
        if (info.lv_kernel_major == want_major && info.lv_kernel_minor == want_minor) {
            if (out != nullptr) *out = info;
            return 0;
        }
    }
    return 1;
}

int volume_group_exists(std::string_view vg, MessageBuffer msg) {
    msg.clear();
    std::unique_ptr<char[]> output(new (std::nothrow) char[kVgsOutputSize]);
    if (!output) {
        msg.set(kVgsFailedMessage);
        return -1;
    }
    // Lets the failure branch test for output even if the runner wrote nothing into the buffer.
    output[0] = '\0';
    RunResult run{};
    const int rc = run_lvm_tool(kVgsArgv, kVgsTimeLimitS, output.get(), kVgsOutputSize, &run);
    if (rc == 0 && run.exit_code == kExecFailedStatus) return 0;  // no LVM here: no VG either
    if (rc != 0 || run.exit_code != 0) {
        msg.set(rc == 0 && output[0] != '\0' ? output.get() : kVgsFailedMessage);
        return -1;
    }
    std::string_view rest = output.get();
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = trim(rest.substr(0, nl));
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        // The whole name has to match, so "vg1" is not found in "vg10"; blank lines are passed
        // over, so an empty vg yields 0.
        if (!line.empty() && line == vg) return 1;
    }
    return 0;
}

}  // namespace ruk
