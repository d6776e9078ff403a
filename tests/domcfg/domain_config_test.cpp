// Tests of the domain configuration reader: every disk entry form, the name rules,
// the list's extent, the limits and their messages.
#include "domcfg/domain_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ruk {
namespace {

struct Parsed {
    int rc;
    std::string error;
    DomainConfig config;
};

// The buffer is not initialised but is read after every call, so the parser has to leave a
// terminated string in it on success too, where check_configs expects it to be empty.
Parsed parse(const std::string& text) {
    Parsed p{};
    char error[512];
    p.rc = parse_domain_config(text.c_str(), &p.config, error, sizeof error);
    p.error = error;
    return p;
}

// Supplies a valid name as well, because a missing name is reported ahead of a bad entry and would
// hide the result under test.
std::string with_disks(const std::string& list) { return "name = 'd'\ndisk = [ " + list + " ]\n"; }

// ---------------------------------------------------------------------------------
// One disk entry: stored (vdev, backend, target, format), skipped, or refused.

struct EntryCase {
    std::string entry;
    bool stored;
    std::string vdev, backend, target, format;
    std::string error;  // empty unless refused
};

// An empty format means that the entry names none and the reader must leave the field empty.
EntryCase stored(std::string entry, std::string vdev, std::string backend, std::string target,
                 std::string format = "") {
    return {std::move(entry), true, std::move(vdev), std::move(backend), std::move(target), std::move(format), ""};
}
// Skipped means accepted without being stored: the parse succeeds and disk_count stays 0. A
// refused entry fails the whole parse.
EntryCase skipped(std::string entry) { return {std::move(entry), false, "", "", "", "", ""}; }
// message is formatted with the entry like the reader's own messages
EntryCase refused(std::string entry, const std::string& message) {
    std::string text = message;
    // Only the first "%s" is replaced. The text is finished before the return statement moves
    // entry away, since its content must not be relied on afterwards.
    std::size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, entry);
    return {std::move(entry), false, "", "", "", "", text};
}

void check_entries(const std::vector<EntryCase>& cases) {
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.entry);
        // Double quotes go around the entry, so a case may contain a single quote but not a double
        // one.
        Parsed p = parse(with_disks("\"" + c.entry + "\""));
        if (!c.error.empty()) {
            EXPECT_EQ(p.rc, -1);
            EXPECT_EQ(p.error, c.error);
            continue;
        }
        // A failed ASSERT leaves this function, so the cases after it are not run, while a failed
        // EXPECT lets the loop go on. The count is asserted too because disks[0] is read just
        // below.
        ASSERT_EQ(p.rc, 0) << p.error;
        ASSERT_EQ(p.config.disk_count, c.stored ? 1u : 0u);
        if (!c.stored) continue;
        const DiskSpec& d = p.config.disks[0];
        EXPECT_STREQ(d.vdev, c.vdev.c_str());
        EXPECT_STREQ(d.backend, c.backend.c_str());
        EXPECT_STREQ(d.target, c.target.c_str());
        EXPECT_STREQ(d.format, c.format.c_str());
        // CD-ROM entries are skipped rather than stored, so a stored disk must have this flag at
        // 0.
        EXPECT_EQ(d.is_cdrom, 0);
    }
}

