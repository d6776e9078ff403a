// Moments on ruk_domload's command line and in its output: the "--at" value
// (ISO 8601 with or without a zone, or seconds since the epoch) and UTC time stamps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ruk {

inline constexpr std::size_t kUtcTimeSize = 32;        // "%Y-%m-%dT%H:%M:%SZ", or "@<seconds>"
inline constexpr std::size_t kMaxEpochDigits = 18;     // seconds since the epoch, as typed
inline constexpr int kMaxZoneOffsetMinutes = 24 * 60 - 1;

// Seconds since the epoch of text, one of:
//   1799704800                     seconds since the epoch (digits only)
//   2027-01-04                     midnight, local time
//   2027-01-04T22:00[:05[.25]]     local time (a space may stand for the "T")
//   2027-01-04T22:00:05Z           UTC; also with an offset: +01:00, +0100, +01, -05:30
// A fraction of a second is dropped (creation times are whole seconds). Local time is
// the time zone that date(1) uses (TZ, else /etc/localtime). False when text is none of
// these or names no real date and time.
bool parse_moment(std::string_view text, int64_t* out);

// "%Y-%m-%dT%H:%M:%SZ" into out[size]; "@<seconds>" for a time gmtime cannot show.
void format_utc_time(int64_t time, char* out, std::size_t size);

}  // namespace ruk
