// Logger line format and threshold, status texts and the errno mapping.
#include "common/log.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/log_lines.h"
#include "tests/support/stderr_capture.h"

namespace ruk {
namespace {

// What follows the time stamp, or "<no stamp>".
std::string after_stamp(const std::string& line) {
    // A missing stamp becomes a text that no expected line equals, so each comparison made through
    // here also checks that the stamp is there.
    auto [stamp, rest] = test::split_log_line(line);
    return stamp.empty() ? "<no stamp>" : rest;
}

// Four-letter names get a second blank and "?" gets five, so messages start in the same column.
// Level 7 has no name but passes the threshold and is still written.
TEST(Log, LineFormatPadsTheLevelToFiveColumns) {
    log_init("ruk_domsave", Info);
    test::StderrCapture capture;
    log_write(Info, "disk %s: %d", "xvda", 3);
    log_write(Warn, "w");
    log_write(Error, "e");
    log_write(7, "odd level");
    log_write(Info, "%s", std::string(3000, 'x').c_str());  // never cut
    auto lines = test::lines_of(capture.text());
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(after_stamp(lines[0]), "[ruk_domsave] INFO  disk xvda: 3");
    EXPECT_EQ(after_stamp(lines[1]), "[ruk_domsave] WARN  w");
    EXPECT_EQ(after_stamp(lines[2]), "[ruk_domsave] ERROR e");
    EXPECT_EQ(after_stamp(lines[3]), "[ruk_domsave] ?     odd level");
    // The stamp takes 20 characters and the name and level part 21, so the whole line must be 3041
    // long.
    EXPECT_EQ(lines[4].size(), 20 + std::string(" [ruk_domsave] INFO  ").size() + 3000);
}

// A dropped message must leave no trace, not even a stamp or an empty line; a second log_init then
// moves the threshold within the same process.
TEST(Log, ThresholdDropsLowerLevelsEntirely) {
    log_init("ruk_domload", Info);
    test::StderrCapture capture;
    log_write(Debug, "hidden");
    EXPECT_EQ(capture.text(), "");

    log_init("ruk_domload", Error);
    test::StderrCapture capture2;
    log_write(Warn, "hidden too");
    log_write(Error, "shown");
    EXPECT_EQ(test::lines_of(capture2.text()).size(), 1u);
    // Name and threshold belong to the whole process, so Info is put back for the tests that
    // follow.
    log_init("ruk_domload", Info);
}

// 70 characters go in and the first 63 remain.
TEST(Log, ProgramNameIsCutTo63Characters) {
    std::string long_name(70, 'n');
    log_init(long_name.c_str(), Info);
    EXPECT_EQ(std::string(log_program_name()), std::string(63, 'n'));
    log_init("ruk_domsave", Info);  // a later call replaces the name
    EXPECT_STREQ(log_program_name(), "ruk_domsave");
}

// JOURNAL_STREAM as systemd sets it for a unit's standard error: "<device>:<inode>".
std::string stream_of_stderr() {
    // Describes whatever descriptor 2 refers to at the moment of the call, so the result holds
    // only until standard error is redirected again.
    struct stat st {};
    fstat(STDERR_FILENO, &st);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Each line of a capture taken with JOURNAL_STREAM set to `stream` (nullptr: unset).
std::vector<std::string> lines_with_stream(const char* stream) {
    // The capture starts first, so that "self" is worked out from the standard error the lines
    // will be written to.
    test::StderrCapture capture;
    if (stream == nullptr) {
        // Removed outright, since the test run may itself have inherited the variable from
        // systemd.
        unsetenv("JOURNAL_STREAM");
    } else {
        std::string value = std::string(stream) == "self" ? stream_of_stderr() : stream;
        setenv("JOURNAL_STREAM", value.c_str(), 1);
    }
    // Comes after the environment is settled, and with Debug so that all four levels are written.
    log_init("ruk_domsave", Debug);
    log_write(Debug, "d");
    log_write(Info, "i");
    log_write(Warn, "w");
    log_write(Error, "e");
    // Both the variable and the logger are set back, in this order, so later tests get plain lines
    // at Info.
    unsetenv("JOURNAL_STREAM");
    log_init("ruk_domsave", Info);
    return test::lines_of(capture.text());
}

TEST(Log, JournalStreamGetsPriorityPrefixesOnlyWhenItIsStandardError) {
    auto journal = lines_with_stream("self");
    ASSERT_EQ(journal.size(), 4u);
    // The syslog priorities for debug, info, warning and error; 5, notice, has no level here.
    const char* prefixes[] = {"<7>", "<6>", "<4>", "<3>"};
    const char* rests[] = {"[ruk_domsave] DEBUG d", "[ruk_domsave] INFO  i",
                           "[ruk_domsave] WARN  w", "[ruk_domsave] ERROR e"};
    for (std::size_t i = 0; i < journal.size(); ++i) {
        // The prefix stands before the time stamp, so its three characters are cut off before the
        // stamp is split away. The assertion stops at the first wrong line.
        ASSERT_EQ(journal[i].substr(0, 3), prefixes[i]) << journal[i];
        EXPECT_EQ(after_stamp(journal[i].substr(3)), rests[i]);
    }
    // Another file's numbers (a child whose standard error was redirected), a
    // malformed value, or none at all: the lines stay exactly as they were.
    for (const char* other : std::vector<const char*>{"1:1", "self-but-not", "12", ":", "", nullptr}) {
        // A std::string cannot be made from nullptr, so this copy is for messages and the suffix
        // case. The call below still tells unset (nullptr) from set but empty ("").
        std::string value = other == nullptr ? "" : other;
        if (value == "self-but-not") value = stream_of_stderr() + "x";
        auto plain = lines_with_stream(other == nullptr ? nullptr : value.c_str());
        ASSERT_EQ(plain.size(), 4u) << value;
        for (std::size_t i = 0; i < plain.size(); ++i) {
            EXPECT_EQ(after_stamp(plain[i]), rests[i]) << value;
        }
    }
}

// Codes 0 to -10 have their own texts. -11 is the first past the end, 1 lies on the other side of
// zero and -100 far out; all three must give the fallback.
TEST(ErrorCodes, TextsOfEveryCodeAndOutsiders) {
    const struct {
        int32_t code;
        const char* text;
    } cases[] = {
        {0, "ok"},
        {-1, "I/O error"},
        {-2, "out of memory"},
        {-3, "invalid argument or request"},
        {-4, "not found"},
        {-5, "already exists"},
        {-6, "not supported"},
        {-7, "corrupt or inconsistent data"},
        {-8, "protocol error"},
        {-9, "temporarily unavailable"},
        {-10, "decryption failed (wrong key or corrupted data)"},
        {-11, "unknown error"},
        {1, "unknown error"},
        {-100, "unknown error"},
    };
    for (const auto& c : cases) EXPECT_STREQ(error_text(c.code), c.text) << c.code;
}

// The first five errno values each have their own code; EACCES and EISDIR share IoError with EIO.
TEST(ErrorCodes, ErrnoMapping) {
    const struct {
        int err;
        ErrorCode code;
    } cases[] = {
        {ENOENT, NotFound}, {EAGAIN, Unavailable}, {ENOMEM, OutOfMemory}, {EEXIST, AlreadyExists},
        {EINVAL, InvalidArgument}, {EACCES, IoError}, {EISDIR, IoError}, {EIO, IoError},
    };
    for (const auto& c : cases) EXPECT_EQ(error_from_errno(c.err), c.code) << c.err;
}

}  // namespace
}  // namespace ruk
