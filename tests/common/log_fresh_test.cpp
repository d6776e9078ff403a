// The logger as it is before log_init: its own binary, so nothing ran first.
#include <gtest/gtest.h>

#include "common/log.h"
#include "tests/support/log_lines.h"
#include "tests/support/stderr_capture.h"

namespace ruk {
namespace {

TEST(LogBeforeInit, WritesWithTheDefaultNameAndThreshold) {
    EXPECT_STREQ(log_program_name(), "ruk");
    test::StderrCapture capture;
    log_write(Debug, "not shown");
    log_write(Info, "shown");
    auto lines = test::lines_of(capture.text());
    ASSERT_EQ(lines.size(), 1u);
    auto [stamp, rest] = test::split_log_line(lines[0]);
    EXPECT_FALSE(stamp.empty()) << lines[0];
    EXPECT_EQ(rest, "[ruk] INFO  shown");
}

}  // namespace
}  // namespace ruk
