// Fuzz target of the lvs line parser: any bytes as one line; a record it accepts
// must keep every field's width, and indenting the line changes nothing.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/lvm.h"
#include "common/text.h"

namespace {

bool field_ok(const char* text, std::size_t size, bool may_be_empty) {
    std::size_t n = strnlen(text, size);
    if (n == size) return false;  // not terminated
    if (n == 0) return may_be_empty;
    return !ruk::is_c_space(text[0]) && std::memchr(text, '|', n) == nullptr;
}

bool same(const ruk::LvInfo& a, const ruk::LvInfo& b) {
    return !std::strcmp(a.vg_name, b.vg_name) && !std::strcmp(a.lv_name, b.lv_name) &&
           !std::strcmp(a.lv_attr, b.lv_attr) && !std::strcmp(a.segtype, b.segtype) &&
           !std::strcmp(a.origin, b.origin) && a.lv_size == b.lv_size &&
           a.lv_kernel_major == b.lv_kernel_major && a.lv_kernel_minor == b.lv_kernel_minor;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    ruk::LvInfo info;
    std::memset(&info, 0x5a, sizeof info);
    const int rc = ruk::parse_lvs_line(line, &info);
    if (rc != 0 && rc != -1) __builtin_trap();
    if (size > ruk::kLvsLineMax && rc != -1) __builtin_trap();
    // lvs output reaches the parser as C text: a NUL byte never stands in a line.
    if (rc != 0 || line.find('\0') != std::string_view::npos) return 0;

    if (!field_ok(info.vg_name, sizeof info.vg_name, false) || !field_ok(info.lv_name, sizeof info.lv_name, false) ||
        !field_ok(info.lv_attr, sizeof info.lv_attr, false) || !field_ok(info.segtype, sizeof info.segtype, true) ||
        !field_ok(info.origin, sizeof info.origin, true))
        __builtin_trap();
    (void)ruk::lv_is_thin(info);

    // lvs indents its lines: two more blanks in front give the same record.
    if (size + 2 <= ruk::kLvsLineMax) {
        std::string indented = "  " + std::string(line);
        ruk::LvInfo again;
        if (ruk::parse_lvs_line(indented, &again) != 0 || !same(info, again)) __builtin_trap();
    }
    return 0;
}
