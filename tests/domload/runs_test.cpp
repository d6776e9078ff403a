// Backup runs told apart by creation time: the grouping behind --list, and the choice
// of one run's jobs behind --at (boundaries, partial and open runs, equal times).
#include "domload/runs.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "meta_files.h"
#include "tests/support/tempdir.h"

namespace ruk {
namespace {

struct Backup {
    std::string file;  // name in the directory, also its listing label
    std::string job;   // after "web-"
    int64_t created;
};

// A directory of meta files of domain web (and one of another domain).
class Runs : public testing::Test {
protected:
    void add(const std::vector<Backup>& backups) {
        for (const Backup& b : backups) {
            test::MetaSpec spec;
            spec.job_name = "web-" + b.job;
            spec.creation_time = b.created;
            test::write_meta(dir_.file(b.file), spec);
        }
    }
    void scan() { ASSERT_EQ(scan_backup_dir(dir_.path().c_str(), &catalog_), Ok); }

    std::string name_of(uint32_t index) const {
        if (index == kNoBackup) return "-";
        const std::string path = catalog_.meta_path(catalog_.entries()[index]);
        return path.substr(path.rfind('/') + 1);
    }

    // Each run as "<time> <configuration file> <vdev>=<file>... missing=<n>", newest first.
    std::vector<std::string> grouped() {
        scan();
        RunList runs;
        char message[256];
        EXPECT_EQ(runs.build(catalog_, "web", {message, sizeof message}), 0) << message;
        std::vector<std::string> out;
        for (const BackupRun& run : runs.runs()) {
            std::string line = std::to_string(run.time) + " " + name_of(run.configuration);
            for (std::size_t v = 0; v < runs.vdev_count(); ++v) {
                if (run.disks[v] != kNoBackup) line += std::string(" ") + runs.vdev(v) + "=" + name_of(run.disks[v]);
            }
            out.push_back(line + " missing=" + std::to_string(run.missing));
        }
        return out;
    }

