// Snapshots, the freeze window and its hooks through the real binary, with LVs
// that are loop devices in a private /dev and the stand-in LVM tools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/domsave/harness.h"
#include "tests/support/namespace.h"

namespace ruk::test {
namespace {

constexpr uint64_t kLvSize = 4 * 1024 * 1024;

// Drops the first six argv entries, of which argv[1] is the source path, and leaves the words the
// run was given after "--". The call must have at least six entries, or the iterator range is
// invalid.
Words forwarded(const StubCall& c) { return Words(c.argv.begin() + 6, c.argv.end()); }

// The expected argv for a thick origin, without the program name. The first tag is fixed and the
// second is the job name: "web" from --name, or "nightly" when --job-name says so. A thin origin's
// argv has another shape, with -kn and no size, and is spelled out in its case.
Words lvcreate(const std::string& size_option, const std::string& size_value,
               const std::string& tag, const std::string& origin = "vg0/web",
               const std::string& name = "web_ruksnap") {
    return {"-s", "-y", "-n", name, size_option, size_value, "--addtag", "ruk_agent",
            "--addtag", tag, origin};
}

const Words kRemoveWeb{"-f", "-y", "vg0/web_ruksnap"};

// gtest builds a new fixture object for each test, so b starts with no LVs, faults or recorded
// calls every time.
class DomsaveLvm : public ::testing::Test {
protected:
    void SetUp() override { RUK_REQUIRE_NAMESPACE(); }

    // The extra words go last, so a test can end them with "--" and words for the agent.
    Words cmd(const std::string& config, const Words& extra) const {
        Words w{"--config-path", b.profile, "--domain-config", config, "--name", "web"};
        w.insert(w.end(), extra.begin(), extra.end());
        return w;
    }

    // Hooks that log their phase and environment.
    Words logging_hooks() const {
        // These variables are left for the hook's own shell to expand, so the log shows the values
        // the program passed to the hook.
        const std::string env = "$RUK_PHASE $RUK_NAME $RUK_XEN_DOMAIN";
        return {"--pre-snapshot", b.logging_hook("pre " + env), "--post-snapshot",
                b.logging_hook("post " + env)};
    }

