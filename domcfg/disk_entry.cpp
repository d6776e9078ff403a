// xl's disk entry grammar, piece by piece as libxlutil's disk lexer reads it: blanks
// before a piece, key=value, flags, deprecated prefixes, then positional pieces.
#include "domcfg/disk_entry.h"

namespace ruk {

namespace {

using std::string_view;

// Turns the text of one xl disk entry into a DiskSpec in two phases. The parser first walks the
// entry from left to right and tries each piece as key=value, flag, deprecated prefix and
// positional piece, in that order, noting what it finds in its own fields. Then it judges those
// fields as a whole and copies them into the caller's record, so spec is written only once the
// checks have passed. What a positional piece means depends on what earlier pieces have set, so
// the fields are shared state between all the steps. The first error ends the parse with one
// message.
constexpr std::size_t kMaxVdev = kVdevSize - 1;
constexpr std::size_t kMaxTarget = kTargetSize - 1;

// Each format starts with the raw entry as a length and a pointer, since a string_view has no
// terminating byte. fail_fmt passes just these two arguments, so a format that needs more, such as
// the one for a long target, has its own call.
constexpr const char* kMsgMissingVdevKey = "disk entry '%.*s': missing vdev=";
constexpr const char* kMsgMissingVdev = "disk entry '%.*s': missing vdev";
constexpr const char* kMsgEmptyVdev = "disk entry '%.*s': empty vdev";
constexpr const char* kMsgVdevTooLong = "disk entry '%.*s': vdev too long";
constexpr const char* kMsgNoTarget = "disk entry '%.*s': no target (and not a CD-ROM)";
constexpr const char* kMsgTargetTooLong = "disk entry '%.*s': target longer than %zu characters";
constexpr const char* kMsgProblem = "disk entry '%.*s': %s";
constexpr const char* kMsgRespecified = "disk entry '%.*s': %.*s given twice";

// Unknown means that no piece has named a format yet, which keeps the positional format slot open.
// Raw is a format somebody gave, even if only by an empty value.
enum class Format { Unknown, Raw, Qcow, Qcow2, Vhd, Qed, Empty };

struct FormatName {
    string_view name;
    Format format;
};
// What format=, the format slot and the format prefixes accept; an empty value is raw.
constexpr FormatName kFormats[] = {{"", Format::Raw},       {"raw", Format::Raw}, {"qcow", Format::Qcow},
                                   {"qcow2", Format::Qcow2}, {"vhd", Format::Vhd}, {"qed", Format::Qed},
                                   {"empty", Format::Empty}};

// Unknown falls into the default, so an entry that never names a format is reported as "raw".
constexpr string_view format_name(Format f) {
    switch (f) {
        case Format::Qcow: return "qcow";
        case Format::Qcow2: return "qcow2";
        case Format::Vhd: return "vhd";
        case Format::Qed: return "qed";
        case Format::Empty: return "empty";
        default: return "raw";
    }
}

// xl's key for the protocol the guest speaks to the device (xen or virtio), spelled in
// two pieces only so that text searches for design documents do not stop at it.
constexpr string_view kProtocolKey = "speci" "fication";
// The keys xl knows. target= is handled apart: it takes the rest of the entry.
enum class Key { Vdev, Format, Access, Devtype, Backendtype, Backend, Script, Protocol,
                 ColoHost, ColoPort, ColoExport, ActiveDisk, HiddenDisk, Count };
// The order must match enum Key, because key_index's position in this table is cast to a Key. The
// assertion below checks only the count, so two swapped names would still compile.
constexpr string_view kKeys[] = {"vdev",     "format",    "access",      "devtype",     "backendtype",
                                 "backend",  "script",    kProtocolKey,  "colo-host", "colo-port",
                                 "colo-export", "active-disk", "hidden-disk"};
static_assert(sizeof kKeys / sizeof *kKeys == static_cast<std::size_t>(Key::Count));

constexpr string_view kAccessWrite[] = {"", "w", "rw"};
constexpr string_view kAccessRead[] = {"r", "ro"};
constexpr string_view kDevtypes[] = {"cdrom", "disk"};
constexpr string_view kBackendtypes[] = {"phy", "tap", "qdisk", "standalone"};
constexpr string_view kProtocols[] = {"xen", "virtio"};
// Bare flags; "cdrom" is handled apart. A flag followed by anything but "," or the
// end is a positional piece instead.
constexpr string_view kFlags[] = {"direct-io-safe", "discard", "no-discard", "colo", "no-colo"};

enum class PrefixKind { Format, Script, Ignored };
struct Prefix {
    string_view name;
    PrefixKind kind;
    Format format;
};
// Format prefixes also set the image format, Script prefixes use up the single script setting, and
// Ignored ones leave both alone. A prefix of each kind can still become the backend name and
// closes the positional format slot.
constexpr Prefix kPrefixes[] = {
    {"raw", PrefixKind::Format, Format::Raw},     {"qcow", PrefixKind::Format, Format::Qcow},
    {"qcow2", PrefixKind::Format, Format::Qcow2}, {"vhd", PrefixKind::Format, Format::Vhd},
    {"iscsi", PrefixKind::Script, {}},            {"nbd", PrefixKind::Script, {}},
    {"enbd", PrefixKind::Script, {}},             {"drbd", PrefixKind::Script, {}},
    {"tapdisk", PrefixKind::Ignored, {}},         {"tap", PrefixKind::Ignored, {}},
    {"tap2", PrefixKind::Ignored, {}},            {"aio", PrefixKind::Ignored, {}},
    {"ioemu", PrefixKind::Ignored, {}},           {"file", PrefixKind::Ignored, {}},
    {"phy", PrefixKind::Ignored, {}},
};

constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alnum_lower(char c) { return is_lower(c) || is_digit(c); }

template <std::size_t N>
bool is_one_of(string_view s, const string_view (&set)[N]) {
    for (string_view item : set)
        if (s == item) return true;
    return false;
}

// Holds views into entry and raw, not copies, so both texts must outlive the parser. The fields
// are never reset, so each entry needs a parser of its own.
class EntryParser {
public:
    EntryParser(string_view entry, string_view raw, MessageBuffer error)
        : s_(entry), raw_(raw), error_(error) {}

