// xl's configuration file syntax: the tokens and the statement grammar of libxlutil,
// including its quirks, so that a file reads here exactly as xl reads it.
#include "domcfg/config_syntax.h"

#include <cstring>

namespace ruk {

namespace {

using std::string_view;

constexpr const char* kMsgLexical = "line %d: lexical error (a character xl does not accept)";
constexpr const char* kMsgSyntax = "line %d: syntax error";
constexpr const char* kMsgBadEscape = "line %d: invalid escape in a quoted string";
constexpr const char* kMsgMixedAppend = "line %d: '+=' mixes a list and a single value";
constexpr const char* kMsgTooDeep = "line %d: lists nested more than %d deep";
constexpr const char* kMsgTooManySettings = "more than %zu distinct settings";

// xl reads "\NNN" by handing up to three characters after the first digit to strtoul
// (base 10): fewer than two of them consumed is an error, and the escape stands for
// no character at all. "\x" escapes never pass its check.
constexpr std::size_t kNumericEscapeWindow = 3;

constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ident_char(char c) { return is_lower(c) || is_digit(c) || c == '.' || c == '_'; }
constexpr bool is_number_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || c == 'x'; }
constexpr bool is_quote(char c) { return c == '\'' || c == '"'; }

// How many characters of the window strtoul(base 10) consumes.
std::size_t strtoul_length(string_view window) {
    std::size_t i = 0;
    while (i < window.size() && is_c_space(window[i])) ++i;
    if (i < window.size() && (window[i] == '+' || window[i] == '-')) ++i;
    const std::size_t digits = i;
    while (i < window.size() && is_digit(window[i])) ++i;
    return i == digits ? 0 : i;
}

// Runs xl's unescaping over the text between the quotes; quoted is the whole string
// with its quotes (the numeric window may reach the closing quote). Calls put for
// every character produced. False on an escape xl refuses.
template <typename Put>
bool unescape(string_view quoted, Put put) {
    const std::size_t stop = quoted.size() - 1;  // the closing quote
    for (std::size_t i = 1; i < stop;) {
        char c = quoted[i++];
        if (c != '\\') {
            put(c);
            continue;
        }
        c = quoted[i++];
        switch (c) {
            case '\'': case '"': case '\\': put(c); break;
            case 'n': put('\n'); break;
            case 'r': put('\r'); break;
            case 't': put('\t'); break;
            case 'a': put('\a'); break;
            case 'b': put('\b'); break;
            case 'v': put('\v'); break;
            case 'f': put('\f'); break;
            default: {
                if (c < '0' || c > '7') return false;
                const std::size_t used = strtoul_length(quoted.substr(i, kNumericEscapeWindow));
                if (used <= 1) return false;
                i += used;
            }
        }
    }
    return true;
}

enum class Tok { Ident, Number, String, Open, Close, Comma, Assign, Append, Semicolon, Newline, End };

struct Token {
    Tok kind;
    const char* begin;
    const char* end;
    int line;
};

class Lexer {
public:
    Lexer(const char* begin, const char* end, MessageBuffer error)
        : p_(begin), end_(end), error_(error) {}

    bool next(Token& t) {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t')) ++p_;
        t.begin = p_;
        t.line = line_;
        if (p_ == end_) return done(t, Tok::End, p_);
        const char c = *p_;
        if (c == '\n') {
            ++line_;
            return done(t, Tok::Newline, p_ + 1);
        }
        if (c == '#') {
            const void* nl = std::memchr(p_, '\n', static_cast<std::size_t>(end_ - p_));
            if (nl != nullptr) {
                ++line_;
                return done(t, Tok::Newline, static_cast<const char*>(nl) + 1);
            }
            return bad_character(t);  // a comment needs its line end
        }
        if (is_lower(c)) return done(t, Tok::Ident, run(p_ + 1, is_ident_char));
        if (is_digit(c)) return done(t, Tok::Number, run(p_ + 1, is_number_char));
        if (is_quote(c)) return string(t);
        switch (c) {
            case '[': return done(t, Tok::Open, p_ + 1);
            case ']': return done(t, Tok::Close, p_ + 1);
            case ',': return done(t, Tok::Comma, p_ + 1);
            case '=': return done(t, Tok::Assign, p_ + 1);
            case ';': return done(t, Tok::Semicolon, p_ + 1);
            case '+':
                if (p_ + 1 < end_ && p_[1] == '=') return done(t, Tok::Append, p_ + 2);
                break;
            default: break;
        }
        return bad_character(t);
    }

    // Reads the next token that is not a line end.
    bool next_skipping_lines(Token& t) {
        do {
            if (!next(t)) return false;
        } while (t.kind == Tok::Newline);
        return true;
    }

private:
    bool done(Token& t, Tok kind, const char* end) {
        t.kind = kind;
        t.end = end;
        p_ = end;
        return true;
    }

