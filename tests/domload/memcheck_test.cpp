// ruk_domload under valgrind's memcheck: a whole restore into new LVs, a reused LV
// and a file, with no invalid access and no definite or indirect leak.
#include <gtest/gtest.h>

#include <string>

#include "restore_scene.h"
#include "tests/support/namespace.h"

namespace ruk::test {
namespace {

constexpr int kMemcheckErrorExit = 99;  // valgrind's status when it found an error
constexpr std::chrono::milliseconds kMemcheckTimeout{240000};

TEST(DomloadMemcheck, WholeRestoreHasNoLeakAndNoInvalidAccess) {
    RUK_REQUIRE_NAMESPACE();
    RestoreScene scene;
    ChildSpec spec = scene.spec(RUK_DOMLOAD_BIN);
    spec.argv.insert(spec.argv.begin(),
                     {RUK_VALGRIND, "--error-exitcode=" + std::to_string(kMemcheckErrorExit),
                      "--leak-check=full", "--errors-for-leak-kinds=definite,indirect",
                      "--trace-children=no", "--quiet"});
    const ChildResult done = run_child(spec, kMemcheckTimeout);
    ASSERT_TRUE(done.ok()) << done.describe();
    EXPECT_NE(done.err.find("INFO  done (domain 'web')"), std::string::npos) << done.err;
    EXPECT_EQ(scene.lvm.read_lv("vg0", "web-xvdd", 0, 13), "restored xvdd");
    EXPECT_EQ(read_file(scene.files + "/web-xvdc.img"), "restored xvdc");
    EXPECT_TRUE(path_exists(scene.cfg + "/web.cfg"));
}

}  // namespace
}  // namespace ruk::test
