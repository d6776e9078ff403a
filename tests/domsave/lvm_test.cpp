// Snapshots, the freeze window and its hooks through the real binary, with LVs
// that are loop devices in a private /dev and the stand-in LVM tools.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/domsave/harness.h"

namespace ruk::test {
namespace {

using Words = std::vector<std::string>;
constexpr std::size_t kLvSize = 4 * 1024 * 1024;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

bool any_snapshot(const Scratch& s, const std::string& vg) {
    Words lvs = s.lvs_named(vg);
    return std::any_of(lvs.begin(), lvs.end(),
                       [](const std::string& n) { return contains(n, "_ruksnap"); });
}

class DomsaveLvm : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = Scratch::namespace_missing();
        if (!why.empty()) GTEST_SKIP() << why;
        s.add_vg("vg0");
        profile = s.path("profile.cfg");
        write_file(profile, "");
    }

    Words cmd(const std::string& config, const Words& extra) const {
        Words w{"--config-path", profile, "--domain-config", config, "--name", "web"};
        w.insert(w.end(), extra.begin(), extra.end());
        return w;
    }

    // Hooks that log their phase and environment into the events file.
    Words logging_hooks() const {
        const std::string line = "$RUK_PHASE $RUK_NAME $RUK_XEN_DOMAIN";
        return {"--pre-snapshot", "echo \"pre " + line + "\" >>" + s.events_path(),
                "--post-snapshot", "echo \"post " + line + "\" >>" + s.events_path()};
    }

    Scratch s;
    std::string profile;
};

