// Tests of the configuration rewrite: the name, disk and vif rules, MAC removal,
// byte-for-byte copies of everything else, and the failures before any output.
#include "domcfg/rewrite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace ruk {
namespace {

// Runs rewrite_domain_config on small in-memory configurations and compares return code, output
// text and error message with exact strings. Each test passes a source and a remap list to the
// local rewrite(), which owns the buffers and hands back a Result of plain strings; remap() builds
// the list entries. Nothing is shared between tests except one constant remap list, so they can
// run in any order. Because whole outputs are compared, a change in spacing, quoting or statement
// order fails here even if the configuration still means the same.
DiskRemap remap(const char* vdev, const char* backend, const char* target) {
    // Zeroing the record first is what terminates the fields: strncpy copies at most size - 1
    // bytes and adds no terminator to a longer string, which is cut without notice.
    DiskRemap r{};
    std::strncpy(r.vdev, vdev, sizeof r.vdev - 1);
    std::strncpy(r.backend, backend, sizeof r.backend - 1);
    std::strncpy(r.target, target, sizeof r.target - 1);
    return r;
}

struct Result {
    int rc;
    std::string output;
    std::string error;
};

// The defaults rename to "web2" and drop MAC settings, so a test that passes only a source and
// remaps exercises both rules.
Result rewrite(const std::string& source, const std::vector<DiskRemap>& remaps, const char* new_name = "web2",
               bool keep = false, std::size_t output_size = kRewriteOutputSize) {
    // The filler is not a zero byte, so the terminator that ends the output string must have been
    // written by the rewrite. The extra element keeps data() pointing at real storage when
    // output_size is 0.
    std::vector<char> output(output_size + 1, 'z');
    char error[kRewriteErrorSize];
    Result r{};
    r.rc = rewrite_domain_config(source.c_str(), remaps.data(), remaps.size(), keep, new_name, output.data(),
                                 output_size, MessageBuffer{error, sizeof error});
    // With size 0 the rewrite has no room even for a terminator, so the buffer is not read as a
    // string.
    r.output = output_size > 0 ? output.data() : "";
    r.error = error;
    return r;
}

const std::vector<DiskRemap> kWebDisk = {remap("xvda", "phy", "/dev/vg1/web2-xvda")};

TEST(Rewrite, NameStatementForms) {
    struct Case {
        std::string source, expected;
    } cases[] = {
        {"name = 'web'\n", "name = 'web2'\n"},
        {"name = \"web\" # the web server\n", "name = \"web2\"\n"},
        {"  \tname='web'\n", "name = 'web2'\n"},
        {"name = 'web'", "name = 'web2'"},
        // one effective statement is left, where the last one stood
        {"name = 'web'\nvcpus = 1\nname += '-01' # suffix\n", "vcpus = 1\nname = 'web2'\n"},
        {"name = 'a'; memory = 512; name = 'b'\n", "memory = 512; name = 'web2'\n"},
        {"memory = 512; name = 'a'\nname = 'b'; vcpus = 2\n", "memory = 512; \nname = 'web2'; vcpus = 2\n"},
    };
    // The new value takes the quote style of the statement it replaces, and a comment after the
    // name is dropped. An earlier name alone on its line goes with the line; one that shares a
    // line leaves the rest, so "memory = 512; name = 'a'" becomes "memory = 512; " with its line
    // feed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        Result r = rewrite(c.source, {});
        ASSERT_EQ(r.rc, 0) << r.error;
        EXPECT_EQ(r.output, c.expected);
    }
    // without a new name the name statements stay as they are
    for (const char* none : {static_cast<const char*>(nullptr), ""})
        EXPECT_EQ(rewrite("  name = 'web' # x\nname += 'b'\n", {}, none).output, "  name = 'web' # x\nname += 'b'\n");
    // quotes and backslashes in the new name are escaped as xl reads them
    EXPECT_EQ(rewrite("name = 'web'\n", {}, "it's").output, "name = 'it\\'s'\n");
    EXPECT_EQ(rewrite("name = \"web\"\n", {}, "a'b\"c\\").output, "name = \"a'b\\\"c\\\\\"\n");
}