    Backup b;
};

// Each case expects one lvcreate with exactly these words, one lvremove of the same snapshot, and
// one agent run that reads the snapshot device instead of the origin.
TEST_F(DomsaveLvm, LvcreateCommandLineForEachOriginAndSize) {
    struct Case {
        const char* disk;  // the disk entry; %s is the LV's device path
        bool thin;
        Words extra;       // extra ruk_domsave words
        Words lvcreate;    // the expected argv after "lvcreate"
    } cases[] = {
        {"phy:%s,xvda,w", false, {}, lvcreate("-l", "10%ORIGIN", "web")},
        {"phy:%s,xvda,w", false, {"--snapshot-size", "25%", "--job-name", "nightly"},
         lvcreate("-l", "25%ORIGIN", "nightly")},
        {"phy:%s,xvda,w", false, {"--snapshot-size", "512"}, lvcreate("-L", "512m", "web")},
        {"phy:%s,xvda,w", false, {"--snapshot-size", "2G"}, lvcreate("-L", "2g", "web")},
        // a thin origin takes no size, not even an invalid one
        {"phy:%s,xvda,w", true, {"--snapshot-size", "bogus"},
         {"-s", "-y", "-kn", "-n", "web_ruksnap", "--addtag", "ruk_agent", "--addtag", "web",
          "vg0/web"}},
        // an LV behind another backend text is snapshotted all the same
        {"tap:aio:%s,xvda,w", false, {}, lvcreate("-l", "10%ORIGIN", "web")},
        {"vdev=xvda, backendtype=qdisk, target=%s", false, {}, lvcreate("-l", "10%ORIGIN", "web")},
        {"phy:/dev/mapper/vg0-web,xvda,w", false, {}, lvcreate("-l", "10%ORIGIN", "web")},
    };
    for (const Case& c : cases) {
        // A Backup for each case keeps the call lists to a single run, so they can be compared
        // whole.
        Backup t;
        t.lvm.add_lv("vg0", "web", kLvSize, "", c.thin ? LvOptions().thin() : LvOptions());
        char entry[256];
        // The case's text is the format itself. An entry without %s, such as the /dev/mapper one,
        // ignores the argument and is used as it stands.
        std::snprintf(entry, sizeof entry, c.disk, "/dev/vg0/web");
        std::string config = t.write_domain_config("web", {entry});
        Words args{"--config-path", t.profile, "--domain-config", config, "--name", "web",
                   "--no-domconfig"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ChildResult r = t.run(args);
        EXPECT_TRUE(r.ok()) << c.disk << ": " << r.describe();
        EXPECT_EQ(t.lvm_calls("lvcreate"), std::vector<Words>{c.lvcreate}) << c.disk;
        EXPECT_EQ(t.lvm_calls("lvremove"), std::vector<Words>{kRemoveWeb}) << c.disk;
        EXPECT_FALSE(t.any_snapshot());
        // An assertion that ends the test, because the next line indexes the first call.
        ASSERT_EQ(t.agent_calls().size(), 1u);
        EXPECT_EQ(t.agent_calls()[0].argv[1], "/dev/vg0/web_ruksnap");
    }
}

// Without --file-freeze the post hook runs as soon as the snapshot exists, so the file disk is
// read after the thaw. In both runs the file disk's job comes before the snapshot's, and the
// domain configuration is last.
TEST_F(DomsaveLvm, JobOrderHooksAndTheirEnvironment) {
    b.lvm.add_lv("vg0", "web", kLvSize, "LVDATA");
    const std::string img = b.dir.write("b.img", "FILEDATA");
    std::string config = b.write_domain_config("web", {"phy:/dev/vg0/web,xvda,w", "file:" + img + ",xvdb,w"});

    ChildResult r = b.run(cmd(config, logging_hooks()));
    ASSERT_TRUE(r.ok()) << r.describe();
    // In "pre pre web web" the first word is the literal text of the hook and the rest are
    // RUK_PHASE, RUK_NAME and RUK_XEN_DOMAIN. RUK_NAME follows --job-name, so the second run below
    // logs "nightly web" where this one has "web web".
    EXPECT_EQ(b.timeline(), (Words{"pre pre web web", "post post web web", "agent web-xvdb",
                                   "agent web-xvda", "agent web-domconfig"}));
    EXPECT_TRUE(contains(r.err, "INFO  pre-snapshot hook finished successfully\n"));
    EXPECT_TRUE(contains(r.err, "domain web: consistency window (guest quiesced until thawed): "));
    EXPECT_TRUE(contains(r.err, " s over 1 LVM disk(s)\n"));
    EXPECT_TRUE(contains(r.err, "domain web disk xvda: backing up snapshot vg0/web_ruksnap as job web-xvda\n"));
    // The agents see the same three variables as the hooks, with the phase at "post", as they all
    // run after the post hook here.
    for (const StubCall& c : b.agent_calls()) {
        EXPECT_EQ(c.env, (Words{"RUK_NAME=web", "RUK_PHASE=post", "RUK_XEN_DOMAIN=web"})) << c.key;
    }

    // --file-freeze keeps the window open over the direct disks.
    Backup f;
    f.lvm.add_lv("vg0", "web", kLvSize);
    config = f.write_domain_config("web", {"phy:/dev/vg0/web,xvda,w", "file:" + img + ",xvdb,w"});
    const std::string env = "$RUK_PHASE $RUK_NAME $RUK_XEN_DOMAIN";
    // The words are spelled out because cmd() and logging_hooks() refer to b's profile and hook
    // log, while this run must log into f's.
    ChildResult ff = f.run({"--config-path", f.profile, "--domain-config", config, "--name", "web",
                            "--pre-snapshot", f.logging_hook("pre " + env), "--post-snapshot",
                            f.logging_hook("post " + env), "--file-freeze", "--job-name", "nightly"});
    ASSERT_TRUE(ff.ok()) << ff.describe();
    // The post hook counts one agent run before it, which puts "agent nightly-xvdb" inside the
    // window. The snapshot's own job still waits until after the thaw.
    EXPECT_EQ(f.timeline(), (Words{"pre pre nightly web", "agent nightly-xvdb",
                                   "post post nightly web", "agent nightly-xvda",
                                   "agent nightly-domconfig"}));
    EXPECT_TRUE(contains(ff.err, " s over 1 LVM disk(s) + 1 file disk(s)\n"));
    EXPECT_FALSE(f.any_snapshot());
}

// A failed hook does not stop the backups, but the run fails and says why: the
// snapshots are only crash-consistent, or the guest may have stayed frozen.
TEST_F(DomsaveLvm, HookFailuresFailTheRunAfterTheBackups) {
    b.lvm.add_lv("vg0", "web", kLvSize);
    std::string config = b.write_domain_config("web", {"phy:/dev/vg0/web,xvda,w"});
    const std::string crash = "ERROR domain web: the pre-snapshot hook failed: the snapshots are "
                              "only crash-consistent\n";
    const std::string frozen = "ERROR domain web: the post-snapshot hook failed: the guest may "
                               "still be frozen\n";
    // The hooks fail in different ways: by exit status, by the 1 s timeout, and by a signal, which
    // is logged as exit status -1. The "exec" makes the sleep take the shell's place, so it is the
    // hook process itself that runs into the timeout. A failed pre hook leads to the
    // "crash-consistent" summary, a failed post hook to the "still be frozen" one, and the first
    // case expects both.
    struct Case {
        Words hooks;
        Words logged;  // the hook lines and summary lines expected
    } cases[] = {
        {{"--pre-snapshot", "echo frozen; exit 3", "--post-snapshot", "exec sleep 30",
          "--hook-timeout", "1"},
         {"ERROR pre-snapshot hook failed (exit status 3): frozen\n",
          "ERROR post-snapshot hook timed out after 1 s and was killed\n", crash, frozen}},
        {{"--pre-snapshot", "kill -9 $$"},
         {"ERROR pre-snapshot hook failed (exit status -1)\n", crash}},
        {{"--post-snapshot", "exit 4"}, {"ERROR post-snapshot hook failed (exit status 4)\n", frozen}},
        {{"--post-snapshot", "exit 4", "--file-freeze"}, {frozen}},
    };
    for (const Case& c : cases) {
        // The hook words alternate option and value, so index 1 is the first hook's command.
        SCOPED_TRACE(c.hooks.at(1));
        // b is shared by all the cases, so each one compares with the counts from just before its
        // run.
        const std::size_t lvcreates = b.lvm_calls("lvcreate").size();
        const std::size_t agents = b.agent_calls().size();
        Words extra = c.hooks;
        extra.push_back("--no-domconfig");
        ChildResult r = b.run(cmd(config, extra));
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        for (const std::string& line : c.logged) EXPECT_TRUE(contains(r.err, line)) << r.err;
        // Expected in every case, since one failed hook of either kind is enough for the window
        // not to be reported as quiesced.
        EXPECT_TRUE(contains(r.err, "consistency window (a hook failed: guest not known to be "
                                    "quiesced): "))
            << r.err;
        EXPECT_EQ(b.lvm_calls("lvcreate").size(), lvcreates + 1);  // the snapshot was still taken
        EXPECT_EQ(b.agent_calls().size(), agents + 1);
        EXPECT_FALSE(b.any_snapshot());
    }
}

// --snapshot-size is read only for a thick snapshot, and then before the pre-hook runs:
// found inside the window, a bad value would leave the guest frozen for nothing.
TEST_F(DomsaveLvm, AnInvalidSnapshotSizeStopsTheRunBeforeTheFreeze) {
    b.lvm.add_lv("vg0", "web", kLvSize);
    b.lvm.add_lv("vg0", "thin", kLvSize, "", LvOptions().thin());
    const std::string img = b.dir.write("f.img", "F");
    // One thick disk is enough for the size to be checked: in the second case the thin disk comes
    // first, and "0" is still refused because of the thick one after it.
    struct Case {
        Words disks;
        const char* size;
        bool refused;
    } cases[] = {
        {{"phy:/dev/vg0/web,xvda,w"}, "5GB", true},
        {{"phy:/dev/vg0/thin,xvda,w", "phy:/dev/vg0/web,xvdb,w"}, "0", true},
        {{"phy:/dev/vg0/thin,xvda,w"}, "5GB", false},  // a thin origin takes no size
        {{"file:" + img + ",xvda,w"}, "5GB", false},   // nor does a file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disks.back() + " " + c.size);
        // Counts from before the run, because the cases share b and the accepted ones leave hook
        // lines and agent runs in its records.
        const std::size_t hooks = b.timeline().size();
        const std::size_t lvm = b.lvm_calls("lvcreate").size();
        std::string config = b.write_domain_config("web", c.disks);
        ChildResult r = b.run(cmd(config, {"--snapshot-size", c.size, "--no-domconfig",
                                           "--pre-snapshot", b.logging_hook("pre")}));
        if (c.refused) {
            // A refused size gives exit code 2, unlike the 1 of a run that fails later. The
            // comparison takes in the whole of standard error, so nothing may be logged before the
            // refusal.
            EXPECT_EQ(r.exit_code, 2) << r.describe();
            EXPECT_EQ(r.err, std::string("error: invalid snapshot size '") + c.size + "'\n");
            EXPECT_EQ(b.timeline().size(), hooks);
            EXPECT_EQ(b.lvm_calls("lvcreate").size(), lvm);
        } else {
            EXPECT_TRUE(r.ok()) << r.describe();
        }
    }
}

// One good disk stands beside two missing targets, an inactive LV and a file that was never
// written. Both missing ones must appear in a single message, so resolution goes on past the first
// failure.
TEST_F(DomsaveLvm, ResolutionStopsBeforeAnyHookWhenATargetIsMissing) {
    b.lvm.add_lv("vg0", "web", kLvSize);
    b.lvm.add_lv("vg0", "idle", kLvSize, "", LvOptions().inactive());
    const std::string none = b.dir.file("none.img");
    std::string config = b.write_domain_config(
        "web", {"phy:/dev/vg0/web,xvda,w", "phy:/dev/vg0/idle,xvdb,w", "file:" + none + ",xvdc,w"});
    ChildResult r = b.run(cmd(config, logging_hooks()));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "ERROR domain web: not every disk could be resolved: xvdb "
                                "(/dev/vg0/idle): target does not exist: /dev/vg0/idle; xvdc (" +
                                    none + "): target does not exist: " + none + "\n"))
        << r.err;
    // timeline() merges hooks and agent runs, so an empty one shows that neither happened.
    EXPECT_TRUE(b.timeline().empty());
    EXPECT_TRUE(b.lvm_calls("lvcreate").empty());

