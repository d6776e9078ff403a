// ruk_domload through its binary: usage errors, whole restores into files and LVs
// with the stand-in ruk_restore and LVM tools, failures and signals rolling back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/version.h"
#include "meta_files.h"
#include "tests/support/child.h"
#include "tests/support/fifo.h"
#include "tests/support/namespace.h"
#include "tests/support/tempdir.h"

namespace ruk {
namespace {

using test::MetaSpec;
using Words = std::vector<std::string>;

// Both paths are compile-time macros from outside this code. kDomload is also the program name the
// help text must print, so the usage test compares it character for character.
const std::string kDomload = RUK_DOMLOAD_BIN;
const std::string kSupport = RUK_TEST_SUPPORT_DIR;
// Typed as uint64_t so that products such as 8 * kMiB (8388608) are computed in the type add_job
// takes for a size and match the byte counts expected in the log.
constexpr uint64_t kMiB = 1 << 20;
constexpr std::chrono::seconds kRunTimeout{120};  // a hang fails the test instead of stalling it

using Env = std::map<std::string, std::string>;

// Puts the program itself first in argv, then the arguments in the order given. Env is a map, so a
// variable occurs once in the resulting list; run() relies on that when it replaces a default such
// as PATH by key.
test::ChildSpec child_spec(const std::string& program, const Words& args, const Env& env) {
    test::ChildSpec spec;
    spec.argv = {program};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env.assign(env.begin(), env.end());
    return spec;
}

// Names in a directory (without "." and ".."), sorted.
std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    // The error_code form of the iterator yields an empty range when the directory cannot be
    // opened, instead of throwing. An empty result therefore means either "nothing in it" or "not
    // there"; lvs_of gives an empty list for an absent volume group in the same way.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted to let tests compare whole
    // lists with ==.
    std::sort(names.begin(), names.end());
    return names;
}

// Splits at newlines and keeps empty lines, but a final newline adds no empty element: "a\n\nb\n"
// gives "a", "", "b", and an empty text gives no lines. The help test counts on the empty lines,
// because it checks lines by index.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline still counts: end becomes the text's size, and start then
        // moves past it, which ends the loop.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

class Domload : public testing::Test {
protected:
    void SetUp() override {
        // The members hold paths only; the directories are made here. A failed ASSERT in SetUp
        // keeps the test body from running, so no test starts on a half-made tree.
        for (const std::string* dir : {&search_, &cfg_, &files_, &stub_, &lvm_}) {
            ASSERT_EQ(::mkdir(dir->c_str(), 0700), 0) << *dir;
        }
    }
    void TearDown() override {
        // Runs while the fixture's members still exist, so the helper can read the state below
        // lvm_ before root_ is destroyed. Tests that did not pass lvm_available() skip it, as they
        // made no volumes through the helper. The result is dropped because the test's verdict is
        // already settled.
        if (used_lvm_) {
            (void)test::run_child(child_spec(kSupport + "/fake_lvm_admin", {"cleanup"}, env()), kRunTimeout);
        }
    }

    Env env() const {
        const char* path = std::getenv("PATH");
        return {{"PATH", kSupport + "/bin:" + kSupport + "/stubs:" + (path ? path : "/usr/bin:/bin")},
                {"RUK_STUB_DIR", stub_},
                {"RUK_FAKE_LVM", lvm_}};
    }

    // Skips the test unless LVs can be real loop devices in a private /dev: the shared
    // guard looks at /dev itself, so a binary started by hand never reaches the host's.
    bool lvm_available() {
        // A value here is the reason the namespace cannot be used, and no value means it can. The
        // reason is kept in reason_ for REQUIRE_LVM to print as its skip message.
        if (const std::optional<std::string> why = test::namespace_unavailable()) {
            reason_ = "needs the private mount namespace: " + *why;
            return false;
        }
        // Set on success only: this flag makes TearDown run the clean-up helper, which must not
        // happen when the private /dev is not in place.
        used_lvm_ = true;
        return true;
    }

    void admin(const Words& args) {
        const test::ChildResult done =
            test::run_child(child_spec(kSupport + "/fake_lvm_admin", args, env()), kRunTimeout);
        ASSERT_EQ(done.exit_code, 0) << done.err;
    }

    // A meta file of job web-<job> in the search directory; content, when given, is what
    // the stand-in ruk_restore writes to the target of that job.
    std::string add_job(const std::string& job, uint64_t size, int64_t created = 100,
                        const std::string& content = "", const std::string& prefix = "web") {
        // The file name is made of prefix, job and creation time, for example web-xvda-100.infb.
        // Two backups of the same job therefore need different creation times, or they would share
        // one path.
        const std::string name = prefix + "-" + job + "-" + std::to_string(created) + ".infb";
        MetaSpec spec;
        spec.job_name = prefix + "-" + job;
        spec.creation_time = created;
        spec.source_size = size;
        test::write_meta(search_ + "/" + name, spec);
        // The content is stored under the meta file's name, so several backups of one job can
        // carry different data and a test can tell from the restored bytes which backup was taken.
        // With empty content no such file is made.
        if (!content.empty()) test::write_file(stub_ + "/content." + name, content);
        // Returns the full path because the program passes it on as the --meta argument; tests
        // compare it with word 1 of a recorded call.
        return search_ + "/" + name;
    }
    // The configuration is a backup job like the disks, with the text as its data and the text's
    // length as its source size.
    std::string add_domconfig(const std::string& text, int64_t created = 100) {
        return add_job("domconfig", text.size(), created, text);
    }

    // The three directories plus the job, enough for a run that needs no further option. Tests
    // that must replace one of these values put their own options in front, since the first
    // occurrence counts.
    Words base_args() const {
        return {"--job", "web", "--search-dir", search_, "--domain-cfg-dir", cfg_, "--file-disk-dir", files_};
    }
    // Variables in extra replace those of env() with the same name, and the rest stay as they are.
    test::ChildResult run(Words args, const Env& extra = {}) {
        auto environment = env();
        for (const auto& [k, v] : extra) environment[k] = v;
        return test::run_child(child_spec(kDomload, args, environment), kRunTimeout);
    }
    // Appends the given words after base_args(). Words for ruk_restore go behind a "--" at the end
    // of the list. A repeated base option given here would come second and so have no effect;
    // RunFailuresLeaveNothingBehind builds its own list for that reason.
    test::ChildResult restore(const Words& more = {}, const Env& extra = {}) {
        Words args = base_args();
        args.insert(args.end(), more.begin(), more.end());
        return run(args, extra);
    }

    // The argument lists the stand-in ruk_restore received, in call order.
    std::vector<Words> restore_calls() const {
        // Reads the numbered directories from 1 up to the first one without an argv file, so the
        // result covers the calls of all runs so far. The program name is not part of a list: word
        // 1 is the meta file, word 3 the search directory, word 5 the target, and forwarded words
        // start at 6.
        std::vector<Words> calls;
        for (int n = 1;; ++n) {
            const std::string argv = stub_ + "/ruk_restore." + std::to_string(n) + "/argv";
            if (!test::path_exists(argv)) return calls;
            calls.push_back(lines_of(test::read_file(argv)));
        }
    }
    // lvcreate and lvremove calls, tab-separated as the stand-ins log them.
    std::vector<std::string> lvm_changes() const {
        // Queries such as vgs are left out, so an empty result means that no volume was created or
        // removed, however often the program looked around.
        std::vector<std::string> changes;
        const std::string log = lvm_ + "/calls.log";  // none before the first call
        for (const std::string& line : lines_of(test::path_exists(log) ? test::read_file(log) : "")) {
            if (line.rfind("lvcreate", 0) == 0 || line.rfind("lvremove", 0) == 0) changes.push_back(line);
        }
        return changes;
    }
    std::vector<std::string> lvs_of(const std::string& vg) const { return list_dir(lvm_ + "/lv/" + vg); }

