// "--at" moments: every accepted form against the epoch second it names, local time
// under a zone with summer time, and the texts that are no moment.
#include "domload/moment.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

namespace ruk {
namespace {

// Sets TZ for the life of the object (local times in a test must not depend on the host).
class ZoneScope {
public:
    explicit ZoneScope(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneScope() {
        if (old_.empty()) ::unsetenv("TZ");
        else ::setenv("TZ", old_.c_str(), 1);
        ::tzset();
    }

private:
    std::string old_;
};

constexpr int64_t k20270104T220000Z = 1799100000;

TEST(Moment, AcceptedFormsNameTheirSecond) {
    ZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");  // UTC+1, summer UTC+2
    const struct {
        const char* text;
        int64_t expected;
    } cases[] = {
        {"1799100000", k20270104T220000Z},
        {"0", 0},
        {"2027-01-04T22:00:00Z", k20270104T220000Z},
        {"2027-01-04t22:00:00z", k20270104T220000Z},
        {"2027-01-04T22:00Z", k20270104T220000Z},
        {"2027-01-04T22:00:59.999Z", k20270104T220000Z + 59},  // the fraction is dropped
        {"2027-01-04T22:00:05,5Z", k20270104T220000Z + 5},
        {"2027-01-04T23:00:00+01:00", k20270104T220000Z},
        {"2027-01-04T23:30:00+0130", k20270104T220000Z},
        {"2027-01-05T00:00:00+02", k20270104T220000Z},
        {"2027-01-04T17:00:00-05:00", k20270104T220000Z},
        {"2027-01-04T23:00:00", k20270104T220000Z},    // local: winter, UTC+1
        {"2027-01-04 23:00:00", k20270104T220000Z},
        {"2027-01-04T23:00", k20270104T220000Z},
        {"2027-01-05", k20270104T220000Z + 3600},      // local midnight
        {"2027-07-01T02:00:00", 1814400000},           // local: summer, UTC+2
        {"2028-02-29T00:00:00Z", 1835395200},          // a leap day
    };
    for (const auto& c : cases) {
        int64_t got = -1;
        EXPECT_TRUE(parse_moment(c.text, &got)) << c.text;
        EXPECT_EQ(got, c.expected) << c.text;
    }
}

TEST(Moment, TextsThatAreNoMomentAreRefused) {
    for (const char* text : {"", "yesterday", "-5", "12a", "2027-1-04", "2027-01-04T", "2027-01-04T22",
                             "2027-13-01", "2027-02-29", "2027-04-31", "2027-01-00", "2027-01-04T24:00",
                             "2027-01-04T22:60", "2027-01-04T22:00:60", "2027-01-04T22:00:00.",
                             "2027-01-04T22:00:00+1", "2027-01-04T22:00:00+01:60", "2027-01-04T22:00:00+24:00",
                             "2027-01-04T22:00:00 Z", "2027-01-04T22:00:00Zx", "2027-01-04Z",
                             "1234567890123456789"}) {
        int64_t got = 0;
        EXPECT_FALSE(parse_moment(text, &got)) << text;
    }
}

TEST(Moment, UtcTimeStamps) {
    char text[kUtcTimeSize];
    format_utc_time(k20270104T220000Z + 5, text, sizeof text);
    EXPECT_STREQ(text, "2027-01-04T22:00:05Z");
    format_utc_time(-1, text, sizeof text);
    EXPECT_STREQ(text, "1969-12-31T23:59:59Z");
    format_utc_time(INT64_MAX, text, sizeof text);  // beyond any calendar gmtime knows
    EXPECT_STREQ(text, "@9223372036854775807");
}

}  // namespace
}  // namespace ruk