// In this form the first field starts with the backend and a colon. In "tap:qcow:raw:/srv/web.img"
// the backend is tap, the inner prefixes are removed from the target and the last one, raw, gives
// the format. A prefix such as aio is removed without giving a format, and the colons inside an
// iSCSI name stay in the target.
TEST(DiskEntry, DeprecatedPositionalForms) {
    // Lengths are tested in pairs around the limit: a vdev of 23 characters is stored and one of
    // 24 refused, and a backend of 15 is stored and one of 16 refused. Too long a name is an error
    // and is not cut, unlike a target.
    check_entries({
        stored("phy:/dev/vg0/web,xvda,w", "xvda", "phy", "/dev/vg0/web"),
        stored("file:/srv/img/data.img,xvdb,w", "xvdb", "file", "/srv/img/data.img"),
        stored("tap:aio:/srv/img/web.img,xvdb,w", "xvdb", "tap", "/srv/img/web.img"),
        stored("tap:tapdisk:aio:/srv/img/web.img,xvdb,w", "xvdb", "tap", "/srv/img/web.img"),
        stored("tap2:tapdisk:aio:/srv/web.img,xvda,w", "xvda", "tap2", "/srv/web.img"),
        // the prefix the driver strips names the image format, innermost wins
        stored("tap:qcow2:/srv/web.qcow2,xvda,w", "xvda", "tap", "/srv/web.qcow2", "qcow2"),
        stored("tap:tapdisk:vhd:/srv/web.vhd,xvda,w", "xvda", "tap", "/srv/web.vhd", "vhd"),
        stored("tap:qcow:raw:/srv/web.img,xvda,w", "xvda", "tap", "/srv/web.img", "raw"),
        stored("qcow2:/srv/web.qcow2,xvda,w", "xvda", "qcow2", "/srv/web.qcow2", "qcow2"),
        stored("vhd:/srv/web.vhd,xvda,w", "xvda", "vhd", "/srv/web.vhd", "vhd"),
        stored("iscsi:iqn.2001-05.com.example:disk1,xvda,w", "xvda", "iscsi", "iqn.2001-05.com.example:disk1"),
        stored(" phy : /dev/vg0/web , xvda , w ", "xvda", "phy", "/dev/vg0/web"),
        stored("phy:/dev/vg0/web,xvda", "xvda", "phy", "/dev/vg0/web"),
        stored("phy:/dev/vg0/web,xvda:disk,w", "xvda", "phy", "/dev/vg0/web"),
        stored("phy:/dev/vg0/web,xvda,w,devtype=disk", "xvda", "phy", "/dev/vg0/web"),
        refused("phy:/dev/vg0/web", "disk entry '%s': missing vdev"),
        refused("phy:/dev/vg0/web,,w", "disk entry '%s': empty vdev"),
        refused("phy:/dev/sr0,:cdrom,r", "disk entry '%s': empty vdev"),
        refused("phy:/dev/x," + std::string(24, 'v') + ",w", "disk entry '%s': vdev or backend name too long"),
        stored("phy:/dev/x," + std::string(23, 'v') + ",w", std::string(23, 'v'), "phy", "/dev/x"),
        refused(std::string(16, 'b') + ":/dev/x,xvda,w", "disk entry '%s': vdev or backend name too long"),
        stored(std::string(15, 'b') + ":/dev/x,xvda,w", "xvda", std::string(15, 'b'), "/dev/x"),
        // an entry that starts with a comma but names no CD-ROM keeps the deprecated rules
        refused(",xvda,w", "disk entry '%s': expected backend:target,vdev,mode"),
    });
}

