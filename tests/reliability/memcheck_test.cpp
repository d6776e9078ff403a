// ruk_domsave under valgrind's memcheck (the program only, not its children): a whole
// backup of an LVM disk, a file disk and the domain configuration, with a literal API
// key, and no invalid access and no definite or indirect leak.
#include <gtest/gtest.h>

#include <string>

#include "tests/reliability/scene.h"
#include "tests/support/namespace.h"

namespace ruk::test {
namespace {

constexpr int kMemcheckErrorExit = 99;  // valgrind's status when it found an error
constexpr std::chrono::milliseconds kMemcheckTimeout{240000};

TEST(DomsaveMemcheck, WholeBackupHasNoLeakAndNoInvalidAccess) {
    RUK_REQUIRE_NAMESPACE();
    Scene s("mem", 1, true);
    ChildSpec spec;
    spec.argv = {RUK_VALGRIND, "--error-exitcode=" + std::to_string(kMemcheckErrorExit),
                 "--leak-check=full", "--errors-for-leak-kinds=definite,indirect",
                 "--trace-children=no", "--quiet", s.b.program()};
    const Words args = s.args({"--pre-snapshot", s.b.logging_hook("pre"), "--post-snapshot",
                               s.b.logging_hook("post")});
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = s.b.lvm.env({stubs_dir()});
    spec.env.push_back(s.b.stubs.env());
    const ChildResult r = run_child(spec, kMemcheckTimeout);
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(s.b.timeline(), (Words{"pre", "post", "agent web-xvdf", "agent web-xvda",
                                     "agent web-domconfig"}));
    EXPECT_FALSE(s.b.any_snapshot());
}

}  // namespace
}  // namespace ruk::test
