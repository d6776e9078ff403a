// JSON text: separators by nesting level, strings escaped and kept valid UTF-8.
#include "domload/json_writer.h"

#include <cstdio>

namespace ruk {
namespace {

// Text is only ever appended: each value writer calls before_value, which settles the comma from a
// stack holding one flag per open container, and then adds its own characters. Keys and strings
// share append_json_string, which walks the input one valid UTF-8 sequence or one bad byte at a
// time. Calls have to nest properly, since the end methods pop a flag without looking whether one
// is there.
constexpr std::string_view kReplacement = "\\ufffd";
constexpr unsigned char kFirstPrintable = 0x20;

// Length of the valid UTF-8 sequence at the start of text, 0 when there is none.
std::size_t utf8_sequence(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length;
    unsigned char low = 0x80;   // the range of the second byte
    unsigned char high = 0xBF;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no over-long forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // The size test comes first, so byte(1) is not read past the end: a text that stops after E2
    // 82 needs 3 bytes, has 2 and yields 0.
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    while (!text.empty()) {
        const unsigned char c = static_cast<unsigned char>(text.front());
        std::size_t used = 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < kFirstPrintable) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else if ((used = utf8_sequence(text)) == 0) {
                // Just one byte is given up, so a valid character right after the damage survives:
                // E2 82 41 becomes two replacements and then 'A'.
                out += kReplacement;
                used = 1;
            } else {
                out.append(text.substr(0, used));
            }
        }
        text.remove_prefix(used);
    }
    out += '"';
}

void JsonWriter::before_value() {
    // The key has written the comma already, so its value gets none. In {"a":1,"b":2} key a clears
    // the flag of the object, 1 passes through here and key b adds the comma.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // The stack is empty for the outermost value, which needs no separator.
    if (!first_.empty()) {
        if (!first_.back()) text_ += ',';
        first_.back() = false;
    }
}

void JsonWriter::begin_object() {
    before_value();
    text_ += '{';
    first_.push_back(true);
}

void JsonWriter::end_object() {
    text_ += '}';
    first_.pop_back();
}

void JsonWriter::begin_array() {
    before_value();
    text_ += '[';
    first_.push_back(true);
}

void JsonWriter::end_array() {
    text_ += ']';
    first_.pop_back();
}

void JsonWriter::key(std::string_view name) {
    before_value();
    append_json_string(text_, name);
    text_ += ':';
    after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
    before_value();
    append_json_string(text_, text);
}

void JsonWriter::number(int64_t value) {
    before_value();
    text_ += std::to_string(value);
}

void JsonWriter::number(uint64_t value) {
    before_value();
    text_ += std::to_string(value);
}

void JsonWriter::boolean(bool value) {
    before_value();
    text_ += value ? "true" : "false";
}

void JsonWriter::null() {
    before_value();
    text_ += "null";
}

}  // namespace ruk