TEST_F(DomsaveLvm, LvcreateCommandLineForEachOriginAndSize) {
    struct Case {
        const char* disk;      // the disk entry; %s is the LV's device path
        Words lv_options;      // extra fake_lvm_admin options of the origin
        Words extra;           // extra ruk_domsave words
        const char* lvcreate;  // the expected argv after "lvcreate", tab-joined
    } cases[] = {
        {"phy:%s,xvda,w", {}, {},
         "-s\t-y\t-n\tweb_ruksnap\t-l\t10%ORIGIN\t--addtag\truk_agent\t--addtag\tweb\tvg0/web"},
        {"phy:%s,xvda,w", {}, {"--snapshot-size", "25%", "--job-name", "nightly"},
         "-s\t-y\t-n\tweb_ruksnap\t-l\t25%ORIGIN\t--addtag\truk_agent\t--addtag\tnightly\tvg0/web"},
        {"phy:%s,xvda,w", {}, {"--snapshot-size", "512"},
         "-s\t-y\t-n\tweb_ruksnap\t-L\t512m\t--addtag\truk_agent\t--addtag\tweb\tvg0/web"},
        {"phy:%s,xvda,w", {}, {"--snapshot-size", "2G"},
         "-s\t-y\t-n\tweb_ruksnap\t-L\t2g\t--addtag\truk_agent\t--addtag\tweb\tvg0/web"},
        // a thin origin takes no size, not even an invalid one
        {"phy:%s,xvda,w", {"--thin"}, {"--snapshot-size", "bogus"},
         "-s\t-y\t-kn\t-n\tweb_ruksnap\t--addtag\truk_agent\t--addtag\tweb\tvg0/web"},
        // an LV behind another backend text is snapshotted all the same
        {"tap:aio:%s,xvda,w", {}, {},
         "-s\t-y\t-n\tweb_ruksnap\t-l\t10%ORIGIN\t--addtag\truk_agent\t--addtag\tweb\tvg0/web"},
        {"vdev=xvda, backendtype=qdisk, target=%s", {}, {},
         "-s\t-y\t-n\tweb_ruksnap\t-l\t10%ORIGIN\t--addtag\truk_agent\t--addtag\tweb\tvg0/web"},
        {"phy:/dev/mapper/vg0-web,xvda,w", {}, {},
         "-s\t-y\t-n\tweb_ruksnap\t-l\t10%ORIGIN\t--addtag\truk_agent\t--addtag\tweb\tvg0/web"},
    };
    for (const Case& c : cases) {
        Scratch t;
        t.add_vg("vg0");
        t.add_lv("vg0", "web", kLvSize, "", c.lv_options);
        char entry[256];
        std::snprintf(entry, sizeof entry, c.disk, "/dev/vg0/web");
        std::string config = t.write_domain_config("web", {entry});
        Words args{"--config-path", profile, "--domain-config", config, "--name", "web",
                   "--no-domconfig"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Outcome o = t.run(args);
        EXPECT_EQ(o.exit_code, 0) << c.disk << "\n" << o.err;
        Words calls = t.lvm_calls("lvcreate");
        ASSERT_EQ(calls.size(), 1u) << c.disk;
        EXPECT_EQ(calls[0], std::string("lvcreate\t") + c.lvcreate) << c.disk;
        EXPECT_EQ(t.lvm_calls("lvremove"), (Words{"lvremove\t-f\t-y\tvg0/web_ruksnap"}));
        EXPECT_FALSE(any_snapshot(t, "vg0"));
        ASSERT_EQ(t.agent_calls().size(), 1u);
        EXPECT_EQ(t.agent_calls()[0].argv[1], "/dev/vg0/web_ruksnap");
    }
}

TEST_F(DomsaveLvm, JobOrderHooksAndTheirEnvironment) {
    s.add_lv("vg0", "web", kLvSize, "LVDATA");
    write_file(s.path("b.img"), "FILEDATA");
    std::string config = s.write_domain_config(
        "web", {"phy:/dev/vg0/web,xvda,w", "file:" + s.path("b.img") + ",xvdb,w"});

    Outcome o = s.run(cmd(config, logging_hooks()));
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(s.events(), (Words{"pre pre web web", "post post web web", "agent web-xvdb",
                                 "agent web-xvda", "agent web-domconfig"}));
    EXPECT_TRUE(contains(o.err, "INFO  pre-snapshot hook finished successfully\n"));
    EXPECT_TRUE(contains(o.err, "domain web: consistency window (guest quiesced until thawed): "));
    EXPECT_TRUE(contains(o.err, " s over 1 LVM disk(s)\n"));
    EXPECT_TRUE(contains(o.err, "domain web disk xvda: backing up snapshot vg0/web_ruksnap as job web-xvda"));
    for (const AgentCall& c : s.agent_calls()) {
        EXPECT_EQ(c.env, "RUK_NAME=web\nRUK_PHASE=post\nRUK_XEN_DOMAIN=web\n") << c.job();
    }

    // --file-freeze keeps the window open over the direct disks.
    write_file(s.events_path(), "");
    Words args = logging_hooks();
    args.insert(args.end(), {"--file-freeze", "--job-name", "nightly"});
    Outcome f = s.run(cmd(config, args));
    ASSERT_EQ(f.exit_code, 0) << f.err;
    EXPECT_EQ(s.events(), (Words{"pre pre nightly web", "agent nightly-xvdb",
                                 "post post nightly web", "agent nightly-xvda",
                                 "agent nightly-domconfig"}));
    EXPECT_TRUE(contains(f.err, " s over 1 LVM disk(s) + 1 file disk(s)\n"));
    EXPECT_FALSE(any_snapshot(s, "vg0"));
}

TEST_F(DomsaveLvm, HookFailuresAreOnlyLogged) {
    s.add_lv("vg0", "web", kLvSize);
    std::string config = s.write_domain_config("web", {"phy:/dev/vg0/web,xvda,w"});
    Outcome o = s.run(cmd(config, {"--pre-snapshot", "echo frozen; exit 3", "--post-snapshot",
                                   "exec sleep 30", "--hook-timeout", "1", "--no-domconfig"}));
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_TRUE(contains(o.err, "ERROR pre-snapshot hook failed (exit status 3): frozen\n"));
    EXPECT_TRUE(contains(o.err, "ERROR post-snapshot hook timed out after 1 s and was killed\n"));
    EXPECT_EQ(s.lvm_calls("lvcreate").size(), 1u);  // the snapshot was still taken
    EXPECT_EQ(s.agent_calls().size(), 1u);

    Outcome k = s.run(cmd(config, {"--pre-snapshot", "kill -9 $$", "--no-domconfig"}));
    EXPECT_EQ(k.exit_code, 0) << k.err;
    EXPECT_TRUE(contains(k.err, "ERROR pre-snapshot hook failed (exit status -1)\n"));
}

TEST_F(DomsaveLvm, ResolutionStopsBeforeAnyHookWhenATargetIsMissing) {
    s.add_lv("vg0", "web", kLvSize);
    s.add_lv("vg0", "idle", kLvSize, "", {"--inactive"});
    std::string config = s.write_domain_config(
        "web", {"phy:/dev/vg0/web,xvda,w", "phy:/dev/vg0/idle,xvdb,w",
                "file:" + s.path("none.img") + ",xvdc,w"});
    Outcome o = s.run(cmd(config, logging_hooks()));
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_TRUE(contains(o.err, "ERROR domain web: not every disk could be resolved: xvdb "
                                "(/dev/vg0/idle): target does not exist: /dev/vg0/idle; xvdc (" +
                                    s.path("none.img") + "): target does not exist: " +
                                    s.path("none.img") + "\n"))
        << o.err;
    EXPECT_TRUE(s.events().empty());
    EXPECT_TRUE(s.lvm_calls("lvcreate").empty());
}

TEST_F(DomsaveLvm, ALaterSnapshotFailingRollsBackTheEarlierOnes) {
    for (const char* lv : {"a", "b", "c"}) s.add_lv("vg0", lv, kLvSize);
    std::string config = s.write_domain_config(
        "web", {"phy:/dev/vg0/a,xvda,w", "phy:/dev/vg0/b,xvdb,w", "phy:/dev/vg0/c,xvdc,w"});
    s.lvm_faults("fail lvcreate 2 5 Insufficient free space\n");
    Outcome o = s.run(cmd(config, logging_hooks()));
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_TRUE(contains(o.err, "ERROR domain web: could not snapshot xvdb (/dev/vg0/b): could not "
                                "create the snapshot of vg0/b: Insufficient free space"))
        << o.err;
    EXPECT_EQ(s.lvm_calls("lvcreate").size(), 2u);  // the third is never attempted
    EXPECT_EQ(s.lvm_calls("lvremove"), (Words{"lvremove\t-f\t-y\tvg0/a_ruksnap"}));
    EXPECT_FALSE(any_snapshot(s, "vg0"));
    EXPECT_EQ(s.events(), (Words{"pre pre web web", "post post web web"}));
    EXPECT_TRUE(s.agent_calls().empty());

    // A bad size setting fails the first snapshot the same way.
    s.lvm_faults("");
    Outcome z = s.run(cmd(config, {"--snapshot-size", "5K"}));
    EXPECT_EQ(z.exit_code, 1);
    EXPECT_TRUE(contains(z.err, "could not snapshot xvda (/dev/vg0/a): invalid snapshot size '5K'"));
}

TEST_F(DomsaveLvm, RemovalIsRetriedAndAFinalFailureFailsTheDisk) {
    s.add_lv("vg0", "web", kLvSize);
    std::string config = s.write_domain_config("web", {"phy:/dev/vg0/web,xvda,w"});
    s.lvm_faults("fail lvremove 1-2 5 busy\n");
    Outcome o = s.run(cmd(config, {"--no-domconfig"}));
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(s.lvm_calls("lvremove").size(), 3u);
    EXPECT_FALSE(any_snapshot(s, "vg0"));
}

TEST_F(DomsaveLvm, SnapshotsLeftBehindAreNamed) {
    s.add_lv("vg0", "a", kLvSize);
    s.add_lv("vg0", "b", kLvSize);
    std::string config =
        s.write_domain_config("web", {"phy:/dev/vg0/a,xvda,w", "phy:/dev/vg0/b,xvdb,w"});
    s.agent_fails("web-xvdb");
    s.lvm_faults("fail lvremove * 5 in use\n");
    Outcome o = s.run(cmd(config, {"--no-domconfig"}));
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_TRUE(contains(o.err, "ERROR domain web disk xvda: backup succeeded, but could not remove "
                                "the snapshot: lvremove vg0/a_ruksnap failed: in use"))
        << o.err;
    EXPECT_TRUE(contains(o.err, "WARN  snapshot vg0/b_ruksnap still exists after a failed backup: "
                                "remove it manually (lvremove vg0/b_ruksnap failed: in use"));
    EXPECT_TRUE(contains(o.err, "ERROR domain web: 2 disk(s) failed: xvda, xvdb"));
    EXPECT_EQ(s.lvm_calls("lvremove").size(), 10u);
}

TEST_F(DomsaveLvm, DeviceNodeWaitSettlesOnceAndGivesUp) {
    s.add_lv("vg0", "web", kLvSize);
    std::string config = s.write_domain_config("web", {"phy:/dev/vg0/web,xvda,w"});
    s.lvm_faults("late-node 1\n");
    Outcome late = s.run(cmd(config, {"--no-domconfig"}));
    EXPECT_EQ(late.exit_code, 0) << late.err;
    EXPECT_EQ(s.lvm_calls("udevadm"), (Words{"udevadm\tsettle\t-t\t5"}));

    s.lvm_faults("no-node 2\nfail lvremove * 5 stuck\n");
    Outcome never = s.run(cmd(config, {"--no-domconfig"}));
    EXPECT_EQ(never.exit_code, 1);
    EXPECT_TRUE(contains(never.err, "WARN  snapshot vg0/web_ruksnap still exists after its device "
                                    "did not appear: remove it manually (stuck"))
        << never.err;
    EXPECT_TRUE(contains(never.err, "ERROR domain web: could not snapshot xvda (/dev/vg0/web): the "
                                    "snapshot device of vg0/web_ruksnap did not appear\n"));
    EXPECT_EQ(s.lvm_calls("udevadm").size(), 2u);
}

TEST_F(DomsaveLvm, SecretFileFailureAfterTheWindowThawsAndRemovesSnapshots) {
    s.add_lv("vg0", "web", kLvSize);
    write_file(s.path("b.img"), "B");
    std::string config = s.write_domain_config(
        "web", {"phy:/dev/vg0/web,xvda,w", "file:" + s.path("b.img") + ",xvdb,w"});
    write_file(profile, "[web]\napi-key = literal\n");
    // No /dev/shm directory: the secret file cannot be created.
    ASSERT_EQ(rename("/dev/shm", "/dev/shm.saved"), 0);
    write_file("/dev/shm", "");
    Words args = logging_hooks();
    args.push_back("--file-freeze");
    Outcome o = s.run(cmd(config, args));
    unlink("/dev/shm");
    rename("/dev/shm.saved", "/dev/shm");
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_TRUE(contains(o.err, "ERROR domain web: cannot create a secret file under /dev/shm: "
                                "Not a directory\n"))
        << o.err;
    EXPECT_EQ(s.events(), (Words{"pre pre web web", "post post web web"}));
    EXPECT_FALSE(any_snapshot(s, "vg0"));
    EXPECT_TRUE(s.agent_calls().empty());
}

TEST_F(DomsaveLvm, EndToEndTheAgentReadsTheOriginAsAtSnapshotTime) {
    std::string before(kLvSize, '\0');
    for (std::size_t i = 0; i < before.size(); ++i) before[i] = static_cast<char>('a' + i % 26);
    s.add_lv("vg0", "web", kLvSize, before);
    write_file(s.path("data.img"), "file disk bytes");
    std::string config = s.write_domain_config(
        "web", {"phy:/dev/vg0/web,xvda,w", "file:" + s.path("data.img") + ",xvdb,w"});
    // The guest goes on writing to its volume as soon as it is thawed.
    std::string writer = "printf 'WRITTEN AFTER THE SNAPSHOT' | dd of=/dev/vg0/web conv=notrunc,fsync "
                         "status=none";
    Outcome o = s.run(cmd(config, {"--post-snapshot", writer, "--", "--out", "/backup"}));
    ASSERT_EQ(o.exit_code, 0) << o.err;

    std::vector<AgentCall> calls = s.agent_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].job(), "web-xvdb");
    EXPECT_EQ(calls[0].source, "file disk bytes");
    EXPECT_EQ(calls[1].job(), "web-xvda");
    EXPECT_EQ(calls[1].argv[1], "/dev/vg0/web_ruksnap");
    EXPECT_TRUE(calls[1].source == before) << "the snapshot's bytes differ from the origin's";
    EXPECT_EQ(calls[1].forwarded(), (Words{"--out", "/backup"}));
    std::string now = read_file("/dev/vg0/web");
    EXPECT_EQ(now.substr(0, 26), "WRITTEN AFTER THE SNAPSHOT");
    EXPECT_FALSE(any_snapshot(s, "vg0"));
    EXPECT_TRUE(shm_files("ruk_progress.").empty());
}

}  // namespace
}  // namespace ruk::test
