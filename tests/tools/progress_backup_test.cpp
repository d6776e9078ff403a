// ruk_progress showing a real backup run: ruk_domsave backs up a file-backed
// disk with the recording stand-in agent, which blocks until the test has looked.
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
    std::string key = "{\"pid\":" + std::to_string(pid) + ",";
    std::size_t at = json.find(key);
    if (at == std::string::npos) return "";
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
    std::optional<std::string> line = blocked.read_line();
    ASSERT_TRUE(line.has_value()) << backup.wait().describe();
    // "ruk_agent web-xvda <pid>"
    ASSERT_EQ(line->rfind("ruk_agent web-xvda ", 0), 0u) << *line;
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
    std::size_t row = table.out.find(std::string("\n").append(std::to_string(backup.pid())).append(" "));
    ASSERT_NE(row, std::string::npos) << table.out;
    std::string text = table.out.substr(row + 1, table.out.find('\n', row + 1) - row - 1);
    EXPECT_NE(text.find(agent_pid + " ruk_agent"), std::string::npos) << text;
    EXPECT_NE(text.find("disk xvda (1/1): job web-xvda"), std::string::npos) << text;

    ASSERT_TRUE(stubs.release("ruk_agent", 1));
    const ChildResult& done = backup.wait();
    EXPECT_TRUE(done.ok()) << done.describe();
    // The region went away with the run.
    ChildResult after = progress({"--json"});
    EXPECT_EQ(region_of(after.out, backup.pid()), "");
}
