// What an LVM tool printed, made fit to be quoted inside one log line: its final
// line break goes, so a message never spans two lines.
#pragma once

#include <cstring>

namespace ruk {

// Removes the trailing "\n" and "\r\n" (any number of them) in place; line breaks
// inside the text stay.
inline void strip_final_line_breaks(char* text) {
    std::size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
}

}  // namespace ruk
