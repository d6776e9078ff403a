// Progress region: bytes at their offsets, updates, removal at close and on
// SIGTERM (with chaining), "--no-progress", a stale object, and a concurrent reader.
#include "common/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/cpu.h"
#include "common/fd.h"
#include "common/log.h"
#include "tests/support/log_lines.h"
#include "tests/support/stderr_capture.h"

namespace ruk {
namespace {

std::string region_name(pid_t pid) {
    char name[kProgressNameSize];
    progress_region_name(pid, name, sizeof name);
    return name;
}

// Opening without O_CREAT cannot make the region, so the check leaves nothing behind.
bool region_exists(pid_t pid) {
    UniqueFd fd(shm_open(region_name(pid).c_str(), O_RDONLY, 0));
    return fd.valid();
}

// A read-only view of some process's region; stays valid after the name is removed.
class View {
public:
    // The mapping outlives the descriptor used to make it. A failure leaves base_ null, and
    // callers must check valid() before reading.
    explicit View(pid_t pid) {
        UniqueFd fd(shm_open(region_name(pid).c_str(), O_RDONLY, 0));
        if (!fd) return;
        void* p = mmap(nullptr, kProgressRegionSize, PROT_READ, MAP_SHARED, fd.get(), 0);
        if (p != MAP_FAILED) base_ = static_cast<const unsigned char*>(p);
    }
    ~View() {
        if (base_ != nullptr) munmap(const_cast<unsigned char*>(base_), kProgressRegionSize);
    }
    // A copy would unmap the same address twice.
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    bool valid() const { return base_ != nullptr; }
    const volatile ProgressRegion* region() const {
        return reinterpret_cast<const volatile ProgressRegion*>(base_);
    }
    template <typename T>
    T at(std::size_t offset) const {
        // memcpy reads a value at any offset without alignment or aliasing trouble. The offset is
        // not checked, so it must lie within the mapped size.
        T value;
        std::memcpy(&value, base_ + offset, sizeof value);
        return value;
    }
    std::string text(std::size_t offset) const { return reinterpret_cast<const char*>(base_ + offset); }

private:
    const unsigned char* base_ = nullptr;
};

sighandler_t current_handler(int sig) {
    struct sigaction now {};
    sigaction(sig, nullptr, &now);
    return now.sa_handler;
}

// The offsets are written as numbers, so a field that moves in ProgressRegion fails here even
// though the code still compiles.
TEST(Progress, RegionBytesAtTheirOffsets) {
    const pid_t self = getpid();
    const time_t before = time(nullptr);
    std::string label(70, 'L');
    progress_open(kToolDomsave, label.c_str(), nullptr, 0);
    View v(self);
    ASSERT_TRUE(v.valid()) << "no region " << region_name(self);
    EXPECT_EQ(v.text(0x000).substr(0, 4), "GORP");
    EXPECT_EQ(v.at<uint32_t>(0x004), 6u);
    // "G" is 0x47 and lies lowest, so the bytes GORP read as 0x50524F47 on a little-endian host,
    // with version 6 in the upper half.
    EXPECT_EQ(v.at<uint64_t>(0x000), 0x00000006'50524F47ull);  // magic and version as one value
    EXPECT_EQ(v.at<uint64_t>(0x008), 0u);
    EXPECT_EQ(v.at<int32_t>(0x010), self);
    EXPECT_EQ(v.at<uint8_t>(0x014), 3);
    EXPECT_EQ(v.at<uint8_t>(0x015), 0);
    EXPECT_EQ(v.at<uint8_t>(0x016), 0);
    // The label starts at 0x018 and the next text at 0x058, which leaves 64 bytes: 63 characters
    // and the terminator.
    EXPECT_EQ(v.text(0x018), std::string(63, 'L'));
    EXPECT_EQ(v.text(0x058), "");
    EXPECT_EQ(v.at<uint64_t>(0x158), 0u);
    EXPECT_GE(v.at<int64_t>(0x198), before);
    EXPECT_LE(v.at<int64_t>(0x198), time(nullptr));
    EXPECT_GT(v.at<int64_t>(0x1A0), 0);
    EXPECT_EQ(v.at<int64_t>(0x1B0), -1);
    for (std::size_t slot = 0; slot < 64; ++slot) EXPECT_EQ(v.at<int64_t>(0x258 + 8 * slot), -1) << slot;
    EXPECT_EQ(v.at<uint32_t>(0x458), cpu_feature_bits());
    EXPECT_EQ(v.text(0x45C), sha256_path_name());
    EXPECT_EQ(v.at<uint64_t>(0x4B0), 0u);
    // Everything the statistics own stays zero.
    for (std::size_t off = 0x160; off < 0x198; ++off) EXPECT_EQ(v.at<uint8_t>(off), 0) << off;
    for (std::size_t off = 0x238; off < 0x258; ++off) EXPECT_EQ(v.at<uint8_t>(off), 0) << off;
    for (std::size_t off = 0x46C; off < 0x4B0; ++off) EXPECT_EQ(v.at<uint8_t>(off), 0) << off;

    progress_stage(JobPhase, "disk %s: %s", "xvda", std::string(200, 's').c_str());
    // Each update adds two to the sequence; opening added nothing.
    EXPECT_EQ(v.at<uint64_t>(0x008), 2u);
    EXPECT_EQ(v.at<uint8_t>(0x016), 1);
    // "disk xvda: " has 11 characters, so 116 of the 200 fit within 127.
    EXPECT_EQ(v.text(0x1B8), ("disk xvda: " + std::string(200, 's')).substr(0, 127));
    EXPECT_GE(v.at<int64_t>(0x1A8), 0);

    progress_child(4242);
    EXPECT_EQ(v.at<uint64_t>(0x008), 4u);
    EXPECT_EQ(v.at<uint64_t>(0x4B0), 4242u);

    progress_close(true);
    // Close removes the name, but the existing mapping still shows the final record.
    EXPECT_FALSE(region_exists(self));
    EXPECT_EQ(v.at<uint64_t>(0x008), 8u);  // two more updates: child, then final state
    EXPECT_EQ(v.at<uint8_t>(0x016), Finished);
    EXPECT_EQ(v.at<uint64_t>(0x4B0), 0u);
}

TEST(Progress, CloseRestoresSignalsAndReportsFailure) {
    const sighandler_t before = current_handler(SIGTERM);
    progress_open(kToolDomload, nullptr, nullptr, 0);
    View v(getpid());
    ASSERT_TRUE(v.valid());
    EXPECT_EQ(v.at<uint8_t>(0x014), 5);
    EXPECT_EQ(v.text(0x018), "");
    EXPECT_NE(current_handler(SIGTERM), before);
    progress_close(false);
    EXPECT_EQ(v.at<uint8_t>(0x016), Failed);
    EXPECT_EQ(current_handler(SIGTERM), before);
    // This relies on SIGINT and SIGHUP having had their default action before the region was
    // opened.
    EXPECT_EQ(current_handler(SIGINT), SIG_DFL);
    EXPECT_EQ(current_handler(SIGHUP), SIG_DFL);
    EXPECT_FALSE(region_exists(getpid()));
}

TEST(Progress, NoProgressWordDisablesEverything) {
    const char* words[] = {"--out", "/x", "--no-progress"};
    const sighandler_t before = current_handler(SIGINT);
    progress_open(kToolDomload, "web", words, 3);
    EXPECT_FALSE(region_exists(getpid()));
    EXPECT_EQ(current_handler(SIGINT), before);
    // With no region and no handlers in place, these calls must do nothing rather than fail.
    progress_stage(Preparing, "nothing");
    progress_child(1);
    progress_close(true);
    EXPECT_FALSE(region_exists(getpid()));
    // Only the words given count: beyond `count` it is not looked for.
    progress_open(kToolDomload, "web", words, 2);
    EXPECT_TRUE(region_exists(getpid()));
    progress_close(true);
}

TEST(Progress, StaleObjectMakesCreationFailWithAWarning) {
    const std::string name = region_name(getpid());
    // The region name depends on the process id, so making this object first occupies the very
    // name progress_open needs.
    UniqueFd stale(shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
    ASSERT_TRUE(stale.valid());
    const sighandler_t before = current_handler(SIGTERM);
    log_init("ruk_domsave", Info);
    test::StderrCapture capture;
    progress_open(kToolDomsave, "web", nullptr, 0);
    progress_stage(Preparing, "ignored");
    progress_close(true);
    auto lines = test::lines_of(capture.text());
    // The name is removed before the assertions, since one that returns early would leave it in
    // the way of later tests in this process.
    shm_unlink(name.c_str());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[ruk_domsave] WARN  progress reporting unavailable (I/O error, status=-1); "
                            "continuing without it"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(current_handler(SIGTERM), before);
    struct stat st {};
    // The open descriptor still reaches the object after its name is gone.
    EXPECT_EQ(fstat(stale.get(), &st), 0);
    EXPECT_EQ(st.st_size, 0);  // the stale object was not touched
}

// Reads one byte from fd, waiting at most 10 s.
char read_byte(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return '\0';
    char c = '\0';
    return read(fd, &c, 1) == 1 ? c : '\0';
}

// A global, because a lambda used as a signal handler cannot capture the descriptor.
int g_chain_fd = -1;

TEST(Progress, SigtermRemovesTheNameChainsAndStillEndsTheProcess) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        g_chain_fd = fds[1];
        // An ordinary handler installed before the region: it must run too.
        signal(SIGTERM, [](int) { (void)!write(g_chain_fd, "H", 1); });
        // It has to come after signal(), so that the handler above is the one it chains to. The
        // "R" that follows tells the parent that both are in place; an earlier SIGTERM could
        // arrive before the region exists.
        progress_open(kToolDomsave, "web", nullptr, 0);
        (void)!write(fds[1], "R", 1);
        // pause returns after a handled signal; the loop keeps the child alive until the signal
        // itself ends it.
        for (;;) pause();
    }
    // With the parent's copy of the write end closed, a child that dies early gives end of file at
    // once and not a 10 s wait.
    close(fds[1]);
    UniqueFd from_child(fds[0]);
    ASSERT_EQ(read_byte(from_child.get()), 'R');
    EXPECT_TRUE(region_exists(child));
    kill(child, SIGTERM);
    EXPECT_EQ(read_byte(from_child.get()), 'H');
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The chained handler only returns, so the process must still end by SIGTERM itself, not by a
    // normal exit.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_FALSE(region_exists(child));
    shm_unlink(region_name(child).c_str());
}

// Each status line is one number repeated: a torn copy mixes two of them.
constexpr int kUpdates = 20000;
// 126 characters stay below the 127 that a status keeps, so no line is cut.
constexpr int kRepeats = 21;  // 21 * 6 = 126 characters

// Compares each six-digit group with the first: twenty times "000041" and one "000042" have the
// right length but are torn.
bool status_is_whole(const char* status) {
    std::string s = status;
    if (s.size() != 6 * kRepeats) return false;
    for (int i = 1; i < kRepeats; ++i)
        if (s.compare(6 * i, 6, s, 0, 6) != 0) return false;
    return true;
}

TEST(Progress, ConcurrentReaderNeverSeesATornRecord) {
    // One pipe carries the child's "R" and "D", the other the parent's permission to close.
    int ready[2], go_close[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go_close), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        progress_open(kToolDomsave, "web", nullptr, 0);
        (void)!write(ready[1], "R", 1);
        for (int i = 0; i < kUpdates; ++i) {
            char field[8];
            snprintf(field, sizeof field, "%06d", i);
            std::string line;
            for (int r = 0; r < kRepeats; ++r) line += field;
            progress_stage(JobPhase, "%s", line.c_str());
        }
        (void)!write(ready[1], "D", 1);
        // Without this wait the child could close and remove the name before the parent has opened
        // its view.
        read_byte(go_close[0]);
        progress_close(true);
        // _exit keeps the child from running the exit handlers it inherited from the test program.
        _exit(0);
    }
    UniqueFd from_child(ready[0]);
    close(ready[1]);
    UniqueFd to_child(go_close[1]);
    close(go_close[0]);
    ASSERT_EQ(read_byte(from_child.get()), 'R');
    View v(child);
    ASSERT_TRUE(v.valid());

