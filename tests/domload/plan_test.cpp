// Final-name rules and the names planning takes from the backup.
#include "domload/plan.h"

#include "domload/driver.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/tempdir.h"

namespace ruk {
namespace {

// Outcome of one choose call. A failure leaves name empty and a success leaves error empty, so a
// test that compares only one of them still fails when the call went the other way.
struct Named {
    int result;
    std::string name;
    std::string error;
};

Named choose(const std::string& dir, const char* new_name, const char* backed_up) {
    // Preset so that a success which wrote no name shows up as "unset".
    char out[kDomainNameSize] = "unset";
    char error[kRunErrorSize];
    Named got;
    got.result = choose_final_name(dir.c_str(), new_name, backed_up, out, sizeof out,
                                   MessageBuffer{error, sizeof error});
    got.name = got.result == 0 ? out : "";
    // The error buffer starts uninitialised, so it is read only after a failure.
    got.error = got.result == 0 ? "" : error;
    return got;
}

// The steps build on each other: each entry added to the directory takes one more candidate away.
TEST(FinalName, AvoidsExistingConfigurations) {
    test::TempDir dir;
    EXPECT_EQ(choose(dir.path(), nullptr, "web").name, "web");
    test::write_file(dir.file("web.cfg"), "");
    // An empty new name counts as none given, just like null.
    EXPECT_EQ(choose(dir.path(), "", "web").name, "web-restore");
    test::write_file(dir.file("web-restore.cfg"), "");
    EXPECT_EQ(choose(dir.path(), nullptr, "web").name, "web-restore2");
    // A lookup that follows the link would find nothing and call web-restore2 free; the link
    // itself must count as taken.
    ASSERT_EQ(::symlink("/nonexistent", (dir.file("web-restore2.cfg")).c_str()), 0);  // dangling
    EXPECT_EQ(choose(dir.path(), nullptr, "web").name, "web-restore3");

    EXPECT_EQ(choose(dir.path(), "web2", "web").name, "web2");
    // A requested name that is taken is refused, not given a suffix as a backed-up one is.
    const Named taken = choose(dir.path(), "web", "other");
    EXPECT_EQ(taken.result, -1);
    EXPECT_EQ(taken.error, "--new-name 'web' is already in use (" + dir.path() + "/web.cfg exists)");
    const std::string too_long(256, 'n');
    EXPECT_EQ(choose(dir.path(), too_long.c_str(), "web").error, "--new-name is too long");
}

TEST(FinalName, GivesUpAfterAThousandCandidates) {
    test::TempDir dir;
    test::write_file(dir.file("db.cfg"), "");
    test::write_file(dir.file("db-restore.cfg"), "");
    // Numbering starts at 2 because the first candidate has no number. db-restore1001 is still
    // free, so the error shows that the search is bounded.
    for (int i = 2; i <= 1000; ++i) test::write_file(dir.file("db-restore" + std::to_string(i) + ".cfg"), "");
    EXPECT_EQ(choose(dir.path(), nullptr, "db").error,
              "could not find a free name for 'db' after many attempts");

    // 251 + 4 for ".cfg" is 255 bytes. The existing file forces a suffix, and "-restore" alone
    // brings the name to 259.
    const std::string name251(251, 'w');  // the longest name whose .cfg a file system holds
    test::write_file(dir.file(name251 + ".cfg"), "");
    EXPECT_EQ(choose(dir.path(), nullptr, name251.c_str()).error,
              "auto-generated restore name is too long");
}

TEST(FinalName, BackedUpNameMustBeAPlainFileName) {
    test::TempDir dir;
    // The name becomes part of <dir>/<name>.cfg, where a slash could lead out of the directory.
    for (const char* bad : {"a/b", "..", ".", "../../etc/passwd"}) {
        const Named got = choose(dir.path(), nullptr, bad);
        EXPECT_EQ(got.result, -1) << bad;
        EXPECT_EQ(got.error, std::string("the backed-up domain name '") + bad +
                                 "' cannot be used as a file name (it must not be empty, '.', "
                                 "'..' or contain '/'); choose one with --new-name");
    }
    // A name of the operator's choosing replaces it.
    EXPECT_EQ(choose(dir.path(), "fresh", "a/b").name, "fresh");
}

// Only an image extension is kept: what follows the last dot of an nbd address, a
// version number or a host name is none.
TEST(FileExtension, OnlyImageExtensionsOfTheLastComponent) {
    const struct {
        const char* target;
        // Includes the dot and keeps its case; "web.img.bak" gives none because only the last
        // suffix counts.
        const char* ext;
    } cases[] = {
        {"/srv/img/web.disk.qcow2", ".qcow2"},
        {"/srv/img/web", ""},
        {"/srv/img.d/web", ""},
        {"/srv/img/web.", ""},
        {"/srv/img/.hidden", ""},
        {"plain.raw", ".raw"},
        {"/srv/WIN.VHD", ".VHD"},
        {"/srv/cd.iso", ".iso"},
        {"134.100.233.115 20004", ""},
        {"/srv/web.img.bak", ""},
        {"/srv/web-1.2", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(file_extension(c.target), c.ext) << c.target;
}

}  // namespace
}  // namespace ruk
