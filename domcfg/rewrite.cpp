// Rewrite of a backed-up xl domain configuration for its restored domain.
// First draft: the interface links; the rewrite itself follows.
#include "domcfg/rewrite.h"

namespace ruk {

int rewrite_domain_config(const char* source, const DiskRemap* remaps, std::size_t remap_count,
                          bool keep_network_identity, const char* new_name, char* output,
                          std::size_t output_size, char* error, std::size_t error_size) {
    (void)source;
    (void)remaps;
    (void)remap_count;
    (void)keep_network_identity;
    (void)new_name;
    if (output != nullptr && output_size > 0) output[0] = '\0';
    if (error != nullptr && error_size > 0) error[0] = '\0';
    return -1;
}

}  // namespace ruk
