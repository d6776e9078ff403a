// Reader of xl domain configurations: the domain name and the disk list, read
// into fixed fields without heap allocation and without logging.
#include "domcfg/domain_config.h"

#include <cstring>
#include <string_view>

#include "common/text.h"
#include "domcfg/config_scan.h"

namespace ruk {

namespace {

using std::string_view;

// Cuts applied to values before they are checked or stored.
constexpr std::size_t kVdevCut = 63;        // vdev values, checked against kVdevSize - 1 afterwards
constexpr std::size_t kTargetCut = kTargetSize - 1;
constexpr std::size_t kShortValueCut = 31;  // format, backendtype, devtype
constexpr std::size_t kPositionalTailCut = 299;  // what follows the vdev of a deprecated entry
constexpr std::size_t kMaxVdev = kVdevSize - 1;
constexpr std::size_t kMaxBackend = kBackendSize - 1;
constexpr std::size_t kMaxName = kDomainNameSize - 1;

constexpr const char* kMsgEmpty = "empty domain configuration";
constexpr const char* kMsgTooLarge = "domain configuration is too large (> %zu bytes)";
constexpr const char* kMsgBadName = "malformed 'name' entry";
constexpr const char* kMsgDiskNotList = "'disk' must be a [...] list";
constexpr const char* kMsgUnterminatedList = "unterminated 'disk = [...]' list";
constexpr const char* kMsgNoName =
    "the domain configuration has no 'name = \"...\"' entry (required: ruk_domsave names its "
    "backup jobs after it, since Xen domain names are unique per host)";
constexpr const char* kMsgNotQuoted = "malformed disk entry (expected a quoted string)";
constexpr const char* kMsgUnterminatedQuote = "malformed disk entry (unterminated quote)";
constexpr const char* kMsgEntryTooLong = "disk entry too long";
constexpr const char* kMsgMissingVdevKey = "disk entry '%.*s': missing vdev=";
constexpr const char* kMsgVdevTooLong = "disk entry '%.*s': vdev too long";
constexpr const char* kMsgBackendTooLong = "disk entry '%.*s': backend name too long";
constexpr const char* kMsgNoBackend = "disk entry '%.*s': expected backend:target,vdev,mode";
constexpr const char* kMsgMissingVdev = "disk entry '%.*s': missing vdev";
constexpr const char* kMsgEmptyVdev = "disk entry '%.*s': empty vdev";
constexpr const char* kMsgNamesTooLong = "disk entry '%.*s': vdev or backend name too long";
constexpr const char* kMsgUnknownFormat = "disk entry '%.*s': unknown format";
constexpr const char* kMsgTooManyDisks = "more than %d disk-like volumes";

// Driver prefixes removed from a deprecated entry's target, tested in this order.
constexpr string_view kDriverPrefixes[] = {"tapdisk:", "qcow2:", "qcow:", "vhd:",
                                           "aio:",     "raw:",   "qed:"};
// Image formats; a deprecated prefix or backend naming one sets the format.
constexpr string_view kImageFormats[] = {"raw", "qcow", "qcow2", "vhd", "qed"};
// What xl accepts in the format slot of its current positional form.
constexpr string_view kSlotFormats[] = {"raw", "qcow", "qcow2", "vhd", "qed", "empty"};
// Bare flags of xl's current syntax that say nothing about which device is attached.
constexpr string_view kIgnoredFlags[] = {"discard", "no-discard", "direct-io-safe", "colo"};

constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }

template <std::size_t N>
bool is_one_of(string_view s, const string_view (&set)[N]) {
    for (string_view item : set)
        if (s == item) return true;
    return false;
}

void report(const MessageBuffer& error, const char* fmt, string_view entry) {
    error.format(fmt, static_cast<int>(entry.size()), entry.data());
}

// Walks the comma-separated pieces of an entry. rest() is what follows the current
// piece's start, for the one key (target=) that takes the remainder of the entry.
class Pieces {
public:
    explicit Pieces(string_view text) : text_(text) {}
    bool next(string_view& piece) {
        if (pos_ > text_.size()) return false;
        start_ = pos_;
        std::size_t comma = text_.find(',', pos_);
        if (comma == string_view::npos) comma = text_.size();
        piece = text_.substr(pos_, comma - pos_);
        pos_ = comma + 1;
        return true;
    }
    string_view rest() const { return text_.substr(start_); }

private:
    string_view text_;
    std::size_t pos_ = 0;
    std::size_t start_ = 0;
};

// The settings an entry may carry under the keys of the key=value syntax.
struct KeyValues {
    string_view vdev, target, format, backendtype, devtype;
    bool have_vdev = false;
    bool cdrom_flag = false;  // the bare flag "cdrom"
};

// Takes a "key=value" piece (already trimmed, containing "="); unknown keys are ignored.
// Returns true when the key was "target".
bool take_key_value(string_view piece, KeyValues& kv) {
    std::size_t eq = piece.find('=');
    string_view key = trim(piece.substr(0, eq));
    string_view value = trim(piece.substr(eq + 1));
    if (key == "vdev") {
        kv.vdev = value.substr(0, kVdevCut);
        kv.have_vdev = true;
    } else if (key == "target") {
        kv.target = value.substr(0, kTargetCut);
        return true;
    } else if (key == "format") {
        kv.format = value.substr(0, kShortValueCut);
    } else if (key == "backendtype") {
        kv.backendtype = value.substr(0, kShortValueCut);
    } else if (key == "devtype") {
        kv.devtype = value.substr(0, kShortValueCut);
    }
    return false;
}

// Backend of an entry that does not name one with a prefix: backendtype= when given,
// else derived from the format and the target as xl does.
bool fill_backend(const KeyValues& kv, DiskSpec& spec, string_view entry, const MessageBuffer& error) {
    if (!kv.backendtype.empty()) {
        if (kv.backendtype.size() > kMaxBackend) {
            report(error, kMsgBackendTooLong, entry);
            return false;
        }
        copy_text(spec.backend, sizeof spec.backend, kv.backendtype);
    } else if (kv.format == "qcow2" || kv.format == "vhd" || kv.format == "qed") {
        copy_text(spec.backend, sizeof spec.backend, "file");
    } else if (!kv.target.empty()) {
        copy_text(spec.backend, sizeof spec.backend, starts_with(kv.target, "/dev/") ? "phy" : "file");
    }
    return true;
}

void fill_common(const KeyValues& kv, DiskSpec& spec) {
    copy_text(spec.vdev, sizeof spec.vdev, kv.vdev);
    copy_text(spec.target, sizeof spec.target, kv.target);
    copy_text(spec.format, sizeof spec.format, kv.format);
    spec.is_cdrom = (kv.devtype == "cdrom" || kv.cdrom_flag) ? 1 : 0;
}

// 'format=raw, vdev=xvda, access=rw, target=/dev/vg0/web'
EntryResult parse_key_value(string_view entry, DiskSpec& spec, const MessageBuffer& error) {
    KeyValues kv;
    Pieces pieces(entry);
    string_view piece;
    while (pieces.next(piece)) {
        piece = trim(piece);
        if (piece.find('=') != string_view::npos)
            take_key_value(piece, kv);
        else if (piece == "cdrom")
            kv.cdrom_flag = true;
    }
    if (kv.vdev.empty()) {
        report(error, kMsgMissingVdevKey, entry);
        return EntryResult::Error;
    }
    if (kv.vdev.size() > kMaxVdev) {
        report(error, kMsgVdevTooLong, entry);
        return EntryResult::Error;
    }
    if (!fill_backend(kv, spec, entry, error)) return EntryResult::Error;
    fill_common(kv, spec);
    return EntryResult::Store;
}

// Splits "hdc:cdrom" into the vdev and whether the suffix marks a CD-ROM.
string_view split_cdrom_suffix(string_view vdev_field, bool& cdrom) {
    std::size_t colon = vdev_field.find(':');
    if (colon == string_view::npos) return vdev_field;
    if (trim(vdev_field.substr(colon + 1)) == "cdrom") cdrom = true;
    return trim(vdev_field.substr(0, colon));
}

// xl's current positional form, target,format,vdev,access with flags and key=value
// pieces among them: '/dev/vg/guest-volume,raw,xvda,rw', '/root/image.iso,,hdc,cdrom'.
EntryResult parse_current_positional(string_view entry, DiskSpec& spec, const MessageBuffer& error) {
    enum Slot { Target, Format, Vdev, Access, SlotCount };
    KeyValues kv;
    std::size_t slot = Target;
    Pieces pieces(entry);
    string_view piece;
    while (pieces.next(piece)) {
        piece = trim(piece);
        if (piece.find('=') != string_view::npos) {
            if (take_key_value(piece, kv)) {
                // target= takes everything after its "=", commas included
                string_view rest = pieces.rest();
                kv.target = trim(rest.substr(rest.find('=') + 1)).substr(0, kTargetCut);
                break;
            }
        } else if (piece == "cdrom") {
            kv.cdrom_flag = true;
        } else if (is_one_of(piece, kIgnoredFlags)) {
            continue;
        } else if (slot < SlotCount) {
            if (slot == Target) kv.target = piece.substr(0, kTargetCut);
            if (slot == Format) kv.format = piece.substr(0, kShortValueCut);
            if (slot == Vdev) {
                kv.vdev = split_cdrom_suffix(piece.substr(0, kVdevCut), kv.cdrom_flag);
                kv.have_vdev = true;
            }
            ++slot;
        }
        // further positional pieces are ignored, as in the deprecated form
    }
    if (!kv.format.empty() && !is_one_of(kv.format, kSlotFormats)) {
        report(error, kMsgUnknownFormat, entry);
        return EntryResult::Error;
    }
    if (kv.vdev.empty()) {
        report(error, kv.have_vdev ? kMsgEmptyVdev : kMsgMissingVdev, entry);
        return EntryResult::Error;
    }
    if (kv.vdev.size() > kMaxVdev) {
        report(error, kMsgNamesTooLong, entry);
        return EntryResult::Error;
    }
    if (!fill_backend(kv, spec, entry, error)) return EntryResult::Error;
    fill_common(kv, spec);
    return EntryResult::Store;
}

// The deprecated empty-drive form ',hdc:cdrom,r' (or ',,hdc,cdrom'): no target, and
// a CD-ROM marker in the vdev field or among the pieces.
bool is_empty_cdrom_drive(string_view entry) {
    if (entry.empty() || entry.front() != ',') return false;
    Pieces pieces(entry.substr(1));
    string_view piece;
    bool first = true;
    bool cdrom = false;
    while (pieces.next(piece)) {
        piece = trim(piece);
        if (first) split_cdrom_suffix(piece, cdrom);
        if (piece == "cdrom" || piece == "devtype=cdrom") cdrom = true;
        first = false;
    }
    return cdrom;
}

// The deprecated form backend:target,vdev[:cdrom][,mode[,...]]: 'phy:/dev/vg0/web,xvda,w'.
EntryResult parse_deprecated(string_view entry, DiskSpec& spec, const MessageBuffer& error) {
    std::size_t colon = entry.find(':');
    if (colon == string_view::npos) {
        report(error, kMsgNoBackend, entry);
        return EntryResult::Error;
    }
    string_view backend = trim(entry.substr(0, colon));
    string_view rest = entry.substr(colon + 1);
    std::size_t comma = rest.find(',');
    if (comma == string_view::npos) {
        report(error, kMsgMissingVdev, entry);
        return EntryResult::Error;
    }
    string_view target = trim(rest.substr(0, comma));
    string_view after = rest.substr(comma + 1);
    std::size_t mode_comma = after.find(',');
    bool cdrom = false;
    string_view vdev = split_cdrom_suffix(trim(after.substr(0, mode_comma)).substr(0, kVdevCut), cdrom);
    if (mode_comma != string_view::npos) {
        Pieces tail(after.substr(mode_comma + 1).substr(0, kPositionalTailCut));
        string_view piece;
        while (tail.next(piece))
            if (trim(piece) == "devtype=cdrom") cdrom = true;
    }
    if (vdev.empty()) {
        report(error, kMsgEmptyVdev, entry);
        return EntryResult::Error;
    }
    if (vdev.size() > kMaxVdev || backend.size() > kMaxBackend) {
        report(error, kMsgNamesTooLong, entry);
        return EntryResult::Error;
    }
    // xl reads "qcow2:/srv/web.qcow2" and "tap:qcow2:..." as the image format; the
    // innermost format named wins.
    string_view format;
    if (is_one_of(backend, kImageFormats)) format = backend;
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (string_view prefix : kDriverPrefixes) {
            if (starts_with(target, prefix)) {
                string_view name = prefix.substr(0, prefix.size() - 1);
                if (is_one_of(name, kImageFormats)) format = name;
                target.remove_prefix(prefix.size());
                stripped = true;
                break;
            }
        }
    }
    copy_text(spec.vdev, sizeof spec.vdev, vdev);
    copy_text(spec.backend, sizeof spec.backend, backend);
    copy_text(spec.target, sizeof spec.target, target.substr(0, kTargetCut));
    copy_text(spec.format, sizeof spec.format, format);
    spec.is_cdrom = cdrom ? 1 : 0;
    return EntryResult::Store;
}

