// ruk_domsave --check through the real binary: the plan it prints, each kind of
// mistake it finds, and that it leaves LVM, hooks, locks and /dev/shm untouched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/fd.h"
#include "tests/domsave/harness.h"
#include "tests/support/namespace.h"

namespace ruk::test {
namespace {

// Each test writes a profile, runs the program through check(), compares the output with expected
// text, and then has expect_untouched look for side effects. The fixture gives domain web one LVM
// disk, xvda, and one file disk, xvdb, so a plan has to show both the snapshot path and the direct
// path. The lock path is fixed and lies outside the temporary directory, so a lock file left by an
// earlier run would change the result, and it is unlinked before it matters.
constexpr uint64_t kLvSize = 4 * 1024 * 1024;
const std::string kLockDir = "/run/ruk";
const std::string kLockPath = kLockDir + "/ruk_domsave.web.lock";

class DomsaveCheck : public ::testing::Test {
protected:
    void SetUp() override {
        RUK_REQUIRE_NAMESPACE();
        ::unlink(kLockPath.c_str());  // left by another test's run in this process
        b.lvm.add_lv("vg0", "web", kLvSize, "LVDATA");
        img = b.dir.write("b.img", "FILEDATA");
        key = b.dir.write("web.key", "sekrit");
        // The LVM disk is listed first and the file disk second, the reverse of the order the plan
        // must show, so the order checks cannot pass by following the configuration.
        config = b.write_domain_config("web", {"phy:/dev/vg0/web,xvda,w", "file:" + img + ",xvdb,w"});
    }

    // The extra words go last, so a test can put "--" among them without turning the fixed words
    // into forwarded ones. Both hooks log, so one that ran would show up in timeline().
    ChildResult check(const Words& extra = {}) const {
        Words w{"--check", "--config-path", b.profile, "--domain-config", config, "--name", "web",
                "--pre-snapshot", b.logging_hook("pre"), "--post-snapshot", b.logging_hook("post")};
        w.insert(w.end(), extra.begin(), extra.end());
        return b.run(w);
    }

    // Nothing a run would do before or in the freeze window happened.
    void expect_untouched(const ChildResult& r, bool lock_exists = false) const {
        EXPECT_TRUE(b.timeline().empty()) << r.err;  // no hook, no agent
        EXPECT_TRUE(b.lvm_calls("lvcreate").empty());
        EXPECT_TRUE(b.lvm_calls("lvremove").empty());
        EXPECT_FALSE(b.any_snapshot());
        EXPECT_TRUE(shm_files("ruk_progress.").empty());
        EXPECT_TRUE(shm_files("ruk_domsave_key.").empty());
        // This compares both ways: without a lock held by the test no lock file may have appeared,
        // and with one it must still be there.
        EXPECT_EQ(::access(kLockPath.c_str(), F_OK) == 0, lock_exists);
    }

    Backup b;
    std::string img, key, config;
};

TEST_F(DomsaveCheck, PrintsThePlanInRunOrderAndTouchesNothing) {
    write_file(b.profile, "[web]\napi-key = file:" + key + "\ntype = full\n");
    // The space in the --out value shows that the plan quotes a word where needed, and 2G must
    // come out as 2g in the lvcreate size.
    ChildResult r = check({"--job-name", "nightly", "--snapshot-size", "2G", "--", "--out", "/backup 1"});
    ASSERT_TRUE(r.ok()) << r.describe();
    const std::string& out = r.out;
    // The key comes last in each agent line, behind the command line's --out and the profile's
    // --type.
    const std::string key_words = " --api-key file:" + key + "\n";
    for (const std::string& line : Words{
             "domain web (" + config + "): a backup run would\n",
             "  take the run lock " + kLockPath + " (free)\n",
             "  hand the API key file:" + key + " to ruk_agent\n",
             "  pre-snapshot hook: " + b.logging_hook("pre") + " (time limit 60 s)\n",
             "  back up disk xvdb directly from " + img + " (no snapshot) as job nightly-xvdb\n",
             "    ruk_agent --source " + img + " --snapshot off --name nightly-xvdb --out '/backup 1' --type full" + key_words,
             "  back up disk xvda from snapshot vg0/web_ruksnap of vg0/web (lvcreate -L 2g) as job nightly-xvda\n",
             "    ruk_agent --source /dev/vg0/web_ruksnap --snapshot off --name nightly-xvda --out '/backup 1' --type full" + key_words,
             "  domain configuration " + config + ": job nightly-domconfig\n",
             "domain web: check passed\n"}) {
        EXPECT_TRUE(contains(out, line)) << line << "in:\n" << out;
    }
    // direct disks go first, as in the run; the post-hook closes the window after the snapshots
    EXPECT_LT(out.find("disk xvdb"), out.find("disk xvda"));
    EXPECT_LT(out.find("disk xvda"), out.find("post-snapshot hook"));
    expect_untouched(r);
}

TEST_F(DomsaveCheck, ALiteralKeyIsNeverShown) {
    write_file(b.profile, "[web]\napi-key = sekrit-literal\n");
    ::chmod(b.profile.c_str(), 0600);
    ChildResult r = check({"--no-domconfig"});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_TRUE(contains(r.out, "--api-key (literal key)\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  domain configuration: not backed up (--no-domconfig)\n"));
    // Both streams are searched, since the plan goes to standard output and the messages to
    // standard error.
    EXPECT_FALSE(contains(r.out + r.err, "sekrit-literal"));
    expect_untouched(r);
}

// Each class of mistake: the exit status a run would have had, the message, and no trace.
TEST_F(DomsaveCheck, EachMistakeFailsWithItsStatusAndTouchesNothing) {
    struct Case {
        const char* what;
        std::string profile;
        bool agent_on_path;
        bool hold_lock;
        int status;
        std::string message;  // on standard error
    } cases[] = {
        {"missing agent", "", false, false, 1, "ERROR ruk_agent: no executable file of that name on PATH ("},
        {"unreadable key file", "[web]\napi-key = file:" + b.dir.file("none.key") + "\n", true, false, 1,
         "ERROR api-key file " + b.dir.file("none.key") + " cannot be read: No such file or directory\n"},
        {"held lock", "", true, true, 1,
         "ERROR lock " + kLockPath + " is held by another run for domain web\n"},
        {"bad profile", "[web\n", true, false, 2, "error: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(kLockPath.c_str());
        write_file(b.profile, c.profile);
        b.agent_on_path = c.agent_on_path;
        // Declared inside the loop body, so the lock stays in force through the run and the checks
        // after it, and does not reach the next case.
        UniqueFd held;
        if (c.hold_lock) {
            ::mkdir(kLockDir.c_str(), 0700);  // what a run makes first
            held = UniqueFd(::open(kLockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
            ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
        }
        ChildResult r = check();
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        // Only a problem that the check itself finds is counted in the closing line; a profile
        // that does not parse ends the program with status 2.
        if (c.status == 1) {
            EXPECT_TRUE(contains(r.out, "domain web: check failed (1 problem(s))\n")) << r.out;
        }
        expect_untouched(r, c.hold_lock);
        if (c.hold_lock) {  // the lock the test holds was neither taken over nor released
            // An flock lock belongs to the open file description, so a second open of the file
            // conflicts with the first even within one process. Success here would mean that the
            // test's lock was gone.
            EXPECT_NE(::flock(UniqueFd(::open(kLockPath.c_str(), O_RDONLY)).get(), LOCK_EX | LOCK_NB), 0);
        }
    }
}

}  // namespace
}  // namespace ruk::test
