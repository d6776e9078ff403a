// What reaches the system log: syslog is replaced in this binary by a recorder,
// so the notice's cut and priority and the option warnings' second sink show.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/options.h"
#include "tests/support/log_lines.h"
#include "tests/support/stderr_capture.h"

namespace {

// Defines the C library's syslog entry points in this binary, so that calls meant for the system
// log end in a vector the tests can read. Both definitions pass their arguments to record, which
// keeps the priority, the raw format and the formatted text. The vector is shared by the tests, so
// each clears it before it acts.
struct Record {
    int priority;
    std::string format;
    std::string message;
};
std::vector<Record> g_records;

void record(int priority, const char* format, va_list ap) {
    char text[4096];
    std::vsnprintf(text, sizeof text, format, ap);
    g_records.push_back({priority, format, text});
}

}  // namespace

extern "C" void syslog(int priority, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    record(priority, format, ap);
    va_end(ap);
}

// With fortified headers glibc turns syslog calls into calls of this function, so both must be
// replaced. The extra int is the fortify flag and plays no part in the record.
extern "C" void __syslog_chk(int priority, int, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    record(priority, format, ap);
    va_end(ap);
}

namespace ruk {
namespace {

TEST(SyslogNotice, InformationalAndCutTo511) {
    g_records.clear();
    // 600 characters go in and 511 are expected out. The next call carries %d inside an argument,
    // which must arrive as plain text.
    syslog_notice("%s", std::string(600, 'x').c_str());
    syslog_notice("rate %s", "100%d");
    ASSERT_EQ(g_records.size(), 2u);
    EXPECT_EQ(g_records[0].priority, LOG_INFO);
    EXPECT_EQ(g_records[0].format, "%s");  // the text is never read as a format again
    EXPECT_EQ(g_records[0].message, std::string(511, 'x'));
    EXPECT_EQ(g_records[1].message, "rate 100%d");
}

TEST(OptionWarnUnknown, EachWarningAlsoGoesToTheSystemLog) {
    g_records.clear();
    const char* argv[] = {"prog", "--frobnicate", "5", "stray", "--x=1"};
    test::StderrCapture capture;
    // Four arguments follow the program name but three warnings come out, because 5 is taken as
    // the value of --frobnicate.
    EXPECT_EQ(option_warn_unknown(5, argv, nullptr, 0), 3);
    EXPECT_EQ(test::lines_of(capture.text()).size(), 3u);
    ASSERT_EQ(g_records.size(), 3u);
    EXPECT_EQ(g_records[0].message, "unknown option '--frobnicate' ignored (with the value after it)");
    EXPECT_EQ(g_records[1].message, "unexpected argument 'stray' ignored");
    EXPECT_EQ(g_records[2].message, "unknown option '--x=...' ignored");
    for (const auto& r : g_records) EXPECT_EQ(r.priority, LOG_INFO);
}

TEST(Log, LinesAreNotMirroredToTheSystemLog) {
    g_records.clear();
    test::StderrCapture capture;
    log_write(Error, "only on stderr");
    EXPECT_TRUE(g_records.empty());
}

}  // namespace
}  // namespace ruk
