// Tests of the domain configuration reader: xl's statement grammar (";", "+=", the
// last assignment winning, escapes), every disk entry form, the skipped entries, the
// limits and their messages.
#include "domcfg/domain_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ruk {
namespace {

// Feeds configuration texts to parse_domain_config and compares the return code, the message and
// the record with what is expected. Most cases stand in tables: check_entries wraps a single disk
// entry in a small valid configuration, check_configs takes whole texts, and both go through
// parse, which gathers the outcome in one value. An empty expected error in a table means that the
// text must be accepted. The last tests build texts at the count and size limits and look at the
// raw bytes of the record.
struct Parsed {
    int rc;
    std::string error;
    DomainConfig config;
};

Parsed parse(const std::string& text) {
    Parsed p{};
    char error[512];
    p.rc = parse_domain_config(text.c_str(), &p.config, MessageBuffer{error, sizeof error});
    // Reads the buffer as a string after success as well, so the reader has to terminate it in
    // both cases; on success it leaves an empty string.
    p.error = error;
    return p;
}

std::string with_disks(const std::string& list) { return "name = 'd'\ndisk = [ " + list + " ]\n"; }

// ---------------------------------------------------------------------------------
// One disk entry: stored (vdev, backend, target, format, read-only), skipped, or refused.

struct EntryCase {
    std::string entry;
    bool stored;
    std::string vdev, backend, target, format;
    bool readonly;
    std::string error;  // empty unless refused
};

// The defaults are what an entry gets when it names no format and no read-only mode, so a case
// spells out only what differs.
EntryCase stored(std::string entry, std::string vdev, std::string backend, std::string target,
                 std::string format = "raw", bool readonly = false) {
    return {std::move(entry), true, std::move(vdev), std::move(backend), std::move(target), std::move(format),
            readonly, ""};
}
// The empty error tells a skipped entry from a refused one, as both have stored set to false.
EntryCase skipped(std::string entry) { return {std::move(entry), false, "", "", "", "", false, ""}; }
// message is formatted with the entry like the reader's own messages
EntryCase refused(std::string entry, const std::string& message) {
    // The entry is copied into the text before the return statement moves it away; the other order
    // would insert an emptied string.
    std::string text = message;
    std::size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, entry);
    return {std::move(entry), false, "", "", "", "", false, text};
}

void check_entries(const std::vector<EntryCase>& cases) {
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.entry);
        // The entry goes between double quotes as it stands, so a case can't contain a double
        // quote or a backslash without changing what the reader sees.
        Parsed p = parse(with_disks("\"" + c.entry + "\""));
        if (!c.error.empty()) {
            EXPECT_EQ(p.rc, -1);
            // The buffer in parse has 512 bytes, one of them for the terminator. An entry of 529
            // characters, as in the case of the overlong target, fills it before the reason is
            // reached, so both sides are compared over their first 511 characters.
            EXPECT_EQ(p.error, c.error.substr(0, 511));  // as far as the buffer holds
            continue;
        }
        ASSERT_EQ(p.rc, 0) << p.error;
        // A fatal check, because disks[0] below means nothing unless one disk was stored. It
        // leaves this function, so the remaining cases of the table don't run.
        ASSERT_EQ(p.config.disk_count, c.stored ? 1u : 0u);
        EXPECT_EQ(p.config.skipped_count, c.stored ? 0u : 1u);
        // Here only the count of a skipped entry is checked; what the record keeps of it is
        // checked in the CD-ROM test.
        if (!c.stored) continue;
        const DiskSpec& d = p.config.disks[0];
        EXPECT_STREQ(d.vdev, c.vdev.c_str());
        EXPECT_STREQ(d.backend, c.backend.c_str());
        EXPECT_STREQ(d.target, c.target.c_str());
        EXPECT_STREQ(d.format, c.format.c_str());
        EXPECT_EQ(d.readonly != 0, c.readonly);
        EXPECT_EQ(d.is_cdrom, 0);
    }
}

