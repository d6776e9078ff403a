// Log lines on standard error, split and checked.
#include "tests/support/log_lines.h"

#include <fnmatch.h>

#include <sstream>

namespace ruk::test {

// Walks a fixed-width mask in which 'd' stands for one digit and every other character for itself.
// Only the form is checked, not the ranges, so month 99 passes; a shorter line or a first mismatch
// gives two empty strings.
std::pair<std::string, std::string> split_log_line(const std::string& line) {
    const std::string shape = "dddd-dd-ddTdd:dd:ddZ ";
    if (line.size() < shape.size()) return {};
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
        if (!ok) return {};
    }
    // The mask is 21 characters long: the stamp is the first 20, the space at index 20 is dropped,
    // and the rest starts at 21, empty when nothing follows.
    return {line.substr(0, shape.size() - 1), line.substr(shape.size())};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> lines_outside_messages(const std::string& err, const std::string& program,
                                                const std::vector<std::string>& children_lines) {
    static const char* const kLevels[] = {"DEBUG ", "INFO  ", "WARN  ", "ERROR "};
    const std::string tag = "[" + program + "] ";
    std::vector<std::string> outside;
    const std::vector<std::string> lines = lines_of(err);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto [stamp, rest] = split_log_line(lines[i]);
        // getline strips only the "\n", so a carriage return left by a child's output is still at
        // the end of the line here.
        bool message = !stamp.empty() && rest.starts_with(tag) && !rest.ends_with('\r');
        if (message) {
            const std::string after = rest.substr(tag.size());
            message = false;
            for (const char* level : kLevels) message = message || after.starts_with(level);
        }
        for (const std::string& pattern : children_lines) {
            // With flags 0 the pattern must match the whole line, stamp included, and '*' also
            // matches '/'.
            message = message || ::fnmatch(pattern.c_str(), lines[i].c_str(), 0) == 0;
        }
        if (!message) outside.push_back("line " + std::to_string(i + 1) + ": '" + lines[i] + "'");
    }
    return outside;
}

}  // namespace ruk::test
