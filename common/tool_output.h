// What a child tool printed, made fit to be quoted inside one log line: its final
// line break goes, so a message never spans two lines. Both programs quote the LVM
// tools and hooks through these.
#pragma once

#include <cstring>

namespace ruk {

// Removes the trailing "\n" and "\r\n" (any number of them) in place; line breaks
// inside the text stay.
inline void strip_final_line_breaks(char* text) {
    std::size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
}

// Also trailing blanks and tabs: a hook's output is quoted after a ": ".
inline void strip_final_whitespace(char* text) {
    std::size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t' || text[n - 1] == '\r' ||
                     text[n - 1] == '\n')) {
        text[--n] = '\0';
    }
}

}  // namespace ruk
