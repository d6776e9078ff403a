// Option lookups by name anywhere in the argument vector, and the warning scan
// over unknown options and stray positional words.
#include "common/options.h"

#include <cstdarg>
#include <cstring>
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
    if (argv == nullptr) return 0;
    int warnings = 0;
    int positional = 0;
    int i = 1;
    while (i < argc) {
        std::string_view arg = argv[i];
        if (arg == "--") break;
        const int arg_len = static_cast<int>(arg.size());

        if (arg.empty() || arg[0] != '-' || arg == "-") {
            if (positional >= max_positional) {
                warn_twice("unexpected argument '%.*s' ignored", arg_len, arg.data());
                ++warnings;
            }
            ++positional;
            ++i;
            continue;
        }

        RowMatch match = lookup_option(arg, table);
        if (match.row != nullptr) {
            if (match.row->kind == OptionKind::Flag || match.has_inline_value) {
                ++i;
            } else if (i + 1 < argc) {
                i += 2;  // the value, whatever it looks like
            } else {
                break;
            }
            continue;
        }

        std::size_t eq = arg.find(kInlineSeparator);
        if (eq != std::string_view::npos) {
            warn_twice("unknown option '%.*s=...' ignored", static_cast<int>(eq), arg.data());
            ++i;
        } else if (i + 1 < argc && argv[i + 1][0] != '-') {
            warn_twice("unknown option '%.*s' ignored (with the value after it)", arg_len,
                       arg.data());
            i += 2;
        } else {
            warn_twice("unknown option '%.*s' ignored", arg_len, arg.data());
            ++i;
        }
        ++warnings;
    }
    return warnings;
}

}  // namespace ruk