    test::TempDir dir_;
    Catalog catalog_;
};

TEST_F(Runs, DiskBackupsJoinTheRunOfTheNextConfigurationBackup) {
    add({
        // A whole run, then one of "ruk_domsave --disk xvda" (xvdb missing), then a
        // --no-domconfig run and a run whose configuration job has not come (the open run).
        {"c1.infb", "domconfig", 100}, {"a1.infb", "xvda", 90}, {"b1.infb", "xvdb", 95},
        {"c2.infb", "domconfig", 200}, {"a2.infb", "xvda", 200},
        {"a3.infb", "xvda", 250}, {"b3.infb", "xvdb", 250},
        {"c4.infb", "domconfig", 300},
        {"a5.infb", "xvda", 301},
    });
    test::MetaSpec foreign;
    foreign.job_name = "web01-xvda";
    foreign.creation_time = 150;
    test::write_meta(dir_.file("foreign.infb"), foreign);
    EXPECT_EQ(grouped(), (std::vector<std::string>{
                             "301 - xvda=a5.infb missing=1",
                             // The --no-domconfig backups cannot be told from this run's own.
                             "300 c4.infb xvda=a3.infb xvdb=b3.infb missing=0",
                             "200 c2.infb xvda=a2.infb missing=1",
                             "100 c1.infb xvda=a1.infb xvdb=b1.infb missing=0",
                         }));
}

TEST_F(Runs, EqualTimesMakeOneRunAndTheFirstListedStands) {
    add({{"c1.infb", "domconfig", 100}, {"c2.infb", "domconfig", 100}, {"a1.infb", "xvda", 100},
         {"a2.infb", "xvda", 100}, {"b.infb", "xvdb", 50}});
    scan();
    // Which file the listing names first is the file system's choice.
    std::map<std::string, std::size_t> listed;
    for (std::size_t i = 0; i < catalog_.entries().size(); ++i) listed[name_of(static_cast<uint32_t>(i))] = i;
    const std::string config = listed["c1.infb"] < listed["c2.infb"] ? "c1.infb" : "c2.infb";
    const std::string disk = listed["a1.infb"] < listed["a2.infb"] ? "a1.infb" : "a2.infb";
    EXPECT_EQ(grouped(), (std::vector<std::string>{"100 " + config + " xvda=" + disk + " xvdb=b.infb missing=0"}));
}

TEST_F(Runs, OnlyDiskBackupsMakeOneOpenRunAndNothingMakesNone) {
    EXPECT_TRUE(grouped().empty());
    add({{"a.infb", "xvda", 10}, {"b.infb", "xvdb", 20}});
    EXPECT_EQ(grouped(), (std::vector<std::string>{"20 - xvda=a.infb xvdb=b.infb missing=0"}));
}

TEST_F(Runs, ThirtyThreeVdevsAreRefusedAsInDiscovery) {
    std::vector<Backup> backups;
    for (int i = 0; i < 33; ++i) {
        const std::string n = std::to_string(i);
        backups.push_back({std::string("d").append(n).append(".infb"), std::string("v").append(n), 1});
    }
    add(backups);
    scan();
    RunList runs;
    char message[256];
    EXPECT_EQ(runs.build(catalog_, "web", {message, sizeof message}), -1);
    EXPECT_STREQ(message, "more than 32 distinct disk vdevs match prefix 'web'");
}

// discover_jobs_at: the chosen run's configuration, each disk's newest backup at or
// before it, and whether that backup is from the run.
struct AtCase {
    const char* what;
    bool has_at;
    int64_t at;
    const char* configuration;  // null: none found
    const char* xvda;
    const char* xvdb;
    bool xvda_in_run;
    bool xvdb_in_run;
};

TEST_F(Runs, AMomentChoosesTheNewestRunAtOrBeforeIt) {
    add({{"c1.infb", "domconfig", 100}, {"a1.infb", "xvda", 90}, {"b1.infb", "xvdb", 95},
         {"c2.infb", "domconfig", 200}, {"a2.infb", "xvda", 190},  // xvdb's job failed
         {"a3.infb", "xvda", 250}});                                // no configuration yet
    const AtCase cases[] = {
        {"no moment: the newest of each job", false, 0, "c2.infb", "a3.infb", "b1.infb", false, false},
        {"exactly at the newest run", true, 200, "c2.infb", "a2.infb", "b1.infb", true, false},
        {"after the last run", true, 1000, "c2.infb", "a2.infb", "b1.infb", true, false},
        {"one second before it", true, 199, "c1.infb", "a1.infb", "b1.infb", true, true},
        {"exactly at the first run", true, 100, "c1.infb", "a1.infb", "b1.infb", true, true},
        {"before the first run", true, 99, nullptr, nullptr, nullptr, false, false},
    };
    for (const AtCase& c : cases) {
        JobSet jobs;
        char message[256];
        ASSERT_EQ(discover_jobs_at(dir_.path().c_str(), "web", c.has_at ? &c.at : nullptr, &jobs,
                                   MessageBuffer{message, sizeof message}),
                  0)
            << c.what << ": " << message;
        const auto file = [](const char* path) { return std::string(path).substr(std::string(path).rfind('/') + 1); };
        if (c.configuration == nullptr) {
            EXPECT_FALSE(jobs.domconfig_found) << c.what;
            EXPECT_EQ(jobs.disk_job_count, 0u) << c.what;
            continue;
        }
        ASSERT_TRUE(jobs.domconfig_found) << c.what;
        EXPECT_EQ(file(jobs.domconfig_meta_path), c.configuration) << c.what;
        ASSERT_EQ(jobs.disk_job_count, 2u) << c.what;
        for (const DiskJob& disk : std::span(jobs.disk_jobs, 2)) {
            const bool a = std::string(disk.vdev) == "xvda";
            EXPECT_EQ(file(disk.meta_path), a ? c.xvda : c.xvdb) << c.what << " " << disk.vdev;
            EXPECT_EQ(in_configuration_run(jobs, disk.creation_time), a ? c.xvda_in_run : c.xvdb_in_run)
                << c.what << " " << disk.vdev;
        }
    }
}

}  // namespace
}  // namespace ruk