// This form has no backend in front, so it follows from the path and format: a path under /dev/
// with format raw or none gives phy, and an image path gives file. An explicit backendtype=
// replaces that choice.
TEST(DiskEntry, CurrentPositionalForms) {
    // The format must be a known name in lower case, so "RAW" is refused, while an empty field
    // means that none was given. Words after the vdev that the reader does not know, such as
    // "extra", are accepted. A later vdev= or target= supplies the value for its field, so
    // target=/srv/a,b.img replaces the "x" in front.
    check_entries({
        stored("/dev/vg/guest-volume,raw,xvda,rw", "xvda", "phy", "/dev/vg/guest-volume", "raw"),
        stored("/dev/vg/guest-volume,,hda", "hda", "phy", "/dev/vg/guest-volume"),
        stored("/srv/xen/web.img,,xvda,rw", "xvda", "file", "/srv/xen/web.img"),
        stored("/srv/xen/web.qcow2,qcow2,xvda,rw", "xvda", "file", "/srv/xen/web.qcow2", "qcow2"),
        stored(" /srv/a.img , raw , xvda , rw ", "xvda", "file", "/srv/a.img", "raw"),
        // a ":" after a "/" belongs to the path, it does not end a backend
        stored("/dev/disk/by-path/pci-0000:00:1f.2-ata-1,raw,xvda,rw", "xvda", "phy",
               "/dev/disk/by-path/pci-0000:00:1f.2-ata-1", "raw"),
        stored("/dev/vg/db,raw,xvdb,rw,discard,direct-io-safe", "xvdb", "phy", "/dev/vg/db", "raw"),
        stored("/dev/vg/db,raw,xvdb,rw,backendtype=qdisk", "xvdb", "qdisk", "/dev/vg/db", "raw"),
        stored("/dev/vg/db,,rw,vdev=xvdb", "xvdb", "phy", "/dev/vg/db"),
        // target= takes the rest of the entry, commas included
        stored("x,raw,xvda,target=/srv/a,b.img", "xvda", "file", "/srv/a,b.img", "raw"),
        stored("/dev/vg/db,raw,xvdb,rw,extra", "xvdb", "phy", "/dev/vg/db", "raw"),
        skipped("/root/image.iso,,hdc,cdrom"),
        skipped("/root/image.iso,raw,hdc,ro,devtype=cdrom"),
        skipped("/root/image.iso,,hdc:cdrom,r"),
        // an older entry without a backend: xl refuses "xvda" as a format as well
        refused("/dev/vg0/web,xvda,w", "disk entry '%s': unknown format"),
        refused("/dev/vg0/web,RAW,xvda", "disk entry '%s': unknown format"),
        refused("/dev/vg0/web", "disk entry '%s': missing vdev"),
        refused("/dev/vg0/web,raw", "disk entry '%s': missing vdev"),
        refused("/dev/vg0/web,raw,,rw", "disk entry '%s': empty vdev"),
        refused("/dev/x,raw," + std::string(24, 'v'), "disk entry '%s': vdev or backend name too long"),
        refused("/dev/x,raw,xvda,backendtype=" + std::string(16, 'b'), "disk entry '%s': backend name too long"),
    });
}

// Here the keys may come in any order, blanks around them and empty fields are ignored, and a
// repeated key takes its last value. The two required values differ in weight: without a target
// the entry counts as an empty drive and is skipped, but with a target and no vdev it is refused.
TEST(DiskEntry, KeyValueForms) {
    // The backend depends on the format as well as on the path. "/dev/x" with vhd or qed gives
    // file, although the same kind of path without a format gives phy.
    check_entries({
        stored("format=raw, vdev=xvda, access=rw, target=/dev/vg0/web", "xvda", "phy", "/dev/vg0/web", "raw"),
        stored("vdev=xvda, target=/dev/vg0/web", "xvda", "phy", "/dev/vg0/web"),
        stored("vdev=xvda, target=/srv/web.img", "xvda", "file", "/srv/web.img"),
        stored("vdev=xvda, target=/dev/vg0/web.qcow2, format=qcow2", "xvda", "file", "/dev/vg0/web.qcow2", "qcow2"),
        stored("vdev=xvda,format=vhd,target=/dev/x", "xvda", "file", "/dev/x", "vhd"),
        stored("vdev=xvda, format=qed, target=/dev/x", "xvda", "file", "/dev/x", "qed"),
        stored("vdev=xvda, backendtype=qdisk, target=/srv/web.img", "xvda", "qdisk", "/srv/web.img"),
        stored("vdev=xvda, vdev=xvdb, target=/dev/a, target=/dev/b", "xvdb", "phy", "/dev/b"),
        stored(" vdev = xvda ,, script=block-iscsi , target = iqn.x:disk1 ", "xvda", "file", "iqn.x:disk1"),
        // unlike xl, a comma ends the target here too
        stored("vdev=xvda, target=/srv/a,b.img", "xvda", "file", "/srv/a"),
        skipped("format=raw, vdev=hdc, devtype=cdrom, target=/srv/iso/a.iso"),
        skipped("vdev=hdc, access=ro, cdrom, target=/srv/iso/a.iso"),
        skipped("vdev=xvdc, access=r"),
        skipped("vdev=xvdc, target="),
        refused("target=/dev/vg0/web", "disk entry '%s': missing vdev="),
        refused("vdev=, target=/dev/vg0/web", "disk entry '%s': missing vdev="),
        refused("vdev=" + std::string(24, 'v') + ", target=/dev/x", "disk entry '%s': vdev too long"),
        stored("vdev=" + std::string(23, 'v') + ", target=/dev/x", std::string(23, 'v'), "phy", "/dev/x"),
        refused("vdev=xvda, backendtype=" + std::string(16, 'b') + ", target=/x",
                "disk entry '%s': backend name too long"),
    });
}