TEST(Rewrite, DiskStatementsBecomeOne) {
    // The remap list names only xvda. The CD-ROM hdc needs no remap and disappears from the result
    // instead of causing an error.
    Result r = rewrite(
        "name = 'web'\n"
        "disk = [ 'phy:/dev/vg0/web,xvda,w',\n"
        "         'phy:/dev/sr0,hdc:cdrom,r' ] # disks\n"
        "vcpus = 2\n",
        kWebDisk);
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(r.output, "name = 'web2'\ndisk = [ 'phy:/dev/vg1/web2-xvda,xvda,w' ] # disks\nvcpus = 2\n");

    // spread over statements: earlier ones go, the rest of a ';' line stays
    r = rewrite("name='web'\ndisk = [ 'phy:/dev/old,xvda,w' ]\n  disk = [ 'vdev=xvdb, access=ro, target=/srv/b.img' ]\n"
                "memory = 512; disk += [ '/dev/vg0/web,raw,xvda,rw' ] # data\nvcpus = 1\n",
                {remap("xvda", "phy", "/dev/vg1/a"), remap("xvdb", "file", "/srv/restore/b.img")});
    ASSERT_EQ(r.rc, 0) << r.error;
    // The second "disk =" replaces the first, so /dev/old plays no part and xvdb comes before the
    // xvda that += appends. The single list stands at the last statement and is written with "=",
    // and access=ro and rw become r and w in the short form.
    EXPECT_EQ(r.output,
              "name = 'web2'\nmemory = 512; disk = [ 'file:/srv/restore/b.img,xvdb,r', 'phy:/dev/vg1/a,xvda,w' ]"
              " # data\nvcpus = 1\n");

    r = rewrite("name='web'\ndisk = [ ]\n", {});
    EXPECT_EQ(r.output, "name = 'web2'\ndisk = [  ]\n");
}

TEST(Rewrite, FormatAndAccessAreKept) {
    Result r = rewrite("name='web'\ndisk = [ 'tap:qcow2:/srv/web.qcow2,xvda,w', '/srv/d.vhd,vhd,xvdb,ro' ]\n",
                       {remap("xvda", "file", "/srv/r/web.qcow2"), remap("xvdb", "phy", "/dev/vg1/d")});
    ASSERT_EQ(r.rc, 0) << r.error;
    // A format other than raw needs the key=value form, which names the format but not the
    // backend: qcow2 and vhd come from the source entries, only the targets from the remaps.
    EXPECT_EQ(r.output,
              "name = 'web2'\ndisk = [ 'format=qcow2, vdev=xvda, access=rw, target=/srv/r/web.qcow2', "
              "'format=vhd, vdev=xvdb, access=ro, target=/dev/vg1/d' ]\n");
}

TEST(Rewrite, EntriesThatWouldReadBackOtherwise) {
    // a quote in a target, a vdev with ":cdrom", a target that starts with a driver
    // prefix, a comma, a final comma: the plain form would read back as another disk
    Result r = rewrite("name='web'\ndisk = [ \"phy:/srv/it's.img,xvda,w\", 'vdev=hdb:cdrom, target=/dev/b',"
                       " 'vdev=xvdc, target=aio:/srv/c.img', 'vdev=xvdd, target=/d' ]\n",
                       {remap("xvda", "file", "/srv/it's.img"), remap("hdb:cdrom", "phy", "/dev/vg1/b"),
                        remap("xvdc", "file", "aio:/srv/c.img"), remap("xvdd", "file", "/srv/a,b,")});
    ASSERT_EQ(r.rc, 0) << r.error;
    // The first entry stays short, since its quote only needs escaping once the list is written in
    // single quotes. The last target, /srv/a,b, is written with its final comma doubled.
    EXPECT_EQ(r.output,
              "name = 'web2'\ndisk = [ 'file:/srv/it\\'s.img,xvda,w', "
              "'format=raw, vdev=hdb:cdrom, access=rw, target=/dev/vg1/b', "
              "'format=raw, vdev=xvdc, access=rw, target=aio:/srv/c.img', "
              "'format=raw, vdev=xvdd, access=rw, target=/srv/a,b,,' ]\n");

    // no form reads back: a line feed ends target= in xl
    r = rewrite("name='web'\ndisk = [ '/srv/a.qcow2,qcow2,xvda' ]\n", {remap("xvda", "file", "/srv/a\nb")});
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.error, "xvda: the restored disk cannot be written as a disk entry");
}