TEST(DiskEntry, DeprecatedForms) {
    // In this form the first prefix becomes the backend and the target starts after the last one:
    // tap:tapdisk:aio:/srv/img/web.img gives tap and /srv/img/web.img. A prefix such as vhd or
    // qcow2 also sets the format, so raw:qcow2: gives it twice. The vdev cases of 23 and 24
    // characters stand on either side of the limit.
    check_entries({
        stored("phy:/dev/vg0/web,xvda,w", "xvda", "phy", "/dev/vg0/web"),
        stored("file:/srv/img/data.img,xvdb,w", "xvdb", "file", "/srv/img/data.img"),
        stored("tap:tapdisk:aio:/srv/img/web.img,xvdb,w", "xvdb", "tap", "/srv/img/web.img"),
        stored("tap2:tapdisk:vhd:/srv/web.vhd,xvda,r", "xvda", "tap2", "/srv/web.vhd", "vhd", true),
        stored("tap:qcow2:/srv/web.qcow2,xvda,w", "xvda", "tap", "/srv/web.qcow2", "qcow2"),
        stored("qcow:/srv/web.qcow,xvda,w", "xvda", "qcow", "/srv/web.qcow", "qcow"),
        stored("drbd:res0,xvda,w", "xvda", "drbd", "res0"),
        stored("iscsi:iqn.2001-05.com.example:disk1,xvda,w", "xvda", "iscsi", "iqn.2001-05.com.example:disk1"),
        // blanks before a piece go, blanks after it stay (xl then refuses "w " as a mode)
        stored("file: /srv/a.img,\txvda", "xvda", "file", "/srv/a.img"),
        refused("phy:/dev/a,xvda,w ", "disk entry '%s': unknown access mode"),
        stored("phy:/dev/vg0/web,xvda:disk,w", "xvda", "phy", "/dev/vg0/web"),
        stored("phy:/dev/vg0/web,ioemu:hda,w", "hda", "phy", "/dev/vg0/web"),
        stored("/srv/a.img,,ioemu:hda", "hda", "file", "/srv/a.img"),
        stored("phy:/dev/vg0/web,xvda,ro", "xvda", "phy", "/dev/vg0/web", "raw", true),
        refused("qed:/srv/a,xvda,w", "disk entry '%s': unknown deprecated disk prefix"),
        refused("foo:/srv/a,xvda,w", "disk entry '%s': unknown deprecated disk prefix"),
        refused("raw:qcow2:/srv/a,xvda,w", "disk entry '%s': format given twice"),
        refused("phy:/dev/a,hda:foo,w", "disk entry '%s': unknown deprecated type"),
        refused("phy:/dev/vg0/web", "disk entry '%s': missing vdev"),
        refused("phy:/dev/vg0/web,,w", "disk entry '%s': empty vdev"),
        refused("phy:/dev/x," + std::string(24, 'v') + ",w", "disk entry '%s': vdev too long"),
        stored("phy:/dev/x," + std::string(23, 'v') + ",w", std::string(23, 'v'), "phy", "/dev/x"),
        refused("phy:/dev/a,xvda,w,x", "disk entry '%s': too many positional parameters"),
    });
}

