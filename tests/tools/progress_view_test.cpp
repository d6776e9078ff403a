// The region scan over a directory of hand-made records, and the table and
// JSON rendering of what it finds.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/progress_format.h"
#include "tools/progress_scan.h"

namespace fs = std::filesystem;
using namespace ruk;

namespace {

// The scan tests write records into a temporary directory under names built from a pid, with
// forked children standing by as the writers, and check what scan_progress_regions returns. The
// formatter tests build snapshots in memory with made-up pids: the formatters look only at the
// data and the clock values passed in, so the expected text can be exact. make_region gives both
// groups a well-formed record, and a test then changes the fields it is about.
struct ScratchDir {
    fs::path path;
    ScratchDir() {
        // mkdtemp replaces the six X in place, so the template must be a modifiable string that
        // ends with them.
        std::string t = (fs::temp_directory_path() / "ruk_progress_test.XXXXXX").string();
        if (mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path = t;
    }
    ~ScratchDir() { fs::remove_all(path); }
};

// A child that only waits until it is told to go, so its pid is alive for the test.
struct Sleeper {
    pid_t pid = -1;
    int fd = -1;
    Sleeper() {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        pid = fork();
        if (pid == 0) {
            // If the child kept its own copy of the write end, its read would never see the end of
            // file.
            close(p[1]);
            char c;
            (void)!read(p[0], &c, 1);
            // _exit skips the exit handlers and stdio buffers copied from the test process, so
            // buffered output is not written twice.
            _exit(0);
        }
        close(p[0]);
        fd = p[1];
    }
    ~Sleeper() {
        // Closing the last write end ends the child's read. Children forked later inherited copies
        // of this descriptor, but locals are destroyed in reverse order, so those children are
        // already gone when an earlier Sleeper gets here. Destroying them in creation order would
        // hang in waitpid.
        close(fd);
        waitpid(pid, nullptr, 0);
    }
};

// Zeroing the rest matters: sequence 0 is even, so the record counts as complete, and child 0
// means no child. Magic, version and writer pid are what read_region compares, so changing one of
// them is enough to have the record refused.
ProgressRegion make_region(pid_t pid, const char* label) {
    ProgressRegion r{};
    std::memcpy(r.magic, "GORP", 4);
    r.layout_version = kProgressLayoutVersion;
    r.writer_pid = pid;
    r.tool_kind = kToolDomsave;
    r.state = JobPhase;
    // Copying one byte less than the field holds leaves a zero from the initialisation as the
    // terminator.
    std::strncpy(r.label, label, sizeof r.label - 1);
    std::strncpy(r.status, "disk xvda (1/2): job web-xvda", sizeof r.status - 1);
    // A negative value means no estimate; 0 would be printed as an ETA once there is a work total.
    r.eta_s = -1;
    return r;
}

// The ASSERT macros return from this helper only: a failed write marks the test as failed, but the
// test body runs on.
void write_file(const fs::path& p, const void* data, std::size_t size) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data, size), static_cast<ssize_t>(size));
    close(fd);
}

fs::path region_path(const ScratchDir& d, pid_t pid) {
    return d.path / (std::string(kProgressNamePrefix) + std::to_string(pid));
}

}  // namespace