    // A failing lvs stops it there too, with what lvs said on the ERROR line.
    b.lvm.add_fault("fail lvs * 5 Volume group vanished");
    // The same configuration as before, but the error now comes from the lvs call and not from a
    // missing target.
    ChildResult f = b.run(cmd(config, logging_hooks()));
    EXPECT_EQ(f.exit_code, 1);
    EXPECT_TRUE(contains(f.err, "ERROR Volume group vanished\n")) << f.err;
    EXPECT_TRUE(one_line_per_message(f.err)) << f.err;
    EXPECT_TRUE(b.timeline().empty());
}

// The disks are snapshotted in the order of the configuration, so a fault on the second lvcreate
// hits xvdb while the snapshot of a already exists.
TEST_F(DomsaveLvm, ALaterSnapshotFailingRollsBackTheEarlierOnes) {
    for (const char* lv : {"a", "b", "c"}) b.lvm.add_lv("vg0", lv, kLvSize);
    std::string config = b.write_domain_config(
        "web", {"phy:/dev/vg0/a,xvda,w", "phy:/dev/vg0/b,xvdb,w", "phy:/dev/vg0/c,xvdc,w"});
    b.lvm.add_fault("fail lvcreate 2 5 Insufficient free space");
    ChildResult r = b.run(cmd(config, logging_hooks()));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "ERROR domain web: could not snapshot xvdb (/dev/vg0/b): could not "
                                "create the snapshot of vg0/b: Insufficient free space\n"))
        << r.err;
    EXPECT_TRUE(one_line_per_message(r.err)) << r.err;
    EXPECT_EQ(b.lvm_calls("lvcreate").size(), 2u);  // the third is never attempted
    // Only a's snapshot is removed. The one of b was never made, so no lvremove may be tried for
    // it.
    EXPECT_EQ(b.lvm_calls("lvremove"), (std::vector<Words>{{"-f", "-y", "vg0/a_ruksnap"}}));
    EXPECT_FALSE(b.any_snapshot());
    // The post hook runs although the snapshots failed; without it the guest would stay frozen
    // after the rollback.
    EXPECT_EQ(b.timeline(), (Words{"pre pre web web", "post post web web"}));
    EXPECT_TRUE(b.agent_calls().empty());
}

