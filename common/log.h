// Process-wide logger: one timestamped line per message on standard error,
// plus the runtime's status codes and their fixed texts.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace ruk {

// Severity of a log line; values outside the table print as "?".
enum LogLevel : unsigned {
    Debug = 0,
    Info = 1,
    Warn = 2,
    Error = 3,
};

inline constexpr std::size_t kProgramNameSize = 64;   // holds at most 63 characters
inline constexpr std::size_t kTimestampSize = 32;
inline constexpr std::size_t kSyslogMessageSize = 512; // at most 511 characters sent
inline constexpr int kChildOutputCut = 400;            // "%.400s" for a child tool's output

// Sets the program name shown in brackets (cut to 63) and the threshold, and looks
// once whether standard error is the journal (see stderr_is_journal).
void log_init(const char* program_name, unsigned threshold);

// Writes "<UTC time> [<program>] <LEVEL padded to 5> <message>\n" when level >= threshold.
// On the journal's stream the line starts with its syslog priority ("<3>" ERROR,
// "<4>" WARN, "<6>" INFO, "<7>" DEBUG), which journald takes off and records.
void log_write(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Sends an informational record to the system log (message cut to 511 characters).
void syslog_notice(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same two with a va_list, for wrappers that send one message to several sinks.
void log_vwrite(unsigned level, const char* format, va_list ap) __attribute__((format(printf, 2, 0)));
void syslog_vnotice(const char* format, va_list ap) __attribute__((format(printf, 1, 0)));

// True when JOURNAL_STREAM ("<device>:<inode>", set by systemd) names the file that
// standard error is: a child's standard error pointed elsewhere keeps plain lines.
bool stderr_is_journal();

// Test support: the current program name ("ruk" before log_init).
const char* log_program_name();

// The runtime's signed 32-bit status.
enum ErrorCode : int32_t {
    Ok = 0,
    IoError = -1,
    OutOfMemory = -2,
    InvalidArgument = -3,
    NotFound = -4,
    AlreadyExists = -5,
    NotSupported = -6,
    Corrupt = -7,
    ProtocolError = -8,
    Unavailable = -9,
    DecryptFailed = -10,
};

// Fixed text of a status; "unknown error" for anything outside the table.
const char* error_text(int32_t code);

// Maps a failing system call's errno onto an ErrorCode.
ErrorCode error_from_errno(int errno_value);

}  // namespace ruk
