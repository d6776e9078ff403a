// Command-line lookups by option name, and the one warning scan over
// what no lookup will ever look at (unknown options, stray words).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ruk {

enum class OptionKind : int32_t {
    Flag = 0,           // stands alone
    Value = 1,          // next argument or inline "=value"
    RepeatedValue = 2,  // next argument only; may be given several times
};

// One row of an option table; a row whose name is null ends the table.
struct OptionSpec {
    const char* name;
    const char* alias;  // matched whole only, may be null
    OptionKind kind;
};

// Value of the first argument matching name ("--x v" or "--x=v") or alias, else def.
// Returns a pointer into argv (never a copy) or def.
const char* option_value(int argc, const char* const* argv, const char* name, const char* alias,
                         const char* def);

// True when any argument from index 1 equals name or alias exactly.
bool option_present(int argc, const char* const* argv, const char* name, const char* alias);

// Warns (log WARN and syslog notice) about unknown options and extra positional
// words, stopping at "--". Returns the number of warnings.
int option_warn_unknown(int argc, const char* const* argv, const OptionSpec* table,
                        int max_positional);

// The same walk as option_warn_unknown over words (the arguments after the program
// name, up to "--"), so that a word is read one way only: the value of the nth (from 0)
// occurrence of the table's option name ("--x v" or "--x=v"), or null. A word taken as
// another option's value is never an option itself: in "--a --x v", with --a a value
// option, --x is --a's value and v a stray word.
const char* option_scanned_value(std::span<const char* const> words, const OptionSpec* table,
                                 const char* name, std::size_t nth = 0);

// True when that walk meets the table's option name.
bool option_scanned_present(std::span<const char* const> words, const OptionSpec* table,
                            const char* name);

}  // namespace ruk
