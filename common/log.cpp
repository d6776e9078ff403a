// Process-wide logger writing one timestamped line per message to standard error,
// the informational system-log sink, and the fixed texts of the runtime's status codes.
#include "common/log.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "common/text.h"

namespace ruk {
namespace {

constexpr const char* kDefaultProgramName = "ruk";
constexpr unsigned kDefaultThreshold = Info;
constexpr const char* kTimestampFormat = "%Y-%m-%dT%H:%M:%SZ";

// Indexed by level, as are kLevelPriorities and kJournalPrefixes: a new level needs an entry at
// the same place in each table, and kHighestLevel must stay the last index.
constexpr const char* kLevelNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};
constexpr int kLevelPriorities[] = {LOG_DEBUG, LOG_INFO, LOG_WARNING, LOG_ERR};
constexpr unsigned kHighestLevel = Error;
// systemd's stream protocol: a line that starts with "<N>" gets syslog priority N.
constexpr const char* kJournalPrefixes[] = {"<7>", "<6>", "<4>", "<3>"};
constexpr const char* kJournalStreamVariable = "JOURNAL_STREAM";

// One instance serves the whole process. log_init writes these fields without taking the mutex, so
// it has to run before other threads log.
struct LoggerState {
    char program_name[kProgramNameSize] = "ruk";
    unsigned threshold = kDefaultThreshold;
    bool mirror_to_syslog = false;  // never switched on by the programs of this system
    bool journal_prefix = false;    // standard error is the journal's stream
    bool lock_ready = false;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
};

LoggerState g_logger;

// A level past the table prints as "?" here, while level_priority and journal_prefix treat it as
// Error: level 7 gives "?" with the prefix "<3>".
const char* level_name(unsigned level) {
    return level <= kHighestLevel ? kLevelNames[level] : "?";
}

int level_priority(unsigned level) {
    return kLevelPriorities[level <= kHighestLevel ? level : kHighestLevel];
}

const char* journal_prefix(unsigned level) {
    return kJournalPrefixes[level <= kHighestLevel ? level : kHighestLevel];
}

// One decimal number of JOURNAL_STREAM's "<device>:<inode>", ended by `end`.
bool read_number(const char*& text, char end, unsigned long long* out) {
    // strtoull would also take leading spaces or a sign, so the first character must be a digit.
    if (*text < '0' || *text > '9') return false;
    char* stop = nullptr;
    // strtoull reports overflow only through errno, which a success leaves as it was, so an old
    // value has to be cleared first.
    errno = 0;
    *out = std::strtoull(text, &stop, 10);
    if (errno != 0 || *stop != end) return false;
    // Moves the caller's pointer past ':' but leaves it on a terminator: with "8:1234" the first
    // call yields 8 and leaves "1234" for the second.
    text = stop + (end != '\0' ? 1 : 0);
    return true;
}

}  // namespace

bool stderr_is_journal() {
    const char* stream = getenv(kJournalStreamVariable);
    if (stream == nullptr) return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (!read_number(stream, ':', &device) || !read_number(stream, '\0', &inode)) return false;
    struct stat st {};
    // Device and inode together identify a file; a failed fstat counts as "not the journal".
    return fstat(STDERR_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

void log_init(const char* program_name, unsigned threshold) {
    copy_text(g_logger.program_name, sizeof g_logger.program_name,
              program_name != nullptr ? program_name : kDefaultProgramName);
    g_logger.threshold = threshold;
    g_logger.journal_prefix = stderr_is_journal();
    // A later log_init changes the name and threshold but must not initialise again a mutex that
    // may be in use.
    if (!g_logger.lock_ready) {
        pthread_mutex_init(&g_logger.mutex, nullptr);
        g_logger.lock_ready = true;
    }
}

void log_write(unsigned level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    log_vwrite(level, format, ap);
    va_end(ap);
}

void log_vwrite(unsigned level, const char* format, va_list args) {
    if (level < g_logger.threshold) return;

    char stamp[kTimestampSize] = "";
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    // When the conversion fails, the stamp stays empty and the message is still written.
    if (gmtime_r(&now, &utc) != nullptr) std::strftime(stamp, sizeof stamp, kTimestampFormat, &utc);

    // The line is put out in several calls; the lock keeps lines of different threads from mixing.
    if (g_logger.lock_ready) pthread_mutex_lock(&g_logger.mutex);
    if (g_logger.journal_prefix) std::fputs(journal_prefix(level), stderr);
    std::fprintf(stderr, "%s [%s] %-5s ", stamp, g_logger.program_name, level_name(level));
    // The mirror needs the arguments a second time.
    va_list mirror;
    // vfprintf leaves args unusable, so the copy has to be made before it; the va_end below is due
    // whether or not the mirror is used.
    va_copy(mirror, args);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    if (g_logger.mirror_to_syslog) vsyslog(level_priority(level), format, mirror);
    va_end(mirror);
    if (g_logger.lock_ready) pthread_mutex_unlock(&g_logger.mutex);
}

void syslog_notice(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    syslog_vnotice(format, ap);
    va_end(ap);
}

void syslog_vnotice(const char* format, va_list args) {
    char message[kSyslogMessageSize];
    std::vsnprintf(message, sizeof message, format, args);
    // The finished text goes through "%s" so that a percent sign in it is not read as a conversion
    // again.
    syslog(LOG_INFO, "%s", message);
}

const char* log_program_name() { return g_logger.program_name; }

const char* error_text(int32_t code) {
    switch (code) {
        case Ok: return "ok";
        case IoError: return "I/O error";
        case OutOfMemory: return "out of memory";
        case InvalidArgument: return "invalid argument or request";
        case NotFound: return "not found";
        case AlreadyExists: return "already exists";
        case NotSupported: return "not supported";
        case Corrupt: return "corrupt or inconsistent data";
        case ProtocolError: return "protocol error";
        case Unavailable: return "temporarily unavailable";
        case DecryptFailed: return "decryption failed (wrong key or corrupted data)";
        default: return "unknown error";
    }
}

ErrorCode error_from_errno(int errno_value) {
    switch (errno_value) {
        case ENOENT: return NotFound;
        case EAGAIN: return Unavailable;
        case ENOMEM: return OutOfMemory;
        case EEXIST: return AlreadyExists;
        case EINVAL: return InvalidArgument;
        // Also taken for errno 0, so the result is never Ok.
        default: return IoError;
    }
}

}  // namespace ruk
