// Reader of xl domain configurations: the domain name and the disk list.
// First draft: the interface links; the parse itself follows.
#include "domcfg/domain_config.h"

#include <cstring>

namespace ruk {

int parse_domain_config(const char* text, DomainConfig* out, char* error, std::size_t error_size) {
    if (out != nullptr) std::memset(out, 0, sizeof *out);
    if (error != nullptr && error_size > 0) error[0] = '\0';
    (void)text;
    return -1;
}

const char* match_config_key(const char* begin, const char* end, const char* key) {
    (void)begin;
    (void)end;
    (void)key;
    return nullptr;
}

}  // namespace ruk