// A CD-ROM is recognised from ":cdrom" after the vdev, from a bare "cdrom" word and from
// devtype=cdrom. An ordinary disk without a target, as in "phy:,xvda,w", is passed over in the
// same way.
TEST(DiskEntry, CdromAndEmptyDrivesAreSkipped) {
    // The entries with a leading comma work only because they name a CD-ROM. The similar ",xvda,w"
    // is refused in the test of the deprecated forms above.
    check_entries({
        skipped("phy:/dev/sr0,hdc:cdrom,r"),
        skipped("phy:/dev/sr0,hdc : cdrom,r"),
        skipped("file:/srv/iso/a.iso,hdc,r,devtype=cdrom"),
        skipped("phy:,xvda,w"),
        // the deprecated empty drive: no target, a CD-ROM named in the vdev field
        skipped(",hdc:cdrom,r"),
        skipped(",hdc:cdrom"),
        skipped(",,hdc,cdrom"),
    });
}

TEST(DiskEntry, TargetsAreCutAt511Characters) {
    // The path has 5 + 550 = 555 characters, over the target limit of 511. The longest entry built
    // from it has 18 + 555 = 573, which stays below the limit of 600 for an entry, so only the cut
    // of the target is tested.
    const std::string path = "/srv/" + std::string(550, 'x');
    for (const std::string& entry : {"file:" + path + ",xvda,w", "vdev=xvda, target=" + path, path + ",,xvda"}) {
        SCOPED_TRACE(entry.substr(0, 30));
        Parsed p = parse(with_disks("'" + entry + "'"));
        ASSERT_EQ(p.rc, 0) << p.error;
        // The cut is silent: the parse succeeds and keeps the first 511 characters.
        EXPECT_EQ(std::string(p.config.disks[0].target), path.substr(0, 511));
    }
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

// Compared as a whole with the reader's message, so a change of wording there needs the same
// change here.
const std::string kNoName =
    "the domain configuration has no 'name = \"...\"' entry (required: ruk_domsave names its backup "
    "jobs after it, since Xen domain names are unique per host)";

// An empty error marks a case as accepted, and only then are name and targets compared. For a
// refused case those two fields are not looked at.
void check_configs(const std::vector<ConfigCase>& cases) {
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.what);
        Parsed p = parse(c.text);
        if (!c.error.empty()) {
            EXPECT_EQ(p.rc, -1);
            EXPECT_EQ(p.error, c.error);
            continue;
        }
        ASSERT_EQ(p.rc, 0) << p.error;
        EXPECT_EQ(p.error, "");
        EXPECT_STREQ(p.config.name, c.name.c_str());
        std::vector<std::string> targets;
        // Collecting the targets and comparing the lists as a whole catches a missing, an extra
        // and a misplaced disk with one check.
        for (std::size_t i = 0; i < p.config.disk_count; ++i) targets.emplace_back(p.config.disks[i].target);
        EXPECT_EQ(targets, c.targets);
    }
}

