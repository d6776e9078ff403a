// Two restores of one backup at the same time, into the same places: the first is held
// in a stand-in tool (announced on a FIFO) while the second runs from start to end.
// Whatever the second made must survive the first's failure and roll-back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "restore_scene.h"
#include "tests/support/fifo.h"
#include "tests/support/namespace.h"

namespace ruk::test {
namespace {

using Words = std::vector<std::string>;

const std::string kDomload = RUK_DOMLOAD_BIN;

// Targets of their own for every disk of the scene, so that only the named thing is shared.
const Words kOtherTargets = {"--lv-name", "xvda=b-a", "--lv-name", "xvdb=b-b", "--lv-name", "xvdd=b-d",
                             "--file-name", "xvdc=b-c.img"};

ino_t inode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct TwoRuns {
    RestoreScene scene;
    Fifo phase{scene.root.file("phase")};

    ChildSpec spec(const Words& extra, std::vector<std::pair<std::string, std::string>> env = {}) const {
        ChildSpec s = scene.spec(kDomload, env);
        s.argv.insert(s.argv.end(), extra.begin(), extra.end());
        return s;
    }
    // Runs second to the end while first is held at its announcement; then lets first go
    // on (release) and returns how first ended.
    ChildResult race(Child& first, const ChildSpec& second, const std::function<void()>& release) {
        EXPECT_TRUE(phase.read_line()) << "the first run was never held";
        const ChildResult other = run_child(second);
        EXPECT_TRUE(other.ok()) << other.describe();
        release();
        return first.wait();
    }
};

// The second run takes the file name the first planned while the first is still before
// its claim (held in its first lvcreate): the first must not restore into that file, nor
// remove it when it rolls back.
TEST(DomloadConcurrency, AFileTakenAfterPlanningIsLeftToTheRunThatTookIt) {
    RUK_REQUIRE_NAMESPACE();
    TwoRuns t;
    t.scene.lvm.add_fault("block lvcreate 1 " + t.phase.path());
    Child first(t.spec({}));
    const ChildResult done = t.race(first, t.spec({"--lv-name", "xvda=b-a", "--lv-name", "xvdd=b-d"}),
                                    [&] { t.scene.lvm.release("lvcreate", 1); });
    const std::string file = t.scene.files + "/web-xvdc.img";
    EXPECT_EQ(done.exit_code, 1) << done.describe();
    EXPECT_NE(done.err.find("ERROR xvdc: " + file + " appeared after planning (another restore into the same "
                            "place?) -- refusing to touch it\n"),
              std::string::npos)
        << done.err;
    EXPECT_EQ(read_file(file), "restored xvdc");
    EXPECT_NE(read_file(t.scene.cfg + "/web.cfg").find("/dev/vg0/b-a"), std::string::npos);
    EXPECT_FALSE(t.scene.lvm.lv_exists("vg0", "web-xvda"));  // the first run's own, rolled back
    EXPECT_TRUE(t.scene.lvm.lv_exists("vg0", "b-a"));
    // Restores: the configuration job of each run and the second run's four disks.
    EXPECT_EQ(t.scene.stubs.calls("ruk_restore").size(), 6u);
}

// The second run installs the configuration name the first chose, while the first
// restores its last disk: the first must not replace it, and rolls back its own targets.
TEST(DomloadConcurrency, AConfigurationInstalledMeanwhileIsNotReplaced) {
    RUK_REQUIRE_NAMESPACE();
    const struct {
        const char* what;
        Words first_args;
        std::string name;
        std::string message;  // {cfg} is the configuration directory
    } cases[] = {
        {"a name chosen automatically", {}, "web",
         "ERROR domain name 'web' was taken while restoring ({cfg}/web.cfg exists) -- run again to choose a free "
         "name\n"},
        {"a name given with --new-name", {"--new-name", "web2"}, "web2",
         "ERROR --new-name 'web2' is already in use ({cfg}/web2.cfg exists)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TwoRuns t;
        Child first(t.spec(c.first_args, {{"RUK_STUB_BLOCK", t.phase.path()}, {"RUK_STUB_BLOCK_CALL", "5"}}));
        Words second_args = kOtherTargets;
        second_args.insert(second_args.end(), {"--new-name", c.name});
        const std::string installed = t.scene.cfg + "/" + c.name + ".cfg";
        std::string theirs;
        ino_t their_inode = 0;
        const ChildResult done = t.race(first, t.spec(second_args), [&] {
            theirs = read_file(installed);
            their_inode = inode_of(installed);
            t.scene.stubs.release("ruk_restore", 5);
        });
        EXPECT_EQ(done.exit_code, 1) << done.describe();
        std::string message = c.message;
        message.replace(message.find("{cfg}"), 5, t.scene.cfg);
        EXPECT_NE(done.err.find(message), std::string::npos) << done.err;
        EXPECT_EQ(read_file(installed), theirs);
        EXPECT_EQ(inode_of(installed), their_inode);
        EXPECT_NE(theirs.find("/dev/vg0/b-a"), std::string::npos) << theirs;
        // The first run's own targets are gone, the second run's stay.
        const std::string prefix = c.name + "-";
        EXPECT_FALSE(t.scene.lvm.lv_exists("vg0", prefix + "xvda"));
        EXPECT_FALSE(t.scene.lvm.lv_exists("vg0", prefix + "xvdd"));
        EXPECT_FALSE(path_exists(t.scene.files + "/" + prefix + "xvdc.img"));
        for (const char* lv : {"b-a", "b-b", "b-d"}) EXPECT_TRUE(t.scene.lvm.lv_exists("vg0", lv)) << lv;
        EXPECT_EQ(read_file(t.scene.files + "/b-c.img"), "restored xvdc");
    }
}

}  // namespace
}  // namespace ruk::test