    template <typename Pred>
    const char* run(const char* p, Pred pred) const {
        while (p < end_ && pred(*p)) ++p;
        return p;
    }

    // A quoted string on one line; a backslash takes the next character with it.
    bool string(Token& t) {
        const char quote = *p_;
        const char* q = p_ + 1;
        while (q < end_ && *q != quote && *q != '\n') {
            if (*q == '\\') {
                if (q + 1 == end_ || q[1] == '\n') return bad_character(t);
                ++q;
            }
            ++q;
        }
        if (q == end_ || *q != quote) return bad_character(t);
        const string_view quoted(p_, static_cast<std::size_t>(q + 1 - p_));
        if (!unescape(quoted, [](char) {})) {
            error_.format(kMsgBadEscape, line_);
            return false;
        }
        return done(t, Tok::String, q + 1);
    }

    // xl reports a character it does not know together with at least one character
    // after it; a single one at the very end of the text passes unnoticed.
    bool bad_character(Token& t) {
        if (p_ + 1 == end_) return done(t, Tok::End, end_);
        error_.format(kMsgLexical, line_);
        return false;
    }

    const char* p_;
    const char* end_;
    int line_ = 1;
    MessageBuffer error_;
};

// The kind each key holds so far; "+=" may not mix a list and a single value.
class SettingKinds {
public:
    // 0 when the statement fits what the key held, else -1 with the message set.
    int take(const ConfigStatement& s, MessageBuffer error) {
        const bool list = s.kind == ValueKind::List;
        for (std::size_t i = 0; i < count_; ++i) {
            if (keys_[i] != s.key) continue;
            if (s.op == AssignOp::Append && lists_[i] != list) {
                error.format(kMsgMixedAppend, s.line);
                return -1;
            }
            lists_[i] = list;
            return 0;
        }
        if (count_ == kMaxSettings) {
            error.format(kMsgTooManySettings, kMaxSettings);
            return -1;
        }
        keys_[count_] = s.key;
        lists_[count_++] = list;
        return 0;
    }

private:
    string_view keys_[kMaxSettings];
    bool lists_[kMaxSettings] = {};
    std::size_t count_ = 0;
};

class Parser {
public:
    Parser(string_view text, StatementVisitor& visitor, MessageBuffer error)
        : lexer_(text.data(), text.data() + text.size(), error), visitor_(visitor), error_(error) {}

    int run() {
        for (;;) {
            Token t;
            if (!lexer_.next(t)) return -1;
            if (t.kind == Tok::End) return 0;
            if (t.kind == Tok::Newline || t.kind == Tok::Semicolon) continue;
            if (t.kind != Tok::Ident) return syntax(t);
            if (statement(t) != 0) return -1;
            if (at_end_) return 0;
        }
    }

private:
    int syntax(const Token& t) {
        error_.format(kMsgSyntax, t.line);
        return -1;
    }

    int statement(const Token& key) {
        ConfigStatement s{};
        s.key = string_view(key.begin, static_cast<std::size_t>(key.end - key.begin));
        s.begin = key.begin;
        s.line = key.line;
        Token t;
        if (!lexer_.next(t)) return -1;
        if (t.kind != Tok::Assign && t.kind != Tok::Append) return syntax(t);
        s.op = t.kind == Tok::Assign ? AssignOp::Replace : AssignOp::Append;
        if (!lexer_.next(t)) return -1;
        s.value = t.begin;
        if (value(t, 0, s.kind, s.end) != 0) return -1;
        if (!lexer_.next(t)) return -1;
        if (t.kind != Tok::Semicolon && t.kind != Tok::Newline && t.kind != Tok::End) return syntax(t);
        at_end_ = t.kind == Tok::End;
        if (kinds_.take(s, error_) != 0) return -1;
        return visitor_.statement(s) ? 0 : -1;
    }

    int value(const Token& t, int depth, ValueKind& kind, const char*& end) {
        end = t.end;
        if (t.kind == Tok::String || t.kind == Tok::Number) {
            kind = t.kind == Tok::String ? ValueKind::String : ValueKind::Number;
            return 0;
        }
        if (t.kind != Tok::Open) return syntax(t);
        if (depth == kMaxListNesting) {
            error_.format(kMsgTooDeep, t.line, kMaxListNesting);
            return -1;
        }
        kind = ValueKind::List;
        Token item;
        if (!lexer_.next_skipping_lines(item)) return -1;
        while (item.kind != Tok::Close) {
            ValueKind ignored;
            const char* ignored_end;
            if (value(item, depth + 1, ignored, ignored_end) != 0) return -1;
            Token sep;
            if (!lexer_.next_skipping_lines(sep)) return -1;
            if (sep.kind == Tok::Close) {
                item = sep;
                break;
            }
            if (sep.kind != Tok::Comma) return syntax(sep);
            if (!lexer_.next_skipping_lines(item)) return -1;
        }
        end = item.end;
        return 0;
    }