// An LV of the snapshot's planned name that this program did not leave is somebody
// else's: that snapshot fails before lvcreate (a signal during lvcreate would have the
// cleanup remove the planned name), and nothing touches the LV.
TEST_F(DomsaveLvm, AnExistingLvOfTheSnapshotsNameFailsThatSnapshot) {
    for (const char* lv : {"a", "b"}) b.lvm.add_lv("vg0", lv, kLvSize);
    // Takes the name the program plans for b's snapshot, the origin's name plus "_ruksnap". The
    // content is there to show afterwards that the LV was left alone.
    b.lvm.add_lv("vg0", "b_ruksnap", kLvSize, "precious");
    std::string config =
        b.write_domain_config("web", {"phy:/dev/vg0/a,xvda,w", "phy:/dev/vg0/b,xvdb,w"});
    ChildResult r = b.run(cmd(config, logging_hooks()));
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_TRUE(contains(r.err, "ERROR domain web: could not snapshot xvdb (/dev/vg0/b): "
                                "vg0/b_ruksnap already exists and is not a snapshot left by this "
                                "program\n"))
        << r.err;
    EXPECT_EQ(b.lvm_calls("lvcreate").size(), 1u);  // only the snapshot of a
    // The rollback covers a's snapshot only; an lvremove of b_ruksnap here would destroy the
    // foreign LV.
    EXPECT_EQ(b.lvm_calls("lvremove"), (std::vector<Words>{{"-f", "-y", "vg0/a_ruksnap"}}));
    // Reads back 8 bytes, the length of "precious".
    EXPECT_EQ(b.lvm.read_lv("vg0", "b_ruksnap", 0, 8), "precious");
    EXPECT_EQ(b.timeline(), (Words{"pre pre web web", "post post web web"}));
}

