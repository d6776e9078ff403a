// Tests of the test support itself: the stand-in LVM tools on real loop devices, their
// fault rules, the data-mover stand-ins, and the child and FIFO helpers.
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fd.h"
#include "tests/support/child.h"
#include "tests/support/fake_lvm.h"
#include "tests/support/fifo.h"
#include "tests/support/namespace.h"
#include "tests/support/stubs.h"
#include "tests/support/tempdir.h"

namespace ruk::test {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// Sizes in bytes without a suffix and a fixed separator give lines that a test can compare whole.
// The last two columns are the device numbers that rdev_numbers formats.
const std::vector<std::string> kLvsArgs = {
    "lvs", "--noheadings", "--separator", "|", "--units", "b", "--nosuffix", "-o",
    "vg_name,lv_name,lv_attr,lv_size,segtype,origin,lv_kernel_major,lv_kernel_minor"};

// Waits for the tool to end, so a call that a block rule holds has to be started through Child
// instead.
ChildResult run_tool(const FakeLvm& lvm, std::vector<std::string> argv,
                     const std::vector<std::string>& extra_path = {}) {
    ChildSpec spec;
    spec.argv = std::move(argv);
    spec.env = lvm.env(extra_path);
    return run_child(std::move(spec));
}

// Gives "major|minor", for example "7|3", just as the last two columns of kLvsArgs print it. stat
// follows symbolic links, so a link and the device it leads to give the same text.
std::string rdev_numbers(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return "not a block device";
    return std::to_string(major(st.st_rdev)) + "|" + std::to_string(minor(st.st_rdev));
}

class FakeLvmTest : public ::testing::Test {
protected:
    // The macro only returns from SetUp; googletest then leaves out the test body because SetUp
    // was skipped.
    void SetUp() override { RUK_REQUIRE_NAMESPACE(); }
};

TEST_F(FakeLvmTest, LvsReportsEveryLvInTheQueriedFormat) {
    FakeLvm lvm;
    std::string web = lvm.add_lv("vg0", "web", 8 * kMiB);
    std::string thin = lvm.add_lv("my-vg", "db-1", 4 * kMiB, {}, LvOptions().thin());
    lvm.add_lv("vg0", "off", 4 * kMiB, {}, LvOptions().inactive());

    ChildResult r = run_tool(lvm, kLvsArgs);
    ASSERT_TRUE(r.ok()) << r.describe();
    // The rows come sorted by volume group and name, not in the order they were added. An inactive
    // volume has no device and shows -1 for both numbers.
    EXPECT_EQ(r.out,
              "  my-vg|db-1|Vwi-a-tz--|4194304|thin||" + rdev_numbers(thin) + "\n"
              "  vg0|off|-wi-------|4194304|linear||-1|-1\n"
              "  vg0|web|-wi-a-----|8388608|linear||" + rdev_numbers(web) + "\n");
    // Both link forms lead to the same loop device; "-" is doubled in the mapper name.
    EXPECT_EQ(rdev_numbers("/dev/mapper/my--vg-db--1"), rdev_numbers(thin));
    // The inactive volume is in the report but has no usable node under /dev.
    EXPECT_EQ(rdev_numbers("/dev/vg0/off"), "not a block device");
}

TEST_F(FakeLvmTest, SnapshotHoldsTheOriginBytesOfItsMoment) {
    FakeLvm lvm;
    lvm.add_lv_pattern("vg0", "web", 8 * kMiB, 1);
    // Taken before lvcreate, since the origin is changed further down and could no longer serve as
    // the reference.
    const std::string before = lvm.read_lv("vg0", "web");

    ChildResult r = run_tool(lvm, {"lvcreate", "-s", "-y", "-n", "web_ruksnap", "-l", "10%ORIGIN",
                                   "--addtag", "ruk_agent", "--addtag", "ruk_agent", "vg0/web"});
    ASSERT_TRUE(r.ok()) << r.describe();
    // Changes the origin only. If the snapshot shared its storage, the next comparison would fail.
    lvm.write_lv("vg0", "web", 4096, "written after the snapshot");

    EXPECT_EQ(lvm.read_lv("vg0", "web_ruksnap"), before);
    // 26 is the length of the text written at offset 4096.
    EXPECT_EQ(lvm.read_lv("vg0", "web", 4096, 26), "written after the snapshot");
    auto snap = lvm.find_lv("vg0", "web_ruksnap");
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->attr, "swi-a-s---");
    EXPECT_EQ(snap->origin, "web");
    EXPECT_EQ(snap->tags, std::vector<std::string>{"ruk_agent"});  // LVM keeps a tag once
    // The first attribute letter turns to "o" while a classic snapshot exists and goes back to "-"
    // once it is removed, as checked below.
    EXPECT_EQ(lvm.find_lv("vg0", "web")->attr, "owi-a-----");
    // Reading through the snapshot's node, as an agent would.
    EXPECT_EQ(read_file("/dev/vg0/web_ruksnap"), before);