TEST(DiskEntry, PositionalAndKeyValuePiecesMixed) {
    // Positional pieces fill target, format, vdev and access in that order, passing over slots a
    // key has already filled. So /dev/vg0/web,xvda,w fails because xvda lands in the format slot,
    // while format=qcow2,/srv/a.qcow2,xvda works. Without a backendtype, a raw target under /dev
    // gives phy and the others here give file, even /dev/x when its format is vhd. Since target=
    // swallows the rest, a vdev= written after it is part of the path and counts as missing.
    check_entries({
        stored("/dev/vg/guest-volume,raw,xvda,rw", "xvda", "phy", "/dev/vg/guest-volume"),
        stored("/dev/vg/guest-volume,,hda", "hda", "phy", "/dev/vg/guest-volume"),
        stored("/srv/xen/web.qcow2,qcow2,xvda,rw", "xvda", "file", "/srv/xen/web.qcow2", "qcow2"),
        stored("/dev/disk/by-path/pci-0000:00:1f.2-ata-1,raw,xvda,rw", "xvda", "phy",
               "/dev/disk/by-path/pci-0000:00:1f.2-ata-1"),
        stored("/dev/vg/db,raw,xvdb,rw,discard,direct-io-safe", "xvdb", "phy", "/dev/vg/db"),
        stored("/dev/vg/db,raw,xvdb,rw,backendtype=qdisk", "xvdb", "qdisk", "/dev/vg/db"),
        stored("format=raw, vdev=xvda, access=rw, target=/dev/vg0/web", "xvda", "phy", "/dev/vg0/web"),
        stored("vdev=xvda, access=ro, target=/srv/web.img", "xvda", "file", "/srv/web.img", "raw", true),
        stored("vdev=xvda,format=vhd,target=/dev/x", "xvda", "file", "/dev/x", "vhd"),
        // driver-domain setups: a key first, then the positional deprecated form
        stored("backend=DomD,phy:/dev/STORAGE_PART3,xvda1", "xvda1", "phy", "/dev/STORAGE_PART3"),
        // a positional piece after key=value pieces fills the next free slot
        stored("vdev=xvda,/dev/vg/a", "xvda", "phy", "/dev/vg/a"),
        stored("format=qcow2,/srv/a.qcow2,xvda", "xvda", "file", "/srv/a.qcow2", "qcow2"),
        stored("access=ro,/dev/a,,xvda", "xvda", "phy", "/dev/a", "raw", true),
        // target= takes the rest of the entry, commas and trailing blanks included,
        // less one final comma
        stored("vdev=xvda, target=/srv/a,b.img", "xvda", "file", "/srv/a,b.img"),
        stored("vdev=xvda,target=/srv/a, b ", "xvda", "file", "/srv/a, b "),
        stored("vdev=xvda,target=/srv/a,,", "xvda", "file", "/srv/a,"),
        stored("vdev=xvda, target=/srv/web.img,format=qcow2", "xvda", "file", "/srv/web.img,format=qcow2"),
        // blanks after a value are part of it
        stored("vdev=xvda , target=/dev/a", "xvda ", "phy", "/dev/a"),
        refused("target=/dev/a,vdev=xvda", "disk entry '%s': missing vdev="),
        refused("vdev=, target=/dev/vg0/web", "disk entry '%s': empty vdev"),
        refused("vdev=xvda, vdev=xvdb, target=/dev/a", "disk entry '%s': vdev given twice"),
        refused("/dev/a,,xvda,target=/dev/b", "disk entry '%s': target given twice"),
        refused("vdev=xvda,foo=bar,target=/x", "disk entry '%s': unknown parameter"),
        refused("vdev =xvda,target=/x", "disk entry '%s': bad disk syntax"),
        refused("/dev/vg0/web,xvda,w", "disk entry '%s': unknown format"),
        refused("/dev/vg0/web,RAW,xvda", "disk entry '%s': unknown format"),
        refused("/dev/a,raw,xvda,format=qcow2", "disk entry '%s': format given twice"),
        refused("vdev=xvda,access=w!,target=/x", "disk entry '%s': unknown access mode"),
        refused("vdev=xvda,devtype=floppy,target=/x", "disk entry '%s': unknown device type"),
        refused("vdev=xvda,backendtype=bogus,target=/x", "disk entry '%s': unknown backend type"),
        refused("/dev/vg0/web,raw", "disk entry '%s': missing vdev"),
        refused("vdev=xvda, access=r", "disk entry '%s': no target (and not a CD-ROM)"),
        refused("vdev=xvda,target=/" + std::string(511, 'x'), "disk entry '%s': target longer than 511 characters"),
    });
}