    int consistent = 0, torn = 0;
    for (;;) {
        pollfd p{from_child.get(), POLLIN, 0};
        // Asked before the copy is taken, so the last round reads a record that is no longer being
        // updated; at least one copy then counts even if the child finished first.
        bool done = poll(&p, 1, 0) == 1;
        ProgressRegion copy;
        if (progress_read_consistent(v.region(), &copy, 1000)) {
            EXPECT_EQ(copy.sequence % 2, 0u);
            // At sequence 0 no status has been written yet, and the empty text would count as
            // torn.
            if (copy.sequence > 0) {
                ++consistent;
                if (!status_is_whole(copy.status)) ++torn;
            }
        }
        if (done) break;
    }
    EXPECT_EQ(read_byte(from_child.get()), 'D');
    EXPECT_EQ(torn, 0);
    EXPECT_GT(consistent, 0);
    (void)!write(to_child.get(), "C", 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ProgressRegion last;
    ASSERT_TRUE(progress_read_consistent(v.region(), &last, 10));
    EXPECT_EQ(last.state, Finished);
    // 20000 stages add 40000, and the two updates made by close add the last 4.
    EXPECT_EQ(last.sequence, 2u * kUpdates + 4);
    EXPECT_FALSE(region_exists(child));
}

}  // namespace
}  // namespace ruk