    r = run_tool(lvm, {"lvremove", "-f", "-y", "vg0/web_ruksnap"});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_FALSE(lvm.lv_exists("vg0", "web_ruksnap"));
    EXPECT_FALSE(path_exists("/dev/vg0/web_ruksnap"));
    EXPECT_FALSE(path_exists("/dev/mapper/vg0-web_ruksnap"));
    EXPECT_EQ(lvm.find_lv("vg0", "web")->attr, "-wi-a-----");
    // Only the origin's loop device may remain, so lvremove has to detach the snapshot's loop as
    // well as delete its links.
    EXPECT_EQ(lvm.bound_loops(), std::vector<std::string>{lvm.find_lv("vg0", "web")->loop});
}

// One lvcreate call and the volume it must leave in vg0. size is the expected size after rounding,
// not the one asked for, and active also says whether a node must exist.
struct CreateCase {
    const char* what;
    std::vector<std::string> argv;
    std::string lv, attr;
    uint64_t size;
    bool active;
};

TEST_F(FakeLvmTest, LvcreateFormsMakeTheRightVolumes) {
    // The sizes rest on an 8 MiB origin and 4 MiB extents: 25% of the origin is 2 MiB and becomes
    // one extent of 4 MiB, as does 1K. 10485760K is 10240 MiB. Thin snapshots name no size and
    // take the origin's 8 MiB.
    const std::vector<CreateCase> cases = {
        {"classic -L m", {"lvcreate", "-s", "-y", "-n", "s1", "-L", "512m", "vg0/web"}, "s1",
         "swi-a-s---", 512 * kMiB, true},
        {"classic -l %ORIGIN rounds up to an extent",
         {"lvcreate", "-s", "-y", "-n", "s2", "-l", "25%ORIGIN", "vg0/web"}, "s2", "swi-a-s---",
         4 * kMiB, true},
        {"thin with -kn is active",
         {"lvcreate", "-s", "-y", "-kn", "-n", "t1", "--addtag", "a", "vg0/thin"}, "t1",
         "Vwi-a-tz--", 8 * kMiB, true},
        {"thin without -kn skips activation", {"lvcreate", "-s", "-y", "-n", "t2", "vg0/thin"}, "t2",
         "Vwi---tz-k", 8 * kMiB, false},
        {"plain in K", {"lvcreate", "-y", "-n", "new", "-L", "10485760K", "vg0"}, "new",
         "-wi-a-----", 10240 * kMiB, true},
        {"plain rounds up to an extent", {"lvcreate", "-y", "-n", "small", "-L", "1K", "vg0"},
         "small", "-wi-a-----", 4 * kMiB, true},
        {"plain with -W and -Z", {"lvcreate", "-y", "-W", "y", "-Zy", "-n", "wz", "-L", "8m", "vg0"},
         "wz", "-wi-a-----", 8 * kMiB, true},
    };
    // All cases share this instance and their volumes pile up, so each case needs a name of its
    // own.
    FakeLvm lvm;
    lvm.add_lv("vg0", "web", 8 * kMiB);
    lvm.add_lv("vg0", "thin", 8 * kMiB, {}, LvOptions().thin());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChildResult r = run_tool(lvm, c.argv);
        ASSERT_TRUE(r.ok()) << r.describe();
        auto lv = lvm.find_lv("vg0", c.lv);
        ASSERT_TRUE(lv);
        EXPECT_EQ(lv->attr, c.attr);
        EXPECT_EQ(lv->size, c.size);
        EXPECT_EQ(lv->active(), c.active);
        // Checks the node against the same flag as the recorded state, so a volume that is active
        // without a link, or inactive with one, fails.
        EXPECT_EQ(path_exists("/dev/vg0/" + c.lv), c.active);
    }
    // A created LV is a block device of its size.
    UniqueFd fd(::open("/dev/vg0/new", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // Seeking to the end gives the capacity of a block device, for which stat reports no size. 10
    // GiB does not fit in 32 bits, hence the cast to off_t.
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_END), static_cast<off_t>(10240 * kMiB));
}

// A call that must fail, with its exit code and its complete stderr. In these cases 3 goes with
// rejected arguments and 5 with a command that could not be carried out on the volumes named.
struct ErrorCase {
    const char* what;
    std::vector<std::string> argv;
    int code;
    std::string err;
};