TEST(DiskEntry, CdromAndEmptyDrivesAreSkippedAndListed) {
    // Two reasons lead to a skip: the entry is a CD-ROM, or its target is present but empty, as in
    // phy:,xvda,w. An entry that isn't a CD-ROM and never mentions a target is refused instead, as
    // the table above shows with vdev=xvda, access=r.
    check_entries({
        skipped("phy:/dev/sr0,hdc:cdrom,r"),
        skipped("file:/srv/iso/a.iso,hdc,r,devtype=cdrom"),
        skipped("/root/image.iso,,hdc,cdrom"),
        skipped("cdrom,/root/image.iso,,hdc"),
        skipped("format=raw, vdev=hdc, devtype=cdrom, target=/srv/iso/a.iso"),
        skipped("phy:,xvda,w"),
        skipped("vdev=xvdc, access=r, target="),
        skipped("vdev=hdc, cdrom"),
        skipped(",hdc:cdrom,r"),
        skipped(",,hdc,cdrom"),
    });
    // A real disk stands between the two skipped entries, which shows that skipped has its own
    // count and keeps the order of the list without gaps. The last entry has an empty target but
    // no CD-ROM mark, so its flag stays 0.
    Parsed p = parse(with_disks("'phy:/dev/sr0,hdc:cdrom,r', 'phy:/dev/a,xvda,w', ',,hdd'"));
    ASSERT_EQ(p.rc, 0) << p.error;
    ASSERT_EQ(p.config.skipped_count, 2u);
    EXPECT_STREQ(p.config.skipped[0].vdev, "hdc");
    EXPECT_STREQ(p.config.skipped[0].target, "/dev/sr0");
    EXPECT_EQ(p.config.skipped[0].is_cdrom, 1);
    EXPECT_STREQ(p.config.skipped[1].vdev, "hdd");
    EXPECT_EQ(p.config.skipped[1].is_cdrom, 0);
}

// ---------------------------------------------------------------------------------
// Whole configurations.

struct ConfigCase {
    const char* what;
    std::string text;
    std::string name;                  // expected name when accepted
    std::vector<std::string> targets;  // expected targets in order when accepted
    std::string error;                 // expected message when refused
};

// Expected whenever no usable name is left at the end, be it never given, commented out or set to
// an empty string.
const std::string kNoName =
    "the domain configuration has no 'name = \"...\"' entry (required: ruk_domsave names its backup "
    "jobs after it, since Xen domain names are unique per host)";

void check_configs(const std::vector<ConfigCase>& cases) {
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.what);
        Parsed p = parse(c.text);
        if (!c.error.empty()) {
            EXPECT_EQ(p.rc, -1);
            EXPECT_EQ(p.error, c.error.substr(0, 511));  // as far as the buffer holds
            continue;
        }
        ASSERT_EQ(p.rc, 0) << p.error;
        // The buffer must hold an empty string after success, not just something the caller may
        // ignore.
        EXPECT_EQ(p.error, "");
        EXPECT_STREQ(p.config.name, c.name.c_str());
        std::vector<std::string> targets;
        for (std::size_t i = 0; i < p.config.disk_count; ++i) targets.emplace_back(p.config.disks[i].target);
        // Comparing whole vectors checks the number and the order of the disks together with their
        // targets.
        EXPECT_EQ(targets, c.targets);
    }
}

