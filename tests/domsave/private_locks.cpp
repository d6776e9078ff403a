// A private lock directory for this test process: the tests that link it back up the
// same domain names ("web", "rt"), and ctest runs them in parallel, so on the host's
// /run/lock their runs would find each other's per-domain locks.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/namespace.h"

namespace ruk::test {
namespace {

class PrivateLockDir : public ::testing::Environment {
public:
    void SetUp() override {
        // Only in the private mount namespace: there the mount is the test's own.
        if (!in_private_namespace()) return;
        struct stat st {};
        const std::string dir = stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode) ? "/run/lock" : "/run";
        ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0)
            << "mount tmpfs on " << dir;
    }
};

[[maybe_unused]] ::testing::Environment* const g_private_locks =
    ::testing::AddGlobalTestEnvironment(new PrivateLockDir);

}  // namespace
}  // namespace ruk::test
