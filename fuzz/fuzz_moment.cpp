// Fuzz target of the "--at" moment parser: any text is taken or refused without a
// fault, and every moment taken, written back as a UTC time stamp, reads as itself.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "domload/moment.h"

namespace {

constexpr std::size_t kMaxInput = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size > kMaxInput) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    int64_t moment = 0;
    if (!ruk::parse_moment(text, &moment)) return 0;
    char stamp[ruk::kUtcTimeSize];
    ruk::format_utc_time(moment, stamp, sizeof stamp);
    // Only years 0000 to 9999 come back as "YYYY-MM-DDTHH:MM:SSZ" (strftime does not pad
    // %Y, and gmtime gives up far out): the form the parser reads.
    if (std::strlen(stamp) != std::strlen("2027-01-04T22:00:00Z")) return 0;
    int64_t again = -1;
    if (!ruk::parse_moment(stamp, &again) || again != moment) __builtin_trap();
    return 0;
}
