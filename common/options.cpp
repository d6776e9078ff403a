// Option lookups by name anywhere in the argument vector, and the warning scan
// over unknown options and stray positional words.
#include "common/options.h"

#include <cstdarg>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "common/log.h"

namespace ruk {
namespace {

// Options every program of the family answers; consulted after the caller's table.
constexpr OptionSpec kBuiltinOptions[] = {
    {"--help", "-h", OptionKind::Flag},
    {"--version", nullptr, OptionKind::Flag},
    {"--selftest", nullptr, OptionKind::Flag},
    {nullptr, nullptr, OptionKind::Flag},
};

constexpr char kInlineSeparator = '=';

struct RowMatch {
    const OptionSpec* row = nullptr;
    bool has_inline_value = false;
};

// One argument against one table, row by row. An inline "=value" only counts for
// Value rows; for any other kind that row is passed over without trying its alias.
RowMatch lookup_row(std::string_view arg, const OptionSpec* table) {
    if (table == nullptr) return {};
    for (const OptionSpec* row = table; row->name != nullptr; ++row) {
        std::string_view name = row->name;
        if (arg.starts_with(name)) {
            if (arg.size() == name.size()) return {row, false};
            if (arg[name.size()] == kInlineSeparator) {
                if (row->kind == OptionKind::Value) return {row, true};
                continue;
            }
        }
        if (row->alias != nullptr && arg == row->alias) return {row, false};
    }
    return {};
}

RowMatch lookup_option(std::string_view arg, const OptionSpec* table) {
    RowMatch match = lookup_row(arg, table);
    if (match.row == nullptr) match = lookup_row(arg, kBuiltinOptions);
    return match;
}

// Each warning goes to the log and, with the same format and arguments, to the system log.
void warn_twice(const char* format, ...) __attribute__((format(printf, 1, 2)));
void warn_twice(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    log_vwrite(Warn, format, ap);
    syslog_vnotice(format, again);
    va_end(again);
    va_end(ap);
}

// What the scan finds at words[i], and how many words that takes.
struct ScanStep {
    enum Kind {
        End,               // "--", or a value option without its value: the scan stops
        Known,             // an option of the table (value: its value, null for a flag)
        Positional,        // a word that is no option
        UnknownInline,     // an unknown "--x=..."
        UnknownWithValue,  // an unknown option and the word after it, taken as its value
        Unknown,           // an unknown option alone
    } kind;
    const OptionSpec* row = nullptr;
    const char* value = nullptr;
    std::size_t words = 1;
};

ScanStep scan_step(std::span<const char* const> words, std::size_t i, const OptionSpec* table) {
    const std::string_view arg = words[i];
    if (arg == "--") return {ScanStep::End};
    if (arg.empty() || arg[0] != '-' || arg == "-") return {ScanStep::Positional};
    const RowMatch match = lookup_option(arg, table);
    if (match.row != nullptr) {
        if (match.has_inline_value) {
            return {ScanStep::Known, match.row, words[i] + std::strlen(match.row->name) + 1};
        }
        if (match.row->kind == OptionKind::Flag) return {ScanStep::Known, match.row};
        if (i + 1 < words.size()) return {ScanStep::Known, match.row, words[i + 1], 2};  // whatever it is
        return {ScanStep::End};
    }
    if (arg.find(kInlineSeparator) != std::string_view::npos) return {ScanStep::UnknownInline};
    if (i + 1 < words.size() && words[i + 1][0] != '-') {
        return {ScanStep::UnknownWithValue, nullptr, nullptr, 2};
    }
    return {ScanStep::Unknown};
}

// The nth (from 0) occurrence of the table's option name in the walk, if there is one.
std::optional<ScanStep> find_known(std::span<const char* const> words, const OptionSpec* table,
                                   const char* name, std::size_t nth) {
    if (name == nullptr) return std::nullopt;
    for (std::size_t i = 0; i < words.size();) {
        const ScanStep step = scan_step(words, i, table);
        if (step.kind == ScanStep::End) break;
        if (step.kind == ScanStep::Known && std::strcmp(step.row->name, name) == 0 && nth-- == 0) {
            return step;
        }
        i += step.words;
    }
    return std::nullopt;
}

}  // namespace

const char* option_value(int argc, const char* const* argv, const char* name, const char* alias,
                         const char* def) {
    if (argc <= 1 || argv == nullptr) return def;
    if (name == nullptr && alias == nullptr) return def;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        bool exact = false;
        if (name != nullptr && arg.starts_with(name)) {
            std::size_t n = std::strlen(name);
            if (arg.size() == n) {
                exact = true;
            } else if (arg[n] == kInlineSeparator) {
                return argv[i] + n + 1;
            }
        }
        if (!exact && alias != nullptr && arg == alias) exact = true;
        if (exact) return i + 1 < argc ? argv[i + 1] : def;
    }
    return def;
}

bool option_present(int argc, const char* const* argv, const char* name, const char* alias) {
    if (argv == nullptr) return false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if ((name != nullptr && arg == name) || (alias != nullptr && arg == alias)) return true;
    }
    return false;
}

int option_warn_unknown(int argc, const char* const* argv, const OptionSpec* table,
                        int max_positional) {
    if (argv == nullptr || argc <= 1) return 0;
    const std::span<const char* const> words(argv + 1, static_cast<std::size_t>(argc - 1));
    int warnings = 0;
    int positional = 0;
    for (std::size_t i = 0; i < words.size();) {
        const ScanStep step = scan_step(words, i, table);
        const std::string_view arg = words[i];
        const int arg_len = static_cast<int>(arg.size());
        switch (step.kind) {
        case ScanStep::End:
            return warnings;
        case ScanStep::Known:
            break;
        case ScanStep::Positional:
            if (positional >= max_positional) {
                warn_twice("unexpected argument '%.*s' ignored", arg_len, arg.data());
                ++warnings;
            }
            ++positional;
            break;
        case ScanStep::UnknownInline:
            warn_twice("unknown option '%.*s=...' ignored",
                       static_cast<int>(arg.find(kInlineSeparator)), arg.data());
            ++warnings;
            break;
        case ScanStep::UnknownWithValue:
            warn_twice("unknown option '%.*s' ignored (with the value after it)", arg_len,
                       arg.data());
            ++warnings;
            break;
        case ScanStep::Unknown:
            warn_twice("unknown option '%.*s' ignored", arg_len, arg.data());
            ++warnings;
            break;
        }
        i += step.words;
    }
    return warnings;
}

const char* option_scanned_value(std::span<const char* const> words, const OptionSpec* table,
                                 const char* name, std::size_t nth) {
    const std::optional<ScanStep> found = find_known(words, table, name, nth);
    return found ? found->value : nullptr;
}

bool option_scanned_present(std::span<const char* const> words, const OptionSpec* table,
                            const char* name) {
    return find_known(words, table, name, 0).has_value();
}

}  // namespace ruk