// xl's current positional form: not starting with a comma, and no ":" before the
// first comma unless a "/" precedes it (a path such as /dev/disk/by-path/pci-0000:00:1f.2).
bool is_current_positional(string_view entry) {
    if (!entry.empty() && entry.front() == ',') return false;
    string_view head = entry.substr(0, entry.find(','));
    std::size_t colon = head.find(':');
    return colon == string_view::npos || head.substr(0, colon).find('/') != string_view::npos;
}

bool is_quote(char c) { return c == '\'' || c == '"'; }

// Returns the end of the line starting at p (its "\n" or end).
const char* line_end_of(const char* p, const char* end) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    return nl != nullptr ? static_cast<const char*>(nl) : end;
}

// Reads a name line's value. Returns false on a malformed value.
bool read_name(const char* value, const char* line_end, DomainConfig& out) {
    if (value == line_end || !is_quote(*value)) return false;
    const void* close = std::memchr(value + 1, *value, static_cast<std::size_t>(line_end - value - 1));
    if (close == nullptr) return false;
    string_view name(value + 1, static_cast<std::size_t>(static_cast<const char*>(close) - value - 1));
    if (name.size() > kMaxName) return false;
    copy_text(out.name, sizeof out.name, name);  // an empty name leaves it unset
    return true;
}