// The search ends at the first name that is not empty or is malformed. An empty name lets a later
// one count, but "name = x" fails the parse even if a good line follows.
TEST(DomainConfig, NameRules) {
    // The value must open and close its quotes on the line of the key, and the other kind of quote
    // may appear inside. At 255 characters a name is accepted, at 256 it is refused as malformed
    // and not cut.
    check_configs({
        {"first name wins", "name = 'web01'\nname = 'other'\n", "web01", {}, ""},
        {"double quotes, other quote inside", "name = \"it's\"\n", "it's", {}, ""},
        {"blanks and CR before, tabs around =", " \t\rname\t=\t'web' # comment\r\n", "web", {}, ""},
        {"empty name lets a later one count", "name = ''\nname = 'db'\n", "db", {}, ""},
        {"only an empty name", "name = ''\n", "", {}, kNoName},
        {"unquoted", "name = web01\n", "", {}, "malformed 'name' entry"},
        {"quote not closed on its line", "name = 'web\n'\n", "", {}, "malformed 'name' entry"},
        {"value on the next line", "name =\n'web'\n", "", {}, "malformed 'name' entry"},
        {"255 characters", "name = '" + std::string(255, 'n') + "'", std::string(255, 'n'), {}, ""},
        {"256 characters", "name = '" + std::string(256, 'n') + "'", "", {}, "malformed 'name' entry"},
        {"names and # name are other keys", "names = 'a'\n# name = 'b'\nname='c'", "c", {}, ""},
        {"empty text", "", "", {}, kNoName},
        {"no name, bad entry", "disk = [ 'nonsense' ]\n", "", {}, kNoName},
        {"name after a bad first one is not reached", "name = x\nname = 'y'\n", "", {}, "malformed 'name' entry"},
    });
}

// These cases and those for the name fix which error is reported when there are several. An
// unterminated list comes before a missing name, and a missing name comes before a bad entry. The
// reader therefore has to find the extent of the list first, then the name, and only then judge
// the entries.
TEST(DomainConfig, DiskListExtentAndEntries) {
    // The end of the list is the first "]" outside quotes and comments. A backslash keeps the
    // quote after it from closing the entry, and both characters stay in the target. The last two
    // cases sit on the length limit: 6 + 586 + 7 = 599 characters pass, with the target cut to
    // 511, and one more is refused.
    check_configs({
        {"no disk line", "name = 'web'\nmemory = 512\n", "web", {}, ""},
        {"empty list", "name = 'web'\ndisk = [ ]\n", "web", {}, ""},
        {"empty entry", "name = 'web'\ndisk = [ '' ]\n", "web", {}, ""},
        {"list over two lines, disk before name",
         "disk = [ 'phy:/dev/vg0/web,xvda,w',\n 'file:/srv/img/data.img,xvdb,w' ]\nname = 'web'\n",
         "web",
         {"/dev/vg0/web", "/srv/img/data.img"},
         ""},
        {"first disk line wins, disks= and diskname= are other keys",
         "name='w'\ndisks = [ 'x' ]\ndiskname = 'y'\ndisk=['phy:/dev/a,xvda,w']\ndisk = [ 'phy:/dev/b,xvdb,w' ]\n",
         "w",
         {"/dev/a"},
         ""},
        {"bracket, hash and escaped quote inside an entry", "name='w'\ndisk = [ 'phy:/dev/a]#\\'b,xvda,w' ]", "w",
         {"/dev/a]#\\'b"}, ""},
        {"commented-out entry inside the list",
         "name='w'\ndisk = [ 'phy:/dev/a,xvda,w',\n# 'phy:/dev/b,xvdb,w',\n  'phy:/dev/c,xvdc,w' # last\n]\n",
         "w",
         {"/dev/a", "/dev/c"},
         ""},
        {"a quote or bracket in a comment does not end the list",
         "name='w'\ndisk = [ # it's ] here\n 'phy:/dev/a,xvda,w' ]\n",
         "w",
         {"/dev/a"},
         ""},
        {"nested list", "name='w'\ndisk = [ ['phy:/dev/vg0/web,xvda,w'] ]\n", "", {},
         "malformed disk entry (expected a quoted string)"},
        {"unquoted word", "name='w'\ndisk = [ phy ]\n", "", {}, "malformed disk entry (expected a quoted string)"},
        {"'[' on the next line", "name='w'\ndisk =\n[ 'phy:/dev/a,xvda,w' ]\n", "", {}, "'disk' must be a [...] list"},
        {"not a list", "name='w'\ndisk = 'phy:/dev/a,xvda,w'\n", "", {}, "'disk' must be a [...] list"},
        {"no closing bracket", "name='w'\ndisk = [ 'phy:/dev/a,xvda,w'\n", "", {}, "unterminated 'disk = [...]' list"},
        {"backslash last", "name='w'\ndisk = [ 'a\\", "", {}, "unterminated 'disk = [...]' list"},
        {"closing quote last", "name='w'\ndisk = [ 'a'", "", {}, "unterminated 'disk = [...]' list"},
        {"bracket only in a final comment", "name='w'\ndisk = [ 'a' # ]", "", {}, "unterminated 'disk = [...]' list"},
        {"unterminated list before a missing name", "disk = [ 'a'\n", "", {}, "unterminated 'disk = [...]' list"},
        {"entry of 599 characters", with_disks("'file:/" + std::string(586, 'x') + ",xvda,w'"), "d",
         {"/" + std::string(511 - 1, 'x')}, ""},
        {"entry of 600 characters", with_disks("'file:/" + std::string(587, 'x') + ",xvda,w'"), "", {},
         "disk entry too long"},
    });
}