TEST(Rewrite, MacRemoval) {
    struct Case {
        const char* list;
        const char* expected;
    } cases[] = {
        {"'mac=00:16:3e:11:22:33, bridge=xenbr0'", "'bridge=xenbr0'"},
        {"'bridge=xenbr0,mac=00:16:3e:11:22:33'", "'bridge=xenbr0'"},
        {"'bridge=xenbr0 , mac=00:16:3e:11:22:33 '", "'bridge=xenbr0  '"},
        {"\"mac=00:16:3e:11:22:33, it's\"", "\"it's\""},
        {"'mac=00:16:3e:11:22:33'", "''"},
        {"'MAC=00:16:3E:11:22:33,bridge=x'", "'bridge=x'"},
        {"'mac=00-16-3e-11-22-33,bridge=x'", "'mac=00-16-3e-11-22-33,bridge=x'"},
        {"'mac=00:16:3e:11:22,bridge=x'", "'mac=00:16:3e:11:22,bridge=x'"},
        {"'ip=10.0.0.2 ,mac=00:16:3E:AA:BB:CC,bridge=xenbr0'", "'ip=10.0.0.2 ,bridge=xenbr0'"},
        {"'a', 'mac=00:16:3e:11:22:33', 'mac=00:16:3e:11:22:34,b'", "'a', '', 'b'"},
        // only a whole piece goes: a seventh pair or a prefix is not a MAC setting
        {"'mac=00:16:3e:11:22:334,b'", "'mac=00:16:3e:11:22:334,b'"},
        {"'xmac=00:16:3e:11:22:33,b'", "'xmac=00:16:3e:11:22:33,b'"},
        // escapes cannot hide one
        {"'bridge=\\'x\\',\\155mac=00:16:3e:11:22:33'", "'bridge=\\'x\\''"},
    };
    // The list sits directly between the brackets, so spaces around the entries are compared too.
    // A removed setting takes one neighbouring comma with it, and an entry that held nothing else
    // stays as '', which keeps the number and order of interfaces.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        Result r = rewrite(std::string("name='web'\nvif = [") + c.list + "] # nics\n", {});
        ASSERT_EQ(r.rc, 0) << r.error;
        EXPECT_EQ(r.output, std::string("name = 'web2'\nvif = [") + c.expected + "] # nics\n");
    }
}

TEST(Rewrite, KeepNetworkIdentityOnlyNormalisesTheOpening) {
    // A null name and keep = true switch off both other edits, so only "\tvif=\t[" changes, to
    // "vif = [". The line break inside the list, the comment and the missing final line feed
    // survive.
    Result r = rewrite("name='web'\n\tvif=\t[ 'mac=00:16:3e:11:22:33, bridge=xenbr0',\n 'bridge=b2' ]  # x\nvcpus=1",
                       {}, nullptr, true);
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(r.output, "name='web'\nvif = [ 'mac=00:16:3e:11:22:33, bridge=xenbr0',\n 'bridge=b2' ]  # x\nvcpus=1");
}

TEST(Rewrite, VifStatementsBecomeOne) {
    Result r = rewrite("name='web'\nvif = [ 'mac=00:16:3e:11:22:33,bridge=a' ]\nvcpus = 1; vif += [ \"bridge=b, "
                       "mac=00:16:3e:11:22:34\" ]\n",
                       {});
    ASSERT_EQ(r.rc, 0) << r.error;
    // Entries are joined in source order and each keeps its own quotes, here one single and one
    // double.
    EXPECT_EQ(r.output, "name = 'web2'\nvcpus = 1; vif = [ 'bridge=a', \"bridge=b\" ]\n");
    // Merging does not depend on the keep flag; only the MAC removal does.
    r = rewrite("name='web'\nvif = [ 'mac=00:16:3e:11:22:33,bridge=a' ]\nvif += [ 'bridge=b' ]\n", {}, nullptr, true);
    EXPECT_EQ(r.output, "name='web'\nvif = [ 'mac=00:16:3e:11:22:33,bridge=a', 'bridge=b' ]\n");
}

