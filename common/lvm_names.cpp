// LVM name rules (lvm(8), "VALID NAMES") and the device-mapper name split.
#include "common/lvm_names.h"

#include <cstring>

#include "common/text.h"

namespace ruk {
namespace {

// Prefixes and parts LVM keeps for its own internal volumes.
constexpr std::string_view kReservedLvPrefixes[] = {"snapshot", "pvmove"};
// Refused anywhere in a name, while the prefixes above count only at its start: "my_tdata1" is
// reserved, "mysnapshot" is not.
constexpr std::string_view kReservedLvParts[] = {
    "_cdata", "_cmeta", "_corig", "_iorig", "_mimage", "_mlog", "_pmspare",
    "_rimage", "_rmeta", "_tdata", "_tmeta", "_vdata", "_vorigin", "_wcorig",
};

bool is_lvm_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '_' || c == '.' || c == '-';
}

// The rules both kinds of name share.
const char* common_name_problem(std::string_view name) {
    // The first problem found is returned. The empty test comes first because name.front() below
    // needs a character.
    if (name.empty()) return "it is empty";
    if (name.size() > kLvmNameMax) return "it is longer than 127 characters";
    for (char c : name) {
        if (!is_lvm_name_char(c)) return "only the characters a-z A-Z 0-9 + _ . - are allowed";
    }
    if (name.front() == '-') return "it must not begin with '-'";
    if (name == "." || name == "..") return "'.' and '..' are reserved";
    return nullptr;
}

}  // namespace

const char* vg_name_problem(std::string_view name) { return common_name_problem(name); }

// Each '-' counts twice and one more separates the parts: "my-vg" and "root" give 5 + 1 + 4 + 1 =
// 11, the length of "my--vg-root".
std::size_t dm_name_length(std::string_view vg, std::string_view lv) {
    std::size_t length = vg.size() + 1 + lv.size();
    for (std::string_view part : {vg, lv}) {
        for (char c : part) length += c == '-' ? 1 : 0;
    }
    return length;
}

const char* lv_name_problem(std::string_view vg, std::string_view name) {
    if (const char* problem = common_name_problem(name)) return problem;
    for (std::string_view prefix : kReservedLvPrefixes) {
        if (starts_with(name, prefix)) return "names beginning with 'snapshot' or 'pvmove' are reserved";
    }
    for (std::string_view part : kReservedLvParts) {
        if (name.find(part) != std::string_view::npos) {
            return "names containing _cdata, _cmeta, _corig, _iorig, _mimage, _mlog, _pmspare, _rimage, "
                   "_rmeta, _tdata, _tmeta, _vdata, _vorigin or _wcorig are reserved";
        }
    }
    // Two names that are valid alone can fail together: 70 and 60 characters without any '-' give
    // 131.
    if (dm_name_length(vg, name) > kDmNameMax) {
        return "its device-mapper name '<vg>-<lv>' (with every '-' doubled) would be longer than 127 "
               "characters";
    }
    return nullptr;
}

// The first loop finds the one single '-', the second undoubles each half: "my--vg-root" splits at
// index 6 into "my--vg" and "root", giving "my-vg" and "root".
bool split_dm_name(std::string_view dm_name, char* vg, char* lv, std::size_t size) {
    std::size_t separator = std::string_view::npos;
    for (std::size_t i = 0; i < dm_name.size(); ++i) {
        if (dm_name[i] != '-') continue;
        if (i + 1 < dm_name.size() && dm_name[i + 1] == '-') {
            ++i;  // "--": one "-" inside a name
            continue;
        }
        if (separator != std::string_view::npos) return false;  // a layer suffix
        separator = i;
    }
    if (separator == std::string_view::npos || separator == 0 || separator + 1 == dm_name.size()) {
        return false;
    }
    // Both parts are finished here before either output is written, which keeps vg and lv
    // untouched on failure.
    char parts[2][kLvmNameMax + 1];
    const std::string_view halves[2] = {dm_name.substr(0, separator), dm_name.substr(separator + 1)};
    for (int h = 0; h < 2; ++h) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < halves[h].size(); ++i) {
            // One byte stays free for the terminator; with size 0 the first character already
            // fails.
            if (n + 1 >= sizeof parts[h] || n + 1 >= size) return false;
            parts[h][n++] = halves[h][i];
            // Holds because the first loop left no single '-' within either half.
            if (halves[h][i] == '-') ++i;  // the second "-" of the pair
        }
        parts[h][n] = '\0';
    }
    copy_text(vg, size, parts[0]);
    copy_text(lv, size, parts[1]);
    return true;
}

}  // namespace ruk