TEST_F(FakeLvmTest, ToolsFailAsLvmDoes) {
    const std::vector<ErrorCase> cases = {
        {"existing LV", {"lvcreate", "-y", "-n", "web", "-L", "4m", "vg0"}, 5,
         "  Logical Volume \"web\" already exists in volume group \"vg0\"\n"},
        {"existing snapshot", {"lvcreate", "-s", "-y", "-n", "web", "-L", "4m", "vg0/web"}, 5,
         "  Logical Volume \"web\" already exists in volume group \"vg0\"\n"},
        {"missing VG", {"lvcreate", "-y", "-n", "x", "-L", "4m", "novg"}, 5,
         "  Volume group \"novg\" not found\n"},
        {"missing origin", {"lvcreate", "-s", "-y", "-n", "x", "-L", "4m", "vg0/none"}, 5,
         "  Failed to find logical volume \"vg0/none\"\n"},
        {"classic snapshot without size", {"lvcreate", "-s", "-y", "-n", "x", "vg0/web"}, 3,
         "  Please specify either size or extents with snapshots.\n"},
        {"tag outside LVM's set", {"lvcreate", "-s", "-y", "-n", "x", "-L", "4m", "--addtag", "my web", "vg0/web"},
         3, "  Invalid argument for --addtag: my web\n"},
        {"name outside LVM's set", {"lvcreate", "-y", "-n", "bad:name", "-L", "4m", "vg0"}, 3,
         "  Logical volume name \"bad:name\" is invalid.\n"},
        {"remove missing LV", {"lvremove", "-f", "-y", "vg0/none"}, 5,
         "  Failed to find logical volume \"vg0/none\"\n"},
        {"lvs of a missing LV", {"lvs", "vg0/none"}, 5,
         "  Failed to find logical volume \"vg0/none\"\n"},
    };
    FakeLvm lvm;
    lvm.add_lv("vg0", "web", 4 * kMiB);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChildResult r = run_tool(lvm, c.argv);
        // exit_code is only meaningful for a process that ended by itself, so death by a signal is
        // ruled out first.
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exit_code, c.code);
        // An exact comparison: the two leading spaces and the final newline are part of the
        // message.
        EXPECT_EQ(r.err, c.err);
    }
    // Only web is left, so no failed lvcreate left a volume behind and no failed call removed one.
    EXPECT_EQ(lvm.list_lvs().size(), 1u);
}

TEST_F(FakeLvmTest, RemovingAnOriginTakesItsClassicSnapshots) {
    FakeLvm lvm;
    lvm.add_lv("vg0", "web", 4 * kMiB);
    lvm.add_lv("vg0", "thin", 4 * kMiB, {}, LvOptions().thin());
    // web gets two classic snapshots; thin gets a classic one (tc, with a size) and a thin one
    // (ts, without).
    for (auto argv : std::vector<std::vector<std::string>>{
             {"lvcreate", "-s", "-y", "-n", "c1", "-L", "4m", "vg0/web"},
             {"lvcreate", "-s", "-y", "-n", "c2", "-L", "4m", "vg0/web"},
             {"lvcreate", "-s", "-y", "-n", "tc", "-L", "4m", "vg0/thin"},
             {"lvcreate", "-s", "-y", "-kn", "-n", "ts", "vg0/thin"}}) {
        ASSERT_TRUE(run_tool(lvm, argv).ok());
    }
    // It is the classic snapshot tc that makes thin an origin here: after tc is removed the letter
    // is "V" again although ts still exists.
    EXPECT_EQ(lvm.find_lv("vg0", "thin")->attr, "owi-a-tz--");
    ASSERT_TRUE(run_tool(lvm, {"lvremove", "-f", "-y", "vg0/tc"}).ok());
    EXPECT_EQ(lvm.find_lv("vg0", "thin")->attr, "Vwi-a-tz--");  // a thin volume again
    // The command names only the two origins; c1 and c2 have to go along with web.
    ASSERT_TRUE(run_tool(lvm, {"lvremove", "-f", "-y", "vg0/web", "vg0/thin"}).ok());
    std::vector<std::string> left;
    for (const auto& lv : lvm.list_lvs()) left.push_back(lv.lv);
    EXPECT_EQ(left, std::vector<std::string>{"ts"});  // thin snapshots stand alone
    EXPECT_EQ(lvm.bound_loops(), std::vector<std::string>{lvm.find_lv("vg0", "ts")->loop});
}

TEST_F(FakeLvmTest, RemovingAnActiveLvWithoutForceAsks) {
    FakeLvm lvm;
    lvm.add_lv("vg0", "web", 4 * kMiB);
    // Built by hand because run_tool offers no way to supply stdin, and the answer to the question
    // is read from there.
    ChildSpec spec;
    spec.argv = {"lvremove", "vg0/web"};
    spec.env = lvm.env();
    spec.stdin_text = "n\n";
    ChildResult r = run_child(spec);
    // Declining counts as a failure with code 5 and leaves the volume in place; the same command
    // with "y" then removes it.
    EXPECT_EQ(r.exit_code, 5);
    EXPECT_TRUE(lvm.lv_exists("vg0", "web"));
    spec.stdin_text = "y\n";
    r = run_child(spec);
    EXPECT_TRUE(r.ok()) << r.describe();
    EXPECT_FALSE(lvm.lv_exists("vg0", "web"));
}