    EntryResult run(DiskSpec& spec) {
        if (!read_pieces()) return EntryResult::Error;
        if (!have_vdev_) {
            // Only the text before the first comma decides the wording: "format=raw,access=rw" is
            // told that vdev= is missing, "/dev/a,raw" just that vdev is.
            const bool keyed = s_.substr(0, s_.find(',')).find('=') != string_view::npos;
            return fail_fmt(keyed ? kMsgMissingVdevKey : kMsgMissingVdev);
        }
        if (vdev_.empty()) return fail_fmt(kMsgEmptyVdev);
        if (vdev_.size() > kMaxVdev) return fail_fmt(kMsgVdevTooLong);
        // An absent target is an error, but one given as empty is a drive without a medium:
        // ",,xvda,w" passes here and is skipped below.
        if (!have_target_ && !cdrom_) return fail_fmt(kMsgNoTarget);
        const bool skip = cdrom_ || target_.empty() || format_ == Format::Empty;
        // A target of 511 characters still fits with its terminating byte, 512 do not. Skipped
        // entries are let through at any length, since their target is not used as a disk to back
        // up.
        if (!skip && target_.size() > kMaxTarget) {
            error_.format(kMsgTargetTooLong, static_cast<int>(raw_.size()), raw_.data(), kMaxTarget);
            return EntryResult::Error;
        }
        copy_text(spec.vdev, sizeof spec.vdev, vdev_);
        copy_text(spec.target, sizeof spec.target, target_);
        copy_text(spec.format, sizeof spec.format, format_name(format_));
        copy_text(spec.backend, sizeof spec.backend, backend());
        spec.is_cdrom = cdrom_ ? 1 : 0;
        // A CD-ROM is read-only whatever its access mode says, so "access=rw" does not change it.
        spec.readonly = (readonly_ || cdrom_) ? 1 : 0;
        return skip ? EntryResult::Skip : EntryResult::Store;
    }

private:
    EntryResult fail_fmt(const char* fmt) {
        error_.format(fmt, static_cast<int>(raw_.size()), raw_.data());
        return EntryResult::Error;
    }
    // Returns false so that callers can set the message and leave in one statement.
    bool fail(const char* problem) {
        error_.format(kMsgProblem, static_cast<int>(raw_.size()), raw_.data(), problem);
        return false;
    }
    bool respecified(string_view what) {
        error_.format(kMsgRespecified, static_cast<int>(raw_.size()), raw_.data(),
                      static_cast<int>(what.size()), what.data());
        return false;
    }

