// namespace_unavailable: trusts the wrapper's marker only together with a mount namespace
// other than init's, so a test binary run by hand can never touch the host's /dev.
#include "tests/support/namespace.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace ruk::test {

std::optional<std::string> namespace_unavailable() {
    if (const char* why = std::getenv("RUK_TEST_NO_NAMESPACE"); why != nullptr && *why != '\0') {
        return std::string(why);
    }
    const char* marker = std::getenv("RUK_TEST_NAMESPACE");
    if (marker == nullptr || std::string_view(marker) != "1") {
        return std::string("not started through tests/support/in_namespace.sh");
    }
    char mine[64] = {}, init[64] = {};
    if (::readlink("/proc/self/ns/mnt", mine, sizeof mine - 1) < 0) {
        return std::string("cannot read /proc/self/ns/mnt");
    }
    if (::readlink("/proc/1/ns/mnt", init, sizeof init - 1) >= 0 && std::string_view(mine) == init) {
        return std::string("still in the mount namespace of init");
    }
    return std::nullopt;
}

}  // namespace ruk::test
