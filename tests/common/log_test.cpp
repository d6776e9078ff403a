// Logger line format and threshold, status texts and the errno mapping.
#include "common/log.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/log_lines.h"
#include "tests/support/stderr_capture.h"

namespace ruk {
namespace {

// What follows the time stamp, or "<no stamp>".
std::string after_stamp(const std::string& line) {
    auto [stamp, rest] = test::split_log_line(line);
    return stamp.empty() ? "<no stamp>" : rest;
}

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
    EXPECT_EQ(lines[4].size(), 20 + std::string(" [ruk_domsave] INFO  ").size() + 3000);
}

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
    log_init("ruk_domload", Info);
}

TEST(Log, ProgramNameIsCutTo63Characters) {
    std::string long_name(70, 'n');
    log_init(long_name.c_str(), Info);
    EXPECT_EQ(std::string(log_program_name()), std::string(63, 'n'));
    log_init("ruk_domsave", Info);  // a later call replaces the name
    EXPECT_STREQ(log_program_name(), "ruk_domsave");
}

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