// Walks the entries between "[" (open points after it) and the closing "]".
int read_disk_list(const char* open, const char* close, DomainConfig& out, const MessageBuffer& error) {
    const char* p = open;
    for (;;) {
        while (p < close) {
            char c = *p;
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',') {
                ++p;
            } else if (c == '#') {  // a comment, as in xl, runs to the end of its line
                while (p < close && *p != '\n') ++p;
            } else {
                break;
            }
        }
        if (p == close) return 0;
        char quote = *p;
        if (!is_quote(quote)) {
            error.set(kMsgNotQuoted);
            return -1;
        }
        const char* start = p + 1;
        const char* q = start;
        for (; q < close && *q != quote; ++q)
            if (*q == '\\' && q + 1 < close) ++q;
        if (q >= close) {
            error.set(kMsgUnterminatedQuote);
            return -1;
        }
        string_view entry(start, static_cast<std::size_t>(q - start));
        if (entry.size() > kMaxDiskEntry) {
            error.set(kMsgEntryTooLong);
            return -1;
        }
        p = q + 1;
        if (entry.empty()) continue;
        DiskSpec spec{};
        EntryResult result = parse_disk_entry(entry, spec, error);
        if (result == EntryResult::Error) return -1;
        if (result == EntryResult::Skip) continue;
        if (out.disk_count == kMaxDisks) {
            error.format(kMsgTooManyDisks, static_cast<int>(kMaxDisks));
            return -1;
        }
        out.disks[out.disk_count++] = spec;
    }
}

}  // namespace

