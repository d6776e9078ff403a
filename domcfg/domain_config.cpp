// Reader of xl domain configurations: the effective name and disk list, read with
// xl's grammar into fixed fields without heap allocation and without logging.
#include "domcfg/domain_config.h"

#include <cstring>
#include <string_view>

#include "common/text.h"
#include "domcfg/config_syntax.h"
#include "domcfg/disk_entry.h"

namespace ruk {

namespace {

using std::string_view;

// Reads a domain configuration in two passes over the same text. The first collects the name and
// notes whether a disk statement occurs at all; the second runs only if one does and hands each
// item of the effective disk list to the entry parser. Disks to back up and skipped drives go into
// separate fixed arrays of the record. A bad name is therefore reported before any fault inside a
// disk entry.
constexpr std::size_t kMaxName = kDomainNameSize - 1;

constexpr const char* kMsgEmpty = "empty domain configuration";
constexpr const char* kMsgTooLarge = "domain configuration is too large (> %zu bytes)";
constexpr const char* kMsgBadName = "malformed 'name' entry";
constexpr const char* kMsgDiskNotList = "'disk' must be a [...] list";
constexpr const char* kMsgNoName =
    "the domain configuration has no 'name = \"...\"' entry (required: ruk_domsave names its "
    "backup jobs after it, since Xen domain names are unique per host)";
constexpr const char* kMsgNotQuoted = "malformed disk entry (expected a quoted string)";
constexpr const char* kMsgEntryTooLong = "disk entry too long";
constexpr const char* kMsgTooManyDisks = "more than %d disk-like volumes";
constexpr const char* kMsgTooManySkipped = "more than %d CD-ROM or empty drive entries";

// The name as xl builds it ("=" replaces, "+=" appends), and whether a disk is set.
class NameReader final : public StatementVisitor {
public:
    // Faults are remembered rather than returned, because a later "=" statement can still replace
    // a bad name with a good one.
    bool statement(const ConfigStatement& s) override {
        if (s.key == "disk") have_disk = true;
        if (s.key != "name") return true;
        if (s.op == AssignOp::Replace) {
            length = 0;
            malformed = false;
        }
        if (s.kind == ValueKind::List) {
            malformed = true;
            return true;
        }
        char piece[kDomainNameSize];
        std::size_t n = 0;
        const bool fits = dequote(string_view(s.value, static_cast<std::size_t>(s.end - s.value)), piece,
                                  sizeof piece, &n);
        // The limit applies to the joined name: 200 characters followed by "+=" with 60 more
        // exceed 255 and mark it malformed, and a further "+=" does not clear that.
        if (!fits || length + n > kMaxName) {
            malformed = true;
        } else {
            std::memcpy(name + length, piece, n);
            length += n;
        }
        return true;
    }

    // Not terminated, and it may hold leftovers: "alpha" replaced by "bob" leaves "bobha" with
    // length 3. Read it only together with length.
    char name[kDomainNameSize] = {};
    std::size_t length = 0;
    bool malformed = false;
    bool have_disk = false;
};

// Parses each item of the effective disk list into the record.
class DiskReader final : public ItemVisitor {
public:
    // cfg must be zeroed beforehand, since the items are added at its current counts.
    DiskReader(DomainConfig& cfg, MessageBuffer error) : cfg_(cfg), error_(error) {}

    bool item(const ConfigItem& item, int) override {
        if (item.kind == ValueKind::List) return fail(kMsgNotQuoted);
        const bool quoted = item.kind == ValueKind::String;
        const string_view inner = quoted ? item.raw.substr(1, item.raw.size() - 2) : item.raw;
        // Measured as written, between the quotes and before escapes are resolved: 599 characters
        // pass, 600 do not. This bound is what makes the fixed text buffer large enough.
        if (inner.size() > kMaxDiskEntry) return fail(kMsgEntryTooLong);
        char text[kMaxDiskEntry + 1];
        std::size_t n = 0;
        dequote(item.raw, text, sizeof text, &n);  // never longer than what it was written as
        if (n == 0) return true;                   // '' names no drive
        DiskSpec spec{};
        const EntryResult result = parse_disk_entry(string_view(text, n), inner, spec, error_);
        if (result == EntryResult::Error) return false;
        // Decided before the disk limit is tested, so CD-ROMs and empty drives take no disk slot
        // and 32 disks may stand beside 32 skipped entries.
        if (result == EntryResult::Skip) return skip(spec);
        // Must come before the store, as disk_count is the index of the next free slot; the 33rd
        // disk fails here.
        if (cfg_.disk_count == kMaxDisks) {
            error_.format(kMsgTooManyDisks, static_cast<int>(kMaxDisks));
            return false;
        }
        cfg_.disks[cfg_.disk_count++] = spec;
        return true;
    }

private:
    bool fail(const char* message) {
        error_.set(message);
        return false;
    }

    bool skip(const DiskSpec& spec) {
        if (cfg_.skipped_count == kMaxSkipped) {
            error_.format(kMsgTooManySkipped, static_cast<int>(kMaxSkipped));
            return false;
        }
        SkippedEntry& entry = cfg_.skipped[cfg_.skipped_count++];
        copy_text(entry.vdev, sizeof entry.vdev, spec.vdev);
        copy_text(entry.target, sizeof entry.target, spec.target);
        entry.is_cdrom = spec.is_cdrom;
        return true;
    }

    DomainConfig& cfg_;
    MessageBuffer error_;
};

}  // namespace

int parse_domain_config(const char* text, DomainConfig* out, MessageBuffer err) {
    err.clear();
    if (out != nullptr) std::memset(out, 0, sizeof *out);
    if (text == nullptr) {
        err.set(kMsgEmpty);
        return -1;
    }
    // Looks one byte past the limit, enough to tell a text of 32767 bytes from a longer one
    // without reading on to its end.
    const std::size_t length = strnlen(text, kMaxConfigText + 1);
    if (length > kMaxConfigText) {
        err.format(kMsgTooLarge, kMaxConfigText);
        return -1;
    }
    // Without a record there is nowhere to put the result; read into a scratch one
    // so the outcome and the message stay the same.
    DomainConfig scratch;
    DomainConfig& cfg = out != nullptr ? *out : scratch;
    if (out == nullptr) std::memset(&scratch, 0, sizeof scratch);

    const string_view source(text, length);
    NameReader names;
    if (scan_config(source, names, err) != 0) return -1;
    if (names.malformed) {
        err.set(kMsgBadName);
        return -1;
    }
    if (names.length == 0) {
        err.set(kMsgNoName);
        return -1;
    }
    // From here on a failure leaves a partly filled record: the name and the disks read before the
    // bad entry stay in out, so callers must go by the return value.
    copy_text(cfg.name, sizeof cfg.name, string_view(names.name, names.length));
    // A domain without any disk statement is valid and succeeds with a disk_count of zero.
    if (!names.have_disk) return 0;

    DiskReader disks(cfg, err);
    bool is_list = false;
    if (for_each_effective_item(source, "disk", disks, &is_list, err) != 0) return -1;
    // Tells a disk setting that is not a list from an empty list, which is accepted.
    if (!is_list) {
        err.set(kMsgDiskNotList);
        return -1;
    }
    return 0;
}

}  // namespace ruk
