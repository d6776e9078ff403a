// ruk_agent as a program: the files of a full backup, byte for byte where the
// catalog fixes them; codecs and threads; flags it must refuse; failed runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <ctime>

#include "common/codec.h"
#include "common/digest.h"
#include "common/version.h"
#include "family/meta_file.h"
#include "tests/family/family_test.h"
#include "tests/support/namespace.h"

namespace ruk::test {
namespace {

// Runs ruk_agent as a child process on small disk images and judges it from outside, by exit code,
// error text and the files it leaves. A full backup is three files: .infb with header and index,
// .csfb with the block data and .dgfb with the digests. The first tests read header and index raw,
// then restore the data and compare it with the source. The later ones expect exit code 2 for a
// refused command line, 1 for a run that fails, and death by the signal for one that is stopped,
// with no files left behind.
constexpr std::size_t kMiB = 1 << 20;

TEST(Agent, WritesAHeaderAndAnIndexThatDescribeTheSource) {
    TempDir dir("family_agent");
    // Block 0 random (stored), block 1 zero (no data), block 2 a short text tail (compressed).
    const std::string data = random_bytes(2 * kMiB, 1) + std::string(2 * kMiB, '\0') + text_bytes(300000);
    const std::string source = dir.write("disk.img", data);
    const std::string out = dir.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    // Read before and after the run, so that the creation time can be bounded without knowing it.
    const int64_t before = time(nullptr);
    ChildResult r = run_agent(source, "web-xvda", out);
    const int64_t after = time(nullptr);
    ASSERT_TRUE(r.ok()) << r.describe();

    std::vector<std::string> metas = files_with_suffix(out, ".infb");
    ASSERT_EQ(metas.size(), 1u);
    RawBackup b = read_raw_backup(out + "/" + metas[0]);
    const BackupHeader& h = b.header;
    EXPECT_EQ(h.magic, kBackupMagic);
    // Checked as bytes too, which fixes the order in which the number lies in the file.
    EXPECT_EQ(std::memcmp(&h.magic, "BKUP", 4), 0);
    EXPECT_EQ(h.format_version, 1);
    EXPECT_EQ(h.header_length, 131072u);
    EXPECT_EQ(h.block_size, 2097152u);
    EXPECT_EQ(h.job_type, 0);
    EXPECT_EQ(h.flags, 1);
    // The version is the high half of byte 6, and the variant is the top two bits of byte 8,
    // binary 10.
    EXPECT_EQ(h.backup_id[6] >> 4, 4) << "version-4 UUID";
    EXPECT_EQ(h.backup_id[8] >> 6, 2) << "RFC 4122 variant";
    // A full backup starts its own chain: the base is its own id and the parent is all zeros.
    EXPECT_EQ(std::memcmp(h.chain_base_id, h.backup_id, 16), 0);
    EXPECT_EQ(std::memcmp(h.parent_id, std::string(16, '\0').data(), 16), 0);
    EXPECT_GE(h.creation_time, before);
    EXPECT_LE(h.creation_time, after);
    EXPECT_EQ(h.source_size, data.size());
    // The source has 4494304 bytes: two blocks of 2097152 and a short one of 300000.
    EXPECT_EQ(h.index_record_count, 3u);
    EXPECT_STREQ(h.writer_version, kVersionText);
    char host[65] = {};
    // The size passed is one less than the array, so the last byte stays zero and the name is
    // always terminated.
    gethostname(host, 64);
    EXPECT_STREQ(h.writer_host, host);
    EXPECT_STREQ(h.job_name, "web-xvda");
    // With an empty directory the path starts with a slash, which substr(1) drops.
    EXPECT_EQ(metas[0], catalog_path("", "web-xvda", h.creation_time, 1, ".infb").substr(1));

    ASSERT_EQ(b.records.size(), 3u) << "nothing follows the index";
    uint8_t digest[32];
    // The digest covers the index records back to back and not the header that holds it.
    sha256_digest(b.records.data(), b.records.size() * kIndexRecordSize, digest);
    EXPECT_EQ(std::memcmp(digest, h.index_digest, 32), 0);
    EXPECT_EQ(b.records[0].codec, Stored);
    EXPECT_EQ(b.records[0].stored_length, 2 * kMiB);
    // A block of zeros is recorded by its flag alone and takes no room in the companion.
    EXPECT_EQ(b.records[1].flags, kBlockZero);
    EXPECT_EQ(b.records[1].stored_length, 0u);
    EXPECT_EQ(b.records[2].codec, Zstd);
    EXPECT_EQ(b.records[2].raw_length, 300000u);
    uint64_t stored = 0;
    for (std::size_t i = 0; i < b.records.size(); ++i) {
        EXPECT_EQ(b.records[i].block_number, i);
        // Each offset is the sum of the stored lengths before it, so the data has no gaps. Block 0
        // starts at 0 and takes 2 MiB, block 1 starts at 2 MiB with length 0, and so block 2
        // starts at 2 MiB as well.
        EXPECT_EQ(b.records[i].companion_offset, stored);
        stored += b.records[i].stored_length;
    }
    // Both files share a stem; the 5 characters removed are ".infb".
    std::string companion = out + "/" + metas[0].substr(0, metas[0].size() - 5) + ".csfb";
    EXPECT_EQ(read_file(companion).size(), stored);
    EXPECT_EQ(files_with_suffix(out, ".dgfb").size(), 1u) << "the block digests";
    EXPECT_EQ(dir_entries(out).size(), 3u) << "no temporary files are left";
}

TEST(Agent, EveryCodecAndThreadCountRestoresTheSameBytes) {
    // The rows also cover both ways of writing an option (--name value and --name=value), and 64
    // threads for a source of only six 1 MiB blocks.
    struct Case {
        std::vector<std::string> flags;
        int codec;  // of the compressible block
    } cases[] = {
        {{}, Zstd},
        {{"--compression", "lz4", "--threads", "4"}, Lz4},
        {{"--compression=none", "--verify"}, Stored},
        {{"--compression", "zstd", "--level", "19", "--max-level", "1", "--threads", "3", "--block-size", "64K"}, Zstd},
        {{"--block-size", "1M", "--threads", "64", "--verify"}, Zstd},
    };
    TempDir dir("family_codecs");
    // The odd lengths, 5 and 3 bytes over, keep the zero and random parts off the block boundaries
    // and make the last block a short one.
    const std::string data = text_bytes(3 * kMiB + 5) + std::string(kMiB, '\0') + random_bytes(kMiB + 3, 2);
    const std::string source = dir.write("disk.img", data);
    int n = 0;
    for (const Case& c : cases) {
        const std::string out = dir.file("out" + std::to_string(++n));
        ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
        ChildResult r = run_agent(source, "job", out, c.flags);
        ASSERT_TRUE(r.ok()) << r.describe();
        std::vector<std::string> metas = files_with_suffix(out, ".infb");
        ASSERT_EQ(metas.size(), 1u);
        // The text runs past 3 MiB and no block is larger than 2 MiB, so block 0 is pure text in
        // every case and shows the codec chosen.
        EXPECT_EQ(read_raw_backup(out + "/" + metas[0]).records.at(0).codec, c.codec) << n;
        const std::string target = dir.file("restored" + std::to_string(n));
        ChildResult rr = run_restore(out + "/" + metas[0], out, target);
        ASSERT_TRUE(rr.ok()) << rr.describe();
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of data on a
        // mismatch.
        EXPECT_TRUE(read_file(target) == data) << "case " << n;
    }
}

// Times are the clock's: the restore side compares the times of different jobs to tell
// runs apart, so no job's time may run ahead of the clock. Backups of one job within a
// second still get increasing times: the agent waits for the next second.
TEST(Agent, BackupsOfOneJobGetFreeNamesAndIncreasingTimesOfTheClock) {
    TempDir dir("family_names");
    const std::string source = dir.write("disk.img", text_bytes(1000));
    const std::string out = dir.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    const int64_t before = static_cast<int64_t>(time(nullptr));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_agent(source, "job", out).ok());
    // Another job in the same directory does not wait for this one's seconds.
    ASSERT_TRUE(run_agent(source, "other", out).ok());
    const int64_t after = static_cast<int64_t>(time(nullptr));
    std::vector<std::string> metas = files_with_suffix(out, ".infb");
    ASSERT_EQ(metas.size(), 4u);
    std::vector<int64_t> times;
    for (const std::string& m : metas) {
        const int64_t created = read_raw_backup(out + "/" + m).header.creation_time;
        EXPECT_GE(created, before) << m;
        // Rules out a time moved ahead of the clock to keep the names apart.
        EXPECT_LE(created, after) << m;
        // Only this job's backups have to differ in time; "other" may share a second with one of
        // them.
        if (m.rfind("job-", 0) == 0) times.push_back(created);
    }
    ASSERT_EQ(times.size(), 3u);
    // The file list need not be in order of creation. After sorting, the strict comparisons fail
    // if two times are equal.
    std::sort(times.begin(), times.end());
    EXPECT_LT(times[0], times[1]);
    EXPECT_LT(times[1], times[2]);
    // Four companions for four runs: no backup replaced the data of another.
    EXPECT_EQ(files_with_suffix(out, ".csfb").size(), 4u);
}

TEST(Agent, RefusesWhatItCannotHonourAndBadCommandLines) {
    struct Case {
        std::vector<std::string> flags;
        const char* message;
    } cases[] = {
        {{"--target", "192.0.2.10:443"}, "--target 192.0.2.10:443: network targets are not supported"},
        {{"--tls-ca", "/etc/ca.pem"}, "--tls-ca /etc/ca.pem: network targets"},
        {{"--net-retry", "3"}, "--net-retry 3: network targets"},
        {{"--type", "incr"}, "--type must be full, differential or incremental"},
        {{"--type=diff"}, "--type must be full, differential or incremental"},
        {{"--out-encryption", "aes256"}, "--out-encryption must be none or aes-256-gcm"},
        {{"--out-key-file", "/k"}, "--out-key-file is given but --out-encryption is not aes-256-gcm"},
        {{"--out-encryption", "aes-256-gcm"}, "--out-encryption aes-256-gcm needs --out-key-file"},
        {{"--out-encryption", "aes-256-gcm", "--out-key-file", "/nonexistent/k"},
         "--out-key-file: cannot read the key file /nonexistent/k"},
        {{"--resume", "yes"}, "--resume yes: resuming an interrupted backup is not supported"},
        {{"--background"}, "--background: throttled background runs"},
        {{"--retention", "7d"}, "--retention must be a number of chains from 1 to"},
        {{"--retention", "0"}, "--retention must be a number of chains from 1 to"},
        {{"--retention-class", "weekly"}, "--retention-class weekly: retention classes are not supported"},
        {{"--snapshot", "on"}, "--snapshot on: this agent takes no snapshots of its own"},
        {{"--api-key", "secret"}, "--api-key: only the form file:<path>"},
        {{"--api-key", "file:"}, "--api-key: only the form file:<path>"},
        {{"--api-key", "file:/nonexistent/key"}, "--api-key: cannot read the key file /nonexistent/key"},
        {{"--compression", "xz"}, "--compression must be zstd, lz4 or none"},
        {{"--level", "0"}, "--level must be a number from 1 to 22"},
        {{"--threads", "65"}, "--threads must be a number from 1 to 64"},
        {{"--block-size", "1000"}, "--block-size must be a multiple of 4096"},
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--verify=yes"}, "option --verify takes no value"},
        {{"stray"}, "unexpected word 'stray'"},
        {{"--level"}, "option --level needs a value"},
    };
    TempDir dir("family_refuse");
    const std::string source = dir.write("disk.img", text_bytes(1000));
    const std::string out = dir.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    for (const Case& c : cases) {
        ChildResult r = run_agent(source, "job", out, c.flags);
        // Exit code 2 marks a refused command line, as distinct from the 1 of a run that started
        // and failed.
        EXPECT_TRUE(r.exited && r.exit_code == 2) << c.flags[0] << ": " << r.describe();
        // Looks for the message inside the output, so the table may hold just the start of a
        // longer line.
        EXPECT_NE(r.err.find(std::string("error: ") + c.message), std::string::npos) << r.err;
    }
    // Checked once after the whole table: if any refused run had created a file, it would still be
    // here.
    EXPECT_TRUE(dir_entries(out).empty());
    // Values that this agent can honour are accepted.
    const std::string key = dir.write("key", "k");
    // These options are accepted here with values that ask for nothing the agent refuses above,
    // such as type full, encryption none and a key file that can be read.
    ChildResult ok = run_agent(source, "job", out,
                               {"--type", "full", "--out-encryption", "none", "--api-key", "file:" + key,
                                "--no-progress", "--no-fs-bitmap", "--no-diag", "--search-dir", out});
    EXPECT_TRUE(ok.ok()) << ok.describe();
}

TEST(Agent, RequiresItsThreeWords) {
    TempDir dir("family_required");
    for (const char* missing : {"--source", "--name", "--out"}) {
        std::vector<std::string> args{"--source", "/dev/null", "--name", "j", "--out", dir.path()};
        auto it = std::find(args.begin(), args.end(), missing);
        // Removes the option together with its value; the value left alone would be refused as an
        // unexpected word instead.
        args.erase(it, it + 2);
        ChildResult r = run_program("ruk_agent", args);
        EXPECT_EQ(r.exit_code, 2) << missing;
        EXPECT_NE(r.err.find(std::string("error: ") + missing + " is required"), std::string::npos) << r.err;
    }
}

TEST(Agent, AFailedRunLeavesNothingThatLooksLikeABackup) {
    TempDir dir("family_fail");
    const std::string out = dir.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    ChildResult missing = run_agent(dir.file("nonexistent.img"), "job", out);
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find("cannot open source"), std::string::npos) << missing.err;
    // Here the source is fine and the output directory is missing.
    ChildResult not_a_dir = run_agent(dir.write("small.img", "x"), "job", dir.file("nonexistent"));
    EXPECT_EQ(not_a_dir.exit_code, 1);
    EXPECT_NE(not_a_dir.err.find("is not a directory"), std::string::npos) << not_a_dir.err;

