// Strict command-line reading for the data movers: every word must be a known
// option ("--x v", "--x=v" or a switch); anything else is a usage error.
#include "family/args.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>

namespace ruk {

// Turns command-line words into an ordered list of option and value pairs, checked against the
// caller's table, and stops at the first word that does not fit. parse_args builds the list,
// find_arg searches it and parse_number converts a value; they report through their return values,
// while usage_error prints. The list holds views into argv and the table's names, so both must
// outlive it.
int usage_error(const char* format, ...) {
    std::fputs("error: ", stderr);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fputs("\n", stderr);
    return kExitUsage;
}

int parse_args(int argc, const char* const* argv, std::span<const ArgSpec> table,
               std::vector<ParsedArg>& out, MessageBuffer message) {
    message.clear();
    out.clear();
    for (int i = 1; i < argc; ++i) {
        std::string_view word = argv[i];
        std::string_view flag = word;
        std::string_view inline_value;
        bool has_inline = false;
        // The split is at the first '=', so "--out=a=b" has the value "a=b"; "--out=" counts as a
        // given, empty value.
        if (auto eq = word.find('='); starts_with(word, "--") && eq != std::string_view::npos) {
            flag = word.substr(0, eq);
            inline_value = word.substr(eq + 1);
            has_inline = true;
        }
        const ArgSpec* spec = nullptr;
        for (const ArgSpec& s : table)
            if (s.name == flag) spec = &s;
        if (spec == nullptr || !starts_with(word, "--")) {
            message.format("%s '%s'", starts_with(word, "-") ? "unknown option" : "unexpected word", argv[i]);
            return -1;
        }
        if (!spec->takes_value) {
            if (has_inline) {
                message.format("option %.*s takes no value", static_cast<int>(flag.size()), flag.data());
                return -1;
            }
            out.push_back({spec->name, {}});
            continue;
        }
        if (has_inline) {
            out.push_back({spec->name, inline_value});
            continue;
        }
        if (i + 1 >= argc) {
            message.format("option %s needs a value", argv[i]);
            return -1;
        }
        // The next word is taken whatever it looks like: in "--out --verify", "--verify" is the
        // value.
        out.push_back({spec->name, argv[++i]});
    }
    return 0;
}

const ParsedArg* find_arg(std::span<const ParsedArg> args, std::string_view name) {
    for (const ParsedArg& a : args)
        if (a.name == name) return &a;
    return nullptr;
}

bool parse_number(std::string_view text, unsigned long long min, unsigned long long max,
                  unsigned long long& out) {
    unsigned long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be used up, so "12x", "-1" and " 5" fail, as does an overflow through
    // ec; out then stays unchanged.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < min || v > max) return false;
    out = v;
    return true;
}

}  // namespace ruk
