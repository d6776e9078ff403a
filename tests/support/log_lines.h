// The programs' log lines as tests see them on standard error: the time stamp split
// off, and the check that every message of a program stays on one line.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ruk::test {

// Splits a log line into its UTC time stamp ("%Y-%m-%dT%H:%M:%SZ") and what follows
// the one space after it; an empty stamp when the line does not start with one.
std::pair<std::string, std::string> split_log_line(const std::string& line);

std::vector<std::string> lines_of(const std::string& text);

// The lines of err that are not "<stamp> [<program>] <LEVEL> ..." lines of program,
// each with its line number (a line ending in "\r" counts among them): a message that spans two lines shows up here with its
// continuation (an empty line when a tool's own line break was kept). Lines matching
// one of the fnmatch patterns in children_lines are left out: what a child started
// with the program's own standard error prints there.
std::vector<std::string> lines_outside_messages(const std::string& err, const std::string& program,
                                                const std::vector<std::string>& children_lines = {});

}  // namespace ruk::test