TEST_F(FakeLvmTest, FailRulesPickCallsAndAreLoggedFirst) {
    FakeLvm lvm;
    lvm.add_lv("vg0", "web", 4 * kMiB);
    // The fields are the tool, the call or range of calls, the exit code and the message. Calls
    // are counted for each tool, so the rule for lvremove 1 below still applies after four
    // lvcreate calls.
    lvm.add_fault("fail lvcreate 2-3 5 Volume group \"vg0\" has insufficient free space");
    lvm.add_fault("fail lvremove 1 5");
    std::vector<int> codes;
    for (int i = 1; i <= 4; ++i) {
        ChildResult r = run_tool(lvm, {"lvcreate", "-y", "-n", "lv" + std::to_string(i), "-L", "4m", "vg0"});
        codes.push_back(r.exit_code);
        if (i == 2) {
            EXPECT_EQ(r.err, "Volume group \"vg0\" has insufficient free space\n");
        }
    }
    // The range 2-3 includes both ends: calls 1 and 4 succeed, calls 2 and 3 fail.
    EXPECT_EQ(codes, (std::vector<int>{0, 5, 5, 0}));
    EXPECT_FALSE(lvm.lv_exists("vg0", "lv2"));

    ChildResult r = run_tool(lvm, {"lvremove", "-f", "-y", "vg0/lv1"});
    EXPECT_EQ(r.exit_code, 5);
    EXPECT_EQ(r.out + r.err, "");  // an empty message prints nothing
    EXPECT_TRUE(lvm.lv_exists("vg0", "lv1"));
    // This is the second lvremove, which the rule for call 1 no longer covers.
    EXPECT_TRUE(run_tool(lvm, {"lvremove", "-f", "-y", "vg0/lv1"}).ok());

    auto calls = lvm.calls();
    // Four lvcreate and two lvremove calls. The three that a rule made fail are in the log too.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[1].tool, "lvcreate");
    // args leaves out the tool's name, unlike the argv passed to run_tool.
    EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-y", "-n", "lv2", "-L", "4m", "vg0"}));
    EXPECT_EQ(lvm.calls("lvremove").size(), 2u);
}

TEST_F(FakeLvmTest, NodeRulesDelayOrWithholdTheLinks) {
    FakeLvm lvm;
    lvm.add_lv("vg0", "web", 4 * kMiB);
    // The numbers pick the volumes made by the two lvcreate calls below: s is 1 and never is 2.
    // web, added before the rules, does not use up a number.
    lvm.add_fault("late-node 1");
    lvm.add_fault("no-node 2");
    ASSERT_TRUE(run_tool(lvm, {"lvcreate", "-s", "-y", "-n", "s", "-L", "4m", "vg0/web"}).ok());
    ASSERT_TRUE(run_tool(lvm, {"lvcreate", "-s", "-y", "-n", "never", "-L", "4m", "vg0/web"}).ok());
    // The recorded state says active while both links are still absent; code that waits for a node
    // has to cope with exactly this.
    EXPECT_TRUE(lvm.find_lv("vg0", "s")->active());
    EXPECT_FALSE(path_exists("/dev/vg0/s"));
    EXPECT_FALSE(path_exists("/dev/mapper/vg0-s"));
    // Settling is what brings the late links. It does nothing for the volume under the no-node
    // rule, as checked below.
    ASSERT_TRUE(run_tool(lvm, {"udevadm", "settle", "-t", "5"}).ok());
    EXPECT_EQ(rdev_numbers("/dev/vg0/s"), rdev_numbers(lvm.find_lv("vg0", "s")->loop));
    EXPECT_EQ(rdev_numbers("/dev/mapper/vg0-s"), rdev_numbers(lvm.find_lv("vg0", "s")->loop));
    EXPECT_FALSE(path_exists("/dev/vg0/never"));
    // Removal still works on an LV whose links never came.
    EXPECT_TRUE(run_tool(lvm, {"lvremove", "-f", "-y", "vg0/never"}).ok());
    EXPECT_FALSE(lvm.lv_exists("vg0", "never"));
}

TEST_F(FakeLvmTest, FailAfterAndOutputRules) {
    FakeLvm lvm;
    TempDir tmp;
    lvm.add_lv("vg0", "web", 4 * kMiB);
    // Deliberately unlike the real volume: it claims 10737418240 bytes where web has 4 MiB, and
    // the line ends after the major number. The output must therefore come from the file and not
    // from the state.
    const std::string lines = "  vg0|web|-wi-ao----|10737418240|linear||253\n";
    lvm.add_fault("output lvs 1 " + tmp.write("lvs.out", lines));
    lvm.add_fault("fail-after lvcreate 1 5 activation failed");
    ChildResult r = run_tool(lvm, kLvsArgs);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out, lines);
    // The rule lets lvcreate do its work first and replaces only the result, so the caller sees
    // code 5 for a snapshot that exists.
    r = run_tool(lvm, {"lvcreate", "-s", "-y", "-n", "s", "-L", "4m", "vg0/web"});
    EXPECT_EQ(r.exit_code, 5);
    EXPECT_EQ(r.err, "activation failed\n");
    EXPECT_TRUE(lvm.lv_exists("vg0", "s"));  // failed, yet the snapshot is there
}