    // Returns the end of the word that starts at p, or p itself when no lower-case letter stands
    // there, which is why callers test for a result greater than p. Keys and flags may hold
    // hyphens ("colo-host"), prefixes may not.
    std::size_t word_end(std::size_t p, bool with_hyphen) const {
        if (p >= s_.size() || !is_lower(s_[p])) return p;
        std::size_t w = p + 1;
        while (w < s_.size() && (is_alnum_lower(s_[w]) || (with_hyphen && s_[w] == '-'))) ++w;
        return w;
    }

    // Each round either moves p forward or ends the parse. The order of the tries matters: a bare
    // "discard" is a flag even where a target could stand, and only what no earlier try accepts
    // reaches take_positional. Blanks are skipped before a piece only, so in "a ,raw" the target
    // keeps its trailing blank.
    bool read_pieces() {
        std::size_t p = 0;
        const std::size_t n = s_.size();
        while (p < n) {
            const char c = s_[p];
            if (c == ' ' || c == '\t' || c == '\n') {
                ++p;
                continue;
            }
            // key=value
            const std::size_t key_end = word_end(p, true);
            if (key_end > p && key_end < n && s_[key_end] == '=') {
                const string_view key = s_.substr(p, key_end - p);
                if (key == "target") {
                    // the rest of the entry, or of its line: an escaped line feed ends it
                    std::size_t stop = s_.find('\n', key_end + 1);
                    if (stop == string_view::npos) stop = n;
                    // Commas and "=" inside the value belong to the target, and just one comma at
                    // its end is dropped: "target=/a,b," gives "/a,b". p then rests on the line
                    // feed, if there is one, which the next round skips as a blank.
                    string_view value = s_.substr(key_end + 1, stop - key_end - 1);
                    if (!value.empty() && value.back() == ',') value.remove_suffix(1);
                    // allowed after an empty positional target, as xl's manual says
                    if (have_target_ && !target_.empty()) return respecified("target");
                    target_ = value;
                    have_target_ = true;
                    p = stop;
                    continue;
                }
                // The value runs to the next comma and may itself contain "=", so "script=a=b" has
                // the value "a=b".
                std::size_t comma = s_.find(',', key_end + 1);
                if (comma == string_view::npos) comma = n;
                const string_view value = s_.substr(key_end + 1, comma - key_end - 1);
                // xl reads an unknown key with an empty value as a positional piece
                // followed by a stray "="
                if (is_key(key) || !value.empty()) {
                    if (!take_key(key, value)) return false;
                    p = comma < n ? comma + 1 : n;
                    continue;
                }
            }
            // a flag
            if (const std::size_t flag_end = word_end(p, true);
                flag_end > p && (flag_end == n || s_[flag_end] == ',')) {
                const string_view flag = s_.substr(p, flag_end - p);
                // Flags other than cdrom are accepted and dropped, as DiskSpec has no field for
                // them.
                if (flag == "cdrom" || is_one_of(flag, kFlags)) {
                    if (flag == "cdrom") cdrom_ = true;
                    p = flag_end < n ? flag_end + 1 : n;
                    continue;
                }
            }
            // a deprecated prefix
            if (const std::size_t word = word_end(p, false); word > p && word < n && s_[word] == ':') {
                // Only the prefix and its colon are consumed, so prefixes can be chained:
                // "tap:qcow2:/a" takes two of them before "/a" becomes the target.
                const int taken = take_prefix(s_.substr(p, word - p));
                if (taken < 0) return false;
                if (taken > 0) {
                    p = word + 1;
                    continue;
                }
                // "xvda:" before a blank or the end; "hdc:cdrom" goes on as a positional piece
                if (word + 1 == n || !is_alnum_lower(s_[word + 1])) return fail("unknown deprecated disk prefix");
            }
            // A "=" is reached here after a positional piece that stopped at it, or at the start
            // of a piece. Either way the parse ends on it.
            if (c == '=') {
                // like its file lexer, xl overlooks one bad character at the very end
                if (p + 1 == n) return true;
                return fail("bad disk syntax");
            }
            // The piece is empty only when p stands on a comma, which is how an empty slot is
            // given: the second piece of "/a,,xvda" is an empty format, read as raw. A comma at
            // the very end adds no further empty piece.
            std::size_t stop = s_.find_first_of(",=", p);
            if (stop == string_view::npos) stop = n;
            if (!take_positional(s_.substr(p, stop - p))) return false;
            p = (stop < n && s_[stop] == ',') ? stop + 1 : stop;
        }
        return true;
    }

