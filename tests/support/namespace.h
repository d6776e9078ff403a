// Whether this test process runs in the private mount namespace that in_namespace.sh
// builds, and a macro that skips a test (with the reason) when it does not.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ruk::test {

// Nothing when /dev is the private tmpfs of in_namespace.sh; otherwise the reason why not
// (RUK_TEST_NO_NAMESPACE when the wrapper set it).
std::optional<std::string> namespace_unavailable();
inline bool in_private_namespace() { return !namespace_unavailable(); }

}  // namespace ruk::test

#define RUK_REQUIRE_NAMESPACE()                                                         \
    do {                                                                                \
        if (auto ruk_ns_reason_ = ::ruk::test::namespace_unavailable()) {               \
            GTEST_SKIP() << "needs the private mount namespace: " << *ruk_ns_reason_;   \
        }                                                                               \
    } while (0)