// Each entry ends with a comma, so with an empty extra the list has a trailing comma before its
// bracket, which the reader must accept. The vdevs run from xvd0 upwards, so they differ for any
// count.
std::string disk_list(int count, const std::string& extra) {
    std::string list;
    for (int i = 0; i < count; ++i) list += "'phy:/dev/vg/d" + std::to_string(i) + ",xvd" + std::to_string(i) + ",w', ";
    return with_disks(list + extra);
}

TEST(DomainConfig, ThirtyTwoDisksAtMost) {
    // The list has 34 entries, but the two CD-ROM drives are skipped and do not count towards the
    // limit. Disk 31 is the last one that fits and must hold the last real entry.
    Parsed p = parse(disk_list(32, "'phy:/dev/sr0,hdc:cdrom,r', ',hdd:cdrom,r'"));
    ASSERT_EQ(p.rc, 0) << p.error;
    EXPECT_EQ(p.config.disk_count, 32u);
    EXPECT_STREQ(p.config.disks[31].target, "/dev/vg/d31");

    // One real disk more must fail the parse as a whole instead of leaving out the last disk.
    p = parse(disk_list(33, ""));
    EXPECT_EQ(p.rc, -1);
    EXPECT_EQ(p.error, "more than 32 disk-like volumes");
}

TEST(DomainConfig, SizeBoundIs32767Characters) {
    std::string text = "name = 'web'\n#";
    // The rest is filled up as a comment, so the length is the only thing tested. The start has 14
    // characters, and the fill brings the text to exactly kMaxConfigText, the longest accepted
    // size. One more character is then refused.
    text += std::string(kMaxConfigText - text.size(), 'x');
    EXPECT_EQ(parse(text).rc, 0);
    Parsed p = parse(text + "x");
    EXPECT_EQ(p.rc, -1);
    EXPECT_EQ(p.error, "domain configuration is too large (> 32767 bytes)");
}

