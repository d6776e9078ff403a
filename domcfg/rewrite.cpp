// Rewrite of a backed-up xl domain configuration for its restored domain: the
// name, disk and vif settings are replaced, every other line is copied as it is.
#include "domcfg/rewrite.h"

#include <cctype>
#include <cstring>
#include <string_view>

#include "common/text.h"
#include "domcfg/config_scan.h"

namespace ruk {

namespace {

using std::string_view;

constexpr std::size_t kNameLineSize = 400;
constexpr std::size_t kEntrySize = 640;  // the key=value form: 37 fixed characters plus the fields
constexpr std::size_t kReaderErrorSize = 512;
constexpr std::size_t kMacLength = 21;  // "mac=" and six hexadecimal pairs joined by ":"

constexpr const char* kMsgCannotParse = "cannot parse the source configuration: %s";
constexpr const char* kMsgNoRemap = "%s: no remap entry given for this disk";
constexpr const char* kMsgTooLarge = "configuration text is too large (> %zu bytes)";
constexpr const char* kMsgUnterminatedDisk = "unterminated 'disk = [...]' list";
constexpr const char* kMsgUnterminatedVif = "unterminated 'vif = [...]' list";
constexpr const char* kMsgNoRoom = "rewritten configuration does not fit in the output buffer";
constexpr const char* kMsgBadNewName = "the new domain name cannot be written in a 'name' line";
constexpr const char* kMsgEntryUnwritable = "%s: the restored disk cannot be written as a disk entry";

// The output buffer; every piece must leave room for the terminating byte.
class Output {
public:
    Output(char* data, std::size_t size) : data_(data), size_(size) {
        if (data_ != nullptr && size_ > 0) data_[0] = '\0';
    }
    bool append(string_view piece) {
        if (data_ == nullptr || size_ == 0 || piece.size() > size_ - 1 - length_) return false;
        std::memcpy(data_ + length_, piece.data(), piece.size());
        length_ += piece.size();
        data_[length_] = '\0';
        return true;
    }
    std::size_t length() const { return length_; }
    char last() const { return length_ > 0 ? data_[length_ - 1] : '\0'; }
    void take_back(std::size_t count) {
        length_ -= count;
        data_[length_] = '\0';
    }

private:
    char* data_;
    std::size_t size_;
    std::size_t length_ = 0;
};

constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A fixed field of the caller's record, read no further than its size.
template <std::size_t N>
string_view field(const char (&text)[N]) {
    return string_view(text, strnlen(text, N));
}

const DiskRemap* find_remap(const DiskRemap* remaps, std::size_t count, const char* vdev) {
    for (std::size_t i = 0; i < count; ++i)
        if (field(remaps[i].vdev) == vdev) return &remaps[i];
    return nullptr;
}

// True when text stands between quote characters and reads back unchanged: no
// unescaped quote, and no backslash that would escape the closing quote.
bool fits_in_quotes(string_view text, char quote) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            if (++i == text.size()) return false;
        } else if (text[i] == quote) {
            return false;
        }
    }
    return true;
}

// True when the reader takes entry back as the disk vdev, target, format.
bool reads_back_as(string_view entry, string_view vdev, string_view target, const char* format) {
    DiskSpec spec{};
    if (parse_disk_entry(entry, spec, MessageBuffer{}) != EntryResult::Store) return false;
    return spec.vdev == vdev && spec.target == target &&
           (is_raw_format(spec.format) ? is_raw_format(format) : std::strcmp(spec.format, format) == 0);
}

