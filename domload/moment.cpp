// Parsing of "--at" moments and formatting of UTC time stamps.
#include "domload/moment.h"

#include <time.h>

#include <cstdio>

namespace ruk {
namespace {

// Turns a typed moment into epoch seconds and epoch seconds back into UTC text. Parsing tries the
// digits-only form first and then moves a position through the text with small take helpers, which
// leave it where it was when they do not match, so alternatives can be tried in turn. The fields
// are range-checked before the C library converts them, because timegm and mktime would quietly
// carry 31 April over into May.
constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr int kMinutesPerHour = 60;
constexpr int kSecondsPerMinute = 60;
constexpr int kTmYearOrigin = 1900;  // struct tm counts years from it

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly count digits from text at *pos.
bool take_number(std::string_view text, std::size_t* pos, std::size_t count, int* out) {
    // The position never passes the end of the text, so this subtraction cannot wrap.
    if (text.size() - *pos < count) return false;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[*pos + i];
        if (!is_digit(c)) return false;
        value = value * 10 + (c - '0');
    }
    *pos += count;
    *out = value;
    return true;
}

bool take_char(std::string_view text, std::size_t* pos, char c) {
    if (*pos >= text.size() || text[*pos] != c) return false;
    ++*pos;
    return true;
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool valid_date(int year, int month, int day) {
    // The month is checked before it serves as an index into the table.
    if (month < 1 || month > 12 || day < 1) return false;
    const int days = kDaysInMonth[month - 1] + (month == 2 && is_leap_year(year) ? 1 : 0);
    return day <= days;
}

bool parse_epoch(std::string_view text, int64_t* out) {
    // Eighteen digits stay below the int64_t limit of about 9.2e18, so value cannot overflow. Any
    // run of digits up to that length counts as seconds, 20270104 included, rather than as a date.
    if (text.empty() || text.size() > kMaxEpochDigits) return false;
    int64_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return false;
        value = value * 10 + (c - '0');
    }
    *out = value;
    return true;
}

// "Z", "+HH", "+HHMM" or "+HH:MM" (or "-"): minutes east of UTC.
bool parse_zone(std::string_view text, std::size_t* pos, int* minutes) {
    if (take_char(text, pos, 'Z') || take_char(text, pos, 'z')) {
        *minutes = 0;
        return true;
    }
    int sign = 0;
    if (take_char(text, pos, '+')) sign = 1;
    else if (take_char(text, pos, '-')) sign = -1;
    else return false;
    int hours = 0;
    int mins = 0;
    if (!take_number(text, pos, 2, &hours)) return false;
    // The minutes may be left off, but a colon calls for them: +01 ends here, +0130 and +01:30 go
    // on, and +01: fails.
    if (*pos < text.size()) {
        (void)take_char(text, pos, ':');
        if (!take_number(text, pos, 2, &mins)) return false;
    }
    if (mins >= kMinutesPerHour) return false;
    // -05:30 gives 5 * 60 + 30 = 330 and, with the sign, -330.
    const int total = hours * kMinutesPerHour + mins;
    if (total > kMaxZoneOffsetMinutes) return false;
    *minutes = sign * total;
    return true;
}

}  // namespace

bool parse_moment(std::string_view text, int64_t* out) {
    if (parse_epoch(text, out)) return true;
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!take_number(text, &pos, 4, &year) || !take_char(text, &pos, '-') ||
        !take_number(text, &pos, 2, &month) || !take_char(text, &pos, '-') ||
        !take_number(text, &pos, 2, &day) || !valid_date(year, month, day)) {
        return false;
    }
    bool has_zone = false;
    int zone_minutes = 0;
    if (pos < text.size()) {
        if (!take_char(text, &pos, 'T') && !take_char(text, &pos, 't') && !take_char(text, &pos, ' '))
            return false;
        if (!take_number(text, &pos, 2, &hour) || !take_char(text, &pos, ':') ||
            !take_number(text, &pos, 2, &minute)) {
            return false;
        }
        if (take_char(text, &pos, ':')) {
            if (!take_number(text, &pos, 2, &second)) return false;
            if (take_char(text, &pos, '.') || take_char(text, &pos, ',')) {
                const std::size_t digits = pos;
                while (pos < text.size() && is_digit(text[pos])) ++pos;
                if (pos == digits) return false;
            }
        }
        // A second of 60 is refused too, so a leap second cannot be named.
        if (hour > 23 || minute >= kMinutesPerHour || second >= kSecondsPerMinute) return false;
        if (pos < text.size()) {
            if (!parse_zone(text, &pos, &zone_minutes)) return false;
            has_zone = true;
        }
    }
    if (pos != text.size()) return false;

    tm fields{};
    fields.tm_year = year - kTmYearOrigin;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // timegm takes the fields as UTC, so an offset east has to come off: 22:00:05+01:00 loses 60 *
    // 60 seconds and becomes 21:00:05Z.
    if (has_zone) {
        *out = static_cast<int64_t>(::timegm(&fields)) -
               static_cast<int64_t>(zone_minutes) * kSecondsPerMinute;
        return true;
    }
    fields.tm_isdst = -1;  // the zone's rules decide whether summer time applies
    ::tzset();
    *out = static_cast<int64_t>(::mktime(&fields));
    return true;
}

void format_utc_time(int64_t time, char* out, std::size_t size) {
    if (out == nullptr || size == 0) return;
    const time_t t = static_cast<time_t>(time);
    tm utc{};
    // strftime returns 0 when the text does not fit, so a short buffer also ends in the "@" form,
    // cut to size by snprintf.
    if (::gmtime_r(&t, &utc) == nullptr || ::strftime(out, size, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
        std::snprintf(out, size, "@%lld", static_cast<long long>(time));
    }
}

}  // namespace ruk