TEST_F(FakeLvmTest, BlockRulesHoldACallUntilReleasedOrSignalled) {
    FakeLvm lvm;
    TempDir tmp;
    lvm.add_lv("vg0", "web", 4 * kMiB);
    // Created before the rules that name it and before any tool starts, so a blocked call finds
    // the FIFO open for reading.
    Fifo fifo(tmp.file("phase"));
    lvm.add_fault("block lvcreate 1 " + fifo.path());
    // Both rules report to the same FIFO, which works because the two calls run one after the
    // other.
    lvm.add_fault("block-after lvcreate 2 " + fifo.path());

    ChildSpec spec;
    spec.argv = {"lvcreate", "-s", "-y", "-n", "s1", "-L", "4m", "vg0/web"};
    spec.env = lvm.env();
    // Child returns while the tool is still running; run_child would wait for a call that nobody
    // has released yet.
    Child first(spec);
    auto line = fifo.read_line();
    ASSERT_TRUE(line);
    // The line is the tool, its call number and its pid, for example "lvcreate 1 4711". The pid
    // must be that of the started process itself, since it is the one the test signals.
    EXPECT_EQ(*line, "lvcreate 1 " + std::to_string(first.pid()));
    EXPECT_FALSE(lvm.lv_exists("vg0", "s1"));  // blocked before acting
    EXPECT_TRUE(run_tool(lvm, {"lvs"}).ok());  // others are not held up meanwhile
    EXPECT_TRUE(lvm.release("lvcreate", 1));
    EXPECT_TRUE(first.wait().ok()) << first.wait().describe();
    EXPECT_TRUE(lvm.lv_exists("vg0", "s1"));

    // Index 4 is the value after -n; everything else stays the same for the second call.
    spec.argv[4] = "s2";
    Child second(spec);
    ASSERT_TRUE(fifo.read_line());
    EXPECT_TRUE(lvm.lv_exists("vg0", "s2"));  // block-after: the snapshot exists already
    // The signal goes out only after the FIFO line, so the process is known to be blocked and not
    // still starting.
    second.signal(SIGTERM);
    EXPECT_TRUE(second.wait().killed_by(SIGTERM)) << second.wait().describe();
    // The killed process no longer has its release FIFO open for reading, so the write finds no
    // reader.
    EXPECT_FALSE(lvm.release("lvcreate", 2));  // nobody waits any more
}

TEST_F(FakeLvmTest, BlockedCallDiesBySigint) {
    FakeLvm lvm;
    TempDir tmp;
    lvm.add_lv("vg0", "web", 4 * kMiB);
    Fifo fifo(tmp.file("phase"));
    lvm.add_fault("block lvremove 1 " + fifo.path());
    ChildSpec spec;
    spec.argv = {"lvremove", "-f", "-y", "vg0/web"};
    spec.env = lvm.env();
    Child c(spec);
    ASSERT_TRUE(fifo.read_line());
    c.signal(SIGINT);
    // killed_by asks for death by the signal itself; a tool that caught SIGINT and exited with a
    // code would not pass.
    EXPECT_TRUE(c.wait().killed_by(SIGINT)) << c.wait().describe();
    EXPECT_TRUE(lvm.lv_exists("vg0", "web"));
}

TEST_F(FakeLvmTest, CleanupDetachesEveryLoopAndEndsBlockedCalls) {
    // Declared outside the block so that the directory can still be checked after the FakeLvm is
    // gone. The FIFO also outlives the blocked call.
    std::string state;
    TempDir tmp;
    Fifo fifo(tmp.file("phase"));
    {
        FakeLvm lvm;
        state = lvm.state_dir();
        lvm.add_lv("vg0", "a", 4 * kMiB);
        lvm.add_lv("vg0", "b", 4 * kMiB);
        lvm.add_fault("block-after lvcreate 1 " + fifo.path());
        ChildSpec spec;
        spec.argv = {"lvcreate", "-s", "-y", "-n", "s", "-L", "4m", "vg0/a"};
        spec.env = lvm.env();
        Child blocked(spec);
        ASSERT_TRUE(fifo.read_line());
        // Two added volumes and the snapshot, which exists already because block-after stops the
        // call once its work is done.
        EXPECT_EQ(lvm.bound_loops().size(), 3u);
        // Called while blocked is still in scope, so its death by SIGKILL can be observed.
        lvm.cleanup();
        EXPECT_TRUE(blocked.wait().killed_by(SIGKILL)) << blocked.wait().describe();
        EXPECT_TRUE(lvm.bound_loops().empty());
        EXPECT_FALSE(path_exists("/dev/vg0/a"));
        EXPECT_FALSE(path_exists("/dev/mapper/vg0-s"));
    }
    EXPECT_FALSE(path_exists(state));
}

// True while the loop device dev is still bound to the file with inode ino and not
// merely waiting for its last opener to let go of a detach.
bool loop_bound_to(const std::string& dev, ino_t ino) {
    UniqueFd fd(::open(dev.c_str(), O_RDONLY | O_CLOEXEC));
    loop_info64 info{};
    // A device that cannot be opened or has no file bound fails here and counts as not bound.
    if (!fd || ::ioctl(fd.get(), LOOP_GET_STATUS64, &info) != 0) return false;
    // The autoclear flag marks a detach that waits for the last close. The inode is compared
    // because a freed loop device may have been bound to another file by a different process
    // meanwhile.
    return (info.lo_flags & LO_FLAGS_AUTOCLEAR) == 0 && info.lo_inode == ino;
}

