// ruk_progress against regions that real writers publish: a process that opened
// the channel and waits, one killed without closing it, and the --watch loop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/progress.h"

// Runs ruk_progress as a separate process against regions published by forked writers, and checks
// its JSON, its table, its refresh loop and its exit codes. start() spawns the program with its
// output on a pipe, run() drains that pipe and reaps the process, and region_of() picks one
// writer's object out of the text by pid. A Writer keeps its region open until its gate pipe is
// closed, so a test looks first and calls finish() afterwards. The command-line test needs no
// writer.
extern char** environ;

namespace {

const std::string kProgress = std::string(RUK_BIN_DIR) + "/ruk_progress";
constexpr int kWaitMs = 30'000;  // bound on any wait for output of a child

struct Result {
    // Stays -1 when the program could not be started, which no real exit status equals.
    int status = -1;
    std::string out;
};

// Starts prog with stdout on a pipe; returns the pid and the read end.
pid_t start(const std::vector<std::string>& args, int* out_fd) {
    int p[2];
    // With O_CLOEXEC the program keeps only the copy that adddup2 puts on descriptor 1, not the
    // two original ends.
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so args[0] must be a path. It returns an error number
    // instead of setting errno.
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent's copy of the write end must go, or the reader would never see end of file after
    // the program exits.
    close(p[1]);
    *out_fd = p[0];
    return pid;
}

// Reads what is there within the bound; false on end of file or time-out.
bool read_some(int fd, std::string* out) {
    pollfd pfd{fd, POLLIN, 0};
    // Bounds each wait for output, not the total, so a program that keeps printing can run longer
    // than this.
    if (poll(&pfd, 1, kWaitMs) <= 0) return false;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    out->append(buf, static_cast<std::size_t>(n));
    return true;
}

Result run(std::vector<std::string> args) {
    args.insert(args.begin(), kProgress);
    Result r;
    int fd = -1;
    pid_t pid = start(args, &fd);
    if (pid < 0) return r;
    // Drained before waitpid, because a program blocked on a full pipe would never exit.
    while (read_some(fd, &r.out)) {
    }
    close(fd);
    int st = 0;
    waitpid(pid, &st, 0);
    // A death by signal is mapped as a shell does: SIGTERM, 15, becomes 143.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// The JSON object of one writer's region, or "" when it is not listed.
std::string region_of(const std::string& json, pid_t pid) {
    std::string key = "{\"pid\":" + std::to_string(pid) + ",";
    std::size_t at = json.find(key);
    if (at == std::string::npos) return "";
    return json.substr(at, json.find('}', at) - at + 1);
}

// A forked writer: opens the channel, publishes a stage and a child, then waits
// for the test to let it close. Its own child stands in for a running tool.
struct Writer {
    // Set back to -1 once the process is reaped, which keeps the destructor from waiting for it
    // again.
    pid_t pid = -1;
    pid_t child = -1;
    int go = -1;

    Writer(uint8_t kind, const char* label, const char* status) {
        int ready[2], gate[2];
        // ready carries the tool's pid to the test. gate never carries data: its end of file is
        // the signal to go on. O_CLOEXEC keeps a spawned ruk_progress from holding the gate open.
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(gate, O_CLOEXEC) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            // Closed before the inner fork, so that neither the writer nor the tool holds a write
            // end. A copy left in either would keep their reads from ever seeing end of file.
            close(gate[1]);
            char c;
            pid_t tool = fork();
            if (tool == 0) {
                (void)!read(gate[0], &c, 1);
                _exit(0);
            }
            // The region is filled completely before the pid goes into ready, so once the
            // constructor has read that pid, the region can be looked at without a race.
            ruk::progress_open(kind, label, nullptr, 0);
            ruk::progress_stage(ruk::JobPhase, "%s", status);
            ruk::progress_child(tool);
            (void)!write(ready[1], &tool, sizeof tool);
            (void)!read(gate[0], &c, 1);
            waitpid(tool, nullptr, 0);
            ruk::progress_child(0);
            ruk::progress_close(true);
            // _exit skips the exit handlers and stdio buffers copied from the test process, which
            // would otherwise run or be printed twice.
            _exit(0);
        }
        close(ready[1]);
        close(gate[0]);
        go = gate[1];
        // A short read leaves child at -1, which the tests catch by asserting that it is positive.
        if (read(ready[0], &child, sizeof child) != sizeof child) child = -1;
        close(ready[0]);
    }
    int finish() {
        // Ends the reads of both the writer and its tool; the writer then reaps the tool, clears
        // the child and closes the region before it exits.
        close(go);
        go = -1;
        int st = 0;
        waitpid(pid, &st, 0);
        pid = -1;
        return st;
    }
    ~Writer() {
        if (pid > 0) finish();
    }
};

}  // namespace

