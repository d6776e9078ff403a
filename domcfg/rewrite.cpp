// Rewrite of a backed-up xl domain configuration for its restored domain: the name,
// disk and vif statements are replaced, every other byte is copied as it is.
#include "domcfg/rewrite.h"

#include <cctype>
#include <cstring>
#include <string_view>

#include "common/text.h"
#include "domcfg/config_syntax.h"
#include "domcfg/disk_entry.h"

namespace ruk {

namespace {

using std::string_view;

constexpr std::size_t kNameLineSize = 2 * kDomainNameSize + 16;  // "name = " and an escaped name
constexpr std::size_t kEntrySize = 640;  // the key=value form: 37 fixed characters plus the fields
constexpr std::size_t kQuotedEntrySize = 2 * kEntrySize + 3;  // every character escaped, quotes
constexpr std::size_t kQuotedItemSize = 2 * (kMaxConfigText + 1) + 3;
constexpr std::size_t kReaderErrorSize = 512;
constexpr std::size_t kMacLength = 21;  // "mac=" and six hexadecimal pairs joined by ":"

constexpr const char* kMsgCannotParse = "cannot parse the source configuration: %s";
constexpr const char* kMsgNoRemap = "%s: no remap entry given for this disk";
constexpr const char* kMsgTooLarge = "configuration text is too large (> %zu bytes)";
constexpr const char* kMsgNoRoom = "rewritten configuration does not fit in the output buffer";
constexpr const char* kMsgBadNewName = "the new domain name cannot be written in a 'name' line";
constexpr const char* kMsgEntryUnwritable = "%s: the restored disk cannot be written as a disk entry";
constexpr const char* kMsgReadBack = "the rewritten configuration does not read back as written: %s";

enum Setting { Name, Disk, Vif, SettingCount };
constexpr string_view kSettingKeys[SettingCount] = {"name", "disk", "vif"};

int setting_of(string_view key) {
    for (int i = 0; i < SettingCount; ++i)
        if (kSettingKeys[i] == key) return i;
    return -1;
}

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
    const char* text() const { return data_; }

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


// A MAC setting that is a whole piece of a vif entry's value (blanks around it aside),
// so that removing it leaves its neighbours as they were: "xmac=...", a seventh pair or
// "mac=... x" is not one, and xl refuses such a MAC anyway.
bool is_mac_piece(const char* begin, const char* p, const char* end) {
    const char* before = p;
    while (before > begin && is_blank(before[-1])) --before;
    if (before > begin && before[-1] != ',') return false;
    if (!is_mac_setting(p, end)) return false;
    const char* after = p + kMacLength;
    while (after < end && is_blank(*after)) ++after;
    return after == end || *after == ',';
}

bool holds_mac_setting(string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (is_mac_piece(text.data(), text.data() + i, text.data() + text.size())) return true;
    return false;
}

// Copies a vif entry's value [p, end) without its MAC settings and the commas that
// joined them to their neighbours.
void copy_without_macs(const char* p, const char* end, Output& out) {
    const char* begin = p;
    while (p < end) {
        if (!is_mac_piece(begin, p, end)) {
            out.append(string_view(p, 1));
            ++p;
            continue;
        }
        const char* after = p + kMacLength;
        const char* q = after;
        while (q < end && is_blank(*q)) ++q;
        if (q < end && *q == ',') {
            for (++q; q < end && is_blank(*q);) ++q;
            p = q;
        } else {
            while (out.length() > 0 && is_blank(out.last())) out.take_back(1);
            if (out.length() > 0 && out.last() == ',') out.take_back(1);
            p = after;
        }
    }
}

// True when the reader takes entry back as exactly this disk.
bool reads_back_as(string_view entry, string_view vdev, string_view target, const DiskSpec& disk) {
    DiskSpec spec{};
    if (parse_disk_entry(entry, entry, spec, MessageBuffer{}) != EntryResult::Store) return false;
    return spec.vdev == vdev && spec.target == target && std::strcmp(spec.format, disk.format) == 0 &&
           spec.readonly == disk.readonly;
}

// Formats one disk entry, quoted as xl reads it, into quoted. A raw disk is written as
// 'backend:target,vdev,w' (or ",r" when it is read-only). A disk of another format, or
// one whose target that form would misread (a comma, a prefix), is written in the
// key=value form with target= last, which takes the rest of the entry. False when
// neither reads back unchanged.
bool format_disk_entry(const DiskSpec& disk, const DiskRemap& remap, char (&quoted)[kQuotedEntrySize]) {
    const string_view vdev = field(remap.vdev), target = field(remap.target), backend = field(remap.backend);
    const int vl = static_cast<int>(vdev.size()), tl = static_cast<int>(target.size());
    const bool ro = disk.readonly != 0;
    // xl drops one comma at the end of target=; a target that ends in one gets another
    const char* keep_comma = (!target.empty() && target.back() == ',') ? "," : "";
    const bool raw = std::strcmp(disk.format, "raw") == 0;
    char entry[kEntrySize];
    for (int keyed = raw ? 0 : 1; keyed < 2; ++keyed) {
        const int n = keyed != 0 ? std::snprintf(entry, sizeof entry, "format=%s, vdev=%.*s, access=%s, target=%.*s%s",
                                                 disk.format, vl, vdev.data(), ro ? "ro" : "rw", tl, target.data(),
                                                 keep_comma)
                                 : std::snprintf(entry, sizeof entry, "%.*s:%.*s,%.*s,%s",
                                                 static_cast<int>(backend.size()), backend.data(), tl,
                                                 target.data(), vl, vdev.data(), ro ? "r" : "w");
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof entry) return false;
        const string_view text(entry, static_cast<std::size_t>(n));
        if (reads_back_as(text, vdev, target, disk)) return quote_string(text, '\'', quoted, sizeof quoted, nullptr);
    }
    return false;
}

// The new name statement, in the old value's quote character (xl's escapes where the
// name needs them).
bool format_name(const char* old_value, const char* new_name, char (&line)[kNameLineSize]) {
    const char quote = (*old_value == '\'' || *old_value == '"') ? *old_value : '"';
    constexpr string_view kKey = "name = ";
    std::memcpy(line, kKey.data(), kKey.size());
    return quote_string(new_name, quote, line + kKey.size(), sizeof line - kKey.size(), nullptr);
}

// How often each setting is written, and whether the vif value xl ends up with is a list.
class Census final : public StatementVisitor {
public:
    bool statement(const ConfigStatement& s) override {
        const int k = setting_of(s.key);
        if (k < 0) return true;
        if (k == Vif && (s.op == AssignOp::Replace || count[Vif] == 0)) vif_is_list = s.kind == ValueKind::List;
        ++count[k];
        return true;
    }
    std::size_t count[SettingCount] = {};
    bool vif_is_list = false;
};

// Room to rewrite one vif entry.
struct VifScratch {
    char value[kMaxConfigText + 1];
    char cleaned[kMaxConfigText + 1];
    char quoted[kQuotedItemSize];
};

// Writes one vif item: as it was written when there is no MAC to take out, else its
// value without the MAC settings, in its own quote character.
bool write_vif_item(const ConfigItem& item, bool keep, Output& out, VifScratch& scratch) {
    if (keep || item.kind != ValueKind::String) return out.append(item.raw);
    std::size_t n = 0;
    dequote(item.raw, scratch.value, sizeof scratch.value, &n);
    if (!holds_mac_setting(string_view(scratch.value, n))) return out.append(item.raw);
    Output clean(scratch.cleaned, sizeof scratch.cleaned);
    copy_without_macs(scratch.value, scratch.value + n, clean);
    return quote_string(string_view(scratch.cleaned, clean.length()), item.raw.front(), scratch.quoted,
                        sizeof scratch.quoted, nullptr) &&
           out.append(scratch.quoted);
}

// Writes the items of all vif statements as one list's items, joined by ", ".
class VifItems final : public ItemVisitor {
public:
    VifItems(bool keep, Output& out, VifScratch& scratch, MessageBuffer error)
        : keep_(keep), out_(out), scratch_(scratch), error_(error) {}
    bool item(const ConfigItem& item, int) override {
        if (!out_.append(first_ ? " " : ", ") || !write_vif_item(item, keep_, out_, scratch_)) {
            error_.set(kMsgNoRoom);
            return false;
        }
        first_ = false;
        return true;
    }
    bool any() const { return !first_; }

private:
    bool keep_;
    Output& out_;
    VifScratch& scratch_;
    MessageBuffer error_;
    bool first_ = true;
};

struct Rewrite final : public StatementVisitor {
    Rewrite(const DomainConfig& config, const DiskRemap* remaps, std::size_t remap_count, bool keep,
            const char* new_name, string_view source, const Census& census, Output& out,
            MessageBuffer error)
        : config(config), remaps(remaps), remap_count(remap_count), keep(keep), new_name(new_name),
          source(source), census(census), out(out), error(error), cursor(source.data()) {}

