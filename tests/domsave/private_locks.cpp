// A private /run for this test process: the tests that link it back up the same domain
// names ("web", "rt"), and ctest runs them in parallel, so in the host's lock directory
// (/run/ruk) their runs would find each other's locks.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "tests/support/namespace.h"

namespace ruk::test {
namespace {

class PrivateLockDir : public ::testing::Environment {
public:
    void SetUp() override {
        // Only in the private mount namespace: there the mount is the test's own.
        if (!in_private_namespace()) return;
        ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0)
            << "mount tmpfs on /run";
    }
};

[[maybe_unused]] ::testing::Environment* const g_private_locks =
    ::testing::AddGlobalTestEnvironment(new PrivateLockDir);

}  // namespace
}  // namespace ruk::test
