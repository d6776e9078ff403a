// Strict command-line reading for the data movers: every word must be a known
// option ("--x v", "--x=v" or a switch); anything else is a usage error.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "common/exit_status.h"
#include "common/text.h"

namespace ruk {

// Prints "error: <message>" and a line break to standard error; returns kExitUsage.
int usage_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

struct ArgSpec {
    std::string_view name;  // "--out"
    bool takes_value;
};

struct ParsedArg {
    std::string_view name;
    std::string_view value;  // empty for a switch
};

// Reads argv[1..argc) against table, in order. Returns 0, or -1 with a message
// (unknown option, missing value, value given to a switch, stray word).
int parse_args(int argc, const char* const* argv, std::span<const ArgSpec> table,
               std::vector<ParsedArg>& out, MessageBuffer message);

// The first occurrence of name, or nullptr. A flag given twice (the command line,
// then a profile) takes its first value.
const ParsedArg* find_arg(std::span<const ParsedArg> args, std::string_view name);

// Reads a whole decimal number within [min, max]; false otherwise.
bool parse_number(std::string_view text, unsigned long long min, unsigned long long max,
                  unsigned long long& out);

}  // namespace ruk