TEST(DomainConfig, ErrorBufferAndRecordHandling) {
    DomainConfig config;
    // Filling the record with a value other than zero makes each byte that the parser fails to
    // write visible.
    std::memset(&config, 0xAA, sizeof config);
    char error[16];
    std::memset(error, 'z', sizeof error);
    // A null text is an error of its own and must not be read. Its message is longer than the
    // 16-byte buffer, so 15 characters and the terminator remain.
    EXPECT_EQ(parse_domain_config(nullptr, &config, error, sizeof error), -1);
    EXPECT_STREQ(error, "empty domain co");  // cut, terminated

    // cleared on entry, also when the parse then fails
    std::memset(&config, 0xAA, sizeof config);
    // A null error buffer of size 0 is allowed; the caller then has just the return code.
    EXPECT_EQ(parse_domain_config("name = x", &config, nullptr, 0), -1);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&config);
    // The check covers the raw bytes, including any padding between the members, so the record has
    // to be cleared as one block of memory and not member by member.
    for (std::size_t i = 0; i < sizeof config; ++i) ASSERT_EQ(bytes[i], 0u) << i;

    // every byte not filled by a successful parse is zero
    std::memset(&config, 0xAA, sizeof config);
    std::memset(error, 'z', sizeof error);
    ASSERT_EQ(parse_domain_config("name = 'web'\ndisk = [ 'phy:/dev/a,xvda,w' ]", &config, error, sizeof error), 0);
    EXPECT_STREQ(error, "");
    // Starts as zeros, so comparing the whole record also checks the bytes after each string's
    // terminator, the empty format and the CD-ROM flag.
    DiskSpec expected{};
    std::strcpy(expected.vdev, "xvda");
    std::strcpy(expected.backend, "phy");
    std::strcpy(expected.target, "/dev/a");
    EXPECT_EQ(std::memcmp(&config.disks[0], &expected, sizeof expected), 0);
    const DiskSpec zero{};
    // Starts at 1 because slot 0 holds the one disk; the unused slots must still be zero.
    for (std::size_t i = 1; i < kMaxDisks; ++i) EXPECT_EQ(std::memcmp(&config.disks[i], &zero, sizeof zero), 0);
    // Initialising the array from a short literal sets the rest to zero, so the comparison covers
    // the whole field and not just "web".
    char name[kDomainNameSize] = "web";
    EXPECT_EQ(std::memcmp(config.name, name, sizeof name), 0);

    // no record: the outcome is the same
    EXPECT_EQ(parse_domain_config("name = 'web'", nullptr, error, sizeof error), 0);
}

// A match gives the place of the first character after the "=" and its blanks: in "name = 'web'"
// the "=" is at 5 and the value at 7. For "name =" it is 6, the end of the line, so a key without
// a value still matches and the caller must check for that end before reading.
TEST(MatchConfigKey, Table) {
    struct Case {
        std::string line;
        const char* key;
        long value_at;  // -1: no match
    } cases[] = {
        {"name = 'web'", "name", 7},  {"name\t=\t'web'", "name", 7}, {"name='web'", "name", 5},
        {"name =", "name", 6},        {"names = 'x'", "name", -1},   {"name", "name", -1},
        {"nam", "name", -1},          {"Name = 'x'", "name", -1},    {"# name = 'x'", "name", -1},
        {"diskname = 'x'", "disk", -1}, {"disk [", "disk", -1},      {"name : 'x'", "name", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // the line ends where the caller says, not at a NUL
        std::string buffer = c.line + "= '!'";
        // For the line "name" the buffer holds "name= '!'", which would match at 6 if the scan ran
        // past the end it was given. The expected result is no match.
        const char* begin = buffer.data();
        const char* got = match_config_key(begin, begin + c.line.size(), c.key);
        EXPECT_EQ(got == nullptr ? -1 : got - begin, c.value_at);
    }
}

}  // namespace
}  // namespace ruk