TEST(DomainConfig, NameAsXlBuildsIt) {
    // The texts pass through two layers of escapes, C++ first and then xl: the reader sees
    // 'we\'b\\\"' and must produce we'b\". A name of 255 characters fits, and one more added by +=
    // is refused, so the limit holds for the joined value and not for each piece. The last case
    // has two faults and expects the message about the name, which therefore takes precedence over
    // a bad disk entry.
    check_configs({
        {"last name wins", "name = 'web01'\nname = 'other'\n", "other", {}, ""},
        {"+= appends", "name = 'web'\nname += '-01'\n", "web-01", {}, ""},
        {"+= on no name sets it", "name += 'web'\n", "web", {}, ""},
        {"a number", "name = 0x1f\n", "0x1f", {}, ""},
        {"statements joined by ;", "memory = 512; name = 'web'; vcpus = 2", "web", {}, ""},
        {"escapes", "name = 'we\\'b\\\\\\\"'\n", "we'b\\\"", {}, ""},
        // xl's numeric escapes stand for no character at all
        {"numeric escape", "name = 'a\\101b'\n", "ab", {}, ""},
        {"blanks before, tabs around =", " \tname\t=\t'web' # comment\n", "web", {}, ""},
        {"a later empty name unsets it", "name = 'db'\nname = ''\n", "", {}, kNoName},
        {"a list", "name = [ 'web' ]\n", "", {}, "malformed 'name' entry"},
        {"255 characters", "name = '" + std::string(255, 'n') + "'", std::string(255, 'n'), {}, ""},
        {"256 characters by +=", "name = '" + std::string(255, 'n') + "'\nname += 'n'", "", {},
         "malformed 'name' entry"},
        {"names and # name are other keys", "names = 'a'\n# name = 'b'\nname='c'", "c", {}, ""},
        {"empty text", "", "", {}, kNoName},
        {"no name, bad entry", "disk = [ 'nonsense' ]\n", "", {}, kNoName},
    });
}

TEST(DomainConfig, FilesXlRefusesAreRefused) {
    check_configs({
        {"unquoted value", "name = web01\n", "", {}, "line 1: syntax error"},
        {"value on the next line", "name='w'\ndisk =\n[ 'phy:/dev/a,xvda,w' ]\n", "", {}, "line 2: syntax error"},
        {"quote not closed on its line", "name = 'web\n'\n", "", {},
         "line 1: lexical error (a character xl does not accept)"},
        {"carriage return", "name = 'web'\r\nvcpus = 1\n", "", {},
         "line 1: lexical error (a character xl does not accept)"},
        {"unknown escape", "name = 'w'\nextra = 'a\\qb'\n", "", {}, "line 2: invalid escape in a quoted string"},
        {"hex escape", "name = 'w\\x41'\n", "", {}, "line 1: invalid escape in a quoted string"},
        {"+= mixes a list and a string", "name='w'\ndisk = [ 'phy:/dev/a,xvda,w' ]\ndisk += 'x'\n", "", {},
         "line 3: '+=' mixes a list and a single value"},
        {"two values", "name = 'a' 'b'\n", "", {}, "line 1: syntax error"},
        {"empty list item", "name='w'\ndisk = [ , ]\n", "", {}, "line 2: syntax error"},
        {"no closing bracket", "name='w'\ndisk = [ 'phy:/dev/a,xvda,w'\n", "", {}, "line 3: syntax error"},
        {"a comment needs its line end", "name='w'\n# end", "", {},
         "line 2: lexical error (a character xl does not accept)"},
        // xl overlooks one unknown character at the very end of the text
        {"one stray character at the end", "name='w'\n#", "w", {}, ""},
        {"uppercase key", "name='w'\nMemory = 1\n", "", {}, "line 2: lexical error (a character xl does not accept)"},
        {"not a list", "name='w'\ndisk = 'phy:/dev/a,xvda,w'\n", "", {}, "'disk' must be a [...] list"},
        {"nested list", "name='w'\ndisk = [ ['phy:/dev/vg0/web,xvda,w'] ]\n", "", {},
         "malformed disk entry (expected a quoted string)"},
    });
}