TEST(ProgressScan, KeepsOnlyCompleteRegionsOfRunningWriters) {
    ScratchDir dir;
    // All of these are running during the scan, so none of their files is left out because its
    // writer is gone.
    Sleeper live, short_file, bad_magic, bad_version, wrong_pid, torn, linked;

    ProgressRegion good = make_region(live.pid, "web");
    write_file(region_path(dir, live.pid), &good, sizeof good);

    // Sized after creation: a region still of length 0..1207 must not be mapped.
    write_file(region_path(dir, short_file.pid), &good, 100);

    ProgressRegion r = make_region(bad_magic.pid, "x");
    std::memcpy(r.magic, "PROG", 4);
    write_file(region_path(dir, bad_magic.pid), &r, sizeof r);

    r = make_region(bad_version.pid, "x");
    r.layout_version = kProgressLayoutVersion + 1;
    write_file(region_path(dir, bad_version.pid), &r, sizeof r);

    // The name says one process, the record another: not a region this pid wrote.
    r = make_region(live.pid, "x");
    write_file(region_path(dir, wrong_pid.pid), &r, sizeof r);

    // An update that never ends (odd counter) is left out rather than waited for.
    r = make_region(torn.pid, "x");
    r.sequence = 7;
    write_file(region_path(dir, torn.pid), &r, sizeof r);

    // The link leads to a good record, yet openat with O_NOFOLLOW fails on it and the scan moves
    // on.
    fs::create_symlink(region_path(dir, live.pid), region_path(dir, linked.pid));

    // A writer that has exited, and one that has exited but is not reaped yet.
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    // Reaping removes the /proc entry, so process_alive finds no stat file for this pid.
    waitpid(dead, nullptr, 0);
    r = make_region(dead, "dead");
    write_file(region_path(dir, dead), &r, sizeof r);
    pid_t zombie = fork();
    if (zombie == 0) _exit(0);
    siginfo_t info{};
    waitid(P_PID, zombie, &info, WEXITED | WNOWAIT);  // exited, still a zombie
    r = make_region(zombie, "zombie");
    write_file(region_path(dir, zombie), &r, sizeof r);

    // Names that are no region of the family, or carry no plain pid.
    write_file(dir.path / "other_region", &good, sizeof good);
    // This copy names the live pid inside, so only its file name rules it out: from_chars stops at
    // the x, before the end of the name.
    write_file(dir.path / (std::string(kProgressNamePrefix) + std::to_string(live.pid) + "x"),
               &good, sizeof good);
    // A leading zero is refused, so 0123 is not a second name for pid 123.
    write_file(dir.path / (std::string(kProgressNamePrefix) + "0" + std::to_string(live.pid)),
               &good, sizeof good);

    std::vector<RegionSnapshot> found = scan_progress_regions(dir.path.string());
    // Reaped only after the scan; done earlier, this would repeat the case of the dead writer.
    waitpid(zombie, nullptr, 0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].pid, live.pid);
    EXPECT_STREQ(found[0].region.label, "web");
    EXPECT_EQ(found[0].child_pid, 0);
}

TEST(ProgressScan, NamesTheRunningChild) {
    ScratchDir dir;
    Sleeper writer, child;
    ProgressRegion r = make_region(writer.pid, "web");
    // Only the low 32 bits carry the pid.
    r.child = (uint64_t{0xdead} << 32) | static_cast<uint32_t>(child.pid);
    write_file(region_path(dir, writer.pid), &r, sizeof r);
    auto found = scan_progress_regions(dir.path.string());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].child_pid, child.pid);
    // The name is read from /proc and depends on the test program, so only its presence is
    // checked.
    EXPECT_FALSE(found[0].child_name.empty());
}

// opendir fails here, and the scan reports that as an empty list, not as an error.
TEST(ProgressScan, MissingDirectoryGivesNothing) {
    EXPECT_TRUE(scan_progress_regions("/nonexistent/ruk").empty());
}

TEST(ProgressFormat, TextsAreEscapedForJsonAndTerminals) {
    struct Case {
        std::string in, json, printable;
    } cases[] = {
        {"web", "\"web\"", "web"},
        {"a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\c"},
        {"x\ny\x1b[2J", "\"x\\u000ay\\u001b[2J\"", "x?y?[2J"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\"", "caf\xc3\xa9"},
        // A label cut at 63 bytes can end inside a multi-byte character.
        {"ab\xe2\x82", "\"ab\xef\xbf\xbd\xef\xbf\xbd\"", "ab??"},
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\"", "??"},       // overlong '/'
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"", "???"},  // surrogate
        {"\xc2\x9b" "1m", "\"\xc2\x9b" "1m\"", "?1m"},              // C1 CSI
        {"del\x7f", "\"del\\u007f\"", "del?"},
    };
    // A refused sequence is replaced byte by byte, so the three bytes of the surrogate give three
    // marks. The C1 control is valid UTF-8: JSON keeps its two bytes, while the terminal text gets
    // a single '?' for both.
    for (const Case& c : cases) {
        EXPECT_EQ(json_string(c.in), c.json) << c.in;
        EXPECT_EQ(printable_text(c.in), c.printable) << c.in;
    }
}