bool is_raw_format(std::string_view format) { return format.empty() || format == "raw"; }

const char* find_list_end(const char* begin, const char* end) {
    int depth = 1;
    for (const char* p = begin; p < end; ++p) {
        char c = *p;
        if (is_quote(c)) {
            for (++p; p < end && *p != c; ++p)
                if (*p == '\\' && ++p == end) return nullptr;  // the escaped character is ordinary
            if (p >= end) return nullptr;
        } else if (c == '#') {
            while (p < end && *p != '\n') ++p;
            if (p >= end) return nullptr;
        } else if (c == '[') {
            ++depth;
        } else if (c == ']' && --depth == 0) {
            return p;
        }
    }
    return nullptr;
}

EntryResult parse_disk_entry(std::string_view entry, DiskSpec& spec, const MessageBuffer& error) {
    EntryResult result;
    if (entry.substr(0, entry.find(',')).find('=') != string_view::npos)
        result = parse_key_value(entry, spec, error);
    else if (is_empty_cdrom_drive(entry))
        result = EntryResult::Skip;
    else if (is_current_positional(entry))
        result = parse_current_positional(entry, spec, error);
    else
        result = parse_deprecated(entry, spec, error);
    if (result == EntryResult::Store && (spec.target[0] == '\0' || spec.is_cdrom != 0))
        result = EntryResult::Skip;
    return result;
}

