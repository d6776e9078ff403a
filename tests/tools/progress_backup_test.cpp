// ruk_progress showing a real backup run: ruk_domsave backs up a file-backed
// disk with the recording stand-in agent, which blocks until the test has looked;
// and with the family's agent, whose own progress shows under the run.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "tests/support/fifo.h"
#include "tests/support/stubs.h"
#include "tests/support/tempdir.h"

using namespace ruk::test;

namespace {

const std::string kBin = RUK_TEST_BIN_DIR;

// The JSON object of one writer's region, or "" when it is not listed.
std::string region_of(const std::string& json, pid_t pid) {
    // The opening brace and the closing comma make the match exact: pid 12 finds neither pid 123
    // nor a "child_pid" field.
    std::string key = "{\"pid\":" + std::to_string(pid) + ",";
    std::size_t at = json.find(key);
    if (at == std::string::npos) return "";
    // Cuts at the first closing brace, so this suits a region without a nested object; one holding
    // an agent's own region would end at the inner brace.
    return json.substr(at, json.find('}', at) - at + 1);
}

ChildSpec spec(std::vector<std::string> argv,
               std::vector<std::pair<std::string, std::string>> env = {}) {
    ChildSpec s;
    s.argv = std::move(argv);
    s.env = std::move(env);
    return s;
}

ChildResult progress(std::vector<std::string> args) {
    args.insert(args.begin(), kBin + "/ruk_progress");
    return run_child(spec(std::move(args)));
}

}  // namespace

TEST(ProgressBackup, ShowsTheRunningDiskJobAndItsAgent) {
    TempDir dir("ruk_progress_backup");
    StubDir stubs;
    std::string image = dir.write("web.img", std::string(8192, 'w'));
    std::string cfg = dir.write("web.cfg", "name = \"web\"\ndisk = [ 'file:" + image + ",xvda,w' ]\n");
    std::string profile = dir.write("profile.cfg", "# no sections\n");
    Fifo blocked(dir.file("blocked"));

    Child backup(spec({kBin + "/ruk_domsave", "--name", "web", "--domain-config", cfg,
                       "--config-path", profile, "--", "--out", dir.file("out")},
                      {stubs.env(),
                       {"PATH", std::string(RUK_TEST_STUBS_DIR) + ":" + getenv("PATH")},
                       {"RUK_STUB_BLOCK", blocked.path()},
                       {"RUK_STUB_BLOCK_JOB", "web-xvda"}}));
    // Once this line arrives the agent is blocked, so the run stays in its disk phase and both
    // calls of ruk_progress below see the same state.
    std::optional<std::string> line = blocked.read_line();
    ASSERT_TRUE(line.has_value()) << backup.wait().describe();
    // "ruk_agent web-xvda <pid>"
    ASSERT_EQ(line->rfind("ruk_agent web-xvda ", 0), 0u) << *line;
    // The pid is what follows the last space: "ruk_agent web-xvda 4321" gives "4321".
    std::string agent_pid = line->substr(line->rfind(' ') + 1);

    ChildResult json = progress({"--json"});
    ASSERT_TRUE(json.ok()) << json.describe();
    std::string obj = region_of(json.out, backup.pid());
    EXPECT_NE(obj.find("\"tool\":\"ruk_domsave\""), std::string::npos) << json.out;
    EXPECT_NE(obj.find("\"state\":\"running\""), std::string::npos) << obj;
    EXPECT_NE(obj.find("\"label\":\"web\""), std::string::npos) << obj;
    EXPECT_NE(obj.find("\"status\":\"disk xvda (1/1): job web-xvda\""), std::string::npos) << obj;
    EXPECT_NE(obj.find("\"child_pid\":" + agent_pid + ",\"child_name\":\"ruk_agent\""),
              std::string::npos) << obj;

    ChildResult table = progress({});
    ASSERT_TRUE(table.ok()) << table.describe();
    // The newline before and the space after the pid tie the match to a whole first column, so
    // neither a longer pid nor the agent's pid further along a row can match.
    std::size_t row = table.out.find(std::string("\n").append(std::to_string(backup.pid())).append(" "));
    ASSERT_NE(row, std::string::npos) << table.out;
    // row is the index of the newline before the wanted line. With row 10 and the next newline at
    // 50, this takes 39 characters, from 11 to 50 exclusive.
    std::string text = table.out.substr(row + 1, table.out.find('\n', row + 1) - row - 1);
    EXPECT_NE(text.find(agent_pid + " ruk_agent"), std::string::npos) << text;
    EXPECT_NE(text.find("disk xvda (1/1): job web-xvda"), std::string::npos) << text;

    // The run cannot finish until its agent goes on, so this has to come before wait().
    ASSERT_TRUE(stubs.release("ruk_agent", 1));
    const ChildResult& done = backup.wait();
    EXPECT_TRUE(done.ok()) << done.describe();
    // The region went away with the run.
    ChildResult after = progress({"--json"});
    EXPECT_EQ(region_of(after.out, backup.pid()), "");
}

// The number after "key": in a JSON text, or -1.
long long json_number_after(const std::string& json, const std::string& key) {
    // Takes the first occurrence in the text, so callers cut the text down to the region they mean
    // before asking.
    std::size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return -1;
    // The 3 covers the two quotes and the colon: for "child_pid" the number starts 12 characters
    // after the match. atoll stops at the comma or brace behind it.
    return std::atoll(json.c_str() + at + key.size() + 3);
}

