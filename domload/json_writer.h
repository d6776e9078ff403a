// A small JSON writer for ruk_domload's "--list --json": objects, arrays, strings,
// integers, booleans and null, appended to a text with correct separators and escapes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ruk {

// Appends text as a JSON string (quotes included): '"', '\\' and control characters
// escaped, and every byte that is not part of valid UTF-8 (file names are bytes)
// written as U+FFFD, so the document is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

// Values are written in document order; key() must come before every value inside an
// object. Misuse is a programming error, not checked at run time.
class JsonWriter {
public:
    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);
    void string(std::string_view text);
    void number(int64_t value);
    void number(uint64_t value);
    void boolean(bool value);
    void null();

    const std::string& text() const { return text_; }

private:
    void before_value();

    std::string text_;
    std::vector<bool> first_;  // per open object or array: nothing written in it yet
    bool after_key_ = false;
};

}  // namespace ruk