    const DomainConfig& config;
    const DiskRemap* remaps;
    std::size_t remap_count;
    bool keep;
    const char* new_name;  // null when name statements stay as they are
    string_view source;
    const Census& census;
    Output& out;
    MessageBuffer error;
    const char* cursor;  // what is copied up to
    std::size_t seen[SettingCount] = {};
    VifScratch scratch;

    const char* end() const { return source.data() + source.size(); }

    bool fail(const char* message) const {
        error.set(message);
        return false;
    }
    bool put(string_view piece) const { return out.append(piece) || fail(kMsgNoRoom); }
    bool copy_to(const char* p) {
        const bool ok = put(string_view(cursor, static_cast<std::size_t>(p - cursor)));
        cursor = p;
        return ok;
    }

    bool handled(int k) const {
        if (k == Name) return new_name != nullptr;
        if (k == Vif) return census.vif_is_list;
        return k == Disk;
    }

    // Where the statement's line begins, and whether only blanks stand before it there.
    const char* line_start(const char* p, bool& only_blanks) const {
        only_blanks = true;
        while (p > source.data() && p[-1] != '\n') {
            --p;
            if (!is_blank(*p)) only_blanks = false;
        }
        return p;
    }

    bool statement(const ConfigStatement& s) override {
        const int k = setting_of(s.key);
        if (k < 0 || !handled(k)) return true;
        const bool last = ++seen[k] == census.count[k];
        bool only_blanks = false;
        const char* start = line_start(s.begin, only_blanks);
        const char* after = s.end;
        while (after < end() && is_blank(*after)) ++after;
        const bool joined = after < end() && *after == ';';
        const char* line_end = after;
        if (!joined) {
            const void* nl = std::memchr(after, '\n', static_cast<std::size_t>(end() - after));
            line_end = nl != nullptr ? static_cast<const char*>(nl) : end();
        }
        if (!last) {  // one effective statement of each is left: this one goes
            if (only_blanks && !joined) {
                if (!copy_to(start)) return false;
                cursor = line_end < end() ? line_end + 1 : end();
                return true;
            }
            if (!copy_to(s.begin)) return false;
            cursor = after;
            if (joined) {
                for (++cursor; cursor < end() && is_blank(*cursor);) ++cursor;
            }
            return true;
        }
        if (!copy_to(only_blanks ? start : s.begin)) return false;
        const bool ok = k == Name ? name_statement(s) : k == Disk ? disk_statement() : vif_statement(s);
        // a comment after the old name goes with it; the rest of a disk or vif line stays
        cursor = (k == Name && !joined) ? line_end : s.end;
        return ok;
    }