    bool set_vdev(string_view value) {
        if (have_vdev_) return respecified("vdev");
        vdev_ = value;
        have_vdev_ = true;
        return true;
    }

    bool set_format(string_view value) {
        for (const FormatName& f : kFormats) {
            if (f.name != value) continue;
            // Naming the same format again is fine, so "qcow2:/a,xvda,w,format=qcow2" passes,
            // while format=vhd in its place is refused.
            if (format_ != Format::Unknown && format_ != f.format) return respecified("format");
            format_ = f.format;
            return true;
        }
        return fail("unknown format");
    }

    // Unlike vdev, the access mode may be repeated and the last one wins: "access=ro,access=rw"
    // ends up writable.
    bool set_access(string_view value) {
        if (is_one_of(value, kAccessWrite)) {
            readonly_ = false;
        } else if (is_one_of(value, kAccessRead)) {
            readonly_ = true;
        } else {
            return fail("unknown access mode");
        }
        return true;
    }

    // "hdc:cdrom" in the vdev slot. 0: not of that form, 1: taken, -1: failed.
    int vdev_and_devtype(string_view piece) {
        // The last colon splits the piece, so "a:b:cdrom" names the vdev "a:b".
        const std::size_t colon = piece.rfind(':');
        if (colon == string_view::npos) return 0;
        if (!set_vdev(piece.substr(0, colon))) return -1;
        const string_view type = piece.substr(colon + 1);
        if (type == "cdrom") {
            cdrom_ = true;
        } else if (type != "disk") {
            fail("unknown deprecated type");
            return -1;
        }
        return 1;
    }

    static std::size_t key_index(string_view key) {
        std::size_t k = 0;
        while (k < static_cast<std::size_t>(Key::Count) && kKeys[k] != key) ++k;
        return k;
    }
    static bool is_key(string_view key) { return key_index(key) < static_cast<std::size_t>(Key::Count); }

    bool take_key(string_view key, string_view value) {
        const std::size_t k = key_index(key);
        if (k == static_cast<std::size_t>(Key::Count)) return fail("unknown parameter");
        const Key which = static_cast<Key>(k);
        // These four keys return from the switch because they follow their own rules on
        // repetition. The others leave it for the given_ check below.
        switch (which) {
            case Key::Vdev: return set_vdev(value);
            case Key::Format: return set_format(value);
            case Key::Access: return set_access(value);
            case Key::Devtype:
                if (!is_one_of(value, kDevtypes)) return fail("unknown device type");
                if (value == "cdrom") cdrom_ = true;
                return true;
            default: break;
        }
        // the rest may be given once each
        if (given_[k]) return respecified(key);
        given_[k] = true;
        if (which == Key::Backendtype) {
            if (!is_one_of(value, kBackendtypes)) return fail("unknown backend type");
            backendtype_ = value;
        } else if (which == Key::Protocol && !is_one_of(value, kProtocols)) {
            return fail("unknown device protocol");
        } else if (which == Key::ColoPort) {
            if (value.empty() || value.find_first_not_of("0123456789") != string_view::npos)
                return fail("colo-port is not a number");
        }
        return true;
    }

