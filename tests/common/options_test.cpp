// Option lookups and the warning scan, as tables of argument vectors.
#include "common/options.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "common/log.h"
#include "tests/support/log_lines.h"
#include "tests/support/stderr_capture.h"

namespace ruk {
namespace {

// An argument vector with the program name in front.
struct Argv {
    // The program name fills index 0, so the first word under test is v[1]. Only pointers are
    // kept, and no null pointer ends the vector, so argc() is its only bound.
    explicit Argv(std::initializer_list<const char*> words) : v{"prog"} { v.insert(v.end(), words); }
    int argc() const { return static_cast<int>(v.size()); }
    const char* const* argv() const { return v.data(); }
    std::vector<const char*> v;
};

// A null pointer cannot go into a std::string, and the marker keeps "not found" apart from the
// empty value that "--job=" gives.
std::string str(const char* s) { return s == nullptr ? "<null>" : s; }

// The first match wins, the word after it is the value even if it starts with a dash, and "--"
// does not end the search. A name with no word after it gives the default.
TEST(OptionValue, Lookups) {
    const struct {
        Argv args;
        const char* name;
        const char* alias;
        const char* def;
        const char* expected;
    } cases[] = {
        {Argv{"--job=abc"}, "--job", nullptr, nullptr, "abc"},
        {Argv{"--job="}, "--job", nullptr, "d", ""},
        {Argv{"--job", "--dry-run"}, "--job", nullptr, nullptr, "--dry-run"},
        {Argv{"--job"}, "--job", nullptr, "d", "d"},
        {Argv{"--job", "a", "--job", "b"}, "--job", nullptr, nullptr, "a"},
        {Argv{"--jobs", "x"}, "--job", nullptr, "d", "d"},
        {Argv{"-j", "x"}, "--job", "-j", nullptr, "x"},
        {Argv{"-j=x"}, "--job", "-j", "d", "d"},  // the alias has no inline form
        {Argv{"--", "--job", "late"}, "--job", nullptr, nullptr, "late"},
        {Argv{}, "--job", nullptr, "d", "d"},
        {Argv{"--job", "x"}, nullptr, nullptr, "d", "d"},
    };
    for (const auto& c : cases) {
        const char* got = option_value(c.args.argc(), c.args.argv(), c.name, c.alias, c.def);
        EXPECT_EQ(str(got), str(c.expected)) << c.args.v.size() << " words, name " << str(c.name);
    }
}

TEST(OptionValue, ReturnsPointersIntoTheVector) {
    Argv args{"--job=abc", "--name", "web"};
    // "--job=" has six characters, so the value starts at offset 6 of the same word. No copy is
    // made, and the result is good only as long as the caller's words are.
    EXPECT_EQ(option_value(args.argc(), args.argv(), "--job", nullptr, nullptr), args.v[1] + 6);
    EXPECT_EQ(option_value(args.argc(), args.argv(), "--name", nullptr, nullptr), args.v[3]);
}

// The lookups that walk like the warning scan: a word is either an option or a value.
TEST(OptionScanned, AWordTakenAsAValueIsNoOption) {
    const OptionSpec table[] = {
        {"--job", nullptr, OptionKind::Value},
        {"--dir", nullptr, OptionKind::Value},
        {"--map", nullptr, OptionKind::RepeatedValue},
        {"--dry-run", nullptr, OptionKind::Flag},
        {nullptr, nullptr, OptionKind::Flag},
    };
    // The words come without a program name here, and nth counts occurrences from zero. "--map a
    // --map --map --map c" is read as (--map a), (--map --map), (--map c), so number 1 is the word
    // "--map" and number 2 is "c". An unknown option takes the next word only if that has no
    // leading dash, and "--" ends the walk.
    const struct {
        std::vector<const char*> words;
        const char* name;
        std::size_t nth;
        const char* expected;
    } cases[] = {
        {{"--job", "--dir", "x"}, "--job", 0, "--dir"},
        {{"--job", "--dir", "x"}, "--dir", 0, nullptr},  // x is a stray word
        {{"--job=--dir", "--dir", "x"}, "--dir", 0, "x"},
        {{"--map", "a", "--map", "--map", "--map", "c"}, "--map", 1, "--map"},
        {{"--map", "a", "--map", "--map", "--map", "c"}, "--map", 2, "c"},
        {{"--map", "a", "--map", "--map", "--map", "c"}, "--map", 3, nullptr},
        {{"--map=a", "--map", "b"}, "--map", 0, "b"},  // a repeated option has no inline form
        {{"--other", "--job", "x"}, "--job", 0, "x"},  // an unknown option takes no "-" word
        {{"--other", "y", "--job", "x"}, "--job", 0, "x"},
        {{"--other", "--job", "--job", "x"}, "--job", 0, "--job"},
        {{"--", "--job", "x"}, "--job", 0, nullptr},
        {{"--dir"}, "--dir", 0, nullptr},
    };
    for (const auto& c : cases) {
        const char* got = option_scanned_value(c.words, table, c.name, c.nth);
        EXPECT_EQ(str(got), str(c.expected)) << c.words.size() << " words, " << c.name << " #" << c.nth;
    }
    // "--job" takes "--dry-run" as its value, which leaves no flag; a stray "x" takes nothing.
    EXPECT_FALSE(option_scanned_present(std::vector<const char*>{"--job", "--dry-run"}, table, "--dry-run"));
    EXPECT_TRUE(option_scanned_present(std::vector<const char*>{"x", "--dry-run"}, table, "--dry-run"));
}

// Name and alias are compared with whole words: "--dry-run=1" does not count as "--dry-run", and
// "-h" counts even after "--".
TEST(OptionPresent, ExactMatchesOnly) {
    Argv args{"--dry-run=1", "x", "--", "-h"};
    EXPECT_FALSE(option_present(args.argc(), args.argv(), "--dry-run", nullptr));
    EXPECT_TRUE(option_present(args.argc(), args.argv(), "--help", "-h"));
    EXPECT_FALSE(option_present(args.argc(), args.argv(), "--x", nullptr));
    Argv only{};
    EXPECT_FALSE(option_present(only.argc(), only.argv(), "--help", "-h"));
}

// "--help", "-h", "--version" and "--selftest" are not listed here, yet they give no warning
// below: the scan knows them by itself.
constexpr OptionSpec kTable[] = {
    {"--job", nullptr, OptionKind::Value},
    {"--dry-run", nullptr, OptionKind::Flag},
    {"--vg-map", nullptr, OptionKind::RepeatedValue},
    {nullptr, nullptr, OptionKind::Flag},
};

// With max_positional at 1, "foo" passes and "bar" and "baz" are reported. An unknown option
// followed by a plain word takes it along in one warning; followed by "--dry-run" it takes
// nothing, so the "x" after that is reported separately.
TEST(OptionWarnUnknown, WarningTexts) {
    const struct {
        Argv args;
        int max_positional;
        std::vector<std::string> warnings;
    } cases[] = {
        {Argv{"--job=abc", "--dry-run", "-h", "--help", "--version", "--selftest"}, 0, {}},
        {Argv{"--job", "--dry-run"}, 0, {}},  // the value is skipped whatever it looks like
        {Argv{"--job"}, 0, {}},
        {Argv{"--vg-map", "a=b", "--vg-map", "c=d"}, 0, {}},
        {Argv{"--dry-run=1"}, 0, {"unknown option '--dry-run=...' ignored"}},
        {Argv{"--vg-map=a=b"}, 0, {"unknown option '--vg-map=...' ignored"}},
        {Argv{"--jobs"}, 0, {"unknown option '--jobs' ignored"}},
        {Argv{"--no-progress", "--log"}, 0,
         {"unknown option '--no-progress' ignored", "unknown option '--log' ignored"}},
        {Argv{"--frobnicate", "5"}, 0, {"unknown option '--frobnicate' ignored (with the value after it)"}},
        {Argv{"--frobnicate", "--dry-run", "x"}, 0,
         {"unknown option '--frobnicate' ignored", "unexpected argument 'x' ignored"}},
        {Argv{"foo", "-"}, 0, {"unexpected argument 'foo' ignored", "unexpected argument '-' ignored"}},
        {Argv{"foo", "bar", "baz"}, 1, {"unexpected argument 'bar' ignored", "unexpected argument 'baz' ignored"}},
        {Argv{"--", "--frobnicate", "foo"}, 0, {}},
        {Argv{}, 0, {}},
    };
    // The name given here appears in brackets in the log lines, which the search below depends on.
    log_init("ruk_domload", Info);
    for (const auto& c : cases) {
        test::StderrCapture capture;
        int count = option_warn_unknown(c.args.argc(), c.args.argv(), kTable, c.max_positional);
        auto lines = test::lines_of(capture.text());
        std::string first = c.args.v.size() > 1 ? c.args.v[1] : "";
        EXPECT_EQ(count, static_cast<int>(c.warnings.size())) << first;
        // The loop below indexes the expected warnings by line number, so the counts must agree
        // before it starts.
        ASSERT_EQ(lines.size(), c.warnings.size()) << first;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_NE(lines[i].find("[ruk_domload] WARN  " + c.warnings[i]), std::string::npos)
                << lines[i];
            // The search alone would accept "ignored (with the value after it)" where only
            // "ignored" is expected; this requires the line to end with the expected text.
            EXPECT_EQ(lines[i].substr(lines[i].size() - c.warnings[i].size()), c.warnings[i]);
        }
    }
}

TEST(OptionWarnUnknown, CallerTableComesBeforeTheBuiltins) {
    // A caller's Value row named like a built-in takes the next word as its value.
    constexpr OptionSpec table[] = {{"--help", nullptr, OptionKind::Value}, {nullptr, nullptr, OptionKind::Flag}};
    Argv args{"--help", "word"};
    test::StderrCapture capture;
    EXPECT_EQ(option_warn_unknown(args.argc(), args.argv(), table, 0), 0);
    // Without a table the built-in "--help" takes no value, so "word" is left over and counts as
    // one unexpected argument.
    EXPECT_EQ(option_warn_unknown(args.argc(), args.argv(), nullptr, 0), 1);
}

}  // namespace
}  // namespace ruk