TEST_F(FakeLvmTest, StateOfAKilledTestIsSweptByTheNext) {
    // TMPDIR of this test's own: only the FakeLvms below look into it, so the sweep is
    // theirs and not that of a test running meanwhile, and its outcome can be checked.
    TempDir tmp;
    const char* outer = std::getenv("TMPDIR");
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    const std::optional<std::string> saved = outer != nullptr ? std::optional<std::string>(outer) : std::nullopt;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    // A destructor restores TMPDIR on every way out, including a failed ASSERT, which returns at
    // once. A variable that was not set before is unset again, not left empty.
    struct PutBack {
        const std::optional<std::string>& value;
        ~PutBack() { value ? ::setenv("TMPDIR", value->c_str(), 1) : ::unsetenv("TMPDIR"); }
    } put_back{saved};

    // A state directory as a FakeLvm leaves it when its test is killed: owner gone.
    std::string dead = tmp.path() + "/ruk_fake_lvm.XXXXXX";
    // mkdtemp replaces the XXXXXX inside dead itself, so the paths built from it afterwards name
    // the real directory.
    ASSERT_NE(::mkdtemp(dead.data()), nullptr);
    const std::string state = dead + "/state";
    std::filesystem::create_directories(state);
    ChildSpec add;
    // The admin tool is run directly on the state directory: a FakeLvm object would own the state
    // and clean it up, and nothing would be left over.
    add.argv = {std::string(RUK_TEST_SUPPORT_DIR) + "/fake_lvm_admin", "add-lv", "vg9", "left", "4194304"};
    add.env = {{"RUK_FAKE_LVM", state}};
    ASSERT_TRUE(run_child(add).ok());
    const std::vector<std::string> loops = bound_loops_under(state);
    ASSERT_EQ(loops.size(), 1u);
    struct stat image {};
    // substr(5) drops "/dev/", so "/dev/loop7" leads to /sys/block/loop7/loop/backing_file.
    const std::string backing = read_file("/sys/block/" + loops[0].substr(5) + "/loop/backing_file");
    // The sysfs text ends in a newline, which must not become part of the path. The inode is kept
    // because it survives the rename of the directory, while the path does not.
    ASSERT_EQ(::stat(backing.substr(0, backing.find('\n')).c_str(), &image), 0);
    // Shows that the helper does report true before the sweep; without this the false expected
    // later would prove little.
    ASSERT_TRUE(loop_bound_to(loops[0], image.st_ino));
    ChildSpec gone;
    gone.argv = {"/bin/true"};
    // A process that has run and been waited for leaves a pid that no longer belongs to it, which
    // makes the owner written below a dead one.
    const pid_t reaped = run_child(gone).pid;
    write_file(state + "/owner", std::to_string(reaped) + " 0\n");  // from now on it is fair game

    // The next FakeLvm claims it by a rename and tears it down: the loop is detached (the
    // backing file moved with the directory) and nothing of it stays.
    FakeLvm next;
    // Nothing has been called on next yet, so the sweep has to happen in its constructor.
    EXPECT_FALSE(path_exists(dead));
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) left.push_back(e.path().string());
    // Lists the whole directory, so that a leftover under the new name given by the rename would
    // be noticed as well.
    EXPECT_EQ(left, std::vector<std::string>{std::filesystem::path(next.state_dir()).parent_path().string()});
    EXPECT_FALSE(loop_bound_to(loops[0], image.st_ino)) << loops[0];
    // The live owner's own state is left alone by a second FakeLvm.
    next.add_lv("vg0", "mine", 4 * kMiB);
    FakeLvm other;
    EXPECT_TRUE(next.lv_exists("vg0", "mine"));
    EXPECT_TRUE(path_exists("/dev/vg0/mine"));
}

TEST_F(FakeLvmTest, LvsNamesAndFieldsSelectTheReport) {
    FakeLvm lvm;
    lvm.add_lv("vg0", "web", 4 * kMiB, {}, LvOptions().tags({"ruk_agent", "job"}));
    lvm.add_lv("vg1", "db", 4 * kMiB);
    ChildResult r = run_tool(lvm, {"lvs", "--noheadings", "-o", "lv_name,lv_tags", "--separator", ",", "vg0"});
    ASSERT_TRUE(r.ok()) << r.describe();
    // The tags are joined with commas whatever the separator, so this line holds two fields: "web"
    // and "ruk_agent,job". The name vg0 keeps db of vg1 out.
    EXPECT_EQ(r.out, "  web,ruk_agent,job\n");
    r = run_tool(lvm, {"lvs", "--noheadings", "--units", "b", "-o", "lv_size", "vg1/db"});
    // Without --nosuffix the unit letter follows the number.
    EXPECT_EQ(r.out, "  4194304B\n");
}

// ---- data-mover stand-ins ----