TEST(DomainConfig, DiskListAsXlBuildsIt) {
    // The last = decides where the list starts, and only += statements after it add to it, so a
    // list appended earlier is lost. The two long entries meet different limits. file:/ has 6
    // characters and ,xvda,w has 7, so 586 x make 599: short enough as an entry, but with a target
    // of 587 characters, over the 511 allowed. One more x makes 600, and the entry itself is
    // refused before its target is looked at.
    check_configs({
        {"no disk line", "name = 'web'\nmemory = 512\n", "web", {}, ""},
        {"empty list and empty entry", "name = 'web'\ndisk = [ '' ]\n", "web", {}, ""},
        {"list over lines, disk before name, trailing comma",
         "disk = [ 'phy:/dev/vg0/web,xvda,w',\n 'file:/srv/img/data.img,xvdb,w', ]\nname = 'web'\n",
         "web",
         {"/dev/vg0/web", "/srv/img/data.img"},
         ""},
        {"last disk statement wins",
         "name='w'\ndisks = [ 'x' ]\ndisk=['phy:/dev/a,xvda,w']\ndisk = [ 'phy:/dev/b,xvdb,w' ]\n",
         "w",
         {"/dev/b"},
         ""},
        {"+= appends, also after ;",
         "name='w'\ndisk = [ 'phy:/dev/a,xvda,w' ]\nmemory = 512; disk += [ 'phy:/dev/b,xvdb,w' ]\n"
         "disk += [ ]\n",
         "w",
         {"/dev/a", "/dev/b"},
         ""},
        {"+= before the last = is dropped",
         "name='w'\ndisk += [ 'phy:/dev/a,xvda,w' ]\ndisk = [ 'phy:/dev/c,xvdc,w' ]\n", "w", {"/dev/c"}, ""},
        {"escapes inside an entry", "name='w'\ndisk = [ 'vdev=xvda,target=/srv/it\\'s \\\\:x' ]", "w",
         {"/srv/it's \\:x"}, ""},
        {"bracket and hash inside an entry", "name='w'\ndisk = [ 'phy:/dev/a]#b,xvda,w' ]", "w", {"/dev/a]#b"}, ""},
        {"comments inside the list",
         "name='w'\ndisk = [ 'phy:/dev/a,xvda,w', # it's ] here\n# 'phy:/dev/b,xvdb,w',\n  'phy:/dev/c,xvdc,w'\n]\n",
         "w",
         {"/dev/a", "/dev/c"},
         ""},
        {"entry of 599 characters", with_disks("'file:/" + std::string(586, 'x') + ",xvda,w'"), "", {},
         "disk entry 'file:/" + std::string(586, 'x') + ",xvda,w': target longer than 511 characters"},
        {"entry of 600 characters", with_disks("'file:/" + std::string(587, 'x') + ",xvda,w'"), "", {},
         "disk entry too long"},
    });
}

std::string disk_list(int count, const std::string& extra) {
    std::string list;
    // Each entry ends in a comma and a blank, so extra can follow directly. When extra is empty,
    // the list ends in a trailing comma, which the grammar allows.
    for (int i = 0; i < count; ++i) list += "'phy:/dev/vg/d" + std::to_string(i) + ",xvd" + std::to_string(i) + ",w', ";
    return with_disks(list + extra);
}

TEST(DomainConfig, CountLimits) {
    // 32 disks are the most allowed, and the two CD-ROM entries still fit beside them, so the two
    // kinds are counted apart. Index 31 is the last place in the array.
    Parsed p = parse(disk_list(32, "'phy:/dev/sr0,hdc:cdrom,r', ',hdd:cdrom,r'"));
    ASSERT_EQ(p.rc, 0) << p.error;
    EXPECT_EQ(p.config.disk_count, 32u);
    EXPECT_EQ(p.config.skipped_count, 2u);
    EXPECT_STREQ(p.config.disks[31].target, "/dev/vg/d31");

    // One disk more than the limit refuses the whole text; the list is not cut to the first 32.
    p = parse(disk_list(33, ""));
    EXPECT_EQ(p.rc, -1);
    EXPECT_EQ(p.error, "more than 32 disk-like volumes");

    // The skipped entries have a limit of 32 of their own, reached here without a single disk in
    // the list.
    std::string cdroms;
    for (int i = 0; i < 33; ++i) cdroms += "',hd" + std::to_string(i) + ":cdrom,r', ";
    p = parse(with_disks(cdroms));
    EXPECT_EQ(p.rc, -1);
    EXPECT_EQ(p.error, "more than 32 CD-ROM or empty drive entries");
}