TEST(ProgressBackup, ShowsTheAgentsProgressUnderTheRun) {
    constexpr off_t kImageSize = off_t{64} << 30;  // sparse: far too large to be read before the test looks
    TempDir dir("ruk_progress_mover");
    std::string image = dir.write("mover.img", std::string(1 << 20, 'w'));
    // Extends the file from 1 MiB of real data to 64 GiB with a hole, which takes no disk space
    // and reads as zeros.
    ASSERT_EQ(truncate(image.c_str(), kImageSize), 0);
    std::string cfg = dir.write("mover.cfg", "name = \"mover\"\ndisk = [ 'file:" + image + ",xvda,w' ]\n");
    std::string profile = dir.write("profile.cfg", "# no sections\n");
    std::string out = dir.file("out");
    // The output directory has to exist before the run, so that the watch is in place before the
    // agent's first write and cannot miss it.
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, out.c_str(), IN_MODIFY), 0);

    // The build's program directory comes first on PATH, so a lookup of ruk_agent tries it before
    // the directories of the test's own PATH.
    Child backup(spec({kBin + "/ruk_domsave", "--name", "mover", "--domain-config", cfg, "--config-path", profile, "--",
                       "--out", out, "--block-size", "64K"},
                      {{"PATH", kBin + ":" + getenv("PATH")}}));
    // The agent publishes its region before it creates its files; two writes into
    // the companion mean the first block's progress is published.
    for (int writes = 0; writes < 2;) {
        pollfd p{watch, POLLIN, 0};
        // The limit applies to each wait, not to the whole loop, and a time-out returns 0 and
        // fails the test.
        ASSERT_EQ(poll(&p, 1, static_cast<int>(kChildTimeout.count())), 1) << "the agent wrote nothing";
        // The kernel fills this buffer with inotify_event records that are read in place, so it
        // needs their alignment.
        alignas(inotify_event) char events[4096];
        ssize_t n = read(watch, events, sizeof events);
        ASSERT_GT(n, 0);
        // Records vary in length: a fixed header, then len bytes of file name. One read may return
        // several, and each counts as a write. Identical unread events can be merged into one, so
        // the count may lag behind the real writes but does not run ahead.
        for (char* e = events; e < events + n; e += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(e)->len)
            ++writes;
    }
    close(watch);
    ChildResult first = progress({"--json"});
    // Starts the text at the run's own object, so that the first "child_pid" after it is the one
    // of this run and not of another writer listed earlier.
    std::string obj = first.out.substr(first.out.find("{\"pid\":" + std::to_string(backup.pid()) + ","));
    const pid_t agent = static_cast<pid_t>(json_number_after(obj, "child_pid"));
    ASSERT_GT(agent, 0) << first.out;
    // Held still while the test looks, so that it is still running when it is read.
    ASSERT_EQ(kill(agent, SIGSTOP), 0);
    // Whatever the checks find, the agent goes on again, so that the run's own clean-up
    // (SIGTERM to the agent's group) can end it.
    struct Resume {
        pid_t pid;
        // Also runs when a failed ASSERT returns early, and before the destructor of backup, which
        // was declared first and so is destroyed later.
        ~Resume() { kill(pid, SIGCONT); }
    } resume{agent};

    ChildResult json = progress({"--json"});
    ASSERT_TRUE(json.ok()) << json.describe();
    // The agent's region is nested in the run's object under the key "mover", which is unrelated
    // to the domain name used here.
    std::size_t at = json.out.find("\"mover\":{\"pid\":" + std::to_string(agent) + ",");
    ASSERT_NE(at, std::string::npos) << json.out;
    std::string mover = json.out.substr(at);
    // Equal positions mean that the first "tool" key after the nested object's start is the one
    // with the value ruk_agent.
    EXPECT_EQ(mover.find("\"tool\":\"ruk_agent\""), mover.find("\"tool\""));
    EXPECT_NE(mover.find("\"label\":\"mover-xvda\""), std::string::npos) << mover;
    EXPECT_NE(mover.find("\"status\":\"full backup of " + image + "\""), std::string::npos) << mover;
    EXPECT_EQ(json_number_after(mover, "work_total"), static_cast<long long>(kImageSize));
    // One block of the 64K chosen on the command line is 65536 bytes, so at least the first block
    // must be counted.
    EXPECT_GE(json_number_after(mover, "work_done"), 65536);
    EXPECT_GE(json_number_after(mover, "rate_bytes_per_s"), 1) << mover;
    EXPECT_NE(mover.find("\"percent\":"), std::string::npos);
    // The key "mover": with its quotes and colon is 8 characters, so the nested object opens at at
    // + 8. An entry of the agent's own earlier in the list would be found first and give a smaller
    // position.
    EXPECT_EQ(json.out.find("{\"pid\":" + std::to_string(agent) + ","), at + 8) << "listed under its run only";

    ChildResult table = progress({});
    ASSERT_TRUE(table.ok()) << table.describe();
    std::size_t run_row = table.out.find("\n" + std::to_string(backup.pid()) + " ");
    // The agent's row is indented by two spaces, unlike the run's row, which starts with the pid.
    std::size_t mover_row = table.out.find("\n  " + std::to_string(agent) + " ");
    ASSERT_NE(run_row, std::string::npos) << table.out;
    // Both values are the index of a newline: the one ending the run's row must be the one that
    // begins the agent's row, so no row fits between them.
    ASSERT_EQ(mover_row, table.out.find('\n', run_row + 1)) << "right under the run: " << table.out;
    std::string row = table.out.substr(mover_row + 1, table.out.find('\n', mover_row + 1) - mover_row - 1);
    EXPECT_NE(row.find("ruk_agent"), std::string::npos) << row;
    EXPECT_NE(row.find("%, "), std::string::npos) << row;
    EXPECT_NE(row.find("/s, ETA "), std::string::npos) << row;

    backup.signal_group(SIGTERM);
    // A stopped process acts on SIGTERM only once it is continued. Without this the agent would
    // stay stopped and wait() could be held up by it.
    kill(agent, SIGCONT);
    backup.wait();
}
