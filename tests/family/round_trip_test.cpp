// Whole domains through all four programs: ruk_domsave runs ruk_agent for every
// disk, ruk_domload finds the newest backups and runs ruk_restore, and every
// restored disk equals its origin, for file disks and for an LVM disk.
#include <gtest/gtest.h>
#include <errno.h>
#include <sys/stat.h>
#include <time.h>

#include <map>
#include <sstream>

#include "tests/family/family_test.h"
#include "tests/support/fake_lvm.h"
#include "tests/support/namespace.h"

namespace ruk::test {
namespace {

constexpr std::size_t kMiB = 1 << 20;

struct Disk {
    std::string vdev;
    std::string entry;   // the xl disk entry
    std::string origin;  // file path or LV device path
};

class RoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"disks", "backup", "xen", "restored"}) ASSERT_EQ(mkdir(dir_.file(d).c_str(), 0700), 0);
        // The profile names the backup directory and a few agent flags, as an operator would.
        profile_ = dir_.write("ruk_domsave.cfg", "[rt]\nout = " + dir_.file("backup") +
                                                      "\nthreads = 2\nverify = yes\n");
    }

    std::string add_file_disk(const std::string& vdev, const std::string& content) {
        std::string path = dir_.write("disks/" + vdev + ".img", content);
        disks_.push_back({vdev, "file:" + path + "," + vdev + ",w", path});
        return path;
    }

    void write_domain_config() {
        std::string list;
        for (const Disk& d : disks_) list += (list.empty() ? "'" : ", '") + d.entry + "'";
        config_ = dir_.write("xen/rt.cfg", "name = 'rt'\nmemory = 256\ndisk = [ " + list +
                                               " ]\nvif = [ 'mac=00:16:3e:00:00:01,bridge=xenbr0' ]\n");
    }

    std::vector<std::pair<std::string, std::string>> env() const {
        if (lvm_) return lvm_->env({RUK_BIN_DIR});
        const char* path = std::getenv("PATH");
        return {{"PATH", std::string(RUK_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin")}};
    }

    // One backup run; words go to every agent after the run's own.
    void back_up(std::vector<std::string> words = {}) {
        std::vector<std::string> argv{bin("ruk_domsave"), "--config-path", profile_, "--name", "rt", "--domain-config",
                                      config_, "--", "--no-progress"};
        argv.insert(argv.end(), words.begin(), words.end());
        ChildResult r = run_argv(std::move(argv), env());
        ASSERT_TRUE(r.ok()) << r.describe();
    }

    // Restores the domain as new_name and checks every disk against its origin.
    void restore_and_compare(const std::string& new_name, std::vector<std::string> words = {}) {
        std::vector<std::string> argv{bin("ruk_domload"), "--job", "rt", "--search-dir", dir_.file("backup"),
                                      "--new-name", new_name, "--domain-cfg-dir", dir_.file("xen"), "--file-disk-dir",
                                      dir_.file("restored"), "--", "--verify", "--threads", "2"};
        argv.insert(argv.end(), words.begin(), words.end());
        ChildResult r = run_argv(std::move(argv), env());
        ASSERT_TRUE(r.ok()) << r.describe();
        const std::string cfg = read_file(dir_.file("xen/" + new_name + ".cfg"));
        for (const Disk& d : disks_) {
            const bool lvm = starts_with(d.entry, "phy:");
            const std::string restored = lvm ? "/dev/vg0/" + new_name + "-" + d.vdev
                                             : dir_.file("restored/" + new_name + "-" + d.vdev + ".img");
            EXPECT_NE(cfg.find(restored), std::string::npos) << cfg;
            if (lvm) {
                std::optional<FakeLv> lv = lvm_->find_lv("vg0", new_name + "-" + d.vdev);
                ASSERT_TRUE(lv.has_value()) << d.vdev;
                std::string origin = lvm_->read_lv("vg0", d.origin);
                EXPECT_TRUE(lvm_->read_lv("vg0", new_name + "-" + d.vdev, 0, origin.size()) == origin) << d.vdev;
            } else {
                EXPECT_TRUE(read_file(restored) == read_file(d.origin)) << d.vdev;
            }
        }
    }

    static bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

    TempDir dir_{"family_round_trip"};
    std::string profile_, config_;
    std::vector<Disk> disks_;
    std::unique_ptr<FakeLvm> lvm_;
};

TEST_F(RoundTrip, FileDisksComeBackByteForByteAndTheNewestBackupWins) {
    const std::string xvda = add_file_disk("xvda", random_bytes(3 * kMiB + 17, 21));
    std::string mostly_zero(9 * kMiB, '\0');
    mostly_zero.replace(5 * kMiB + 3, 5, "hello");
    add_file_disk("xvdb", mostly_zero);
    add_file_disk("xvdc", text_bytes(4 * kMiB + 777));
    add_file_disk("xvdd", "");
    write_domain_config();
    back_up();
    restore_and_compare("rt-copy");

    // A second backup of changed data, very likely within the same second as the first.
    write_file(xvda, random_bytes(3 * kMiB + 17, 22));
    back_up();
    EXPECT_EQ(files_with_suffix(dir_.file("backup"), ".infb").size(), 10u);
    restore_and_compare("rt-newest");
}

// Three backups with changes in between, very likely within one second; each moment,
// named by its run's time as --list shows it, comes back whole: every disk as it was at
// that backup.
TEST_F(RoundTrip, EachOfThreeMomentsComesBackByteForByte) {
    const std::string xvda = add_file_disk("xvda", random_bytes(2 * kMiB + 5, 31));
    const std::string xvdb = add_file_disk("xvdb", text_bytes(kMiB + 3));
    write_domain_config();
    std::vector<std::map<std::string, std::string>> moments;
    time_t last_run_ended = 0;
    for (int backup = 1; backup <= 3; ++backup) {
        if (backup > 1) {
            // Runs within one second cannot be told apart (creation times have whole
            // seconds): the next run starts once the clock has left the second in which
            // the last one ended, so all of its times lie after all of the last one's.
            const timespec next_second{last_run_ended + 1, 0};
            while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &next_second, nullptr) == EINTR) {
            }
            std::string a = read_file(xvda);
            a.replace(kMiB * (backup - 1), 7, "change" + std::to_string(backup));
            write_file(xvda, a);
            if (backup == 3) write_file(xvdb, random_bytes(kMiB + 3, 33));
        }
        back_up();
        last_run_ended = time(nullptr);
        moments.push_back({{"xvda", read_file(xvda)}, {"xvdb", read_file(xvdb)}});
    }

    ChildResult listed = run_argv({bin("ruk_domload"), "--job", "rt", "--search-dir", dir_.file("backup"), "--list"},
                                  env());
    ASSERT_TRUE(listed.ok()) << listed.describe();
    std::vector<std::string> run_times;  // newest first
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("run ", 0) == 0) run_times.push_back(line.substr(4));
    }
    ASSERT_EQ(run_times.size(), 3u) << listed.out;  // whole runs: no "[missing" or "[open" after the time
    for (int m = 0; m < 3; ++m) {
        const std::string name = "rt-at" + std::to_string(m + 1);
        ChildResult r = run_argv({bin("ruk_domload"), "--job", "rt", "--search-dir", dir_.file("backup"), "--at",
                                  run_times[2 - m], "--same-run", "--new-name", name, "--domain-cfg-dir",
                                  dir_.file("xen"), "--file-disk-dir", dir_.file("restored"), "--", "--verify"},
                                 env());
        ASSERT_TRUE(r.ok()) << r.describe();
        for (const auto& [vdev, content] : moments[m]) {
            EXPECT_TRUE(read_file(dir_.file("restored/" + name + "-" + vdev + ".img")) == content)
                << "moment " << m + 1 << " " << vdev;
        }
    }
    EXPECT_TRUE(moments[0] != moments[1] && moments[1] != moments[2]);
}

