// The per-domain lock: a second run of the same domain stops at once and touches
// nothing; a run after one killed by SIGKILL removes the snapshots that run left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/reliability/scene.h"
#include "tests/support/fifo.h"
#include "tests/support/namespace.h"

namespace ruk::test {
namespace {

class DomsaveLock : public ::testing::Test {
protected:
    void SetUp() override { RUK_REQUIRE_NAMESPACE(); }
};

// The descriptors of a process that name path.
int descriptors_on(pid_t pid, const std::string& path) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        n += std::filesystem::read_symlink(e.path(), ec) == path ? 1 : 0;
    }
    return n;
}

TEST_F(DomsaveLock, ASecondRunOfTheDomainStopsAtOnceAndTouchesNothing) {
    Scene s("lock", 1, false);
    Fifo hook(s.b.dir.file("hook.fifo"));
    const std::string release = s.b.dir.file("release");
    ASSERT_EQ(mkfifo(release.c_str(), 0600), 0);
    // The first run's pre-hook announces itself, then waits for the test.
    const std::string pre = "echo \"hook $$\" >'" + hook.path() + "'; read -r _ <'" + release + "'";
    auto first = s.b.start(s.args({"--pre-snapshot", pre}));
    const std::optional<std::string> line = hook.read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(descriptors_on(announced_pid(*line), s.lock_path()), 0) << "a hook holds the lock";

    const ChildResult second = s.b.run(s.args({"--pre-snapshot", s.b.logging_hook("second pre"),
                                              "--post-snapshot", s.b.logging_hook("second post")}));
    EXPECT_EQ(second.exit_code, 1) << second.describe();
    EXPECT_TRUE(contains(second.err, "ERROR lock " + s.lock_path() +
                                         " is held by another run for domain " + s.name))
        << second.err;
    EXPECT_TRUE(s.b.timeline().empty());  // no hook of the second run
    EXPECT_TRUE(s.b.lvm_calls("lvcreate").empty());
    EXPECT_TRUE(s.b.agent_calls().empty());

    EXPECT_TRUE(write_to_fifo(release));
    const ChildResult& done = first->wait();
    EXPECT_TRUE(done.ok()) << done.describe();
    EXPECT_FALSE(s.b.any_snapshot());
    const ChildResult third = s.b.run(s.args({"--no-domconfig"}));  // the lock went with the run
    EXPECT_TRUE(third.ok()) << third.describe();
}

TEST_F(DomsaveLock, ARunAfterAKilledOneRemovesTheSnapshotsItLeft) {
    Scene s("kill");
    Fifo blocked(s.b.dir.file("agent.fifo"));
    s.b.env = {{"RUK_STUB_BLOCK", blocked.path()}, {"RUK_STUB_BLOCK_JOB", "web-xvda"}};
    auto killed = s.b.start(s.args());
    ASSERT_TRUE(blocked.read_line());
    killed->signal(SIGKILL);  // as a lost host would: no cleanup at all
    EXPECT_TRUE(killed->wait().killed_by(SIGKILL));
    EXPECT_EQ(s.b.stubs.kill_blocked(), 1);
    ASSERT_TRUE(s.b.lvm.lv_exists(s.vg, "a_ruksnap"));
    ASSERT_TRUE(s.b.lvm.lv_exists(s.vg, "b_ruksnap"));

    s.b.env.clear();
    const std::size_t calls_before = s.b.lvm.calls().size();
    const ChildResult r = s.b.run(s.args());
    EXPECT_TRUE(r.ok()) << r.describe();
    for (const char* lv : {"a_ruksnap", "b_ruksnap"}) {
        EXPECT_TRUE(contains(r.err, "WARN  snapshot " + s.vg + "/" + lv +
                                        " was left by an interrupted run: removing it"))
            << r.err;
    }
    // Removed before the new snapshots are made, then each new one after its job.
    Words order;
    const std::vector<ToolCall> calls = s.b.lvm.calls();
    for (std::size_t i = calls_before; i < calls.size(); ++i) {
        if (calls[i].tool == "lvcreate" || calls[i].tool == "lvremove") {
            order.push_back(calls[i].tool + " " + calls[i].args.back());
        }
    }
    const std::string a = s.vg + "/a", b = s.vg + "/b";
    EXPECT_EQ(order, (Words{"lvremove " + a + "_ruksnap", "lvremove " + b + "_ruksnap",
                            "lvcreate " + a, "lvcreate " + b, "lvremove " + a + "_ruksnap",
                            "lvremove " + b + "_ruksnap"}));
    EXPECT_FALSE(s.b.any_snapshot());
}