    bool name_statement(const ConfigStatement& s) const {
        char line[kNameLineSize];
        if (!format_name(s.value, new_name, line)) return fail(kMsgBadNewName);
        return put(line);
    }

    bool disk_statement() const {
        if (!put("disk = [ ")) return false;
        for (std::size_t i = 0; i < config.disk_count; ++i) {
            const DiskSpec& disk = config.disks[i];
            const DiskRemap* remap = find_remap(remaps, remap_count, disk.vdev);  // checked before
            char entry[kQuotedEntrySize];
            if (!format_disk_entry(disk, *remap, entry)) {
                error.format(kMsgEntryUnwritable, disk.vdev);
                return false;
            }
            if ((i > 0 && !put(", ")) || !put(entry)) return false;
        }
        return put(" ]");
    }

    bool vif_statement(const ConfigStatement& s) {
        if (!put("vif = [")) return false;
        if (census.count[Vif] == 1) {
            // the list as it was written, layout and comments kept
            const char* p = s.value + 1;
            ListItems items(s);
            ConfigItem item;
            while (items.next(item)) {
                if (!put(string_view(p, static_cast<std::size_t>(item.raw.data() - p))) ||
                    !write_vif_item(item, keep, out, scratch))
                    return fail(kMsgNoRoom);
                p = item.raw.data() + item.raw.size();
            }
            return put(string_view(p, static_cast<std::size_t>(s.end - 1 - p))) && put("]");
        }
        VifItems items(keep, out, scratch, error);
        bool is_list = false;
        if (for_each_effective_item(source, "vif", items, &is_list, error) != 0) return false;
        return put(items.any() ? " ]" : "]");
    }
};

// The new text must read back as the restored domain: the name, exactly the restored
// disks with their format and access, and no MAC left where none is to be kept.
class MacCheck final : public ItemVisitor {
public:
    bool item(const ConfigItem& item, int) override {
        std::size_t n = 0;
        dequote(item.raw, value_, sizeof value_, &n);
        found = found || holds_mac_setting(string_view(value_, n));
        return true;
    }
    bool found = false;

private:
    char value_[kMaxConfigText + 1];
};

int check_output(const char* text, const DomainConfig& source, const DiskRemap* remaps, std::size_t remap_count,
                 bool keep, const char* new_name, MessageBuffer error) {
    DomainConfig back;
    char why[kReaderErrorSize];
    if (parse_domain_config(text, &back, MessageBuffer{why, sizeof why}) != 0) {
        error.format(kMsgReadBack, why);
        return -1;
    }
    const char* problem = nullptr;
    if (std::strcmp(back.name, new_name != nullptr ? new_name : source.name) != 0) problem = "the name differs";
    if (back.disk_count != source.disk_count) problem = "the disk list differs";
    for (std::size_t i = 0; problem == nullptr && i < source.disk_count; ++i) {
        const DiskSpec& want = source.disks[i];
        const DiskSpec& got = back.disks[i];
        const DiskRemap* remap = find_remap(remaps, remap_count, want.vdev);
        if (std::strcmp(got.vdev, want.vdev) != 0 || field(got.target) != field(remap->target) ||
            std::strcmp(got.format, want.format) != 0 || got.readonly != want.readonly)
            problem = "a disk differs";
    }
    if (problem == nullptr && !keep) {
        MacCheck macs;
        bool is_list = false;
        if (for_each_effective_item(text, "vif", macs, &is_list, MessageBuffer{}) != 0 || macs.found)
            problem = "a MAC address is left";
    }
    if (problem == nullptr) return 0;
    error.format(kMsgReadBack, problem);
    return -1;
}

int fail_no_room(MessageBuffer error) {
    error.set(kMsgNoRoom);
    return -1;
}

}  // namespace

