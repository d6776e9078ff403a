// Fuzz target of the configuration rewrite: the first byte picks the flags and the
// output size, the rest is the source text; remaps come from the reader's result.
#include <cstdint>
#include <cstring>
#include <vector>

#include "domcfg/rewrite.h"

namespace {

constexpr std::size_t kMaxInput = ruk::kMaxConfigText + 16;
constexpr std::size_t kSmallOutputs[] = {0, 1, 17, 200};

// Odd but possible restore targets: quotes, commas and blanks in them.
constexpr const char* kOddTargets[] = {"/srv/it's.img", "/srv/a,b.img", " /srv/x", "/srv/q\"'", "aio:/srv/a"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > kMaxInput) return 0;
    const uint8_t flags = data[0];
    std::vector<char> source(data + 1, data + size);
    source.push_back('\0');

    static ruk::DomainConfig config;
    ruk::parse_domain_config(source.data(), &config, ruk::MessageBuffer{});  // remaps from whatever it read
    std::vector<ruk::DiskRemap> remaps(config.disk_count);
    for (std::size_t i = 0; i < config.disk_count; ++i) {
        ruk::DiskRemap& r = remaps[i];
        std::memset(&r, 0, sizeof r);
        std::memcpy(r.vdev, config.disks[i].vdev, sizeof r.vdev);
        std::strcpy(r.backend, (flags & 0x08) ? "phy" : "file");
        if ((flags & 0x30) == 0x30)
            std::strcpy(r.target, kOddTargets[i % (sizeof kOddTargets / sizeof *kOddTargets)]);
        else
            std::memcpy(r.target, config.disks[i].target, sizeof r.target);
    }
    std::size_t remap_count = remaps.size();
    if ((flags & 0x40) && remap_count > 0) --remap_count;  // one disk without a remap entry

    const bool keep = (flags & 0x01) != 0;
    const char* new_name = (flags & 0x02) ? "restored" : ((flags & 0x04) ? "it's" : nullptr);
    const std::size_t output_size = (flags & 0x80) ? kSmallOutputs[(flags >> 4) & 3] : ruk::kRewriteOutputSize;
    std::vector<char> output(output_size + 1, 'z');
    char error[ruk::kRewriteErrorSize];
    int rc = ruk::rewrite_domain_config(source.data(), remaps.data(), remap_count, keep, new_name, output.data(),
                                        output_size, ruk::MessageBuffer{error, sizeof error});
    if (output_size > 0 && strnlen(output.data(), output_size) == output_size) __builtin_trap();
    if (output[output_size] != 'z') __builtin_trap();  // nothing written past the size
    if (rc != 0 && error[0] == '\0') __builtin_trap();
    if (rc == 0 && error[0] != '\0') __builtin_trap();
    return 0;
}