const char* match_config_key(const char* begin, const char* end, const char* key) {
    if (begin == nullptr || end == nullptr || key == nullptr || end < begin) return nullptr;
    std::size_t key_len = std::strlen(key);
    if (key_len > static_cast<std::size_t>(end - begin) || std::memcmp(begin, key, key_len) != 0)
        return nullptr;
    const char* p = begin + key_len;
    while (p < end && is_blank(*p)) ++p;
    if (p == end || *p != '=') return nullptr;
    ++p;
    while (p < end && is_blank(*p)) ++p;
    return p;
}

int parse_domain_config(const char* text, DomainConfig* out, char* error, std::size_t error_size) {
    const MessageBuffer err{error, error_size};
    err.clear();
    if (out != nullptr) std::memset(out, 0, sizeof *out);
    if (text == nullptr) {
        err.set(kMsgEmpty);
        return -1;
    }
    std::size_t length = strnlen(text, kMaxConfigText + 1);
    if (length > kMaxConfigText) {
        err.format(kMsgTooLarge, kMaxConfigText);
        return -1;
    }
    // Without a record there is nowhere to put the result; read into a scratch one
    // so the outcome and the message stay the same.
    DomainConfig scratch;
    DomainConfig& cfg = out != nullptr ? *out : scratch;
    if (out == nullptr) std::memset(&scratch, 0, sizeof scratch);

    const char* end = text + length;
    const char* list_open = nullptr;
    const char* list_close = nullptr;
    for (const char* line = text; line < end;) {
        const char* line_end = line_end_of(line, end);
        const char* p = line;
        while (p < line_end && (*p == ' ' || *p == '\t' || *p == '\r')) ++p;
        const char* value = nullptr;
        if (cfg.name[0] == '\0' && (value = match_config_key(p, line_end, "name")) != nullptr) {
            if (!read_name(value, line_end, cfg)) {
                err.set(kMsgBadName);
                return -1;
            }
        } else if (list_open == nullptr && (value = match_config_key(p, line_end, "disk")) != nullptr) {
            if (value == line_end || *value != '[') {
                err.set(kMsgDiskNotList);
                return -1;
            }
            list_close = find_list_end(value + 1, end);
            if (list_close == nullptr) {
                err.set(kMsgUnterminatedList);
                return -1;
            }
            list_open = value + 1;
        }
        line = line_end < end ? line_end + 1 : end;
    }
    if (cfg.name[0] == '\0') {
        err.set(kMsgNoName);
        return -1;
    }
    if (list_open == nullptr) return 0;
    return read_disk_list(list_open, list_close, cfg, err);
}

}  // namespace ruk