int rewrite_domain_config(const char* source, const DiskRemap* remaps, std::size_t remap_count,
                          bool keep_network_identity, const char* new_name, char* output,
                          std::size_t output_size, MessageBuffer err) {
    err.clear();
    Output out(output, output_size);

    DomainConfig config;
    char reader_error[kReaderErrorSize];
    if (parse_domain_config(source, &config, MessageBuffer{reader_error, sizeof reader_error}) != 0) {
        err.format(kMsgCannotParse, reader_error);
        return -1;
    }
    for (std::size_t i = 0; i < config.disk_count; ++i) {
        if (remaps == nullptr || find_remap(remaps, remap_count, config.disks[i].vdev) == nullptr) {
            err.format(kMsgNoRemap, config.disks[i].vdev);
            return -1;
        }
    }
    const std::size_t length = strnlen(source, kMaxConfigText + 1);
    if (length > kMaxConfigText) {
        err.format(kMsgTooLarge, kMaxConfigText);
        return -1;
    }
    const string_view text(source, length);
    const char* name = (new_name != nullptr && new_name[0] != '\0') ? new_name : nullptr;
    Census census;
    if (scan_config(text, census, err) != 0) return -1;
    Rewrite rewrite(config, remaps, remap_count, keep_network_identity, name, text, census, out, err);
    if (scan_config(text, rewrite, err) != 0 || !rewrite.copy_to(text.data() + text.size())) return -1;
    if (out.text() == nullptr) return fail_no_room(err);
    return check_output(out.text(), config, remaps, remap_count, keep_network_identity, name, err);
}

}  // namespace ruk
