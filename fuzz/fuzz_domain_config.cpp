// Fuzz target of the domain configuration reader: any bytes, any error buffer
// size; a result it accepts must keep every limit of the record.
#include <cstdint>
#include <cstring>
#include <vector>

#include "domcfg/domain_config.h"

namespace {

constexpr std::size_t kMaxInput = ruk::kMaxConfigText + 16;  // a little over the size bound

bool terminated_within(const char* text, std::size_t size, std::size_t min, std::size_t max) {
    std::size_t n = strnlen(text, size);
    return n < size && n >= min && n <= max;
}

void check(const ruk::DomainConfig& c) {
    if (!terminated_within(c.name, sizeof c.name, 1, ruk::kDomainNameSize - 1)) __builtin_trap();
    if (c.disk_count > ruk::kMaxDisks || c.skipped_count > ruk::kMaxSkipped) __builtin_trap();
    for (std::size_t i = 0; i < c.disk_count; ++i) {
        const ruk::DiskSpec& d = c.disks[i];
        if (!terminated_within(d.vdev, sizeof d.vdev, 1, sizeof d.vdev - 1) ||
            !terminated_within(d.backend, sizeof d.backend, 0, sizeof d.backend - 1) ||
            !terminated_within(d.target, sizeof d.target, 1, sizeof d.target - 1) ||
            !terminated_within(d.format, sizeof d.format, 1, sizeof d.format - 1) || d.is_cdrom != 0 ||
            (d.readonly != 0 && d.readonly != 1))
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return 0;
    // the reader takes a NUL-terminated text; an embedded NUL simply ends it
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    static ruk::DomainConfig config;
    char error[512];
    int rc = ruk::parse_domain_config(text.data(), &config, ruk::MessageBuffer{error, sizeof error});
    if (rc == 0) check(config);
    if (rc != 0 && error[0] == '\0') __builtin_trap();
    // a small buffer only cuts the message, and no buffer changes nothing
    char small[7];
    if (ruk::parse_domain_config(text.data(), &config,
                                 ruk::MessageBuffer{small, sizeof small}) != rc) __builtin_trap();
    if (strnlen(small, sizeof small) == sizeof small) __builtin_trap();
    if (ruk::parse_domain_config(text.data(), &config, ruk::MessageBuffer{}) != rc) __builtin_trap();
    return 0;
}
