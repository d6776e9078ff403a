// xl's configuration file syntax, read as libxlutil reads it: statements split by
// newlines or ';', "key = value" and "key += value", quoted strings with xl's escapes.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/text.h"

namespace ruk {

inline constexpr int kMaxListNesting = 32;       // lists inside lists
inline constexpr std::size_t kMaxSettings = 512;  // distinct keys in one file

enum class ValueKind { String, Number, List };
enum class AssignOp { Replace, Append };  // "=" and "+="

// One assignment. Positions point into the scanned text.
struct ConfigStatement {
    std::string_view key;
    AssignOp op;
    ValueKind kind;
    const char* begin;  // the key's first character
    const char* value;  // the value's first character
    const char* end;    // one past the value's last character
    int line;           // the key's line, from 1
};

class StatementVisitor {
public:
    // False stops the scan; the visitor has then set its own message.
    virtual bool statement(const ConfigStatement& s) = 0;

protected:
    ~StatementVisitor() = default;
};

// Checks the whole text as xl does (a file xl refuses fails here, with the line) and
// hands every assignment to the visitor in order. 0, or -1 with the message in error
// (nothing when the visitor stopped the scan).
int scan_config(std::string_view text, StatementVisitor& visitor, MessageBuffer error);

// One item of a list value as written: a quoted string (quotes included), a number
// or a nested list (brackets included).
struct ConfigItem {
    ValueKind kind;
    std::string_view raw;
};

// Walks the items of a list value that scan_config accepted.
class ListItems {
public:
    explicit ListItems(const ConfigStatement& list) : p_(list.value + 1), end_(list.end - 1) {}
    bool next(ConfigItem& item);

private:
    const char* p_;
    const char* end_;  // the list's closing "]"
};

// The characters a string value stands for: raw is a quoted string that scan_config
// accepted, or a number. False when the result does not fit in size - 1 characters;
// out is always terminated.
bool dequote(std::string_view raw, char* out, std::size_t size, std::size_t* length);

// Writes value as a quoted string that xl reads back as exactly value: between quote
// characters (' or "), with backslash, that quote and line feed escaped. False when it
// does not fit.
bool quote_string(std::string_view value, char quote, char* out, std::size_t size, std::size_t* length);

// Visits the items of key's effective list: those of its last "=" and of every "+="
// after it, as xl builds the value. *is_list is false (and nothing is visited) when
// the key is absent or its effective value is a single value.
class ItemVisitor {
public:
    virtual bool item(const ConfigItem& item, int line) = 0;

protected:
    ~ItemVisitor() = default;
};
int for_each_effective_item(std::string_view text, std::string_view key, ItemVisitor& visitor,
                            bool* is_list, MessageBuffer error);

}  // namespace ruk