TEST(ProgressLive, ListsARunningWriterAndForgetsItAfterClose) {
    Writer w(ruk::kToolDomload, "web", "disk xvda (1/2): restoring into /dev/vg0/web2-xvda");
    ASSERT_GT(w.child, 0);

    Result json = run({"--json"});
    ASSERT_EQ(json.status, 0);
    std::string obj = region_of(json.out, w.pid);
    ASSERT_FALSE(obj.empty()) << json.out;
    EXPECT_NE(obj.find("\"tool\":\"ruk_domload\",\"tool_kind\":5"), std::string::npos) << obj;
    EXPECT_NE(obj.find("\"state\":\"running\",\"state_code\":1"), std::string::npos) << obj;
    EXPECT_NE(obj.find("\"label\":\"web\""), std::string::npos) << obj;
    EXPECT_NE(obj.find("\"status\":\"disk xvda (1/2): restoring into /dev/vg0/web2-xvda\""),
              std::string::npos) << obj;
    EXPECT_NE(obj.find("\"child_pid\":" + std::to_string(w.child) + ",\"child_name\":\""),
              std::string::npos) << obj;
    EXPECT_NE(obj.find("\"elapsed_ms\":"), std::string::npos);

    Result table = run({});
    ASSERT_EQ(table.status, 0);
    std::size_t row = table.out.find(std::string("\n").append(std::to_string(w.pid)).append(" "));
    ASSERT_NE(row, std::string::npos) << table.out;
    std::string line = table.out.substr(row + 1, table.out.find('\n', row + 1) - row - 1);
    EXPECT_NE(line.find("ruk_domload"), std::string::npos) << line;
    EXPECT_NE(line.find("running"), std::string::npos) << line;
    EXPECT_NE(line.find(std::to_string(w.child) + " "), std::string::npos) << line;
    EXPECT_NE(line.find("restoring into /dev/vg0/web2-xvda"), std::string::npos) << line;

    int st = w.finish();
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(region_of(run({"--json"}).out, w.pid), "");
}

TEST(ProgressLive, SkipsTheRegionOfAKilledWriter) {
    Writer w(ruk::kToolDomsave, "web", "freezing the guest, creating snapshots");
    ASSERT_GT(w.child, 0);
    // Shows that the region was listed while the writer lived, so that its absence later is due to
    // the kill.
    ASSERT_NE(region_of(run({"--json"}).out, w.pid), "");

    // SIGKILL leaves the object behind; the reader must see that nobody writes it.
    kill(w.pid, SIGKILL);
    // Reaped at once, since a zombie would still count as an existing process.
    waitpid(w.pid, nullptr, 0);
    pid_t dead = w.pid;
    // The destructor must not call finish() for a process that is already reaped; the gate is
    // therefore closed by hand at the end.
    w.pid = -1;
    char name[ruk::kProgressNameSize];
    ruk::progress_region_name(dead, name, sizeof name);
    // Proves that the object still exists, so the empty result below means that it was skipped and
    // not that it was gone.
    int fd = shm_open(name, O_RDONLY | O_CLOEXEC, 0);
    EXPECT_GE(fd, 0) << "the killed writer should have left " << name;
    if (fd >= 0) close(fd);
    EXPECT_EQ(region_of(run({"--json"}).out, dead), "");
    // The killed writer never reached progress_close, so the test removes the object itself.
    shm_unlink(name);
    close(w.go);  // lets the orphaned stand-in tool end
    w.go = -1;
}

TEST(ProgressLive, WatchRedrawsUntilStopped) {
    Writer w(ruk::kToolDomsave, "nightly", "resolving 2 disk(s)");
    struct Case {
        std::vector<std::string> args;
        std::string marker;  // appears once per refresh
    } cases[] = {
        {{kProgress, "--watch", "--interval", "0.1"}, "\x1b[H\x1b[2JEvery 0.1s: ruk_progress"},
        {{kProgress, "--watch", "--json", "--interval=0.1"}, "{\"time\":"},
    };
    for (const Case& c : cases) {
        int fd = -1;
        pid_t pid = start(c.args, &fd);
        ASSERT_GT(pid, 0);
        std::string out;
        auto count = [&] {
            std::size_t n = 0;
            for (std::size_t at = out.find(c.marker); at != std::string::npos;
                 at = out.find(c.marker, at + 1))
                ++n;
            return n;
        };
        // Stops at the third marker, or on end of file or time-out, which the count check below
        // then reports. By the third marker the two refreshes before it are complete, so the
        // status text can be looked for.
        while (count() < 3 && read_some(fd, &out)) {
        }
        // The watch loop does not end by itself, so the exit status is not checked here.
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        close(fd);
        EXPECT_GE(count(), 3u) << out;
        EXPECT_NE(out.find("resolving 2 disk(s)"), std::string::npos) << out;
    }
}

TEST(ProgressLive, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--bogus"}, 2},      {{"--interval", "0"}, 2},  {{"--interval"}, 2},
        {{"--interval=abc"}, 2}, {{"--interval", "5000"}, 2}, {{"--json=yes"}, 2},
        {{"stray"}, 2},        {{"--help"}, 0},           {{"--interval", "0.5"}, 0},
    };
    // Usage errors give 2, among them an interval of 0 or 5000 and a value for --json; an interval
    // without --watch is accepted.
    for (const Case& c : cases) EXPECT_EQ(run(c.args).status, c.status) << c.args[0];
    Result v = run({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("ruk_progress ", 0), 0u) << v.out;
}