TEST(ProgressFormat, ElapsedRunsOnUntilTheRunEnds) {
    ProgressRegion r = make_region(1, "web");
    r.start_mono_ms = 10'000;
    r.elapsed_ms = 2'000;
    // 75,000 - 10,000 while running; once finished, the stored 2,000 counts and the clock is
    // ignored.
    EXPECT_EQ(run_elapsed_ms(r, 75'000), 65'000);
    r.state = Finished;
    EXPECT_EQ(run_elapsed_ms(r, 75'000), 2'000);
    r.state = JobPhase;
    EXPECT_EQ(run_elapsed_ms(r, 5'000), 2'000);  // a clock that seems to go back
    // Part seconds are dropped, not rounded: 65,999 ms is 65 s.
    EXPECT_EQ(format_duration(65'999), "0:01:05");
    EXPECT_EQ(format_duration(100 * 3600'000LL + 1000), "100:00:01");
}

TEST(ProgressFormat, TableAndJsonShowEveryField) {
    RegionSnapshot s;
    s.pid = 4242;
    s.region = make_region(4242, "a-label-that-is-much-longer-than-its-column");
    s.region.tool_kind = 9;
    s.region.state = Failed;
    // 3,723 s is 1 h, 2 min and 3 s. Failed is an ended state, so this stored value is shown
    // although the clock passed in is 0.
    s.region.elapsed_ms = 3'723'000;
    s.region.start_wall_s = 0;
    s.child_pid = 77;
    s.child_name = "ruk_agent";
    std::vector<RegionSnapshot> v{s};

    std::string table = format_table(v, 0);
    EXPECT_NE(table.find("PID"), std::string::npos);
    std::string row = table.substr(table.find('\n') + 1);
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(row.rfind("4242 ", 0), 0u) << row;
    EXPECT_NE(row.find("tool-9"), std::string::npos);
    EXPECT_NE(row.find("failed"), std::string::npos);
    EXPECT_NE(row.find("1:02:03"), std::string::npos);
    EXPECT_NE(row.find(std::string("a-label-that-is-much-longer-than-its-column").substr(0, kLabelColumn) + " "),
              std::string::npos);
    EXPECT_EQ(row.find("its-column"), std::string::npos);
    EXPECT_NE(row.find("77 ruk_agent"), std::string::npos);
    // The line feed right after the status shows that this last column is neither cut nor padded.
    EXPECT_NE(row.find("disk xvda (1/2): job web-xvda\n"), std::string::npos);

    std::string json = format_json(v, 0, 1234);
    // Comparing the whole line pins the order of the keys as well as the nulls for values that are
    // not known.
    EXPECT_EQ(json,
              "{\"time\":1234,\"regions\":[{\"pid\":4242,\"tool\":\"tool-9\",\"tool_kind\":9,"
              "\"tool_subkind\":0,\"state\":\"failed\",\"state_code\":4,"
              "\"label\":\"a-label-that-is-much-longer-than-its-column\",\"detail\":\"\","
              "\"status\":\"disk xvda (1/2): job web-xvda\",\"child_pid\":77,"
              "\"child_name\":\"ruk_agent\",\"started\":\"1970-01-01T00:00:00Z\","
              "\"started_epoch\":0,\"elapsed_ms\":3723000,\"last_update_ms\":3723000,"
              "\"eta_s\":null,\"work_total\":0,\"work_done\":0,\"percent\":null,"
              "\"rate_bytes_per_s\":null,\"sha_path\":\"\"}]}\n");

    EXPECT_EQ(format_table({}, 0), "no live progress regions\n");
    EXPECT_EQ(format_json({}, 0, 5), "{\"time\":5,\"regions\":[]}\n");
}

TEST(ProgressFormat, AMoverShowsPercentRateAndEtaUnderTheRunThatStartedIt) {
    constexpr uint64_t kMiB = 1 << 20;
    RegionSnapshot run;
    run.pid = 100;
    run.region = make_region(100, "web");
    run.child_pid = 200;
    run.child_name = "ruk_agent";
    RegionSnapshot agent;
    agent.pid = 200;
    agent.region = make_region(200, "web-xvda");
    agent.region.tool_kind = kToolAgent;
    std::strncpy(agent.region.status, "full backup of /dev/vg0/web_ruksnap", sizeof agent.region.status - 1);
    agent.region.work_total = 1000 * kMiB;
    // 250 of 1000 MiB in the 10 s below gives 25.0% and 25.0 MiB/s, or 26,214,400 bytes per second
    // in JSON.
    agent.region.stats_a[kWorkDoneCounter] = 250 * kMiB;
    agent.region.elapsed_ms = 10'000;
    agent.region.eta_s = 30;
    RegionSnapshot other;  // a restore run straight from the shell, started by no listed run
    other.pid = 300;
    other.region = make_region(300, "web-xvdb-202701040100.inib");
    other.region.tool_kind = kToolRestore;
    // field_text stops at the first NUL, so the rest of the old status does not show.
    other.region.status[0] = '\0';
    other.region.work_total = 4096;
    std::vector<RegionSnapshot> v{run, agent, other};

    std::string table = format_table(v, 0);
    std::vector<std::string> rows;
    // Relies on the table ending each row with a line feed; otherwise find would return npos and
    // end + 1 would wrap to 0.
    for (std::size_t at = 0; at < table.size();) {
        std::size_t end = table.find('\n', at);
        rows.push_back(table.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(rows.size(), 4u) << table;
    EXPECT_EQ(rows[1].rfind("100 ", 0), 0u) << table;
    EXPECT_EQ(rows[2].rfind("  200 ", 0), 0u) << "the mover right under its run: " << table;
    EXPECT_NE(rows[2].find("ruk_agent"), std::string::npos);
    EXPECT_NE(rows[2].find("web-xvda"), std::string::npos);
    EXPECT_NE(rows[2].find(" 25.0%, 25.0 MiB/s, ETA 0:00:30: full backup of /dev/vg0/web_ruksnap"), std::string::npos)
        << rows[2];
    EXPECT_EQ(rows[3].rfind("300 ", 0), 0u);
    EXPECT_NE(rows[3].find("ruk_restore"), std::string::npos);
    EXPECT_EQ(rows[3].substr(rows[3].size() - 5), " 0.0%") << "nothing done yet: no rate, no ETA";

    std::string json = format_json(v, 0, 1);
    // The key "mover": is 8 characters long, so the first object for pid 200 must start right
    // behind it.
    EXPECT_EQ(json.find("{\"pid\":200"), json.find("\"mover\":{\"pid\":200") + 8) << "only inside its run: " << json;
    EXPECT_EQ(json.find("{\"pid\":200", json.find("{\"pid\":200") + 1), std::string::npos) << json;
    EXPECT_NE(json.find("\"tool\":\"ruk_agent\""), std::string::npos);
    EXPECT_NE(json.find("\"eta_s\":30,\"work_total\":1048576000,\"work_done\":262144000,\"percent\":25.0,"
                        "\"rate_bytes_per_s\":26214400"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("{\"pid\":300,\"tool\":\"ruk_restore\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"percent\":0.0,\"rate_bytes_per_s\":null"), std::string::npos) << json;

    // A finished mover shows no estimate.
    v[1].region.state = Finished;
    // The record still holds eta_s 30; the state alone suppresses it. No other row has an estimate
    // to show.
    EXPECT_EQ(format_table(v, 0).find("ETA"), std::string::npos);
}