TEST_F(FakeLvmTest, AgentStubRecordsItsCall) {
    FakeLvm lvm;
    StubDir stubs;
    TempDir tmp;
    std::string dev = lvm.add_lv_pattern("vg0", "web", 4 * kMiB, 7);
    std::string key = tmp.write("key", "s3cret", 0600);
    // The key is the job name, so only the second call below exits with 3; the first, for
    // web-xvda, succeeds.
    stubs.set_exit("web-xvdb", "3");

    ChildSpec spec;
    spec.env = lvm.env({stubs_dir()});
    spec.env.push_back(stubs.env());
    spec.env.emplace_back("RUK_NAME", "web");
    spec.argv = {"ruk_agent", "--source", dev, "--snapshot", "off", "--name", "web-xvda",
                 "--api-key", "file:" + key};
    EXPECT_TRUE(run_child(spec).ok());
    // Uses the key file as its source and passes no --api-key, to get a regular file in
    // source_stat and an absent api_key in the record.
    spec.argv = {"ruk_agent", "--source", key, "--snapshot", "off", "--name", "web-xvdb"};
    EXPECT_EQ(run_child(spec).exit_code, 3);

    auto calls = stubs.calls("ruk_agent");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].key, "web-xvda");
    // The recorded argv has no program name, so index 0 is --source and index 1 its value.
    EXPECT_EQ(calls[0].argv.at(1), dev);
    EXPECT_EQ(calls[0].api_key, "s3cret");
    EXPECT_EQ(calls[0].api_key_stat, "600 regular file");
    EXPECT_EQ(calls[0].inherited_fds, std::vector<std::string>{});
    EXPECT_EQ(calls[0].source, lvm.read_lv("vg0", "web"));
    EXPECT_EQ(calls[0].source_stat, "660 block special file");
    // Only RUK_NAME remains although the environment also carries RUK_STUB_DIR and the settings of
    // FakeLvm.
    EXPECT_EQ(calls[0].env, std::vector<std::string>{"RUK_NAME=web"});
    EXPECT_EQ(calls[0].pgid, calls[0].pid);  // Child starts it as a group leader
    EXPECT_EQ(calls[1].source_stat, "600 regular file");
    EXPECT_FALSE(calls[1].api_key);
    EXPECT_EQ(calls[1].exit, "3");
    EXPECT_EQ(calls[1].cwd, std::filesystem::current_path().string());

    // A descriptor opened without close-on-exec shows up in the record.
    UniqueFd leak(::open("/dev/null", O_RDONLY));
    spec.argv = {"ruk_agent", "--source", key, "--snapshot", "off", "--name", "web-xvdc"};
    // The descriptor has to be named here to reach the child, in contrast to the first call, whose
    // list of inherited descriptors is empty.
    spec.keep_fds = {leak.get()};
    EXPECT_TRUE(run_child(spec).ok());
    // Index 2 is the third call to ruk_agent in this StubDir; the two calls above are still
    // recorded.
    EXPECT_EQ(stubs.calls("ruk_agent").at(2).inherited_fds,
              std::vector<std::string>{std::to_string(leak.get()) + " /dev/null"});
}

TEST_F(FakeLvmTest, RestoreStubWritesContentToDevicesAndFiles) {
    FakeLvm lvm;
    StubDir stubs;
    TempDir tmp;
    std::string dev = lvm.add_lv("vg0", "web", 4 * kMiB);
    // This key has no extension and the next one has, so both ways of naming a meta file are
    // covered.
    stubs.set_content("web-xvda", "disk bytes");
    stubs.set_content("web-domconfig.infb", "name = \"web\"\n");
    // Counts calls to ruk_restore, so the order of the three restores below matters: the signal
    // must hit web-xvdb.
    stubs.set_exit_call("ruk_restore", 3, "signal:TERM");

    ChildSpec spec;
    spec.env = lvm.env({stubs_dir()});
    spec.env.push_back(stubs.env());
    auto restore = [&](const std::string& meta, const std::string& target) {
        spec.argv = {"ruk_restore", "--meta", tmp.file(meta), "--search-dir", tmp.path(),
                     "--target", target, "--verify"};
        return run_child(spec);
    };
    EXPECT_TRUE(restore("web-domconfig.infb", tmp.file("cfg")).ok());
    EXPECT_TRUE(restore("web-xvda.infb", dev).ok());
    EXPECT_TRUE(restore("web-xvdb.infb", tmp.file("new.img")).killed_by(SIGTERM));

    EXPECT_EQ(read_file(tmp.file("cfg")), "name = \"web\"\n");
    // Only the first 10 bytes, the length of "disk bytes", are compared; the device is 4 MiB.
    EXPECT_EQ(lvm.read_lv("vg0", "web", 0, 10), "disk bytes");
    EXPECT_EQ(read_file(tmp.file("new.img")), "");  // no content: an empty file is made
    auto calls = stubs.calls("ruk_restore");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].option("--target"), dev);
    EXPECT_EQ(calls[1].argv.back(), "--verify");
    EXPECT_EQ(calls[2].exit, "signal:TERM");
}

