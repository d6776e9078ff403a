// Fixed-size text fields and message buffers: copy and format into them,
// always NUL-terminated, always cut and never overflowed.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace ruk {

// Copies src into dst[size], cut to size - 1 characters. Returns the length stored.
// Safe in a signal handler (no allocation, no locale).
inline std::size_t copy_text(char* dst, std::size_t size, std::string_view src) {
    if (dst == nullptr || size == 0) return 0;
    std::size_t n = src.size() < size - 1 ? src.size() : size - 1;
    if (n > 0) std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
    return n;
}

// Where a failing function leaves its one-line message: the caller's char buffer and
// its size, which may be absent or of size 0 (then nothing is written). Every public
// function that reports a failure message takes one, by value (it is a pointer and a
// size), as its last parameter or before trailing defaulted ones. Such a function
// clears it on entry and writes one line on failure, cut to size - 1 characters as
// snprintf cuts. A caller passes MessageBuffer{buf, sizeof buf}.
//
// format() uses vsnprintf: code that runs in a signal handler keeps its own fixed
// storage and copy_text instead. Buffers that hold a result rather than a message (a
// formatted name, a rewritten configuration, captured tool output) stay plain
// (char*, size) pairs.
struct MessageBuffer {
    char* data = nullptr;
    std::size_t size = 0;

    bool usable() const { return data != nullptr && size > 0; }
    void clear() const {
        if (usable()) data[0] = '\0';
    }
    void set(std::string_view text) const {
        if (usable()) copy_text(data, size, text);
    }
    void format(const char* fmt, ...) const __attribute__((format(printf, 2, 3))) {
        if (!usable()) return;
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(data, size, fmt, ap);
        va_end(ap);
    }
};

// Formats into a fixed field; the result is cut to size - 1 characters.
inline void format_text(char* dst, std::size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
inline void format_text(char* dst, std::size_t size, const char* fmt, ...) {
    if (dst == nullptr || size == 0) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(dst, size, fmt, ap);
    va_end(ap);
}

// White space as in the C locale: space, \t, \n, \v, \f, \r.
constexpr bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr std::string_view trim(std::string_view s) {
    while (!s.empty() && is_c_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_c_space(s.back())) s.remove_suffix(1);
    return s;
}

constexpr bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

}  // namespace ruk