    Lexer lexer_;
    StatementVisitor& visitor_;
    MessageBuffer error_;
    SettingKinds kinds_;
    bool at_end_ = false;
};

// Where a quoted string that starts at p ends (one past its closing quote).
const char* skip_string(const char* p, const char* end) {
    const char quote = *p++;
    while (p < end && *p != quote) p += (*p == '\\') ? 2 : 1;
    return p < end ? p + 1 : end;
}

// Where a nested list that starts at p ends (one past its "]").
const char* skip_list(const char* p, const char* end) {
    int depth = 0;
    while (p < end) {
        const char c = *p;
        if (is_quote(c)) {
            p = skip_string(p, end);
            continue;
        }
        if (c == '#') {
            while (p < end && *p != '\n') ++p;
            continue;
        }
        ++p;
        if (c == '[') ++depth;
        if (c == ']' && --depth == 0) return p;
    }
    return end;
}

// Finds the statement where key's effective value starts: its last "=", or its first
// "+=" when it has none.
class EffectiveStart final : public StatementVisitor {
public:
    explicit EffectiveStart(string_view key) : key_(key) {}
    bool statement(const ConfigStatement& s) override {
        if (s.key != key_) return true;
        if (s.op == AssignOp::Replace || count_ == 0) {
            start_ = count_;
            is_list_ = s.kind == ValueKind::List;
        }
        ++count_;
        return true;
    }
    string_view key_;
    std::size_t count_ = 0;
    std::size_t start_ = 0;
    bool is_list_ = false;
};

class EffectiveItems final : public StatementVisitor {
public:
    EffectiveItems(string_view key, std::size_t start, ItemVisitor& visitor)
        : key_(key), start_(start), visitor_(visitor) {}
    bool statement(const ConfigStatement& s) override {
        if (s.key != key_ || count_++ < start_) return true;
        ListItems items(s);
        ConfigItem item;
        while (items.next(item))
            if (!visitor_.item(item, s.line)) return false;
        return true;
    }

private:
    string_view key_;
    std::size_t start_;
    std::size_t count_ = 0;
    ItemVisitor& visitor_;
};

// Characters written into out[size], cut so that the terminating byte fits.
class TextSink {
public:
    TextSink(char* out, std::size_t size) : out_(out), size_(size), fits_(size > 0) {}
    void put(char c) {
        if (n_ + 1 < size_) {
            out_[n_++] = c;
        } else {
            fits_ = false;
        }
    }
    // Terminates the text; false when something did not fit.
    bool finish(std::size_t* length) {
        if (size_ > 0) out_[n_] = '\0';
        if (length != nullptr) *length = n_;
        return fits_;
    }

private:
    char* out_;
    std::size_t size_;
    std::size_t n_ = 0;
    bool fits_;
};

}  // namespace

int scan_config(string_view text, StatementVisitor& visitor, MessageBuffer error) {
    Parser parser(text, visitor, error);
    return parser.run();
}

bool ListItems::next(ConfigItem& item) {
    while (p_ < end_) {
        const char c = *p_;
        if (c == ' ' || c == '\t' || c == '\n' || c == ',') {
            ++p_;
        } else if (c == '#') {
            while (p_ < end_ && *p_ != '\n') ++p_;
        } else {
            break;
        }
    }
    if (p_ >= end_) return false;
    const char* start = p_;
    if (is_quote(*p_)) {
        item.kind = ValueKind::String;
        p_ = skip_string(p_, end_);
    } else if (*p_ == '[') {
        item.kind = ValueKind::List;
        p_ = skip_list(p_, end_);
    } else {
        item.kind = ValueKind::Number;
        while (p_ < end_ && is_number_char(*p_)) ++p_;
    }
    item.raw = string_view(start, static_cast<std::size_t>(p_ - start));
    return true;
}

bool dequote(string_view raw, char* out, std::size_t size, std::size_t* length) {
    TextSink sink(out, size);
    if (!raw.empty() && is_quote(raw.front())) {
        unescape(raw, [&](char c) { sink.put(c); });
    } else {
        for (char c : raw) sink.put(c);
    }
    return sink.finish(length);
}

bool quote_string(string_view value, char quote, char* out, std::size_t size, std::size_t* length) {
    TextSink sink(out, size);
    sink.put(quote);
    for (char c : value) {
        if (c == '\\' || c == quote || c == '\n') sink.put('\\');
        sink.put(c == '\n' ? 'n' : c);
    }
    sink.put(quote);
    return sink.finish(length);
}

int for_each_effective_item(string_view text, string_view key, ItemVisitor& visitor, bool* is_list,
                            MessageBuffer error) {
    EffectiveStart start(key);
    if (scan_config(text, start, error) != 0) return -1;
    *is_list = start.count_ > 0 && start.is_list_;
    if (!*is_list) return 0;
    EffectiveItems items(key, start.start_, visitor);
    return scan_config(text, items, error);
}

}  // namespace ruk