    // Must stay the first member: the paths below are initialised from it in declaration order. It
    // is also destroyed last, after the members that refer to its tree.
    test::TempDir root_{"ruk_domload_test"};
    const std::string search_ = root_.file("search");
    const std::string cfg_ = root_.file("cfg");
    const std::string files_ = root_.file("files");
    const std::string stub_ = root_.file("stub");
    const std::string lvm_ = root_.file("lvm");
    // Filled by lvm_available() when it returns false and read by REQUIRE_LVM; empty otherwise.
    std::string reason_;
    bool used_lvm_ = false;
};

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave only the helper, and the test would go on. It has to come before the first admin() call of
// a test.
#define REQUIRE_LVM()                                   \
    do {                                                \
        if (!lvm_available()) GTEST_SKIP() << reason_; \
    } while (0)

// One disk path has an extension and the other has none, which shows in the default target names
// web-xvda.img and web-xvdb. The list over two lines and the mac entry are there for the rewrite,
// which joins the list and drops the mac. The text is 174 bytes long, a number
// ListShowsTheRunsNewestFirst spells out, so an edit here changes that test too.
const std::string kFileConfig =
    "# web server\n"
    "name = \"web\"\n"
    "memory = 1024\n"
    "disk = [ 'file:/srv/img/web.disk.img,xvda,w',\n"
    "         'file:/srv/img/data,xvdb,w' ]\n"
    "vif = [ 'mac=00:16:3e:11:22:33, bridge=xenbr0' ]\n";

// Each row is a command line that must be refused with exit code 2 and exactly this text on
// standard error. The comparison is for equality, so a log line printed before the error would
// also fail the test.
TEST_F(Domload, UsageErrorsExitTwoTouchingNothing) {
    Words many_maps = base_args();
    // 33 entries, one more than the limit of 32 in the message.
    for (int i = 0; i < 33; ++i) many_maps.insert(many_maps.end(), {"--vg-map", "a=b"});
    // 24 characters are one too many for a vdev, whose limit the --disk message gives as 23.
    const std::string vdev24 = std::string(24, 'v') + "=n";
    const struct {
        Words args;
        std::string error;
    } cases[] = {
        {{}, "error: --job and --search-dir are required (use --help)\n"},
        {{"--job", "web", "--", "--search-dir", search_}, "error: --job and --search-dir are required (use --help)\n"},
        {{"--job", "web", "--search-dir", search_, "--vg-map", "ab"}, "error: --vg-map must be <old>=<new>, got 'ab'\n"},
        {{"--job", "web", "--search-dir", search_, "--vg-map", "=b"}, "error: --vg-map must be <old>=<new>, got '=b'\n"},
        {many_maps, "error: too many --vg-map entries (max 32)\n"},
        {{"--job", "web", "--search-dir", search_, "--lv-name", "xvda="}, "error: --lv-name must be <vdev>=<name>, got 'xvda='\n"},
        {{"--job", "web", "--search-dir", search_, "--file-name", vdev24}, "error: --file-name entry too long: '" + vdev24 + "'\n"},
        {{"--job", "web", "--search-dir", search_, "--disk", std::string(24, 'v')},
         "error: --disk must name a vdev of 1 to 23 characters, got '" + std::string(24, 'v') + "'\n"},
        {{"--job", "web", "--search-dir", search_, "--disk", ""}, "error: --disk must name a vdev of 1 to 23 characters, got ''\n"},
        {{"--job", "web", "--search-dir", search_, "--at", "yesterday"},
         "error: --at must be an ISO 8601 time (2027-01-04T22:00:00, with or without a zone such as Z or +01:00) "
         "or seconds since the epoch, got 'yesterday'\n"},
        {{"--job", "web", "--search-dir", search_, "--json"}, "error: --json only goes with --list\n"},
        {{"--job", "web", "--search-dir", search_, "--list", "--disk", "xvda"},
         "error: --list restores nothing: --at, --same-run and --disk do not go with it\n"},
        {{"--search-dir", search_, "--list"}, "error: --job and --search-dir are required (use --help)\n"},
    };
    // A complete backup is in place, so a refusal can come only from the command line and not from
    // missing jobs, and a run that got past the checks would show up as a recorded call.
    add_domconfig(kFileConfig);
    add_job("xvda", kMiB);
    for (const auto& c : cases) {
        const test::ChildResult done = run(c.args);
        EXPECT_EQ(done.exit_code, 2) << c.error;
        EXPECT_EQ(done.err, c.error);
    }
    // Not even the configuration job was started, although later failures do get that far: a usage
    // error is found before the search directory matters.
    EXPECT_TRUE(restore_calls().empty());
    EXPECT_TRUE(list_dir(cfg_).empty());

    // A word taken as a value is no option as well: "--search-dir" is the job prefix, and
    // the word after it is the stray word the warning says is ignored.
    const test::ChildResult stray = run({"--job", "--search-dir", search_});
    EXPECT_EQ(stray.exit_code, 2);
    EXPECT_TRUE(contains(stray.err, "WARN  unexpected argument '" + search_ + "' ignored\n")) << stray.err;
    EXPECT_TRUE(stray.err.ends_with("error: --job and --search-dir are required (use --help)\n")) << stray.err;
}

// Help goes to standard error and version to standard output, both with exit code 0. The checks by
// index pin the layout of the usage text, so an added or removed line moves them.
TEST_F(Domload, HelpVersionAndTheDoubleDash) {
    const test::ChildResult help = run({"-h"});
    EXPECT_EQ(help.exit_code, 0);
    const std::vector<std::string> lines = lines_of(help.err);
    // Stops the test before lines[37] is read from a list that is too short.
    ASSERT_GT(lines.size(), 37u) << help.err;
    EXPECT_EQ(lines[0], kDomload + ": restore a domain ruk_domsave backed up into a new domain configuration.");
    // "Usage: " has 7 characters, so this compares the prefix and the program path and leaves the
    // rest of the line open.
    EXPECT_EQ(lines[2].substr(0, 7 + kDomload.size()), "Usage: " + kDomload);
    EXPECT_EQ(lines[19], "  --lv-name <vdev>=<name>    use this LV name for <vdev> instead of the default");
    EXPECT_EQ(lines[36], "before starting it.");
    EXPECT_EQ(lines[37], "");
    // The options for disks outside LVM and those that choose what to restore follow the
    // usage text, each at the start of a line.
    const std::string after = help.err.substr(help.err.find("\nbefore starting it.\n"));
    // The leading newline demands that the option starts a line, and the trailing spaces end its
    // name and argument, so a mention inside a description does not count.
    for (const char* option : {"\n  --device-to-vg <vdev>=<vg>  ", "\n  --device-to-file <vdev>   ",
                               "\n  --all-devices-to-vg <vg>  ", "\n  --all-devices-to-files    ",
                               "\n  --list  ", "\n  --json  ", "\n  --at <time>  ", "\n  --same-run  ",
                               "\n  --disk <vdev>  "}) {
        EXPECT_TRUE(contains(after, option)) << option;
    }
    // --search-dir is missing here, which would otherwise be a usage error: help is answered
    // before required options are checked.
    EXPECT_EQ(run({"--job", "web", "--help"}).err, help.err);

    // After "--", --help belongs to ruk_restore; --version is still answered.
    Words args = base_args();
    // No job exists in this test, so a run that treats --help as a word for ruk_restore goes on to
    // the search and fails there with exit code 1 instead of printing the help.
    args.insert(args.end(), {"--", "--help"});
    const test::ChildResult forwarded = run(args);
    EXPECT_EQ(forwarded.exit_code, 1);
    EXPECT_TRUE(contains(forwarded.err, "ERROR no 'web-domconfig' backup job found under " + search_ + "\n"))
        << forwarded.err;
    const test::ChildResult version = run({"--job", "web", "--", "--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, std::string("ruk_domload ") + kVersionText + "\n");
}

// The plain path from end to end: the configuration job runs first into a temporary file, then one
// job per disk in the configuration's order, and at last the rewritten configuration is installed.
// The words after "--" must reach all three calls unchanged.
TEST_F(Domload, RestoresFileDisksAndInstallsTheRewrittenConfiguration) {
    const std::string dc = add_domconfig(kFileConfig);
    const std::string xvda = add_job("xvda", kMiB, 100, "disk a");
    const std::string xvdb = add_job("xvdb", 2 * kMiB, 100, "disk b");
    const test::ChildResult done =
        restore({"--new-name", "web2", "--file-name", "xvdb=data.raw", "--", "--verify", "--threads", "2"});
    ASSERT_EQ(done.exit_code, 0) << done.err;
    EXPECT_TRUE(contains(done.err, "INFO  restoring 'web' (2 disk-like volume(s)) as domain 'web2'\n"));
    EXPECT_TRUE(contains(done.err, "INFO  xvda: file " + files_ + "/web2-xvda.img (1048576 bytes)\n"));
    EXPECT_TRUE(contains(done.err, "INFO  xvdb: restoring job " + xvdb + " into " + files_ + "/data.raw\n"));
    EXPECT_TRUE(contains(done.err, "INFO  domain 'web2' restored: 2 disk(s), configuration written to " +
                                       cfg_ + "/web2.cfg (domain left undefined)\n"));
    EXPECT_TRUE(contains(done.err, "INFO  done (domain 'web2')\n"));

    const std::vector<Words> calls = restore_calls();
    ASSERT_EQ(calls.size(), 3u);
    // Six words of the program's own and three forwarded ones. Checked with ASSERT because the
    // next line reads word 5.
    ASSERT_EQ(calls[0].size(), 9u);
    // The temporary name is not known in advance, so it is taken from the call itself and then
    // checked for its fixed beginning.
    const std::string temp = calls[0][5];
    EXPECT_EQ(calls[0], (Words{"--meta", dc, "--search-dir", search_, "--target", temp, "--verify", "--threads", "2"}));
    EXPECT_EQ(temp.rfind("/tmp/ruk_domload_domconfig.", 0), 0u) << temp;
    EXPECT_FALSE(test::path_exists(temp));
    EXPECT_EQ(calls[1], (Words{"--meta", xvda, "--search-dir", search_, "--target", files_ + "/web2-xvda.img",
                               "--verify", "--threads", "2"}));
    EXPECT_EQ(calls[2], (Words{"--meta", xvdb, "--search-dir", search_, "--target", files_ + "/data.raw",
                               "--verify", "--threads", "2"}));
    EXPECT_EQ(test::read_file(files_ + "/web2-xvda.img"), "disk a");

    // Comparing the whole directory also shows that no temporary file was left beside the
    // installed configuration.
    ASSERT_EQ(list_dir(cfg_), Words{"web2.cfg"});
    // The name and both disk paths are replaced, the two-line disk list comes back on one line and
    // the mac is gone from vif, while the comment and memory lines are kept. web2-xvda.img takes
    // its extension from the original web.disk.img; data.raw is the name given with --file-name.
    EXPECT_EQ(test::read_file(cfg_ + "/web2.cfg"),
              "# web server\n"
              "name = \"web2\"\n"
              "memory = 1024\n"
              "disk = [ 'file:" + files_ + "/web2-xvda.img,xvda,w', 'file:" + files_ + "/data.raw,xvdb,w' ]\n"
              "vif = [ 'bridge=xenbr0' ]\n");
    struct stat st {};
    ASSERT_EQ(::stat((cfg_ + "/web2.cfg").c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits in the comparison, so the mode must be exactly
    // 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Backups are chosen by the creation time in their header. The newest good one, 300, is added
// between 100 and 200, so taking the first or the last file written would give the wrong one.
TEST_F(Domload, NewestBackupsAreUsedAndCorruptHeadersSkipped) {
    add_domconfig("name = 'old'\ndisk = [ 'file:/a,xvda,w' ]\n", 100);
    const std::string dc = add_domconfig("name = 'web'\ndisk = [ 'file:/srv/w.qcow2,xvda,w' ]\n", 300);
    add_job("xvda", kMiB, 100);
    const std::string newest = add_job("xvda", kMiB, 300);
    add_job("xvda", kMiB, 200);
    MetaSpec broken;
    broken.job_name = "web-xvda";
    // Later than every good backup, so a broken file that was accepted would win and appear in the
    // recorded calls.
    broken.creation_time = 999;
    // One byte less than the header length stated next, so the header cannot be complete.
    broken.file_size = 4095;
    broken.header_length = 4096;
    test::write_meta(search_ + "/short.infb", broken);
    // Starts again from the defaults so that the magic is the one thing wrong with the next file,
    // and the size fault above does not hide it.
    broken = MetaSpec{};
    broken.job_name = "web-xvda";
    broken.creation_time = 999;
    broken.magic = 0;
    test::write_meta(search_ + "/nomagic.infb", broken);
    // Puts the good magic back before the next field is spoiled: each file must fail for its own
    // reason. The last one has a sound header and a newer format version, which gets a warning of
    // its own.
    broken.magic = kBackupMagic;
    broken.header_length = 4096000;
    test::write_meta(search_ + "/long.indb", broken);
    broken.header_length = kBackupHeaderLength;
    broken.format_version = 2;
    test::write_meta(search_ + "/newer.inib", broken);
    test::write_meta(search_ + "/web01-xvdb.infb", MetaSpec{"web01-xvdb"});  // another domain's

    const test::ChildResult done = restore();
    ASSERT_EQ(done.exit_code, 0) << done.err;
    const std::vector<Words> calls = restore_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0][1], dc);
    EXPECT_EQ(calls[1][1], newest);
    // The extension follows the configuration at 300, whose disk is w.qcow2; the older one names a
    // file without an extension.
    EXPECT_EQ(calls[1][5], files_ + "/web-xvda.qcow2");
    for (const char* name : {"short.infb", "nomagic.infb", "long.indb"}) {
        EXPECT_TRUE(contains(done.err, "WARN  skipping " + search_ + "/" + name + ": corrupt or incomplete header\n"))
            << name;
    }
    EXPECT_TRUE(contains(done.err, "WARN  skipping " + search_ + "/newer.inib: newer format version\n"));
}

// Without --new-name a taken name is avoided by a suffix: web becomes web-restore, then
// web-restore2. A name the user asked for is not changed but refused. The chosen name also goes
// into the disk file names, so the second run does not meet the files of the first.
TEST_F(Domload, FinalNameAvoidsExistingConfigurations) {
    add_domconfig("name = 'web'\ndisk = [ 'file:/srv/web,xvda,w' ]\n");
    add_job("xvda", kMiB);
    test::write_file(cfg_ + "/web.cfg", "mine");
    test::ChildResult done = restore();
    ASSERT_EQ(done.exit_code, 0) << done.err;
    EXPECT_TRUE(contains(done.err, "done (domain 'web-restore')\n"));
    done = restore();  // web-restore.cfg is there now
    ASSERT_EQ(done.exit_code, 0) << done.err;
    EXPECT_TRUE(contains(done.err, "done (domain 'web-restore2')\n"));
    EXPECT_EQ(list_dir(cfg_), (Words{"web-restore.cfg", "web-restore2.cfg", "web.cfg"}));
    EXPECT_EQ(list_dir(files_), (Words{"web-restore-xvda", "web-restore2-xvda"}));
    // The configuration that was there before keeps its content through both runs.
    EXPECT_EQ(test::read_file(cfg_ + "/web.cfg"), "mine");

    done = restore({"--new-name", "web"});
    EXPECT_EQ(done.exit_code, 1);
    EXPECT_TRUE(contains(done.err, "ERROR --new-name 'web' is already in use (" + cfg_ + "/web.cfg exists)\n"))
        << done.err;
}

TEST_F(Domload, DryRunPlansButCreatesRestoresAndWritesNothing) {
    // A second assignment adds a CD-ROM to the list. The dry run must leave that entry out and
    // still merge the two assignments into one disk line.
    add_domconfig(kFileConfig + "disk += [ 'file:/srv/iso/boot.iso,hdc:cdrom,r' ]\n");
    add_job("xvda", kMiB);
    add_job("xvdb", kMiB);
    // Reuse needs the job's exact size and zeros at the start; this file has both.
    test::write_file(files_ + "/web-xvdb", std::string(kMiB, '\0'));  // reusable
    Words args{"--dry-run", "--"};
    // Appended, not "w" + std::to_string(i): GCC 12 at -O3 takes the inserting
    // operator+ for an overlapping copy (-Wrestrict, GCC bug 105329).
    for (int i = 1; i <= 130; ++i) args.push_back(std::string("w").append(std::to_string(i)));
    // A dry run still restores the configuration job, since the plan is made from its text. What
    // it leaves out are the disk restores and everything written to cfg_ and files_.
    const test::ChildResult done = restore(args);
    ASSERT_EQ(done.exit_code, 0) << done.err;
    EXPECT_TRUE(contains(done.err, "as domain 'web' (dry run)\n"));
    EXPECT_TRUE(contains(done.err, "INFO  xvda: file " + files_ + "/web-xvda.img (1048576 bytes)\n"));
    EXPECT_TRUE(contains(done.err, "INFO  xvdb: file " + files_ + "/web-xvdb (1048576 bytes) [reusing existing target]\n"));
    EXPECT_TRUE(contains(done.err, "dry run: domain 'web' would be used, nothing was created or written\n"));
    // Log lines have something in front of the level, so the last line is cut at INFO before it is
    // compared. This also proves that nothing is logged after the closing message.
    EXPECT_EQ(lines_of(done.err).back().substr(lines_of(done.err).back().find("INFO")),
              "INFO  done (domain 'web') [dry run]");
    EXPECT_TRUE(contains(done.err, "INFO  hdc: CD-ROM entry /srv/iso/boot.iso not restored, left out of the "
                                   "restored configuration\n"))
        << done.err;
    // the configuration it would install, on standard output
    EXPECT_EQ(done.out,
              "# web server\n"
              "name = \"web\"\n"
              "memory = 1024\n"
              "vif = [ 'bridge=xenbr0' ]\n"
              "disk = [ 'file:" + files_ + "/web-xvda.img,xvda,w', 'file:" + files_ + "/web-xvdb,xvdb,w' ]\n");
    // Only the configuration job ran, with the first 120 forwarded words.
    const std::vector<Words> calls = restore_calls();
    ASSERT_EQ(calls.size(), 1u);
    // Six words of the program's own plus 120 of the 130 given: w121 to w130 are dropped, and the
    // run still succeeds.
    ASSERT_EQ(calls[0].size(), 6u + 120u);
    EXPECT_EQ(calls[0][6], "w1");
    EXPECT_EQ(calls[0].back(), "w120");
    EXPECT_TRUE(list_dir(cfg_).empty());
    EXPECT_EQ(list_dir(files_), Words{"web-xvdb"});
}

TEST_F(Domload, RelativeFileDiskDirIsWrittenAsAnAbsolutePath) {
    // The mode word "ro" is read as read-only and written back as "r".
    add_domconfig("name = 'web'\ndisk = [ 'file:/srv/a.img,xvda,ro' ]\n");
    add_job("xvda", kMiB);
    // Built by hand because restore() would put the absolute --file-disk-dir first, and that one
    // would count.
    test::ChildSpec spec = child_spec(kDomload, {"--job", "web", "--search-dir", search_, "--domain-cfg-dir", cfg_,
                                                 "--file-disk-dir", "files"}, env());
    // With this working directory the relative "files" is the same directory as files_, which the
    // written configuration must name in full.
    spec.cwd = root_.path();
    const test::ChildResult done = test::run_child(spec, kRunTimeout);
    ASSERT_EQ(done.exit_code, 0) << done.err;
    // a read-only disk stays read-only
    EXPECT_EQ(test::read_file(cfg_ + "/web.cfg"), "name = 'web'\ndisk = [ 'file:" + files_ + "/web-xvda.img,xvda,r' ]\n");
}

// Three kinds of existing target for xvdb are tried in turn: right size with data in it, wrong
// size, and a dangling link. xvda comes first and has no conflict, so its file would be there if
// disks were handled one by one instead of being planned together.
TEST_F(Domload, ConflictingTargetStopsTheRunBeforeAnythingIsRestored) {
    add_domconfig(kFileConfig);
    add_job("xvda", kMiB);
    add_job("xvdb", 4096);
    std::string dirty(4096, '\0');
    // The size matches the job's 4096 bytes and one byte at offset 10 differs from zero, so the
    // content check alone can refuse this file.
    dirty[10] = 1;
    test::write_file(files_ + "/web-xvdb", dirty);
    test::ChildResult done = restore();
    EXPECT_EQ(done.exit_code, 1);
    EXPECT_TRUE(contains(done.err, "ERROR xvdb: " + files_ + "/web-xvdb already exists and its first 4096 bytes "
                                   "are not all zero -- refusing to overwrite what might be real data\n"))
        << done.err;
    // Neither size nor content would do here; the error names the size, 5 instead of 4096.
    test::write_file(files_ + "/web-xvdb", "short");
    done = restore();
    EXPECT_TRUE(contains(done.err, "ERROR xvdb: " + files_ + "/web-xvdb already exists with size 5, expected 4096\n"));
    // A link that leads nowhere is there too: refused, and so never removed by a roll-back.
    ASSERT_EQ(::unlink((files_ + "/web-xvdb").c_str()), 0);
    ASSERT_EQ(::symlink((root_.file("nowhere")).c_str(), (files_ + "/web-xvdb").c_str()), 0);
    // Calls 1 to 3 are the configuration jobs of the three runs, so call 4 would be a disk
    // restore. If planning let the link pass, this failure would start a roll-back, and the checks
    // below would show whether it took the link away.
    test::write_file(stub_ + "/exit.ruk_restore.4", "3\n");  // xvda's restore would fail
    done = restore();
    EXPECT_EQ(done.exit_code, 1);
    EXPECT_TRUE(contains(done.err, "ERROR xvdb: " + files_ + "/web-xvdb is a symbolic link -- refusing to "
                                   "restore through it\n"))
        << done.err;
    struct stat st {};
    // lstat looks at the link itself; stat would follow it to the absent file and fail even though
    // the link is still there.
    EXPECT_EQ(::lstat((files_ + "/web-xvdb").c_str(), &st), 0);
    EXPECT_EQ(restore_calls().size(), 3u);  // the configuration job of each run
    EXPECT_EQ(list_dir(files_), Words{"web-xvdb"});
    EXPECT_TRUE(list_dir(cfg_).empty());
}

TEST_F(Domload, FailedLastRestoreRemovesCreatedFilesAndKeepsTheReusedOne) {
    add_domconfig("name = 'web'\ndisk = [ 'file:/i/a.img,xvda,w', 'file:/i/b.img,xvdb,w', 'file:/i/c.img,xvdc,w' ]\n");
    add_job("xvda", kMiB);
    add_job("xvdb", kMiB);
    add_job("xvdc", kMiB);
    test::write_file(files_ + "/web-xvdb.img", std::string(kMiB, '\0'));
    // Calls 2, 3 and 4 are xvda, xvdb and xvdc, so the failure comes after two disks were restored
    // and the roll-back has something to remove.
    test::write_file(stub_ + "/exit.ruk_restore.4", "3\n");  // 1 is the configuration job
    const test::ChildResult done = restore();
    EXPECT_EQ(done.exit_code, 1);
    EXPECT_TRUE(contains(done.err, "ERROR xvdc: restore failed: ruk_restore exited with code 3\n")) << done.err;
    EXPECT_EQ(restore_calls().size(), 4u);
    // xvdb's file existed before the run and was reused, so it stays, although the run had already
    // restored into it. The files for xvda and xvdc were the run's own and must not remain.
    EXPECT_EQ(list_dir(files_), Words{"web-xvdb.img"});
    EXPECT_TRUE(list_dir(cfg_).empty());
}

// Two disks into one file: the second restore would overwrite the first.
TEST_F(Domload, TwoDisksSharingATargetAreRefusedWhilePlanning) {
    add_domconfig(kFileConfig);
    add_job("xvda", kMiB);
    add_job("xvdb", kMiB);
    // Run once with the shared target absent and once with it present and reusable: with no file
    // there yet, the clash has to be found from the planned paths alone.
    for (const bool exists : {false, true}) {
        if (exists) test::write_file(files_ + "/disk.img", std::string(kMiB, '\0'));  // reusable
        const test::ChildResult done = restore({"--file-name", "xvda=disk.img", "--file-name", "xvdb=disk.img"});
        EXPECT_EQ(done.exit_code, 1);
        EXPECT_TRUE(contains(done.err, "ERROR xvda and xvdb would both be restored into " + files_ + "/disk.img\n"))
            << done.err;
        // The absent target was not created and the existing one was not removed.
        EXPECT_EQ(list_dir(files_), exists ? Words{"disk.img"} : Words{});
    }
    // One file under two names (a hard link): the same target too.
    ASSERT_EQ(::link((files_ + "/disk.img").c_str(), (files_ + "/alias.img").c_str()), 0);
    const test::ChildResult done = restore({"--file-name", "xvda=disk.img", "--file-name", "xvdb=alias.img"});
    EXPECT_EQ(done.exit_code, 1);
    EXPECT_TRUE(contains(done.err, "ERROR xvda and xvdb would both be restored into " + files_ + "/alias.img\n"))
        << done.err;
    EXPECT_EQ(restore_calls().size(), 3u);  // only the configuration jobs ran
    EXPECT_TRUE(list_dir(cfg_).empty());
}

TEST_F(Domload, NamesFromTheBackupThatLeaveTheirDirectoryAreRefused) {
    ASSERT_EQ(::mkdir((lvm_ + "/vg").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((lvm_ + "/vg/vg0").c_str(), 0700), 0);  // the stand-in vgs lists vg0
    // Each row gives a configuration, the start of the expected error and optional extra words;
    // extra has a default so that rows without options can leave it out. The texts are searched
    // for in the log, so some of them stop in the middle of the message.
    const struct {
        std::string config;
        std::string error;
        Words extra = {};
    } cases[] = {
        {"name = 'a/b'\ndisk = [ 'file:/i/a.img,xvda,w' ]\n",
         "ERROR the backed-up domain name 'a/b' cannot be used as a file name (it must not be empty, '.', '..' "
         "or contain '/'); choose one with --new-name\n"},
        {"name = '..'\ndisk = [ 'file:/i/a.img,xvda,w' ]\n", "ERROR the backed-up domain name '..' cannot"},
        {"name = 'web'\ndisk = [ 'file:/i/a.img,../../x,w' ]\n",
         "ERROR disk '../../x': a vdev from the backup must not be empty, '.', '..' or contain '/'\n"},
        // Not LVM paths: they need a device option, which then restores them safely.
        {"name = 'web'\ndisk = [ 'phy:/dev/../etc/x,xvda,w' ]\n",
         "ERROR xvda: original target '/dev/../etc/x' is not an LVM volume: restore it into a new LV with "
         "--device-to-vg xvda=<vg> or into a file in --file-disk-dir with --device-to-file xvda "
         "(--all-devices-to-vg <vg> or --all-devices-to-files for every such disk)\n"},
        {"name = 'web'\ndisk = [ 'phy:/dev/--help/lv,xvda,w' ]\n",
         "ERROR xvda: original target '/dev/--help/lv' is not an LVM volume: restore it"},
        // Names that would stand on lvcreate's and lvremove's command lines as options,
        // leave /dev/<vg>, or that lvcreate would refuse after other disks were made.
        {"name = 'web'\ndisk = [ 'phy:/dev/vg0/lv,xvda,w' ]\n",
         "ERROR xvda: volume group '-v' cannot be used: it must not begin with '-'\n", {"--vg-map", "vg0=-v"}},
        {"name = 'web'\ndisk = [ 'phy:/dev/vg0/lv,xvda,w' ]\n",
         "ERROR xvda: LV name '--help' would be refused by LVM (it must not begin with '-'); choose another with "
         "--lv-name xvda=<name>\n",
         {"--lv-name", "xvda=--help"}},
        {"name = 'web'\ndisk = [ 'phy:/dev/vg0/lv,xvda,w' ]\n",
         "ERROR xvda: LV name '../x' would be refused by LVM (only the characters a-z A-Z 0-9 + _ . - are "
         "allowed)",
         {"--lv-name", "xvda=../x"}},
        // A file name chosen on the command line keeps to the same rules.
        {"name = 'web'\ndisk = [ 'file:/i/a.img,xvda,w' ]\n",
         "ERROR xvda: file name '../x' cannot be used (it must not be empty, '.', '..', begin with '-' or "
         "contain '/')\n",
         {"--file-name", "xvda=../x"}},
        {"name = 'web'\ndisk = [ 'file:/i/a.img,xvda,w' ]\n", "ERROR xvda: file name 'a/b' cannot be used",
         {"--file-name", "xvda=a/b"}},
        {"name = 'web'\ndisk = [ 'file:/i/a.img,xvda,w' ]\n", "ERROR xvda: file name '-x' cannot be used",
         {"--file-name", "xvda=-x"}},
        // "/dev/shm/..." has the shape of an LV path, but no volume group "shm" exists here;
        // nor may --vg-map lead an LV into a volume group that does not exist.
        {"name = 'web'\ndisk = [ 'phy:/dev/shm/x,xvda,w' ]\n",
         "ERROR xvda: original target '/dev/shm/x' is not an LVM volume (no volume group 'shm' on this host)"},
        {"name = 'web'\ndisk = [ 'phy:/dev/vg0/lv,xvda,w' ]\n",
         "ERROR xvda: volume group nosuch does not exist on this host\n", {"--vg-map", "vg0=nosuch"}},
        {"name = 'web'\ndisk = [ 'phy:/dev/vg0/lv,xvda,w' ]\n",
         "ERROR xvda: volume group 'a/b' cannot be used: only the characters",
         {"--all-devices-to-vg", "a/b", "--vg-map", "vg0=a/b"}},
        // A device option for a file disk would be silently ignored otherwise.
        {"name = 'web'\ndisk = [ 'file:/i/a.img,xvda,w' ]\n",
         "ERROR xvda: --device-to-file names a disk that is not on a block device (backend 'file'); it is "
         "restored into a file, named with --file-name\n",
         {"--device-to-file", "xvda"}},
    };
    add_job("xvda", kMiB);
    for (const auto& c : cases) {
        // Each pass makes one ruk_restore call, so the creation time goes 100, 101, 102 and so on.
        // The newest configuration is then the one of this row, and the older ones in the
        // directory do not matter.
        add_domconfig(c.config, 100 + static_cast<int64_t>(restore_calls().size()));  // the newest

        const test::ChildResult done = restore(c.extra);
        EXPECT_EQ(done.exit_code, 1);
        EXPECT_TRUE(contains(done.err, c.error)) << done.err;
        EXPECT_TRUE(list_dir(files_).empty());
        EXPECT_TRUE(list_dir(cfg_).empty());
        // Bad group and LV names must be found while planning: no lvcreate or lvremove may have
        // seen them on its command line.
        EXPECT_TRUE(lvm_changes().empty()) << c.error;
    }
    EXPECT_EQ(restore_calls().size(), std::size(cases));  // only the configuration jobs ran
}

// Each failure: one ERROR line, exit 1, no configuration and no temporary file left.
TEST_F(Domload, RunFailuresLeaveNothingBehind) {
    // The disk is xvdz, which has no backup job. A configuration that passes the size check then
    // fails with the message for a missing disk, which proves that it was read and parsed.
    const std::string head = "name = 'web'\ndisk = [ 'file:/i/a.img,xvdz,w' ]\n#";
    // 32768 bytes with the newline, one more than the limit of 32767. The padding stands behind a
    // "#", so it is a comment and does not affect parsing.
    const std::string oversized = head + std::string(32768 - head.size() - 1, 'x') + "\n";
    // Cut to 32766 characters plus a newline: 32767 bytes, exactly the largest size accepted.
    const std::string fits = oversized.substr(0, 32766) + "\n";
    const std::string grows_head = "name = 'web'\ndisk = [ 'file:/i/a.img,xvda,w' ]\n#";
    // Also 32767 bytes, so it is accepted when read. The path of the new disk file is longer than
    // /i/a.img, which makes the rewritten text exceed the limit.
    const std::string grows = grows_head + std::string(32766 - grows_head.size(), 'x') + "\n";
    // restore_calls is the number of calls this row adds: 0 when the run ends before ruk_restore
    // starts, 1 when it ends after the configuration job, and 3 when both disks were restored as
    // well.
    const struct {
        const char* what;
        std::string config;     // empty: no configuration job at all
        Words extra;
        bool without_stubs;     // ruk_restore not on PATH
        std::string error;
        std::size_t restore_calls;
    } cases[] = {
        {"no configuration job", "", {}, false, "no 'web-domconfig' backup job found under " + search_ + "\n", 0},
        {"missing search directory", "", {"--search-dir", root_.file("nosearch")}, false,
         "no 'web-domconfig' backup job found under " + root_.file("nosearch") + " (the directory does not exist)\n", 0},
        {"missing file-disk directory", kFileConfig, {"--file-disk-dir", root_.file("none")}, false,
         "--file-disk-dir " + (root_.file("none")) + " does not exist or is not a directory", 0},
        {"ruk_restore not found", kFileConfig, {}, true,
         "could not restore the domain configuration job: ruk_restore exited with code 127", 0},
        {"configuration too large", oversized, {}, false,
         "restored domain configuration is too large (> 32767 bytes)", 1},
        {"largest configuration, unknown disk", fits, {}, false,
         "no backup job found for disk 'xvdz' (missing under " + search_ +
             ", or it was excluded with --disk at backup time)", 1},
        {"unparsable configuration", "disk = [ 'file:/a,xvda,w' ]\n", {}, false,
         "cannot parse the restored domain configuration: the domain configuration has no 'name = \"...\"' entry", 1},
        {"no disks", "name = 'web'\n", {}, false,
         "the backed-up domain configuration has no disk-like volumes to restore", 1},
        // the rewrite is built while planning: a configuration that outgrows its limit
        // fails before any disk is created or restored
        {"rewritten configuration too large", grows, {}, false,
         "cannot build the target domain configuration: rewritten configuration does not fit in the output buffer", 1},
        {"missing configuration directory", kFileConfig, {"--domain-cfg-dir", root_.file("nocfg")}, false,
         "cannot create a temp file in " + (root_.file("nocfg")) + ": No such file or directory (does that directory exist?)", 3},
    };
    add_job("xvda", kMiB);
    add_job("xvdb", kMiB);
    int64_t created = 100;
    for (const auto& c : cases) {
        // A row with an empty text adds no job, so the row for a missing configuration must stay
        // ahead of those that add one to the same directory. The rising time makes each new
        // configuration the newest.
        if (!c.config.empty()) add_domconfig(c.config, ++created);
        const std::size_t before = restore_calls().size();
        Words args = c.extra;  // the first occurrence of an option counts
        const Words base = base_args();
        args.insert(args.end(), base.begin(), base.end());
        std::map<std::string, std::string> extra;
        if (c.without_stubs) extra["PATH"] = kSupport + "/bin:/usr/bin:/bin";
        const test::ChildResult done = run(args, extra);
        EXPECT_EQ(done.exit_code, 1) << c.what;
        EXPECT_TRUE(contains(done.err, "ERROR " + c.error)) << c.what << "\n" << done.err;
        const std::vector<Words> calls = restore_calls();
        EXPECT_EQ(calls.size() - before, c.restore_calls) << c.what;
        // calls[before] is the first call of this run, the configuration job. Rows without a call
        // have no such entry, so the check must not index the list for them.
        if (calls.size() > before) {
            EXPECT_FALSE(test::path_exists(calls[before][5])) << c.what;  // the temporary copy
        }
        EXPECT_TRUE(list_dir(cfg_).empty()) << c.what;
        // This matters most in the last row: both disks were restored before the configuration
        // could not be written, so an empty directory means that their files were removed again.
        EXPECT_TRUE(list_dir(files_).empty()) << c.what;
    }
}

// Both LVs are in vg0, so one --vg-map entry has to move the two of them.
const std::string kLvmConfig =
    "name = 'web'\n"
    "disk = [ 'phy:/dev/vg0/web-root,xvda,w', 'phy:/dev/vg0/web-swap,xvdb,w' ]\n";

TEST_F(Domload, LvmDisksGetNewVolumesWithTheMapsApplied) {
    REQUIRE_LVM();
    admin({"add-vg", "vg0", "4194304"});
    admin({"add-vg", "vg1", "4194304"});
    add_domconfig(kLvmConfig);
    add_job("xvda", 8 * kMiB, 100, "root data");
    // 4194305 bytes: one byte over 4096 KiB has to become 4097K, because rounding down would make
    // the volume smaller than the data.
    add_job("xvdb", 4 * kMiB + 1);  // rounded up to whole KiB for lvcreate
    // Of two maps for the same group the first one counts: vg0 becomes vg1, and the group "other",
    // which does not exist, is not used.
    const test::ChildResult done = restore({"--vg-map", "vg0=vg1", "--vg-map", "vg0=other", "--lv-name", "xvdb=swap2"});
    ASSERT_EQ(done.exit_code, 0) << done.err;
    // Without --lv-name a volume is called <domain>-<vdev>, and the old LV name web-root is not
    // carried over. The comparison covers the complete command lines and their order.
    EXPECT_EQ(lvm_changes(), (std::vector<std::string>{"lvcreate\t-y\t-n\tweb-xvda\t-L\t8192K\tvg1",
                                                      "lvcreate\t-y\t-n\tswap2\t-L\t4097K\tvg1"}));
    const std::vector<Words> calls = restore_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1][5], "/dev/vg1/web-xvda");
    EXPECT_EQ(calls[2][5], "/dev/vg1/swap2");
    // The device is longer than the content written to it, so only the 9 bytes of "root data" are
    // compared.
    EXPECT_EQ(test::read_file("/dev/vg1/web-xvda").substr(0, 9), "root data");
    EXPECT_EQ(test::read_file(cfg_ + "/web.cfg"),
              "name = 'web'\n"
              "disk = [ 'phy:/dev/vg1/web-xvda,xvda,w', 'phy:/dev/vg1/swap2,xvdb,w' ]\n");
}

// One LV is tried twice: blank, when it is reused, and with data at its start, when it is refused.
// In neither run may lvcreate or lvremove be called.
TEST_F(Domload, LvmTargetsReusedOrRefusedByTheirContent) {
    REQUIRE_LVM();
    admin({"add-vg", "vg0", "4194304"});
    // The size must equal that of the backup job, or the volume would be refused before its
    // content is considered.
    admin({"add-lv", "vg0", "web-xvda", std::to_string(8 * kMiB)});
    add_domconfig("name = 'web'\ndisk = [ 'phy:/dev/vg0/web-root,xvda,w' ]\n");
    add_job("xvda", 8 * kMiB);
    test::ChildResult done = restore();
    ASSERT_EQ(done.exit_code, 0) << done.err;
    EXPECT_TRUE(contains(done.err, "INFO  xvda: LV /dev/vg0/web-xvda (8388608 bytes) [reusing existing target]\n"));
    EXPECT_TRUE(lvm_changes().empty());

    // Opened with ios::in as well, so the device is neither truncated nor created as a plain file
    // if it is absent; just the first four bytes change. The web.cfg of the first run is removed
    // next, since otherwise the second run would pick the name web-restore and plan a different
    // LV.
    std::ofstream("/dev/vg0/web-xvda", std::ios::binary | std::ios::in) << "data";
    ::unlink((cfg_ + "/web.cfg").c_str());
    done = restore();
    EXPECT_EQ(done.exit_code, 1);
    EXPECT_TRUE(contains(done.err, "ERROR xvda: /dev/vg0/web-xvda already exists and its first 16384 bytes are not "
                                   "all zero -- refusing to overwrite what might be real data\n"))
        << done.err;
    EXPECT_TRUE(lvm_changes().empty());
    // The refused volume is still there: the roll-back does not touch what the run did not make.
    EXPECT_EQ(lvs_of("vg0"), Words{"web-xvda"});
}

// Three LVM disks and a file disk; xvdb's LV exists and is reused.
class DomloadRollBack : public Domload {
protected:
    // Needs REQUIRE_LVM first, as admin() works on /dev. A run makes five ruk_restore calls: 1 is
    // the configuration, 2 to 5 are xvda to xvdd. It creates the LVs web-xvda and web-xvdd, while
    // web-xvdb has the size of its job and is reused.
    void prepare() {
        admin({"add-vg", "vg0", "4194304"});
        admin({"add-lv", "vg0", "web-xvdb", std::to_string(4 * kMiB)});
        add_domconfig("name = 'web'\n"
                      "disk = [ 'phy:/dev/vg0/a,xvda,w', 'phy:/dev/vg0/b,xvdb,w', 'file:/i/c.img,xvdc,w',\n"
                      "         'phy:/dev/vg0/d,xvdd,w' ]\n");
        add_job("xvda", 4 * kMiB);
        add_job("xvdb", 4 * kMiB);
        add_job("xvdc", kMiB);
        add_job("xvdd", 4 * kMiB);
    }
};

// Standard error's reader gone after the first LV was made (say a dropped ssh session
// without a terminal): the restore still completes instead of dying half-way.
TEST_F(DomloadRollBack, VanishedLogReaderDoesNotEndTheRestoreHalfWay) {
    REQUIRE_LVM();
    prepare();
    test::Fifo announcements(root_.file("announce"));
    auto environment = env();
    environment["RUK_STUB_BLOCK"] = announcements.path();
    environment["RUK_STUB_BLOCK_CALL"] = "2";  // xvda, after both lvcreate calls
    // Standard error goes to a pipe of the test's (Child reads its own to the end), so
    // that its read end can be closed while the run goes on.
    int err_pipe[2];
    // Close-on-exec keeps both ends out of the program unless they are asked for. The read end
    // above all must not be inherited: while the program held one itself, its writes would not
    // meet a broken pipe.
    ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
    UniqueFd err_reader(err_pipe[0]);
    UniqueFd err_writer(err_pipe[1]);
    const std::string n = std::to_string(err_writer.get());
    // sh takes kDomload as $0 and the arguments added below as "$@". With descriptor 7, for
    // example, the line ends in 2>&7 7>&-: standard error becomes the pipe first, and then the
    // spare copy is closed. exec replaces the shell, so the child the test waits for is the
    // program itself.
    test::ChildSpec spec = child_spec("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>&" + n + " " + n + ">&-", kDomload},
                                      environment);
    const Words args = base_args();
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    // Lets the write end through to the shell in spite of its close-on-exec flag; the redirection
    // needs it under the same number.
    spec.keep_fds = {err_writer.get()};
    test::Child child(spec);
    err_writer.reset();
    // Returns when xvda's restore has started, so closing the reader falls into the middle of the
    // run and not before its first messages.
    const std::optional<std::string> announced = announcements.read_line(kRunTimeout);
    ASSERT_TRUE(announced && !announced->empty());
    err_reader.reset();  // the program's next write to standard error meets a broken pipe
    // Must follow the closing of the reader: once released, the program goes on logging, and those
    // writes have to find no one reading.
    ASSERT_TRUE(test::write_to_fifo(stub_ + "/release.ruk_restore.2"));
    const test::ChildResult done = child.wait(kRunTimeout);
    EXPECT_EQ(done.exit_code, 0) << "signal " << done.term_signal;
    EXPECT_EQ(lvs_of("vg0"), (Words{"web-xvda", "web-xvdb", "web-xvdd"}));
    EXPECT_TRUE(test::path_exists(cfg_ + "/web.cfg"));
    // The configuration and four disks: the run went through to its end after the log was lost.
    EXPECT_EQ(restore_calls().size(), 5u);
}

// Signals in each phase, and the roll-backs after a failed lvcreate or a failed last
// restore, are rows of the fault matrix (fault_matrix_test.cpp).

// Backup runs: two runs of web (the second without xvdb, its job failed) and an xvdb
// backup whose run has not written its configuration yet.
class DomloadRuns : public Domload {
protected:
    static constexpr int64_t kRun1 = 1799100000;  // 2027-01-04T22:00:00Z
    static constexpr int64_t kRun2 = kRun1 + 86400;
    // One hour after the second run, 2027-01-05T23:00:00Z. It is the newest time in the fixture,
    // so tests that add later jobs count from here.
    static constexpr int64_t kOpen = kRun2 + 3600;

    // The base class must make the directories first. Disks are dated 10 and 5 seconds before the
    // configuration of their run, which is thus its last job and gives the run its time. The
    // contents a1, a2 and b1 tell in a restored file which backup was used.
    void SetUp() override {
        Domload::SetUp();
        dc1_ = add_domconfig(kFileConfig, kRun1);
        a1_ = add_job("xvda", kMiB, kRun1 - 10, "a1");
        b1_ = add_job("xvdb", 2 * kMiB, kRun1 - 5, "b1");
        dc2_ = add_domconfig(kFileConfig, kRun2);
        a2_ = add_job("xvda", kMiB, kRun2 - 10, "a2");
        // A name a listing must not let through as it is.
        open_b_ = search_ + "/web-xvdb \"odd\\\tname.indb";
        // Written without add_job because of the odd file name. The diff job type is what the
        // listing calls "derived", in contrast to the "chain start" of the other jobs.
        MetaSpec spec;
        spec.job_name = "web-xvdb";
        spec.creation_time = kOpen;
        spec.source_size = 2 * kMiB;
        spec.job_type = kJobTypeDiff;
        test::write_meta(open_b_, spec);
    }

    // The lines a dry run names the sources with ("<vdev> <meta file>"), in plan order.
    static std::vector<std::string> sources(const std::string& err) {
        // Reduces a line such as "INFO  dry run: xvda would be restored from /s/web-xvda-100.infb
        // (created ...)" to "xvda /s/web-xvda-100.infb". Log lines without both marks are passed
        // over.
        std::vector<std::string> found;
        for (const std::string& line : lines_of(err)) {
            const std::size_t at = line.find("INFO  dry run: ");
            const std::size_t from = line.find(" from ");
            if (at == std::string::npos || from == std::string::npos) continue;
            const std::size_t what = at + std::string("INFO  dry run: ").size();
            // The first word after the mark is the vdev or "configuration". The path runs from
            // behind " from ", 6 characters, to the last " (created ", so spaces inside a file
            // name are kept.
            found.push_back(line.substr(what, line.find(' ', what) - what) + " " +
                            line.substr(from + 6, line.rfind(" (created ") - from - 6));
            EXPECT_EQ(line.back(), ')') << line;
        }
        return found;
    }

    std::string dc1_, a1_, b1_, dc2_, a2_, open_b_;
};

TEST_F(DomloadRuns, ListShowsTheRunsNewestFirst) {
    const test::ChildResult done = run({"--job", "web", "--search-dir", search_, "--list"});
    ASSERT_EQ(done.exit_code, 0) << done.err;
    // Nothing is logged beside a successful listing, so its output can be used alone.
    EXPECT_EQ(done.err, "");
    std::string odd = open_b_;
    // The tab is replaced by a question mark in the text listing, while the quote and the
    // backslash are printed as they are.
    std::replace(odd.begin(), odd.end(), '\t', '?');
    // A run is headed by the time of its configuration; the open one has none and shows the time
    // of its disk. Inside a run the configuration comes first, then the disks by vdev. 174 is the
    // length of kFileConfig.
    EXPECT_EQ(done.out,
              "run 2027-01-05T23:00:00Z  [open: no configuration backup]  [missing: xvda]\n"
              "  xvdb       derived      2097152 bytes  " + odd + "\n"
              "run 2027-01-05T22:00:00Z  [missing: xvdb]\n"
              "  domconfig  chain start      174 bytes  " + dc2_ + "\n"
              "  xvda       chain start  1048576 bytes  " + a2_ + "\n"
              "run 2027-01-04T22:00:00Z\n"
              "  domconfig  chain start      174 bytes  " + dc1_ + "\n"
              "  xvda       chain start  1048576 bytes  " + a1_ + "\n"
              "  xvdb       chain start  2097152 bytes  " + b1_ + "\n");
}

TEST_F(DomloadRuns, ListAsJsonReadsBackWithAJsonReader) {
    const test::ChildResult done = run({"--job", "web", "--search-dir", search_, "--list", "--json"});
    ASSERT_EQ(done.exit_code, 0) << done.err;
    // Python's reader, strict about what it takes; every string comes back as hex.
    test::ChildSpec reader;
    // json.loads refuses raw control characters inside strings, so the tab in the file name has to
    // arrive escaped. Hex output then shows the exact bytes of each path without quoting
    // questions. A run without a configuration has null there and prints no domconfig line.
    reader.argv = {"python3", "-c",
                   "import json, sys\n"
                   "d = json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
                   "h = lambda s: s.encode('utf-8').hex()\n"
                   "print(d['job'], h(d['search_dir']))\n"
                   "for r in d['runs']:\n"
                   "    print('run', r['time'], r['epoch'], r['open'], ','.join(r['missing']))\n"
                   "    c = r['configuration']\n"
                   "    if c is not None: print(' domconfig', c['type'], c['source_size'], c['epoch'], h(c['meta']))\n"
                   "    for k in r['disks']:\n"
                   "        print(' ' + k['vdev'], k['type'], k['source_size'], k['time'], h(k['meta']))\n"};
    reader.stdin_text = done.out;
    const test::ChildResult parsed = test::run_child(reader, kRunTimeout);
    ASSERT_EQ(parsed.exit_code, 0) << parsed.err << done.out;
    const auto hex = [](const std::string& text) {
        std::string out;
        char byte[3];
        // unsigned char keeps bytes above 0x7f from being sign-extended, which would print more
        // than the two digits that fit in the buffer.
        for (unsigned char c : text) {
            std::snprintf(byte, sizeof byte, "%02x", c);
            out += byte;
        }
        return out;
    };
    // Unlike the text listing, JSON must give the odd file name back unchanged, tab included. The
    // complete run has an empty list of missing disks, hence the space before its newline.
    EXPECT_EQ(parsed.out,
              "web " + hex(search_) + "\n"
              "run 2027-01-05T23:00:00Z " + std::to_string(kOpen) + " True xvda\n"
              " xvdb derived 2097152 2027-01-05T23:00:00Z " + hex(open_b_) + "\n"
              "run 2027-01-05T22:00:00Z " + std::to_string(kRun2) + " False xvdb\n"
              " domconfig chain start " + std::to_string(kFileConfig.size()) + " " + std::to_string(kRun2) + " " + hex(dc2_) + "\n"
              " xvda chain start 1048576 2027-01-05T21:59:50Z " + hex(a2_) + "\n"
              "run 2027-01-04T22:00:00Z " + std::to_string(kRun1) + " False \n"
              " domconfig chain start " + std::to_string(kFileConfig.size()) + " " + std::to_string(kRun1) + " " + hex(dc1_) + "\n"
              " xvda chain start 1048576 2027-01-04T21:59:50Z " + hex(a1_) + "\n"
              " xvdb chain start 2097152 2027-01-04T21:59:55Z " + hex(b1_) + "\n");
    EXPECT_TRUE(restore_calls().empty());
}

// Finding nothing is an error for the exit code, but with --json the output is still a valid
// document with an empty list of runs, so a reader need not handle empty input.
TEST_F(DomloadRuns, ListFindingNothingExitsOne) {
    for (const bool json : {false, true}) {
        Words args{"--job", "db", "--search-dir", search_, "--list"};
        if (json) args.push_back("--json");
        const test::ChildResult done = run(args);
        EXPECT_EQ(done.exit_code, 1);
        EXPECT_TRUE(contains(done.err, "ERROR no backup of a 'db-*' job found under " + search_ + "\n")) << done.err;
        EXPECT_EQ(done.out, json ? "{\"job\":\"db\",\"search_dir\":\"" + search_ + "\",\"runs\":[]}\n" : "");
    }
    const test::ChildResult missing = run({"--job", "web", "--search-dir", root_.file("none"), "--list"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_TRUE(contains(missing.err, "ERROR no backup of a 'web-*' job found under " + root_.file("none") +
                                          " (the directory does not exist)\n"))
        << missing.err;
}

// With --at the newest configuration at or before that time fixes the run, and each disk then
// takes its newest backup no later than this configuration. The given time itself is not the limit
// for the disks; the last two rows show the difference.
TEST_F(DomloadRuns, AtChoosesTheRunAndEachDiskItsNewestBackupBeforeIt) {
    const std::string warn_b1 = "WARN  xvdb: restoring its backup of 2027-01-04T21:59:55Z, which is not from the "
                                "run of the configuration backup (2027-01-05T22:00:00Z)\n";
    // 00:30 at +01:00 is 23:30Z, after the open xvdb backup of 23:00Z, and still b1 is expected
    // because the configuration is from 22:00Z. A second before the run, a2 of 21:59:50Z already
    // exists, but the configuration is then dc1 and xvda comes from a1.
    const struct {
        const char* what;
        Words at;
        std::vector<std::string> sources;
        std::string warning;  // empty: none
    } cases[] = {
        {"no --at: the newest of each job", {},
         {"configuration " + dc2_, "xvda " + a2_, "xvdb " + open_b_},
         "WARN  xvdb: restoring its backup of 2027-01-05T23:00:00Z, which is not from the run of the "
         "configuration backup (2027-01-05T22:00:00Z)\n"},
        {"exactly at the second run", {"--at", std::to_string(kRun2)},
         {"configuration " + dc2_, "xvda " + a2_, "xvdb " + b1_}, warn_b1},
        {"after the last run, with a zone", {"--at", "2027-01-06T00:30:00+01:00"},
         {"configuration " + dc2_, "xvda " + a2_, "xvdb " + b1_}, warn_b1},
        {"a second before it", {"--at", "2027-01-05T21:59:59Z"},
         {"configuration " + dc1_, "xvda " + a1_, "xvdb " + b1_}, ""},
    };
    for (const auto& c : cases) {
        Words args = c.at;
        args.push_back("--dry-run");
        const test::ChildResult done = restore(args);
        ASSERT_EQ(done.exit_code, 0) << c.what << "\n" << done.err;
        EXPECT_EQ(sources(done.err), c.sources) << c.what << "\n" << done.err;
        // Covers both directions: a row without an expected warning must not log one at all.
        EXPECT_EQ(contains(done.err, "WARN"), !c.warning.empty())
            << c.what << "\n" << done.err;
        if (!c.warning.empty()) {
            EXPECT_TRUE(contains(done.err, c.warning)) << c.what << "\n" << done.err;
        }
    }
    EXPECT_EQ(restore_calls().size(), std::size(cases));  // the configuration jobs only

    // Before the first run there is nothing to restore.
    const test::ChildResult early = restore({"--at", "2027-01-04T21:59:59Z"});
    EXPECT_EQ(early.exit_code, 1);
    EXPECT_TRUE(contains(early.err, "ERROR no 'web-domconfig' backup created at or before 2027-01-04T21:59:59Z "
                                    "found under " + search_ + "\n"))
        << early.err;

    // The real restore takes what the dry run named.
    const test::ChildResult done = restore({"--at", std::to_string(kRun2 + 60)});
    ASSERT_EQ(done.exit_code, 0) << done.err;
    const std::vector<Words> calls = restore_calls();
    // Four dry runs with one call each, none from the run that was too early, and three from this
    // restore: 7 in total. The checks below therefore count from the end.
    ASSERT_EQ(calls.size(), std::size(cases) + 3);
    EXPECT_EQ(calls[calls.size() - 3][1], dc2_);
    EXPECT_EQ(calls[calls.size() - 2][1], a2_);
    EXPECT_EQ(calls.back()[1], b1_);
    EXPECT_EQ(test::read_file(files_ + "/web-xvda.img"), "a2");
    EXPECT_EQ(test::read_file(files_ + "/web-xvdb"), "b1");
    EXPECT_TRUE(contains(done.err, warn_b1)) << done.err;
}

TEST_F(DomloadRuns, SameRunRefusesAMixedRestoreBeforeAnythingIsCreated) {
    // The second run has no xvdb backup, so that disk would come from the day before. With
    // --same-run the warning of the previous test becomes an error.
    test::ChildResult done = restore({"--at", std::to_string(kRun2), "--same-run"});
    EXPECT_EQ(done.exit_code, 1);
    EXPECT_TRUE(contains(done.err, "ERROR xvdb: its backup of 2027-01-04T21:59:55Z is not from the run of the "
                                   "configuration backup (2027-01-05T22:00:00Z), refused with --same-run\n"))
        << done.err;
    EXPECT_FALSE(contains(done.err, "WARN"));
    // Just the configuration job ran: the mix is found while planning.
    EXPECT_EQ(restore_calls().size(), 1u);
    EXPECT_TRUE(list_dir(files_).empty());
    EXPECT_TRUE(list_dir(cfg_).empty());

    // A whole run passes.
    done = restore({"--at", std::to_string(kRun1), "--same-run"});
    ASSERT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(test::read_file(files_ + "/web-xvdb"), "b1");
}

TEST_F(DomloadRuns, DiskRestoresOnlyTheChosenDisksAndInstallsNoConfiguration) {
    // A newer configuration with a third disk, so these runs plan from three disks and --disk has
    // something to leave out.
    add_domconfig("name = 'web'\ndisk = [ 'file:/i/a.img,xvda,w', 'file:/i/b,xvdb,w', 'file:/i/c.img,xvdc,w' ]\n",
                  kOpen + 100);
    add_job("xvdc", kMiB, kOpen + 90, "c");
    test::ChildResult done = restore({"--disk", "xvdc", "--disk", "xvdb", "--new-name", "web2"});
    ASSERT_EQ(done.exit_code, 0) << done.err;
    // The count is of the chosen disks, 2 of the 3 in the configuration.
    EXPECT_TRUE(contains(done.err, "INFO  restoring 'web' (2 disk-like volume(s)) as domain 'web2'\n")) << done.err;
    // --disk named xvdc first, but the message and the calls follow the configuration's order,
    // xvdb before xvdc.
    EXPECT_TRUE(contains(done.err, "INFO  domain 'web2': 2 disk(s) restored, no configuration installed: xvdb into " +
                                       files_ + "/web2-xvdb, xvdc into " + files_ + "/web2-xvdc.img\n"))
        << done.err;
    const std::vector<Words> calls = restore_calls();
    ASSERT_EQ(calls.size(), 3u);
    // Without --at the newest backup of the disk is taken, here the one from the open run.
    EXPECT_EQ(calls[1][1], open_b_);
    EXPECT_EQ(list_dir(files_), (Words{"web2-xvdb", "web2-xvdc.img"}));
    EXPECT_EQ(test::read_file(files_ + "/web2-xvdc.img"), "c");
    EXPECT_TRUE(list_dir(cfg_).empty());

    // A disk the configuration does not have stops the run before anything is made.
    done = restore({"--disk", "xvda", "--disk", "xvdz"});
    EXPECT_EQ(done.exit_code, 1);
    EXPECT_TRUE(contains(done.err, "ERROR --disk xvdz: the backed-up domain configuration has no disk of that "
                                   "name\n"))
        << done.err;
    // One more configuration job and nothing else: xvda is a valid choice, but it is not restored
    // when another name in the same command is unknown.
    EXPECT_EQ(restore_calls().size(), 4u);
    EXPECT_EQ(list_dir(files_), (Words{"web2-xvdb", "web2-xvdc.img"}));

    // Its dry run shows no configuration: none would be installed.
    const test::ChildResult dry = restore({"--disk", "xvdc", "--dry-run"});
    ASSERT_EQ(dry.exit_code, 0) << dry.err;
    // A dry run of a complete restore prints the configuration on standard output; here that
    // output must stay empty.
    EXPECT_EQ(dry.out, "");
    EXPECT_TRUE(contains(dry.err, "INFO  dry run: xvdc would be restored from ")) << dry.err;
}

TEST_F(DomloadRuns, DiskRestoreRollsBackWhatItCreated) {
    add_domconfig("name = 'web'\ndisk = [ 'file:/i/a.img,xvda,w', 'file:/i/b.img,xvdb,w', 'file:/i/c.img,xvdc,w' ]\n",
                  kOpen + 100);
    add_job("xvdc", kMiB, kOpen + 90, "c");
    test::write_file(stub_ + "/exit.ruk_restore.3", "3\n");  // xvdc, after xvda
    const test::ChildResult done = restore({"--disk", "xvdc", "--disk", "xvda"});
    EXPECT_EQ(done.exit_code, 1);
    EXPECT_TRUE(contains(done.err, "ERROR xvdc: restore failed: ruk_restore exited with code 3\n")) << done.err;
    const std::vector<Words> calls = restore_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1][5], files_ + "/web-xvda.img");  // in the configuration's order
    // xvda had been restored in full before xvdc failed, and its file is removed as well: choosing
    // disks does not change the rule that a failed run keeps nothing it created.
    EXPECT_TRUE(list_dir(files_).empty());
    EXPECT_TRUE(list_dir(cfg_).empty());
}

}  // namespace
}  // namespace ruk