TEST_F(DomsaveLvm, RemovalIsRetried) {
    b.lvm.add_lv("vg0", "web", kLvSize);
    std::string config = b.write_domain_config("web", {"phy:/dev/vg0/web,xvda,w"});
    // The first two lvremove calls fail and the third succeeds, so the log holds the same command
    // three times and the run still counts as a success.
    b.lvm.add_fault("fail lvremove 1-2 5 busy");
    ChildResult r = b.run(cmd(config, {"--no-domconfig"}));
    EXPECT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(b.lvm_calls("lvremove"), (std::vector<Words>{kRemoveWeb, kRemoveWeb, kRemoveWeb}));
    EXPECT_FALSE(b.any_snapshot());
}

// Both removals fail for good, but after different outcomes: xvda's backup succeeds and xvdb's
// agent exits with 1. For xvda the leftover snapshot is itself the error and turns a good backup
// into a failed disk. For xvdb the backup has already failed, so the leftover is only a warning.
// Both messages name the LV, so that it can be removed by hand.
TEST_F(DomsaveLvm, SnapshotsLeftBehindAreNamed) {
    b.lvm.add_lv("vg0", "a", kLvSize);
    b.lvm.add_lv("vg0", "b", kLvSize);
    std::string config = b.write_domain_config("web", {"phy:/dev/vg0/a,xvda,w", "phy:/dev/vg0/b,xvdb,w"});
    b.stubs.set_exit("web-xvdb", "1");
    b.lvm.add_fault("fail lvremove * 5 in use");
    ChildResult r = b.run(cmd(config, {"--no-domconfig"}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "ERROR domain web disk xvda: backup succeeded, but could not remove "
                                "the snapshot: lvremove vg0/a_ruksnap failed: in use"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "WARN  snapshot vg0/b_ruksnap still exists after a failed backup: "
                                "remove it manually (lvremove vg0/b_ruksnap failed: in use"));
    EXPECT_TRUE(contains(r.err, "ERROR domain web: 2 disk(s) failed: xvda, xvdb\n"));
    EXPECT_TRUE(one_line_per_message(r.err)) << r.err;
    EXPECT_EQ(b.lvm_calls("lvremove").size(), 10u);  // five attempts each
}