TEST(Rewrite, OtherStatementsAreCopiedByteForByte) {
    // Each line resembles something the rewrite edits without being it: a name in a comment, the
    // longer keys disks and vifs, a vif that is a string, and "disk = [" inside a quoted value.
    const std::string other =
        "# name = 'old'\n"
        "disks = [ 'x' ]\n"
        "vif = 'not a list'\n"
        "\n"
        "  memory = 1024   \n"
        "extra = \"console=hvc0 disk = [\"; cpus = [ 1, [ 2 ] ] # x\n"
        "vifs = [ 'mac=00:16:3e:11:22:33' ]\n"
        "on_crash = 'restart'";
    Result r = rewrite("name = 'web'\n" + other, {});
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(r.output, "name = 'web2'\n" + other);
}

TEST(Rewrite, FailuresBeforeAnyOutput) {
    const std::string two_disks = "name='web'\ndisk = [ 'phy:/dev/a,xvda,w', 'phy:/dev/b,xvdb,w' ]\n";
    struct Case {
        const char* what;
        std::string source;
        std::vector<DiskRemap> remaps;
        std::string error;
    } cases[] = {
        {"no remap for the second disk", two_disks, {remap("xvda", "phy", "/dev/x")},
         "xvdb: no remap entry given for this disk"},
        {"vdev compared exactly", two_disks, {remap("xvdb", "phy", "/dev/x"), remap("XVDA", "phy", "/dev/y")},
         "xvda: no remap entry given for this disk"},
        {"empty remap list", two_disks, {}, "xvda: no remap entry given for this disk"},
        {"reader refuses", "disk = [ ]\n", {}, std::string("cannot parse the source configuration: ") +
             "the domain configuration has no 'name = \"...\"' entry (required: ruk_domsave names its backup "
             "jobs after it, since Xen domain names are unique per host)"},
        {"too large", "name='web'\n#" + std::string(kMaxConfigText, 'x'), {},
         "cannot parse the source configuration: domain configuration is too large (> 32767 bytes)"},
        {"unterminated vif list", "name='web'\ndisk = [ ]\nvif = [ 'bridge=xenbr0'\nmemory = 512\n", {},
         "cannot parse the source configuration: line 4: syntax error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = rewrite(c.source, c.remaps);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.output, "");
    }
    // an absent remap array is an empty list
    char out[64], error[kRewriteErrorSize];
    // The count of 2 is passed on purpose: with a null array it must not lead to any read.
    EXPECT_EQ(rewrite_domain_config(two_disks.c_str(), nullptr, 2, false, "x", out, sizeof out,
                                    MessageBuffer{error, sizeof error}), -1);
    EXPECT_STREQ(error, "xvda: no remap entry given for this disk");
}

TEST(Rewrite, OutputBufferLimit) {
    const std::string source = "name = 'web'\ndisk = [ 'phy:/dev/a,xvda,w' ]\nvif = [ 'bridge=b' ]\nvcpus = 2\n";
    const std::vector<DiskRemap> remaps = {remap("xvda", "phy", "/dev/vg1/a")};
    // The unrestricted result supplies both the reference text and the exact length from which the
    // tight sizes below are derived.
    Result full = rewrite(source, remaps);
    ASSERT_EQ(full.rc, 0) << full.error;
    // exactly enough room for the text and its terminating byte
    Result fits = rewrite(source, remaps, "web2", false, full.output.size() + 1);
    EXPECT_EQ(fits.rc, 0);
    EXPECT_EQ(fits.output, full.output);
    // The first size is one byte short, holding the text but not its terminator; 0 leaves no room
    // for anything.
    for (std::size_t size : {full.output.size(), std::size_t{20}, std::size_t{1}, std::size_t{0}}) {
        SCOPED_TRACE(size);
        Result r = rewrite(source, remaps, "web2", false, size);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.error, "rewritten configuration does not fit in the output buffer");
        EXPECT_EQ(r.output, full.output.substr(0, r.output.size()));  // what fitted, terminated
        // The text must be shorter than the buffer to leave room for the terminator. At size 0 the
        // helper returns "", and the lower bound of 1 lets that length of 0 pass.
        EXPECT_LT(r.output.size(), std::max<std::size_t>(size, 1));
    }
}

}  // namespace
}  // namespace ruk