// Formats one disk entry, quotes included, into entry. A raw disk is written as
// 'backend:target,vdev,w'. A disk of any other format is written with its format, so
// that xl does not hand a qcow2 or vhd image to the guest as raw bytes. Where that form
// would read back as another disk (odd characters in a target or vdev) the other form
// or the other quote character is used. False when no form reads back unchanged.
bool format_disk_entry(const DiskSpec& disk, const DiskRemap& remap, char (&entry)[kEntrySize]) {
    const char* format = disk.format[0] != '\0' ? disk.format : "raw";
    const bool raw = is_raw_format(disk.format);
    const string_view vdev = field(remap.vdev), target = field(remap.target), backend = field(remap.backend);
    const int vl = static_cast<int>(vdev.size()), tl = static_cast<int>(target.size());
    for (int keyed = raw ? 0 : 1; keyed < 2; ++keyed) {
        for (char quote : {'\'', '"'}) {
            int n = keyed != 0 ? std::snprintf(entry, sizeof entry, "format=%s, vdev=%.*s, access=rw, target=%.*s",
                                               format, vl, vdev.data(), tl, target.data())
                               : std::snprintf(entry, sizeof entry, "%.*s:%.*s,%.*s,w",
                                               static_cast<int>(backend.size()), backend.data(), tl,
                                               target.data(), vl, vdev.data());
            if (n < 0 || static_cast<std::size_t>(n) >= sizeof entry - 2) return false;
            string_view text(entry, static_cast<std::size_t>(n));
            if (!fits_in_quotes(text, quote) || !reads_back_as(text, vdev, target, disk.format)) continue;
            std::memmove(entry + 1, entry, static_cast<std::size_t>(n));
            entry[0] = quote;
            entry[n + 1] = quote;
            entry[n + 2] = '\0';
            return true;
        }
    }
    return false;
}

// The rest of the line after position p, with its "\n".
string_view rest_of_line(const char* p, const char* end) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    const char* stop = nl != nullptr ? static_cast<const char*>(nl) + 1 : end;
    return string_view(p, static_cast<std::size_t>(stop - p));
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// "mac=" in any case followed by six hexadecimal pairs joined by ":", all before end.
bool is_mac_setting(const char* p, const char* end) {
    if (static_cast<std::size_t>(end - p) < kMacLength) return false;
    if (std::tolower(static_cast<unsigned char>(p[0])) != 'm' ||
        std::tolower(static_cast<unsigned char>(p[1])) != 'a' ||
        std::tolower(static_cast<unsigned char>(p[2])) != 'c' || p[3] != '=')
        return false;
    for (int pair = 0; pair < 6; ++pair) {
        const char* h = p + 4 + pair * 3;
        if (!is_hex(h[0]) || !is_hex(h[1])) return false;
        if (pair < 5 && h[2] != ':') return false;
    }
    return true;
}

// Copies a vif list's text [p, close) without its MAC settings and the commas that
// joined them to their neighbours.
bool copy_without_macs(const char* p, const char* close, Output& out) {
    const std::size_t list_start = out.length();
    while (p < close) {
        if (!is_mac_setting(p, close)) {
            if (!out.append(string_view(p, 1))) return false;
            ++p;
            continue;
        }
        const char* after = p + kMacLength;
        const char* q = after;
        while (q < close && is_blank(*q)) ++q;
        if (q < close && *q == ',') {
            for (++q; q < close && is_blank(*q);) ++q;
            p = q;
        } else {
            while (out.length() > list_start && is_blank(out.last())) out.take_back(1);
            if (out.length() > list_start && out.last() == ',') out.take_back(1);
            p = after;
        }
    }
    return true;
}

// The new name line. The old value's quote character is kept; the other one is used
// when the name itself holds it.
bool format_name_line(const char* old_value, const char* line_end, const char* new_name,
                      char (&line)[kNameLineSize]) {
    char quote = (old_value < line_end && (*old_value == '\'' || *old_value == '"')) ? *old_value : '"';
    if (std::strchr(new_name, quote) != nullptr) quote = quote == '"' ? '\'' : '"';
    if (std::strchr(new_name, quote) != nullptr || std::strchr(new_name, '\n') != nullptr) return false;
    format_text(line, sizeof line, "name = %c%s%c", quote, new_name, quote);
    return true;
}

struct Rewrite {
    const DomainConfig& config;
    const DiskRemap* remaps;
    std::size_t remap_count;
    bool keep_network_identity;
    const char* new_name;  // null when name lines stay as they are
    const char* end;       // end of the source text
    Output& out;
    const MessageBuffer& error;

    bool fail(const char* message) const {
        error.set(message);
        return false;
    }
    bool put(string_view piece) const { return out.append(piece) || fail(kMsgNoRoom); }