// In the first run the device node appears late and a single "udevadm settle" is enough. In the
// second it never appears, so the program gives up on the snapshot and tries to remove it, which
// fails as well.
TEST_F(DomsaveLvm, DeviceNodeWaitSettlesOnceAndGivesUp) {
    b.lvm.add_lv("vg0", "web", kLvSize);
    std::string config = b.write_domain_config("web", {"phy:/dev/vg0/web,xvda,w"});
    b.lvm.add_fault("late-node 1");
    ChildResult late = b.run(cmd(config, {"--no-domconfig"}));
    EXPECT_TRUE(late.ok()) << late.describe();
    EXPECT_EQ(b.lvm_calls("udevadm"), (std::vector<Words>{{"settle", "-t", "5"}}));

    // This drops the faults but not the recorded calls, so the counts at the end are totals over
    // both runs.
    b.lvm.clear_faults();
    b.lvm.add_fault("no-node 2");
    b.lvm.add_fault("fail lvremove * 5 stuck");
    ChildResult never = b.run(cmd(config, {"--no-domconfig"}));
    EXPECT_EQ(never.exit_code, 1);
    EXPECT_TRUE(contains(never.err, "WARN  snapshot vg0/web_ruksnap still exists after its device "
                                    "did not appear: remove it manually (stuck)\n"))
        << never.err;
    EXPECT_TRUE(one_line_per_message(never.err)) << never.err;
    EXPECT_TRUE(contains(never.err, "ERROR domain web: could not snapshot xvda (/dev/vg0/web): the "
                                    "snapshot device of vg0/web_ruksnap did not appear\n"));
    // One settle from each run: the second does not settle again before it gives up.
    EXPECT_EQ(b.lvm_calls("udevadm").size(), 2u);
    EXPECT_EQ(b.agent_calls().size(), 1u);  // only the first run got to its job
}

