// ruk_progress: lists what every running tool of the family publishes in its
// progress region, once, or refreshed in place (--watch), as a table or as JSON.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/exit_status.h"
#include "common/options.h"
#include "common/version.h"
#include "tools/progress_format.h"
#include "tools/progress_scan.h"

namespace {

constexpr const char* kProgram = "ruk_progress";
constexpr double kDefaultInterval = 2.0;
constexpr double kMinInterval = 0.1;
constexpr double kMaxInterval = 3600.0;
// Homes the cursor, then erases the whole display, so each redraw starts at the top left.
constexpr const char* kClearScreen = "\x1b[H\x1b[2J";
constexpr std::size_t kHostNameSize = 256;

// Both %s take the program name; main passes argv[0] twice, and the argument count there must
// follow any change here.
constexpr const char* kUsage =
    "%s: show what the running ruk_domsave and ruk_domload processes (and other tools of\n"
    "the family) publish in their progress regions under /dev/shm.\n"
    "\n"
    "Usage: %s [--watch] [--interval <seconds>] [--json]\n"
    "\n"
    "  --watch                 refresh the view in place until interrupted\n"
    "  --interval <seconds>    seconds between two refreshes (default: 2; 0.1 to 3600)\n"
    "  --json                  one JSON object per refresh, for monitoring systems\n"
    "  --version               print the version and exit\n";

// The entry with a null name ends the loop in first_unknown_word, so it must stay last.
constexpr ruk::OptionSpec kOptions[] = {
    {"--watch", nullptr, ruk::OptionKind::Flag},
    {"--interval", nullptr, ruk::OptionKind::Value},
    {"--json", nullptr, ruk::OptionKind::Flag},
    {"--help", "-h", ruk::OptionKind::Flag},
    {nullptr, nullptr, ruk::OptionKind::Flag},
};

// The first word that is no option of ours, or null. A monitoring command line is
// short, so unlike the two programs this tool refuses what it does not know.
const char* first_unknown_word(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view w = argv[i];
        // "--interval=5" gives the flag "--interval"; without '=' find returns npos and the flag
        // is the whole word.
        std::string_view flag = w.substr(0, w.find('='));
        const ruk::OptionSpec* spec = nullptr;
        for (const ruk::OptionSpec* s = kOptions; s->name != nullptr; ++s)
            if (flag == s->name || (s->alias != nullptr && w == s->alias)) spec = s;
        if (spec == nullptr) return argv[i];
        // A flag takes no value, so "--json=1" is refused.
        if (spec->kind == ruk::OptionKind::Flag && flag.size() != w.size()) return argv[i];
        // With "--interval 5" this steps onto "5" and the loop moves past it. If the option is the
        // last word, i passes argc and the loop just ends; the missing value is left to
        // parse_interval.
        if (spec->kind == ruk::OptionKind::Value && flag.size() == w.size()) ++i;  // skip its value
    }
    return nullptr;
}

// Accepts a number only if it uses up the whole text, so "2s" fails at the 's'. On failure *out
// keeps its old value.
bool parse_interval(const char* text, double* out) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    // NaN would pass both range comparisons, since each is false for it; isfinite stops it.
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < kMinInterval || v > kMaxInterval)
        return false;
    *out = v;
    return true;
}

bool show(bool json) {
    auto regions = ruk::scan_progress_regions(ruk::kShmDir);
    std::string text = json ? ruk::format_json(regions, ruk::monotonic_ms(), std::time(nullptr))
                            : ruk::format_table(regions, ruk::monotonic_ms());
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

// The header line of watch(1): interval, command, host and local time.
void print_watch_header(double interval) {
    // Zero-filled and passed one byte short, so the name stays terminated even when it is cut, and
    // empty if the call fails.
    char host[kHostNameSize] = "";
    (void)gethostname(host, sizeof host - 1);
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    char when[64] = "";
    if (localtime_r(&now, &tm) != nullptr) std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &tm);
    std::printf("%sEvery %.1fs: %s    %s: %s\n\n", kClearScreen, interval, kProgram, host, when);
}

void sleep_seconds(double seconds) {
    timespec ts{};
    // The cast drops the fraction and the next line turns it into nanoseconds: 2.5 gives 2 s and
    // 500000000 ns.
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    // When a signal interrupts the sleep, nanosleep stores the time left in ts, so the next call
    // waits only for the remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* const* args = argv;
    int vs = ruk::version_or_selftest(argc, args, kProgram);
    if (vs != -1) return vs;
    if (ruk::option_present(argc, args, "--help", "-h")) {
        std::fprintf(stderr, kUsage, argv[0], argv[0]);
        return ruk::kExitOk;
    }
    if (const char* bad = first_unknown_word(argc, args)) {
        std::fprintf(stderr, "error: unknown argument '%s' (use --help)\n", bad);
        return ruk::kExitUsage;
    }
    bool json = ruk::option_present(argc, args, "--json", nullptr);
    bool watch = ruk::option_present(argc, args, "--watch", nullptr);
    double interval = kDefaultInterval;
    const char* interval_text = ruk::option_value(argc, args, "--interval", nullptr, nullptr);
    if (ruk::option_present(argc, args, "--interval", nullptr) || interval_text != nullptr) {
        if (!parse_interval(interval_text, &interval)) {
            std::fprintf(stderr, "error: --interval must be a number of seconds from 0.1 to 3600\n");
            return ruk::kExitUsage;
        }
    }
    if (!watch) return show(json) ? ruk::kExitOk : ruk::kExitFailed;
    for (;;) {
        // JSON consumers get one object per line; people get the screen redrawn.
        if (!json) print_watch_header(interval);
        if (!show(json)) return ruk::kExitFailed;
        sleep_seconds(interval);
    }
}