TEST(DomainConfig, SizeBoundIs32767Characters) {
    std::string text = "name = 'web'\n#";
    // Pads a comment until the text has exactly kMaxConfigText characters. The start takes 14 and
    // the line end 1, so 32752 x are needed for a total of 32767. The line end has to be there,
    // because a comment without one is refused for another reason.
    text += std::string(kMaxConfigText - text.size() - 1, 'x') + "\n";
    EXPECT_EQ(parse(text).rc, 0);
    // One character over the bound. The message checked below shows that the size was the reason
    // and not the stray x.
    Parsed p = parse(text + "x");
    EXPECT_EQ(p.rc, -1);
    EXPECT_EQ(p.error, "domain configuration is too large (> 32767 bytes)");
}

TEST(DomainConfig, ErrorBufferAndRecordHandling) {
    DomainConfig config;
    // A pattern that is neither zero nor plausible content shows which bytes the reader leaves
    // untouched.
    std::memset(&config, 0xAA, sizeof config);
    char error[16];
    // No byte here is a terminator, so the string comparison below also proves that the reader
    // wrote one.
    std::memset(error, 'z', sizeof error);
    EXPECT_EQ(parse_domain_config(nullptr, &config, MessageBuffer{error, sizeof error}), -1);
    // 15 characters and the terminator fill the 16 bytes.
    EXPECT_STREQ(error, "empty domain co");  // cut, terminated

    // cleared on entry, also when the parse then fails
    std::memset(&config, 0xAA, sizeof config);
    // An empty MessageBuffer gives the reader nowhere to put its message, and the failure must
    // still be reported by the return value.
    EXPECT_EQ(parse_domain_config("name = x", &config, MessageBuffer{}), -1);
    // Any object may be read through unsigned char, so this covers the whole record, including any
    // padding between its fields.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&config);
    for (std::size_t i = 0; i < sizeof config; ++i) ASSERT_EQ(bytes[i], 0u) << i;

    // every byte not filled by a successful parse is zero
    std::memset(&config, 0xAA, sizeof config);
    std::memset(error, 'z', sizeof error);
    ASSERT_EQ(parse_domain_config("name = 'web'\ndisk = [ 'phy:/dev/a,xvda,w' ]", &config,
                                  MessageBuffer{error, sizeof error}), 0);
    EXPECT_STREQ(error, "");
    // Starts from zero, so read-only, the CD-ROM flag and the rest of each character array are
    // expected to be zero. The comparison with memcmp then also covers the bytes after each
    // terminator, which a string comparison would pass over.
    DiskSpec expected{};
    std::strcpy(expected.vdev, "xvda");
    std::strcpy(expected.backend, "phy");
    std::strcpy(expected.target, "/dev/a");
    std::strcpy(expected.format, "raw");
    EXPECT_EQ(std::memcmp(&config.disks[0], &expected, sizeof expected), 0);
    const DiskSpec zero{};
    // Starts at 1, since the first place holds the stored disk; the places after it must look as
    // if never used.
    for (std::size_t i = 1; i < kMaxDisks; ++i) EXPECT_EQ(std::memcmp(&config.disks[i], &zero, sizeof zero), 0);
    // The initializer fills the array with zeros after web, so the comparison covers the full size
    // of the name field.
    char name[kDomainNameSize] = "web";
    EXPECT_EQ(std::memcmp(config.name, name, sizeof name), 0);

    // no record: the outcome is the same
    EXPECT_EQ(parse_domain_config("name = 'web'", nullptr, MessageBuffer{error, sizeof error}), 0);
}

}  // namespace
}  // namespace ruk