// The literal api-key in the profile makes the run need a secret file, and creating that file
// fails only once the guest has been frozen. The run must still thaw the guest and leave no
// snapshot, though no job ever starts.
TEST_F(DomsaveLvm, SecretFileFailureAfterTheWindowThawsAndRemovesSnapshots) {
    b.lvm.add_lv("vg0", "web", kLvSize);
    const std::string img = b.dir.write("b.img", "B");
    std::string config = b.write_domain_config("web", {"phy:/dev/vg0/web,xvda,w", "file:" + img + ",xvdb,w"});
    write_file(b.profile, "[web]\napi-key = literal\n");
    // No /dev/shm directory (this /dev is the test's own): the secret file cannot be made.
    ASSERT_EQ(rename("/dev/shm", "/dev/shm.saved"), 0);
    // A plain file in the directory's place makes creating anything below it fail with ENOTDIR,
    // the "Not a directory" of the message.
    write_file("/dev/shm", "");
    Words args = logging_hooks();
    // With this option the file disk's job would come before the post hook. The timeline below
    // shows that the hook runs even when that job never starts.
    args.push_back("--file-freeze");
    ChildResult r = b.run(cmd(config, args));
    // The plain file has to go first, since rename() cannot put a directory over something that is
    // not one. Both steps come before the checks, so a failed check cannot leave /dev/shm replaced
    // for later tests.
    unlink("/dev/shm");
    rename("/dev/shm.saved", "/dev/shm");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "ERROR domain web: cannot create a secret file under /dev/shm: "
                                "Not a directory\n"))
        << r.err;
    EXPECT_EQ(b.timeline(), (Words{"pre pre web web", "post post web web"}));
    EXPECT_FALSE(b.any_snapshot());
    EXPECT_TRUE(b.agent_calls().empty());
}

// The post hook plays the guest and overwrites the start of the origin before the agent reads
// anything. The agent must still get the old bytes from the snapshot, while the origin keeps the
// new ones.
TEST_F(DomsaveLvm, EndToEndTheAgentReadsTheOriginAsAtSnapshotTime) {
    const std::string before = FakeLvm::pattern(kLvSize, 7);
    b.lvm.add_lv("vg0", "web", kLvSize, before);
    const std::string img = b.dir.write("data.img", "file disk bytes");
    std::string config = b.write_domain_config("web", {"phy:/dev/vg0/web,xvda,w", "file:" + img + ",xvdb,w"});
    // The guest goes on writing to its volume as soon as it is thawed.
    const std::string after = "WRITTEN AFTER THE SNAPSHOT";
    // fsync makes dd wait until the bytes are written to the device, so the origin has changed by
    // the time the hook ends and the jobs begin.
    const std::string writer =
        "printf '" + after + "' | dd of=/dev/vg0/web conv=notrunc,fsync status=none";
    ChildResult r = b.run(cmd(config, {"--post-snapshot", writer, "--", "--out", "/backup"}));
    ASSERT_TRUE(r.ok()) << r.describe();

    std::vector<StubCall> calls = b.agent_calls();
    // Two disks and the domain configuration. The count is asserted because the lines below index
    // into the calls.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].key, "web-xvdb");
    EXPECT_EQ(calls[0].source, "file disk bytes");
    EXPECT_EQ(calls[1].key, "web-xvda");
    EXPECT_EQ(calls[1].argv[1], "/dev/vg0/web_ruksnap");
    ASSERT_TRUE(calls[1].source.has_value());
    // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both 4 MiB strings on a
    // mismatch.
    EXPECT_TRUE(*calls[1].source == before) << "the snapshot's bytes differ from the origin's";
    EXPECT_EQ(forwarded(calls[1]), (Words{"--out", "/backup"}));
    // Shows that the hook's write did reach the origin; without this, the match above could come
    // from an origin that never changed.
    EXPECT_EQ(b.lvm.read_lv("vg0", "web", 0, after.size()), after);
    EXPECT_FALSE(b.any_snapshot());
    EXPECT_TRUE(shm_files("ruk_progress.").empty());
}

}  // namespace
}  // namespace ruk::test