    // A file system that fills up half way through the companion.
    RUK_REQUIRE_NAMESPACE();
    // Random data does not compress, so 4 MiB cannot fit into the 1 MiB file system mounted below.
    const std::string source = dir.write("disk.img", random_bytes(4 * kMiB, 3));
    // In the script $1 is the output directory, $2 the agent and $3 the source; "sh" fills $0. The
    // agent's exit code is saved first, because ls and umount would replace it. The listing has to
    // come before umount, since the files disappear with the mount.
    ChildResult r = run_argv({"/bin/sh", "-c",
                                        "mount -t tmpfs -o size=1m ruk_test \"$1\" && \"$2\" --source \"$3\" "
                                        "--snapshot off --name job --out \"$1\"; rc=$?; ls -A \"$1\"; umount \"$1\"; exit $rc",
                                        "sh", out, bin("ruk_agent"), source});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    // Standard output holds the listing, and ls -A shows dot files too, so a hidden temporary file
    // would also fail this check.
    EXPECT_EQ(r.out, "") << "left behind in the full directory";
}

TEST(Agent, ASignalRemovesItsTemporaryFiles) {
    TempDir dir("family_signal");
    const std::string out = dir.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    // A sparse source far too large to be read before the signal arrives.
    const std::string source = dir.write("huge.img", "");
    // The file is extended to 64 GiB without writing data, so it takes almost no space on disk.
    ASSERT_EQ(truncate(source.c_str(), static_cast<off_t>(64) << 30), 0);
    int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch is set before the agent starts; otherwise its first file could appear unseen and
    // the poll below would time out.
    ASSERT_GE(inotify_add_watch(watch, out.c_str(), IN_CREATE), 0);
    ChildSpec spec;
    spec.argv = {bin("ruk_agent"), "--source", source, "--snapshot", "off", "--name", "job", "--out", out};
    Child agent(std::move(spec));
    pollfd p{watch, POLLIN, 0};
    // Returns once a file has been created in the output directory, so the signal arrives when
    // there is something to clean up.
    ASSERT_EQ(poll(&p, 1, static_cast<int>(kChildTimeout.count())), 1) << "no temporary file appeared";
    close(watch);
    agent.signal_group(SIGTERM);
    const ChildResult& r = agent.wait();
    // The agent has to remove its files and still die by SIGTERM, so that its parent sees a death
    // by signal and not an ordinary exit.
    EXPECT_TRUE(r.killed_by(SIGTERM)) << r.describe();
    EXPECT_TRUE(dir_entries(out).empty()) << testing::PrintToString(dir_entries(out));
}

}  // namespace
}  // namespace ruk::test