TEST_F(FakeLvmTest, StubBlocksForOneJobUntilReleased) {
    StubDir stubs;
    TempDir tmp;
    Fifo fifo(tmp.file("agent"));
    std::string src = tmp.write("src", "x");
    ChildSpec spec;
    // RUK_STUB_BLOCK names the FIFO to report to, and RUK_STUB_BLOCK_JOB limits the blocking to
    // one key. PATH is set by hand because this test has no FakeLvm to provide an environment.
    spec.env = {{"PATH", stubs_dir() + ":/usr/bin:/bin"}, stubs.env(),
                {"RUK_STUB_BLOCK", fifo.path()}, {"RUK_STUB_BLOCK_JOB", "web-xvdb"}};
    spec.argv = {"ruk_agent", "--source", src, "--name", "web-xvda"};
    EXPECT_TRUE(run_child(spec).ok());  // another job: not blocked
    // Index 4 is the value after --name.
    spec.argv[4] = "web-xvdb";
    Child c(spec);
    auto line = fifo.read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "ruk_agent web-xvdb " + std::to_string(c.pid()));
    // The number is 2 because the unblocked run for web-xvda was the first call to ruk_agent.
    EXPECT_TRUE(stubs.release("ruk_agent", 2));
    EXPECT_TRUE(c.wait().ok()) << c.wait().describe();

    Child left(spec);  // one the test forgets to release
    ASSERT_TRUE(fifo.read_line());
    // Exactly 1: the call released above has ended and must not be counted or signalled again.
    EXPECT_EQ(stubs.kill_blocked(), 1);
    EXPECT_TRUE(left.wait().killed_by(SIGKILL));
}

// ---- child and FIFO helpers (no namespace needed) ----

TEST(ChildTest, ReportsExitSignalOutputAndTimeout) {
    TempDir tmp;
    ChildSpec spec;
    // One command covers stdin, an added variable, the working directory, both output streams and
    // a nonzero exit code.
    spec.argv = {"/bin/sh", "-c", "read x; echo \"out $x $FOO $(pwd)\"; echo err >&2; exit 3"};
    spec.env = {{"FOO", "bar"}};
    spec.cwd = tmp.path();
    spec.stdin_text = "in\n";
    ChildResult r = run_child(spec);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "out in bar " + tmp.path() + "\n");
    EXPECT_EQ(r.err, "err\n");

    // Clears the environment, working directory and stdin text too, so the cases below start from
    // the defaults.
    spec = {};
    spec.argv = {"/bin/sh", "-c", "kill -HUP $$"};
    EXPECT_TRUE(run_child(spec).killed_by(SIGHUP));

    spec.argv = {"no-such-program-here"};
    r = run_child(spec);
    // A program that cannot be started shows up as an ordinary exit with 127, the shell's code for
    // a command not found, with the reason on stderr.
    EXPECT_EQ(r.exit_code, 127);
    EXPECT_NE(r.err.find("No such file"), std::string::npos) << r.err;

    // The group is killed at the deadline, a grandchild included.
    spec.argv = {"/bin/sh", "-c", "sleep 1000 & wait"};
    // The shell starts sleep in the background and waits for it. Killing the shell alone would
    // leave sleep running, which the check of the whole group would reveal.
    Child c(spec);
    r = c.wait(std::chrono::milliseconds(200));
    EXPECT_TRUE(r.timed_out);
    EXPECT_TRUE(live_processes_in_group(c.pid()).empty());
}

TEST(ChildTest, UnsetsAndOverridesEnvironment) {
    ::setenv("RUK_SUPPORT_TEST_VAR", "parent", 1);
    ChildSpec spec;
    // "-" without a colon substitutes only when the variable is unset. An empty value would print
    // nothing, so removing it is told apart from emptying it.
    spec.argv = {"/bin/sh", "-c", "echo \"${RUK_SUPPORT_TEST_VAR-unset} $PATH\""};
    spec.env = {{"PATH", "/bin:/usr/bin"}};
    spec.unset_env = {"RUK_SUPPORT_TEST_VAR"};
    EXPECT_EQ(run_child(spec).out, "unset /bin:/usr/bin\n");
    ::unsetenv("RUK_SUPPORT_TEST_VAR");
}

TEST(FifoTest, ReadsLinesAcrossWritersAndTimesOut) {
    TempDir tmp;
    Fifo fifo(tmp.file("f"));
    ASSERT_TRUE(write_to_fifo(fifo.path(), "one"));
    // Both writers have closed before anything is read. The lines survive because the Fifo holds
    // the pipe open, and each read_line must return only one even if both arrive together.
    ASSERT_TRUE(write_to_fifo(fifo.path(), "two"));
    EXPECT_EQ(fifo.read_line(), "one");
    EXPECT_EQ(fifo.read_line(), "two");
    // The short limit is passed explicitly because the default of 30 seconds would hold up the
    // test when, as here, no line comes.
    EXPECT_EQ(fifo.read_line(std::chrono::milliseconds(50)), std::nullopt);
    EXPECT_FALSE(write_to_fifo(tmp.file("missing")));
}

}  // namespace
}  // namespace ruk::test
