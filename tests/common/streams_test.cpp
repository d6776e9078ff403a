// Standard descriptors at start and the relay of a child's output: closed descriptors
// get /dev/null, and a child whose output we relay never sees our reader go away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/fd.h"
#include "common/process.h"
#include "common/relay.h"
#include "common/std_streams.h"

namespace ruk {
namespace {

bool is_dev_null(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
}

TEST(StdStreams, ClosedStandardDescriptorsGetDevNull) {
    EXPECT_EXIT(
        {
            const int keep = dup(STDERR_FILENO);
            close(STDIN_FILENO);
            close(STDERR_FILENO);  // 1 stays open: it must stay what it was
            struct stat before {};
            fstat(STDOUT_FILENO, &before);
            open_null_on_closed_standard_fds();
            struct stat after {};
            fstat(STDOUT_FILENO, &after);
            const int next = open("/dev/null", O_RDONLY);
            const bool ok = is_dev_null(STDIN_FILENO) && is_dev_null(STDERR_FILENO) &&
                            before.st_ino == after.st_ino && next > STDERR_FILENO;
            if (!ok) dprintf(keep, "not /dev/null, or the next file got a standard number\n");
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Runs script with its output relayed to the two targets; returns the raw wait status.
// The owner's way (relay_until_ended, then ChildProcess::wait) unless reap_in_relay, the
// emergency handler's way (relay_until_reaped).
int relay_script(const char* script, const int* to, bool reap_in_relay = false) {
    RelayPipes relay;
    EXPECT_TRUE(relay.open());
    const char* argv[] = {"/bin/sh", "-c", script, nullptr};
    ChildOptions options;
    options.stdout_fd = relay.child_ends()[0];
    options.stderr_fd = relay.child_ends()[1];
    ChildProcess child(argv, options);
    relay.close_child_ends();
    EXPECT_TRUE(child.running());
    if (!reap_in_relay) {
        EXPECT_TRUE(relay_until_ended(child.pid(), relay.read_ends(), to, kRelayStreams));
        return child.wait();
    }
    int status = -1;
    EXPECT_TRUE(relay_until_reaped(child.pid(), relay.read_ends(), to, kRelayStreams, &status));
    (void)child.release();  // reaped by the relay already
    return status;
}

// More than a pipe holds, on both streams, so the relay must keep reading while it waits.
constexpr const char* kTalkative =
    "head -c 300000 /dev/zero; echo err >&2; head -c 100000 /dev/zero >&2; exit 7";

TEST(Relay, PassesBothStreamsOnWhileWaiting) {
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    ASSERT_TRUE(out != nullptr && err != nullptr);
    const int to[] = {fileno(out), fileno(err)};
    const int status = relay_script(kTalkative, to);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
    struct stat so {}, se {};
    fstat(to[0], &so);
    fstat(to[1], &se);
    EXPECT_EQ(so.st_size, 300000);
    EXPECT_EQ(se.st_size, 4 + 100000);
    fclose(out);
    fclose(err);
}

TEST(Relay, AReaderThatIsGoneCostsOnlyTheOutput) {
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);  // our own writes then fail with EPIPE
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    UniqueFd dead(fds[1]);
    const int to[] = {dead.get(), dead.get()};
    const int status = relay_script(kTalkative, to, true);
    sigaction(SIGPIPE, &old, nullptr);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;  // not SIGPIPE
}

}  // namespace
}  // namespace ruk