// A snapshot of its own name and origin with the "ruk_agent" tag is removed, whatever
// job made it (a run killed under another --job-name blocks lvcreate all the same); one
// of another origin, without the tag, or not a snapshot at all is some other program's.
TEST_F(DomsaveLock, OnlyItsOwnLeftoverIsRemoved) {
    struct Case {
        const char* what;
        Words lvcreate;  // the stand-in lvcreate call that leaves a_ruksnap; empty: a plain LV
        bool removed;
    } cases[] = {
        {"its own", {"--addtag", "ruk_agent", "--addtag", "web", "%vg/a"}, true},
        {"another job", {"--addtag", "ruk_agent", "--addtag", "nightly", "%vg/a"}, true},
        {"no job tag", {"--addtag", "ruk_agent", "%vg/a"}, true},
        {"another origin", {"--addtag", "ruk_agent", "--addtag", "web", "%vg/b"}, false},
        {"no ruk_agent tag", {"--addtag", "web", "%vg/a"}, false},
        {"not a snapshot", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s("own", 2, false);
        if (c.lvcreate.empty()) {
            s.b.lvm.add_lv(s.vg, "a_ruksnap", kSceneLvSize, "", LvOptions().tags({"ruk_agent", "web"}));
        } else {
            ChildSpec spec;
            spec.argv = {"lvcreate", "-s", "-y", "-n", "a_ruksnap", "-L", "4m"};
            for (const std::string& w : c.lvcreate) {
                spec.argv.push_back(w.starts_with("%vg") ? s.vg + w.substr(3) : w);
            }
            spec.env = s.b.lvm.env();
            ASSERT_TRUE(run_child(spec).ok());
        }
        const ChildResult r = s.b.run(s.args({"--no-domconfig"}));
        EXPECT_EQ(r.ok(), c.removed) << r.describe();
        EXPECT_EQ(contains(r.err, "left by an interrupted run"), c.removed) << r.err;
        EXPECT_EQ(s.b.lvm.lv_exists(s.vg, "a_ruksnap"), !c.removed);
    }
}

TEST_F(DomsaveLock, ALookForLeftoversThatFailsOnlyWarns) {
    Scene s("lvs", 1, false);
    s.b.lvm.add_fault("fail lvs 2 5 Volume group is busy");  // the first lvs resolves the disk
    const ChildResult r = s.b.run(s.args({"--no-domconfig"}));
    EXPECT_TRUE(r.ok()) << r.describe();
    EXPECT_TRUE(contains(r.err, "WARN  could not look for snapshots left by an interrupted run: "
                                "Volume group is busy\n"))
        << r.err;
    EXPECT_TRUE(one_line_per_message(r.err)) << r.err;
}

TEST_F(DomsaveLock, ANameWithASlashIsRefusedBeforeAnythingRuns) {
    Scene s("slash", 1, false);
    const ChildResult r = s.b.run({"--domain-config", s.config, "--name", "a/b"});
    EXPECT_EQ(r.exit_code, 2) << r.describe();
    EXPECT_EQ(r.err, "error: --name must not contain '/': a/b\n");
    EXPECT_TRUE(s.b.lvm.calls().empty());
}

// Two names for one domain (two profile sections with one domain configuration): the
// second run stops before it touches the LVs the first one snapshots, also before it
// could take the first one's snapshots for leftovers of an interrupted run.
TEST_F(DomsaveLock, RunsThatShareAnOriginLvExcludeEachOther) {
    Scene s("origin", 2, false);
    Fifo blocked(s.b.dir.file("agent.fifo"));
    s.b.env = {{"RUK_STUB_BLOCK", blocked.path()}, {"RUK_STUB_BLOCK_JOB", "web-xvda"}};
    auto first = s.b.start(s.args({"--no-domconfig"}));
    ASSERT_TRUE(blocked.read_line());
    ASSERT_TRUE(s.b.lvm.lv_exists(s.vg, "a_ruksnap"));
    const std::size_t lvcreates = s.b.lvm_calls("lvcreate").size();
    const std::size_t lvremoves = s.b.lvm_calls("lvremove").size();

    s.b.env.clear();
    const std::string other = s.name + "-offsite";
    const ChildResult second =
        s.b.run({"--config-path", s.b.profile, "--domain-config", s.config, "--name", other,
                 "--pre-snapshot", s.b.logging_hook("second pre")});
    EXPECT_EQ(second.exit_code, 1) << second.describe();
    EXPECT_TRUE(contains(second.err, "ERROR logical volume " + s.vg +
                                         "/a is being backed up by another run (domain " +
                                         s.name + "; lock " + s.origin_lock_path("a") + ")\n"))
        << second.err;
    EXPECT_EQ(s.b.timeline(), (Words{"agent web-xvda"}));  // the first run's, blocked
    EXPECT_EQ(s.b.lvm_calls("lvcreate").size(), lvcreates);
    EXPECT_EQ(s.b.lvm_calls("lvremove").size(), lvremoves);
    EXPECT_TRUE(s.b.lvm.lv_exists(s.vg, "a_ruksnap"));
    (void)unlink((std::string("/run/ruk/ruk_domsave.") + other + ".lock").c_str());

    ASSERT_TRUE(s.b.stubs.release("ruk_agent", 1));
    const ChildResult& done = first->wait();
    EXPECT_TRUE(done.ok()) << done.describe();
    EXPECT_FALSE(s.b.any_snapshot());
}

// Only root can write to the lock directory, and nothing planted there takes a lock
// over: a run refuses what is not its own and says what it found.
TEST_F(DomsaveLock, TheLockDirectoryAndItsFilesAreOnlyThisUsers) {
    struct Case {
        const char* what;
        std::string (*plant)(const Scene& s);  // returns what the ERROR line must hold
    } cases[] = {
        {"made when missing", [](const Scene&) { return std::string(); }},
        {"world-writable directory",
         [](const Scene&) {
             mkdir("/run/ruk", 0777);
             chmod("/run/ruk", 0777);
             return std::string("lock directory /run/ruk is not a directory that only this "
                                "user can write (owner 0, mode 0777)");
         }},
        {"directory of another user",
         [](const Scene&) {
             mkdir("/run/ruk", 0700);
             EXPECT_EQ(chown("/run/ruk", 1234, 1234), 0);
             return std::string("(owner 1234, mode 0700)");
         }},
        {"link to a directory",
         [](const Scene&) {
             mkdir("/run/elsewhere", 0700);
             EXPECT_EQ(symlink("/run/elsewhere", "/run/ruk"), 0);
             return std::string("lock directory /run/ruk is not a directory");
         }},
        {"lock file is a link",
         [](const Scene& s) {
             mkdir("/run/ruk", 0700);
             EXPECT_EQ(symlink("/run/target", s.lock_path().c_str()), 0);
             return "cannot take the lock " + s.lock_path() + ": not a regular file";
         }},
        {"lock file of another user",
         [](const Scene& s) {
             mkdir("/run/ruk", 0700);
             write_file(s.lock_path(), "");
             EXPECT_EQ(chown(s.lock_path().c_str(), 1234, 1234), 0);
             return "cannot take the lock " + s.lock_path() + ": the file belongs to another user";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0);
        {
            Scene s("dir", 1, false);
            const std::string expected = c.plant(s);
            const ChildResult r = s.b.run(s.args({"--no-domconfig", "--pre-snapshot",
                                                  s.b.logging_hook("pre")}));
            if (expected.empty()) {
                EXPECT_TRUE(r.ok()) << r.describe();
                struct stat st {};
                ASSERT_EQ(lstat("/run/ruk", &st), 0);
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                EXPECT_EQ(st.st_mode & 07777, 0700u);
                EXPECT_TRUE(path_exists(s.lock_path()));
            } else {
                EXPECT_EQ(r.exit_code, 1) << r.describe();
                EXPECT_TRUE(contains(r.err, "ERROR " + expected) ||
                            contains(r.err, expected))
                    << r.err;
                EXPECT_FALSE(contains(r.err, "held by another run")) << r.err;
                EXPECT_TRUE(s.b.timeline().empty());
                EXPECT_TRUE(s.b.lvm_calls("lvcreate").empty());
            }
        }
        EXPECT_EQ(umount2("/run", MNT_DETACH), 0);
    }
}

// Started with its standard descriptors closed, the program must not hand their numbers
// to the files it opens: its log would go into the lock file (or a secret file).
TEST_F(DomsaveLock, ClosedStandardDescriptorsGetDevNull) {
    Scene s("closed", 1, false);
    s.b.launcher = {"/bin/sh", "-c", "exec \"$0\" \"$@\" <&- >&- 2>&-"};
    const ChildResult r = s.b.run(s.args({"--no-domconfig"}));
    EXPECT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(read_file(s.lock_path()), s.name);
    EXPECT_EQ(read_file(s.origin_lock_path("a")), s.name);
    ASSERT_EQ(s.b.agent_calls().size(), 1u);
    EXPECT_TRUE(s.b.agent_calls()[0].inherited_fds.empty());
}

}  // namespace
}  // namespace ruk::test
