// Discovery over a directory of meta files: prefix rules, the newest backup of
// each job, what is skipped with which line, and the limits.
#include "domload/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "meta_files.h"
#include "tests/support/tempdir.h"

namespace ruk {
namespace {

using test::MetaSpec;

// Builds a spec that differs from the MetaSpec defaults only in job name and creation time; tests
// then break one field at a time, so a changed verdict can be traced to that field.
MetaSpec job(const std::string& name, int64_t created = 100) {
    MetaSpec spec;
    spec.job_name = name;
    spec.creation_time = created;
    return spec;
}

// What one discovery run leaves behind: the return value, the jobs found, the text put into the
// caller's message buffer and the lines written to stderr.
struct Discovered {
    int result;
    JobSet jobs;
    std::string message;
    std::string log;
};

// Runs discover_jobs with stderr captured around that one call, so log holds nothing from the
// test's own set-up. The message buffer is not initialised here and is copied after success as
// well as failure, so discover_jobs has to leave a terminated string in it either way.
Discovered discover(const std::string& dir, const char* prefix) {
    auto out = std::make_unique<Discovered>();
    char message[512];
    testing::internal::CaptureStderr();
    out->result = discover_jobs(dir.c_str(), prefix, &out->jobs, MessageBuffer{message, sizeof message});
    out->log = testing::internal::GetCapturedStderr();
    out->message = message;
    return *out;
}

// Returns the part after the last slash. Without a slash, rfind gives npos, and npos + 1 wraps to
// 0, so the whole string comes back.
std::string file_name(const char* path) {
    std::string p(path);
    return p.substr(p.rfind('/') + 1);
}

// A job belongs to the prefix only if the prefix, a hyphen and a non-empty remainder follow one
// another. Of the six files, "web01-" has no remainder, "web01" has no hyphen and web02 is another
// domain, which leaves the configuration and two disks.
TEST(Discovery, PrefixRulesSplitJobsIntoDomconfigAndVdevs) {
    test::TempDir dir;
    test::write_meta(dir.file("a.infb"), job("web01-domconfig"));
    test::write_meta(dir.file("b.infb"), job("web01-xvda"));
    test::write_meta(dir.file("c.indb"), job("web01-xvdb"));
    test::write_meta(dir.file("d.infb"), job("web01-"));      // nothing after the hyphen
    test::write_meta(dir.file("e.infb"), job("web02-xvda"));  // another domain
    test::write_meta(dir.file("f.infb"), job("web01"));
    Discovered found = discover(dir.path(), "web01");
    ASSERT_EQ(found.result, 0) << found.message;
    EXPECT_TRUE(found.jobs.domconfig_found);
    EXPECT_EQ(file_name(found.jobs.domconfig_meta_path), "a.infb");
    ASSERT_EQ(found.jobs.disk_job_count, 2u);
    // Compared as a set because the order of the disk jobs follows the directory listing, which is
    // not fixed.
    std::set<std::string> vdevs{found.jobs.disk_jobs[0].vdev, found.jobs.disk_jobs[1].vdev};
    EXPECT_EQ(vdevs, (std::set<std::string>{"xvda", "xvdb"}));
    EXPECT_EQ(found.log, "");

    // With prefix web, web-db-xvda is the vdev db-xvda; web01-xvda is not web's.
    test::TempDir other;
    // Only "web-" is stripped, so later hyphens stay in the vdev; "web01-xvda" has a 0 where the
    // hyphen must be.
    test::write_meta(other.file("a.infb"), job("web-db-xvda"));
    test::write_meta(other.file("b.infb"), job("web01-xvda"));
    found = discover(other.path(), "web");
    ASSERT_EQ(found.result, 0);
    EXPECT_FALSE(found.jobs.domconfig_found);
    ASSERT_EQ(found.jobs.disk_job_count, 1u);
    EXPECT_STREQ(found.jobs.disk_jobs[0].vdev, "db-xvda");
}

TEST(Discovery, NewestBackupByCreationTimeAndFirstListedOnTies) {
    test::TempDir dir;
    test::write_meta(dir.file("t100.infb"), job("web01-xvda", 100));
    // The newest backup has neither the first nor the last creation time written, and its suffix
    // differs from the others, so only the time in the header can select it.
    test::write_meta(dir.file("t300.inib"), job("web01-xvda", 300));
    test::write_meta(dir.file("t200.indb"), job("web01-xvda", 200));
    // Creation times compare as signed numbers: 0 is newer than -10, whereas an unsigned
    // comparison would take -10 for a huge value and pick neg.infb.
    test::write_meta(dir.file("neg.infb"), job("web01-domconfig", -10));
    test::write_meta(dir.file("zero.infb"), job("web01-domconfig", 0));
    Discovered found = discover(dir.path(), "web01");
    ASSERT_EQ(found.result, 0);
    ASSERT_EQ(found.jobs.disk_job_count, 1u);
    EXPECT_EQ(file_name(found.jobs.disk_jobs[0].meta_path), "t300.inib");
    EXPECT_EQ(file_name(found.jobs.domconfig_meta_path), "zero.infb");

    // Equal times: the entry met first in the listing (whichever that is) stays.
    test::TempDir ties;
    test::write_meta(ties.file("x.infb"), job("web01-xvda", 7));
    test::write_meta(ties.file("y.infb"), job("web01-xvda", 7));
    found = discover(ties.path(), "web01");
    ASSERT_EQ(found.result, 0);
    // A second scan of the unchanged directory supplies the listing order, so the expected winner
    // is its first entry rather than a fixed file name.
    Catalog catalog;
    ASSERT_EQ(scan_backup_dir(ties.path().c_str(), &catalog), Ok);
    ASSERT_EQ(catalog.entries().size(), 2u);
    EXPECT_STREQ(found.jobs.disk_jobs[0].meta_path, catalog.meta_path(catalog.entries()[0]));
}

TEST(Discovery, CorruptAndForeignFilesAreSkippedWithTheirLines) {
    test::TempDir dir;
    test::write_meta(dir.file("good.infb"), job("web01-xvda"));
    MetaSpec short_file = job("web01-xvdb");
    // One byte short: the header claims 4096 bytes and the file ends after 4095.
    short_file.header_length = 4096;
    short_file.file_size = 4095;
    test::write_meta(dir.file("short.infb"), short_file);
    MetaSpec no_magic = job("web01-xvdc");
    no_magic.magic = 0;
    test::write_meta(dir.file("nomagic.infb"), no_magic);
    MetaSpec too_long = job("web01-xvdd");
    too_long.header_length = 4096000;
    test::write_meta(dir.file("long.infb"), too_long);
    MetaSpec newer = job("web01-xvde");
    // An otherwise valid header of a later format gets a warning of its own, separate from the
    // corrupt ones.
    newer.format_version = 2;
    test::write_meta(dir.file("newer.infb"), newer);
    // Names without a meta suffix are never opened, however valid their content.
    test::write_meta(dir.file("x.csfb"), job("web01-xvdf"));
    test::write_meta(dir.file("x.meta"), job("web01-xvdg"));
    test::write_meta(dir.file("x.INFB"), job("web01-xvdh"));
    // Opening this FIFO would end the scan with an error, as a FIFO with a meta suffix does in the
    // next test; the result of 0 below thus shows that names are filtered before anything is
    // opened.
    ASSERT_EQ(::mkfifo((dir.file("pipe.csfb")).c_str(), 0600), 0);
    test::write_meta(dir.file(".infb"), job("web01-xvdi"));  // a name of just the suffix counts

    Discovered found = discover(dir.path(), "web01");
    ASSERT_EQ(found.result, 0) << found.message;
    std::set<std::string> vdevs;
    for (std::size_t i = 0; i < found.jobs.disk_job_count; ++i) vdevs.insert(found.jobs.disk_jobs[i].vdev);
    EXPECT_EQ(vdevs, (std::set<std::string>{"xvda", "xvdi"}));
    for (const char* name : {"short.infb", "nomagic.infb", "long.infb"}) {
        EXPECT_NE(found.log.find("WARN  skipping " + (dir.file(name)) + ": corrupt or incomplete header\n"),
                  std::string::npos)
            << name << "\n" << found.log;
    }
    EXPECT_NE(found.log.find("WARN  skipping " + (dir.file("newer.infb")) + ": newer format version\n"),
              std::string::npos);
    // One line each for short, nomagic, long and newer. The four entries without a meta suffix
    // must add none.
    EXPECT_EQ(std::count(found.log.begin(), found.log.end(), '\n'), 4);
}

// Unlike a corrupt header, which costs one file, a failed read ends the whole scan. The reason for
// the caller goes into the message buffer, while the line naming the entry goes to stderr.
TEST(Discovery, UnreadableEntryEndsTheScanWithTwoLines) {
    test::TempDir dir;
    test::write_meta(dir.file("good.infb"), job("web01-xvda"));
    ASSERT_EQ(::mkdir((dir.file("sub.inib")).c_str(), 0700), 0);
    Discovered found = discover(dir.path(), "web01");
    EXPECT_EQ(found.result, -1);
    EXPECT_EQ(found.message, "cannot scan " + dir.path() + ": I/O error (status=-1)");
    EXPECT_NE(found.log.find("ERROR cannot read backup header " + (dir.file("sub.inib")) +
                             " (I/O error, status=-1)"),
              std::string::npos)
        << found.log;
    // No partial result: the valid good.infb is not reported, whether it was listed before or
    // after the directory.
    EXPECT_EQ(found.jobs.disk_job_count, 0u);

    // A FIFO named like a meta file gets the same verdict and does not block.
    test::TempDir fifo_dir;
    ASSERT_EQ(::mkfifo((fifo_dir.file("p.infb")).c_str(), 0600), 0);
    found = discover(fifo_dir.path(), "web01");
    EXPECT_EQ(found.result, -1);
    EXPECT_EQ(found.message, "cannot scan " + fifo_dir.path() + ": I/O error (status=-1)");
}

TEST(Discovery, MissingDirectoryGivesAnEmptySetSilently) {
    test::TempDir dir;
    Discovered found = discover(dir.file("nowhere"), "web01");
    EXPECT_EQ(found.result, 0);
    EXPECT_FALSE(found.jobs.domconfig_found);
    EXPECT_EQ(found.jobs.disk_job_count, 0u);
    EXPECT_EQ(found.log, "");

    // A file instead of a directory is an error of its own.
    test::write_file(dir.file("plain"), "x");
    found = discover(dir.file("plain"), "web01");
    EXPECT_EQ(found.result, -1);
    EXPECT_NE(found.log.find("ERROR cannot open backup directory " + (dir.file("plain")) +
                             ": Not a directory"),
              std::string::npos);
}

TEST(Discovery, Limits) {
    test::TempDir dir;
    // Creates the vdevs d0 to d31, exactly as many as are accepted; d32 below is the 33rd and
    // turns the run into an error.
    for (int i = 0; i < 32; ++i) test::write_meta(dir.file(std::string("v").append(std::to_string(i)).append(".infb")), job(std::string("web01-d").append(std::to_string(i))));
    Discovered found = discover(dir.path(), "web01");
    ASSERT_EQ(found.result, 0);
    EXPECT_EQ(found.jobs.disk_job_count, 32u);
    test::write_meta(dir.file("v32.infb"), job("web01-d32"));
    found = discover(dir.path(), "web01");
    EXPECT_EQ(found.result, -1);
    EXPECT_EQ(found.message, "more than 32 distinct disk vdevs match prefix 'web01'");

    const std::string prefix94(94, 'p');
    const std::string prefix95(95, 'p');
    // The directory still holds 33 web01 jobs, but none starts with this prefix, so the disk limit
    // does not apply and only the prefix length is tested: 94 characters pass, 95 do not.
    EXPECT_EQ(discover(dir.path(), prefix94.c_str()).result, 0);
    found = discover(dir.path(), prefix95.c_str());
    EXPECT_EQ(found.result, -1);
    EXPECT_EQ(found.message, "job prefix is too long");

    // A remainder longer than any vdev cannot be a disk's job, cut or not.
    test::TempDir longer;
    // The remainder is 23 + 4 = 27 characters. Cutting it to fit would invent a vdev made of x's,
    // so the job is left out, and this is not an error.
    test::write_meta(longer.file("a.infb"), job("w-" + std::string(23, 'x') + "tail"));
    found = discover(longer.path(), "w");
    ASSERT_EQ(found.result, 0);
    EXPECT_EQ(found.jobs.disk_job_count, 0u);
}

TEST(Discovery, CatalogKeepsHeaderFieldsAndFullPaths) {
    test::TempDir dir;
    MetaSpec derived = job("web01-xvda", 42);
    derived.job_type = kJobTypeIncr;
    test::write_meta(dir.file("a.inib"), derived);
    Catalog catalog;
    ASSERT_EQ(scan_backup_dir(dir.path().c_str(), &catalog), Ok);
    ASSERT_EQ(catalog.entries().size(), 1u);
    const CatalogEntry& entry = catalog.entries()[0];
    EXPECT_EQ(std::string(catalog.meta_path(entry)), dir.file("a.inib"));
    EXPECT_STREQ(entry.job_name, "web01-xvda");
    EXPECT_EQ(entry.creation_time, 42);
    EXPECT_EQ(entry.job_type, kJobTypeIncr);
    // The test sets no backup id itself; the 42 expected here equals the creation time given to
    // job().
    EXPECT_EQ(entry.backup_id[0], 42);
}

// Thousands of entries: the arrays grow many times over (past the size where the C
// library moves blocks instead of copying them), and every entry keeps its own path.
TEST(Discovery, CatalogGrowsWithoutLosingEntries) {
    constexpr int kEntries = 5000;
    // Path lengths vary with i, so an entry's position cannot be worked out from its index alone:
    // 51 gives /srv/backups/p51.infb, with 51 % 50 = 1 letter p.
    auto path_of = [](int i) { return "/srv/backups/" + std::string(static_cast<std::size_t>(i % 50), 'p') + std::to_string(i) + ".infb"; };
    Catalog catalog;
    for (int round = 0; round < 2; ++round) {  // the second round reuses the memory
        catalog.clear();
        for (int i = 0; i < kEntries; ++i) {
            // The header bytes and the path live for one pass of the loop only, so the catalog
            // must hold its own copies for the checks below to succeed.
            const std::string header = test::header_bytes(job("web-" + std::to_string(i), i));
            catalog.append(path_of(i), decode_backup_header(reinterpret_cast<const unsigned char*>(header.data())));
        }
        ASSERT_EQ(catalog.entries().size(), static_cast<std::size_t>(kEntries));
        // Checked only after the last append, so that early entries have been through every growth
        // of the arrays.
        for (int i = 0; i < kEntries; ++i) {
            const CatalogEntry& entry = catalog.entries()[static_cast<std::size_t>(i)];
            ASSERT_EQ(catalog.meta_path(entry), path_of(i)) << i;
            ASSERT_EQ(std::string(entry.job_name), "web-" + std::to_string(i));
            ASSERT_EQ(entry.creation_time, i);
        }
    }
}

// A path cut at its limit names another file than the one listed: it is that cut path
// which is opened, so that an entry's path always names the file that was read.
TEST(Discovery, PathCutAtItsLimitIsReadByThatPath) {
    test::TempDir top;
    // 245 + 5 = 250 characters, longer than one directory step of 201 below; this is what lets the
    // cut land inside the name.
    const std::string name = std::string(245, 'n') + ".infb";
    std::string deep = top.path();
    // Stops once the full path no longer fits with its terminator. The last step starts at
    // kMetaPathSize - 252 or less and adds 201, so the directory and its slash end at
    // kMetaPathSize - 50 or less, and at least 49 characters of the name survive the cut.
    while (deep.size() + 1 + name.size() < kMetaPathSize) {  // the cut falls inside the name
        deep += "/" + std::string(200, 'd');
        ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    }
    // Guards the premise: at least one character of the name must fit, or the cut would fall at or
    // before the slash and test a different case.
    ASSERT_LT(deep.size() + 1, kMetaPathSize - 1);
    test::write_meta(deep + "/" + name, job("web01-xvda"));
    Discovered found = discover(deep, "web01");
    // An entry whose path no longer leads to a file is passed over without a line and does not end
    // the scan, unlike one that exists but cannot be read.
    EXPECT_EQ(found.result, 0) << found.message;
    EXPECT_EQ(found.jobs.disk_job_count, 0u);  // the cut path names nothing
    EXPECT_EQ(found.log, "");
}

}  // namespace
}  // namespace ruk