    bool name_line(const char* value, const char* line_end) const {
        char line[kNameLineSize];
        if (!format_name_line(value, line_end, new_name, line)) return fail(kMsgBadNewName);
        return put(line) && (line_end == end || put("\n"));
    }

    // Returns where processing goes on (the line after the list's closing line), or
    // null on failure.
    const char* disk_list(const char* open) const {
        const char* close = find_list_end(open, end);
        if (close == nullptr) {
            fail(kMsgUnterminatedDisk);
            return nullptr;
        }
        if (!put("disk = [ ")) return nullptr;
        for (std::size_t i = 0; i < config.disk_count; ++i) {
            const DiskSpec& disk = config.disks[i];
            const DiskRemap* remap = find_remap(remaps, remap_count, disk.vdev);  // checked before
            char entry[kEntrySize];
            if (!format_disk_entry(disk, *remap, entry)) {
                error.format(kMsgEntryUnwritable, disk.vdev);
                return nullptr;
            }
            if ((i > 0 && !put(", ")) || !put(entry)) return nullptr;
        }
        string_view rest = rest_of_line(close + 1, end);
        if (!put(" ]") || !put(rest)) return nullptr;
        return rest.data() + rest.size();
    }

    const char* vif_list(const char* open) const {
        const char* close = find_list_end(open, end);
        if (close == nullptr) {
            fail(kMsgUnterminatedVif);
            return nullptr;
        }
        if (!put("vif = [")) return nullptr;
        bool copied = keep_network_identity ? out.append(string_view(open, static_cast<std::size_t>(close - open)))
                                            : copy_without_macs(open, close, out);
        if (!copied) {
            fail(kMsgNoRoom);
            return nullptr;
        }
        string_view rest = rest_of_line(close + 1, end);
        if (!put("]") || !put(rest)) return nullptr;
        return rest.data() + rest.size();
    }

    bool run(const char* text) const {
        for (const char* line = text; line < end;) {
            string_view whole = rest_of_line(line, end);
            const char* next = whole.data() + whole.size();
            const char* line_end = (next > line && next[-1] == '\n') ? next - 1 : next;
            const char* p = line;
            while (p < line_end && (*p == ' ' || *p == '\t' || *p == '\r')) ++p;
            const char* value = nullptr;
            if (new_name != nullptr && (value = match_config_key(p, line_end, "name")) != nullptr) {
                if (!name_line(value, line_end)) return false;
            } else if ((value = match_config_key(p, line_end, "disk")) != nullptr && value < line_end &&
                       *value == '[') {
                if ((next = disk_list(value + 1)) == nullptr) return false;
            } else if ((value = match_config_key(p, line_end, "vif")) != nullptr && value < line_end &&
                       *value == '[') {
                if ((next = vif_list(value + 1)) == nullptr) return false;
            } else if (!put(whole)) {
                return false;
            }
            line = next;
        }
        return true;
    }
};

}  // namespace

int rewrite_domain_config(const char* source, const DiskRemap* remaps, std::size_t remap_count,
                          bool keep_network_identity, const char* new_name, char* output,
                          std::size_t output_size, char* error, std::size_t error_size) {
    const MessageBuffer err{error, error_size};
    err.clear();
    Output out(output, output_size);

    DomainConfig config;
    char reader_error[kReaderErrorSize];
    if (parse_domain_config(source, &config, reader_error, sizeof reader_error) != 0) {
        err.format(kMsgCannotParse, reader_error);
        return -1;
    }
    for (std::size_t i = 0; i < config.disk_count; ++i) {
        if (remaps == nullptr || find_remap(remaps, remap_count, config.disks[i].vdev) == nullptr) {
            err.format(kMsgNoRemap, config.disks[i].vdev);
            return -1;
        }
    }
    std::size_t length = strnlen(source, kMaxConfigText + 1);
    if (length > kMaxConfigText) {
        err.format(kMsgTooLarge, kMaxConfigText);
        return -1;
    }
    const Rewrite rewrite{config,
                          remaps,
                          remap_count,
                          keep_network_identity,
                          (new_name != nullptr && new_name[0] != '\0') ? new_name : nullptr,
                          source + length,
                          out,
                          err};
    return rewrite.run(source) ? 0 : -1;
}

}  // namespace ruk