TEST_F(RoundTrip, ChainsOfEveryTypeEncryptedOrNotAndRetention) {
    const std::string xvda = add_file_disk("xvda", random_bytes(5 * kMiB + 17, 31));
    std::string mostly_zero(9 * kMiB, '\0');
    mostly_zero.replace(5 * kMiB + 3, 5, "hello");
    const std::string xvdb = add_file_disk("xvdb", mostly_zero);
    write_domain_config();
    auto change = [&](const std::string& path, std::size_t at, uint64_t seed) {
        std::string bytes = read_file(path);
        bytes.replace(at, 1000, random_bytes(1000, seed));
        write_file(path, bytes, 0600);
    };
    back_up();
    change(xvda, 2 * kMiB + 5, 1);
    back_up({"--type", "incremental"});
    restore_and_compare("rt-incr");
    change(xvdb, 0, 2);
    back_up({"--type", "differential"});
    restore_and_compare("rt-diff");
    EXPECT_EQ(files_with_suffix(dir_.file("backup"), ".inib").size(), 3u) << "one incremental per job";
    EXPECT_EQ(files_with_suffix(dir_.file("backup"), ".indb").size(), 3u);
    EXPECT_EQ(files_with_suffix(dir_.file("backup"), ".csib").size(), 3u);

    // An encrypted chain beside it, and the older chain given up by retention.
    const std::string key = dir_.write("backup.key", random_bytes(32, 3), 0600);
    const std::vector<std::string> enc{"--out-encryption", "aes-256-gcm", "--out-key-file", key};
    back_up(enc);
    change(xvda, 4 * kMiB, 4);
    std::vector<std::string> incr = enc;
    incr.insert(incr.end(), {"--type", "incremental", "--retention", "1"});
    back_up(incr);
    EXPECT_EQ(files_with_suffix(dir_.file("backup"), ".infb").size(), 3u) << "the encrypted chain start of each job";
    EXPECT_EQ(files_with_suffix(dir_.file("backup"), ".indb").size(), 0u);
    EXPECT_EQ(files_with_suffix(dir_.file("backup"), ".inib").size(), 3u);
    restore_and_compare("rt-enc", {"--decrypt-key-file", key});
}

TEST_F(RoundTrip, AnLvmDiskIsReadFromItsSnapshotAndRestoredIntoANewLv) {
    RUK_REQUIRE_NAMESPACE();
    lvm_ = std::make_unique<FakeLvm>();
    lvm_->add_lv_pattern("vg0", "web", 6 * kMiB + 4096, 7);
    lvm_->write_lv("vg0", "web", 2 * kMiB, std::string(2 * kMiB, '\0'));  // a zero block in the middle
    disks_.push_back({"xvda", "phy:/dev/vg0/web,xvda,w", "web"});
    add_file_disk("xvdb", text_bytes(kMiB + 1));
    write_domain_config();
    back_up();
    // The agent read the snapshot, and the snapshot is gone again.
    bool snapshotted = false;
    for (const ToolCall& c : lvm_->calls("lvcreate"))
        for (const std::string& a : c.args) snapshotted = snapshotted || a == "-s" || a == "--snapshot";
    EXPECT_TRUE(snapshotted);
    EXPECT_FALSE(lvm_->lv_exists("vg0", "web_ruksnap"));
    restore_and_compare("rt-lvm");
    EXPECT_GE(lvm_->find_lv("vg0", "rt-lvm-xvda")->size, 6 * kMiB + 4096);
}

}  // namespace
}  // namespace ruk::test