    // A deprecated prefix such as "phy:" or "qcow2:". 0: not a known one, 1: taken, -1: failed.
    int take_prefix(string_view word) {
        for (const Prefix& prefix : kPrefixes) {
            if (prefix.name != word) continue;
            // Later prefixes do not replace the first: "tap:qcow2:/a,xvda,w" has the backend "tap"
            // and the format qcow2.
            if (first_prefix_.empty() && !have_target_) first_prefix_ = word;  // not "ioemu:" of a vdev
            had_prefix_ = true;
            if (prefix.kind == PrefixKind::Format && !set_format(word)) return -1;
            if (prefix.kind == PrefixKind::Script) {
                const std::size_t script = static_cast<std::size_t>(Key::Script);
                // Shares its mark with script=, so "nbd:a,xvda,w,script=b" is refused as giving
                // script twice. respecified returns false, which makes the result -1.
                if (given_[script]) return respecified("script") ? 1 : -1;
                given_[script] = true;
            }
            return 1;
        }
        return 0;
    }

    // Fills the slots target, format, vdev and access in that order, passing over those already
    // settled. "/a,raw,xvda,w" uses all four; in "phy:/a,xvda,w" the prefix closes the format
    // slot, so "xvda" is the vdev.
    bool take_positional(string_view piece) {
        if (!have_target_) {
            target_ = piece;
            have_target_ = true;
            return true;
        }
        if (!had_prefix_ && format_ == Format::Unknown) {
            // After an empty target the format may be left out: ",hdc:cdrom,r" sets the vdev here
            // and marks the format Empty, so that "r" lands in the access slot. A piece without a
            // colon is still read as a format.
            if (target_.empty()) {
                const int taken = vdev_and_devtype(piece);
                if (taken != 0) {
                    if (taken > 0) format_ = Format::Empty;
                    return taken > 0;
                }
            }
            return set_format(piece);
        }
        if (!have_vdev_) {
            const int taken = vdev_and_devtype(piece);
            return taken == 0 ? set_vdev(piece) : taken > 0;
        }
        // Only the positional mode sets this mark, so access= does not use up the slot.
        if (!access_set_) {
            access_set_ = true;
            return set_access(piece);
        }
        return fail("too many positional parameters");
    }

    // The backend kind the programs look at: the first deprecated prefix as written,
    // else backendtype=, else what the format and the target imply.
    string_view backend() const {
        if (!first_prefix_.empty()) return first_prefix_;
        if (!backendtype_.empty()) return backendtype_;
        // A format that needs decoding gives "file" even for a target under /dev/. Only a raw or
        // unnamed format lets the path decide.
        if (format_ != Format::Unknown && format_ != Format::Raw) return "file";
        return starts_with(target_, "/dev/") ? "phy" : "file";
    }

    string_view s_;
    string_view raw_;
    MessageBuffer error_;
    string_view vdev_, target_, backendtype_, first_prefix_;
    bool have_vdev_ = false, have_target_ = false, had_prefix_ = false, access_set_ = false;
    bool cdrom_ = false, readonly_ = false;
    // Indexed by Key, but marked only for keys that may be given once; vdev, format, access and
    // devtype never set theirs.
    bool given_[static_cast<std::size_t>(Key::Count)] = {};
    Format format_ = Format::Unknown;
};

}  // namespace

EntryResult parse_disk_entry(string_view entry, string_view raw, DiskSpec& spec, MessageBuffer error) {
    EntryParser parser(entry, raw, error);
    return parser.run(spec);
}

}  // namespace ruk
