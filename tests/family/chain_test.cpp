// Chains of backups: differential and incremental backups store only what changed
// and restore at every point of their chain; a broken or damaged chain fails
// before the target is written; retention removes old chains whole.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "common/digest.h"
#include "family/meta_file.h"
#include "tests/family/family_test.h"
#include "tests/support/namespace.h"

namespace ruk::test {
namespace {

// Must equal the "64K" that back_up passes as --block-size: the tests use it to place edits in the
// source and to work out offsets in companion files.
constexpr std::size_t kBlock = 65536;
// Eight blocks of 65536 bytes make a source of 524288 bytes, the size spelled out in the
// size-change warning the new-chain test expects; change both together.
constexpr std::size_t kBlocks = 8;

// The meta path an agent run installed, from its INFO line.
std::string installed_meta(const ChildResult& r) {
    // The path is whatever stands between this mark and the next " (", so a directory name
    // containing " (" would cut it short. Without the mark the result is empty, and callers that
    // then take a suffix or a sibling of it throw std::out_of_range.
    const std::string mark = " backed up into ";
    std::size_t at = r.err.find(mark);
    if (at == std::string::npos) return "";
    at += mark.size();
    return r.err.substr(at, r.err.find(" (", at) - at);
}

// Swaps the two letters after the dot and keeps the last two, which tell the type of backup: with
// kind "cs", "x.infb" becomes "x.csfb", and with "dg", "x.inib" becomes "x.dgib". It needs a name
// of at least four characters and a kind of two letters to give a matching name.
std::string sibling(const std::string& meta, const char* kind) {
    std::string out = meta;
    out.replace(out.size() - 4, 2, kind);
    return out;
}

// Re-seals a header edited in place, as a writer would, so only what the test
// means to break is broken.
void rewrite_header(const std::string& meta, const std::function<void(MetaHeader&)>& edit) {
    std::string bytes = read_file(meta);
    MetaHeader h{};
    // Copies a full header without looking at the file's length, so the meta file must hold at
    // least sizeof(MetaHeader) bytes.
    std::memcpy(&h, bytes.data(), sizeof h);
    edit(h);
    // Sealing has to follow the edit, since a seal made earlier would not cover the changed fields
    // and the header would be reported as damaged instead of the fault under test.
    seal_header(h);
    std::memcpy(bytes.data(), &h, sizeof h);
    write_file(meta, bytes, 0600);
}

// Re-digests the index of a meta file after records were edited.
void rewrite_records(const std::string& meta, const std::function<void(std::vector<IndexRecord>&)>& edit) {
    RawBackup b = read_raw_backup(meta);
    // The edit may change records but must not add any: the copy below writes as many records as
    // the vector holds into a buffer sized by the old file.
    edit(b.records);
    std::string bytes = read_file(meta);
    std::memcpy(bytes.data() + kBackupHeaderLength, b.records.data(), b.records.size() * kIndexRecordSize);
    write_file(meta, bytes, 0600);
    // Runs after the new records are on disk because rewrite_header reads the file again. The
    // digest is set inside the edit, so the seal made afterwards covers it too.
    rewrite_header(meta, [&](MetaHeader& h) {
        sha256_digest(b.records.data(), b.records.size() * kIndexRecordSize, h.base.index_digest);
    });
}

// Keeps a source disk image, its bytes in memory and one output directory per test. back_up
// records what the source held under the meta path it gets back, and expect_restores later
// compares a restore with that record, so any edit of the source must go through data_ as well as
// the file.
class ChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        out_ = dir_.file("out");
        ASSERT_EQ(mkdir(out_.c_str(), 0700), 0);
        // Random bytes do not compress, so a stored block keeps its full length and the tests can
        // predict where it lies in the companion.
        data_ = random_bytes(kBlocks * kBlock, 1);
        source_ = dir_.write("disk.img", data_);
        // 32 bytes and mode 0600 are both required of a key file; the encryption test shows a
        // shorter one and one with mode 0644 being refused.
        key_ = dir_.write("key", random_bytes(32, 77), 0600);
    }

    // Changes block n of the source (and of data_) to new random bytes.
    void change_block(std::size_t n, uint64_t seed) {
        // Same length in and out, so the other blocks stay where they are. Use a seed not used
        // before for that block, or the block may not change at all.
        data_.replace(n * kBlock, kBlock, random_bytes(kBlock, seed));
        write_file(source_, data_, 0600);
    }

    // One backup of the source; its meta path, with the state of the source it holds.
    std::string back_up(const std::string& type, std::vector<std::string> more = {}) {
        // The test's own words first: the first of two equal flags counts.
        more.insert(more.begin(), {"--type", type});
        // Appended last, so it serves as a default: a --block-size given by the caller stands
        // earlier and wins.
        more.insert(more.end(), {"--block-size", "64K"});
        last_ = run_agent(source_, "job", out_, more);
        EXPECT_TRUE(last_.ok()) << last_.describe();
        // A failed run does not stop the test here; the path may then be empty, and the caller
        // trips over it later.
        std::string meta = installed_meta(last_);
        // Stores a copy of the bytes, so later changes to data_ leave the expected content of
        // earlier backups alone.
        states_[meta] = data_;
        return meta;
    }

    ChildResult restore(const std::string& meta, const std::string& target, std::vector<std::string> more = {}) {
        return run_restore(meta, out_, target, std::move(more));
    }

    // Works for a meta path that is a key of states_; at() throws for others. A backup made
    // without back_up has to be entered by hand first.
    void expect_restores(const std::string& meta, std::vector<std::string> more = {}) {
        // A new name for each restore, so bytes left by an earlier one cannot make a bad restore
        // look right.
        const std::string target = dir_.file("restored-" + std::to_string(++restores_));
        ChildResult r = restore(meta, target, std::move(more));
        ASSERT_TRUE(r.ok()) << meta << ": " << r.describe();
        // Compared inside EXPECT_TRUE so that a mismatch does not print half a megabyte of binary
        // data.
        EXPECT_TRUE(read_file(target) == states_.at(meta)) << meta;
    }

    TempDir dir_{"family_chain"};
    std::string out_, data_, source_, key_;
    ChildResult last_;
    // Meta path of a backup to the source bytes at the time it was made.
    std::map<std::string, std::string> states_;
    int restores_ = 0;
};

TEST_F(ChainTest, DerivedBackupsStoreOnlyChangedBlocksAndRestoreAtEveryPoint) {
    const std::string full = back_up("full");
    change_block(2, 10);
    // The 1M comes before the 64K that back_up adds, so it is the value the agent takes, yet the
    // header is still expected to say 65536.
    const std::string incr1 = back_up("incremental", {"--block-size", "1M"});  // the parent's block size wins
    change_block(5, 11);
    // Block 7 becomes all zeros by hand, as change_block writes random bytes; the file is then
    // rewritten to match data_.
    data_.replace(7 * kBlock, kBlock, std::string(kBlock, '\0'));
    write_file(source_, data_, 0600);
    const std::string incr2 = back_up("incremental", {"--threads", "3"});
    change_block(2, 12);
    // Compares with the full backup, not with incr2: blocks 2, 5 and 7 differ from it, and block 2
    // is listed once although it changed twice.
    const std::string diff = back_up("differential");
    // Derives from the newest backup, here the differential, so its record list is empty.
    const std::string incr3 = back_up("incremental");  // nothing changed

    struct Expect {
        std::string meta;
        const char* suffix;
        uint8_t type;
        std::string parent;
        // Block numbers expected in the index, in stored order. For incr2 that is 5 and 7, the
        // changes since incr1; block 2 is left to its parent.
        std::vector<uint64_t> blocks;
    } expects[] = {
        {full, ".infb", 0, "", {0, 1, 2, 3, 4, 5, 6, 7}},
        {incr1, ".inib", 2, full, {2}},
        {incr2, ".inib", 2, incr1, {5, 7}},
        {diff, ".indb", 1, full, {2, 5, 7}},
        {incr3, ".inib", 2, diff, {}},
    };
    // Its backup_id is the chain_base_id expected throughout the chain, the full backup's own
    // header included.
    const RawBackup start = read_raw_backup(full);
    for (const Expect& e : expects) {
        SCOPED_TRACE(e.meta);
        ASSERT_EQ(e.meta.substr(e.meta.size() - 5), e.suffix);
        const RawBackup b = read_raw_backup(e.meta);
        EXPECT_EQ(b.header.job_type, e.type);
        EXPECT_EQ(b.header.flags, 1) << "the parent's flag byte";
        EXPECT_EQ(b.header.block_size, kBlock);
        EXPECT_EQ(b.header.source_size, data_.size());
        EXPECT_EQ(std::memcmp(b.header.chain_base_id, start.header.backup_id, 16), 0);
        // Stays all zero for the full backup, which has no parent; for the others it is replaced
        // by the parent's backup_id.
        uint8_t parent[16] = {};
        if (!e.parent.empty()) std::memcpy(parent, read_raw_backup(e.parent).header.backup_id, 16);
        EXPECT_EQ(std::memcmp(b.header.parent_id, parent, 16), 0);
        std::vector<uint64_t> blocks;
        for (const IndexRecord& r : b.records) blocks.push_back(r.block_number);
        EXPECT_EQ(blocks, e.blocks);
        EXPECT_EQ(b.header.index_record_count, e.blocks.size());
        EXPECT_TRUE(path_exists(sibling(e.meta, "cs")));
        EXPECT_TRUE(path_exists(sibling(e.meta, "dg")));
        expect_restores(e.meta, {"--verify"});
    }
    // Record 1 is block 7, the second of the two blocks incr2 holds.
    EXPECT_EQ(read_raw_backup(incr2).records.at(1).flags, kBlockZero) << "a block that became zero";
    EXPECT_EQ(read_file(sibling(incr3, "cs")), "") << "nothing changed, nothing stored";
    // The parents may live in another directory than the derived backup.
    const std::string elsewhere = dir_.file("elsewhere");
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    change_block(0, 13);
    // Called directly because back_up writes to out_. The new directory holds no backup, so the
    // parent can be found through --search-dir alone.
    ChildResult r = run_agent(source_, "job", elsewhere, {"--type", "incremental", "--search-dir", out_});
    ASSERT_TRUE(r.ok()) << r.describe();
    const std::string moved = installed_meta(r);
    // One record, for block 0, proves that the parent in out_ was used; a new chain would have
    // needed a full backup.
    EXPECT_EQ(read_raw_backup(moved).records.size(), 1u);
    states_[moved] = data_;
    // The restore searches out_ for the parents while the meta file itself lies elsewhere.
    expect_restores(moved);
}

TEST_F(ChainTest, WithoutAUsableParentABackupStartsANewChainAndSaysWhy) {
    // Each case leaves the agent without a parent it can use, either because there is none or
    // because the full backup made first no longer fits. The encryption case has an empty prepare
    // on purpose: that backup stays intact and the flags of the second run are what rule it out.
    struct Case {
        const char* what;
        // A null function means no first backup is made; an empty one means it is made and left as
        // it is.
        std::function<void(const std::string& newest)> prepare;  // given the full backup made first, if any
        std::vector<std::string> flags;
        const char* warning;
    } cases[] = {
        {"no backup yet", nullptr, {"--type", "incremental"}, "no earlier backup of the job in "},
        {"no full backup for a differential", nullptr, {"--type", "differential"},
         "no earlier full backup of the job"},
        {"the source grew",
         [&](const std::string&) { write_file(source_, data_ + "x", 0600); },
         {"--type", "incremental"}, "the source's size changed from 524288 to 524289 bytes"},
        {"damaged block digests", [](const std::string& m) { flip_byte(sibling(m, "dg"), 100); },
         {"--type", "incremental"}, "are damaged (digest mismatch)"},
        {"missing block digests", [](const std::string& m) { ASSERT_EQ(unlink(sibling(m, "dg").c_str()), 0); },
         {"--type", "incremental"}, "cannot open block digests"},
        {"damaged parent header", [](const std::string& m) { flip_byte(m, offsetof(BackupHeader, writer_host)); },
         {"--type", "incremental"}, "its parent cannot be used: meta file"},
        {"parent not encrypted", [](const std::string&) {},
         {"--type", "incremental", "--out-encryption", "aes-256-gcm", "--out-key-file", key_},
         "is not encrypted and this backup is"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory per case, so a sound backup from an earlier case cannot serve as the
        // parent.
        TempDir dir("family_new_chain");
        // Undoes the extra byte the "source grew" case adds to the file.
        write_file(source_, data_, 0600);
        // A full backup of another job is no parent of this one.
        ASSERT_TRUE(run_agent(source_, "other", dir.path()).ok());
        if (c.prepare) {
            ChildResult first = run_agent(source_, "job", dir.path());
            ASSERT_TRUE(first.ok()) << first.describe();
            c.prepare(installed_meta(first));
        }
        ChildResult r = run_agent(source_, "job", dir.path(), c.flags);
        // Falling back to a full backup counts as success; the warning is the sign that the
        // requested type was not made.
        ASSERT_TRUE(r.ok()) << r.describe();
        EXPECT_NE(r.err.find("WARN "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("starting a new chain with a full backup"), std::string::npos) << r.err;
        const std::string meta = installed_meta(r);
        EXPECT_EQ(meta.substr(meta.size() - 5), ".infb") << meta;
    }
}

TEST_F(ChainTest, ABrokenOrDamagedChainFailsBeforeTheTargetIsWritten) {
    const std::string full = back_up("full");
    change_block(2, 10);
    const std::string incr1 = back_up("incremental");
    change_block(4, 11);
    const std::string incr2 = back_up("incremental");
    const std::string old_target = random_bytes(100, 5);
    // The damage is done to a chain of three in which incr1 holds block 2 and incr2 holds block 4.
    // A plain flipped byte breaks a checksum; the "another chain" case re-seals the header
    // instead, so the ids are what fail and not the header check.
    struct Case {
        const char* what;
        std::function<void()> damage;
        // Not always the damaged file: when the parent is missing, the message names the child
        // that refers to it.
        std::string named;  // the file the message names
        std::string message;
        // False for a damaged data block, which shows up when its bytes are read, possibly after
        // the target has been opened for writing; the other faults are found in the headers,
        // indexes and file sizes beforehand.
        bool before_writing;
    } cases[] = {
        {"missing parent", [&] { ASSERT_EQ(unlink(incr1.c_str()), 0); }, incr2,
         "which is missing from " + out_ + ": the chain is broken", true},
        {"damaged header mid-chain", [&] { flip_byte(incr1, offsetof(BackupHeader, creation_time)); }, incr1,
         "its header is damaged", true},
        {"damaged index of the chain start", [&] { flip_byte(full, kBackupHeaderLength + kIndexRecordSize + 0x20); },
         full, "index digest mismatch", true},
        {"companion of a parent cut short",
         [&] { ASSERT_EQ(truncate(sibling(incr1, "cs").c_str(), 10), 0); }, sibling(incr1, "cs"), "is truncated", true},
        {"a parent of another chain", [&] { rewrite_header(incr1, [](MetaHeader& h) { h.base.chain_base_id[0] ^= 1; }); },
         incr1, "cannot be the parent of " + incr2 + ": it belongs to another chain", true},
        {"damaged block mid-chain", [&] { flip_byte(sibling(incr1, "cs"), 1000); }, sibling(incr1, "cs"),
         "block 2 (bytes 0 to 65536 of the companion): stored bytes fail their CRC-32C check", false},
    };
    // Sound copies of all files of the chain, companions included, by name.
    std::map<std::string, std::string> saved;
    for (const std::string& f : dir_entries(out_)) saved[f] = read_file(out_ + "/" + f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the chain back before each case, so one fault does not hide the next; this also
        // recreates the meta file that the first case unlinks.
        for (const auto& [name, bytes] : saved) write_file(out_ + "/" + name, bytes, 0600);
        c.damage();
        // An existing target keeps its bytes when the chain fails its checks.
        const std::string kept = dir_.write("kept.img", old_target);
        ChildResult r = restore(incr2, kept);
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // For late faults nothing is claimed about an existing target, which may already be partly
        // overwritten.
        if (c.before_writing) {
            EXPECT_TRUE(read_file(kept) == old_target) << "the target was written";
        }
        const std::string fresh = dir_.file("fresh.img");
        r = restore(incr2, fresh);
        EXPECT_EQ(r.exit_code, 1);
        // Holds for the late fault too, where writing may have begun.
        EXPECT_FALSE(path_exists(fresh)) << "a target this run created is removed again";
        // A check without writing finds the same fault.
        ChildResult check = run_program("ruk_restore", {"--meta", incr2, "--search-dir", out_, "--check-only"});
        EXPECT_EQ(check.exit_code, 1) << check.describe();
        EXPECT_NE(check.err.find(c.message), std::string::npos) << check.err;
    }
    // Repairs the last case's damage, so the check below sees a sound chain.
    for (const auto& [name, bytes] : saved) write_file(out_ + "/" + name, bytes, 0600);
    ChildResult check = run_program("ruk_restore", {"--meta", incr2, "--search-dir", out_, "--check-only"});
    EXPECT_TRUE(check.ok()) << check.describe();
    // The 8 blocks are those of the restored image, not the stored records, of which the chain has
    // 10: eight in the full backup and one in each incremental.
    EXPECT_NE(check.err.find("3 backup(s) in its chain, 8 block(s), all sound"), std::string::npos) << check.err;
}

TEST_F(ChainTest, EncryptedChainsRestoreOnlyWithTheirKey) {
    const std::vector<std::string> enc{"--out-encryption", "aes-256-gcm", "--out-key-file", key_, "--verify"};
    // Two equal blocks of plain text, stored uncompressed, so that the plain bytes would show.
    std::string text = text_bytes(kBlock);
    data_.replace(0, kBlock, text);
    data_.replace(kBlock, kBlock, text);
    write_file(source_, data_, 0600);
    std::vector<std::string> flags = enc;
    // For the full backup alone; the incremental takes enc without it.
    flags.insert(flags.end(), {"--compression", "none"});
    const std::string full = back_up("full", flags);
    change_block(3, 20);
    const std::string incr = back_up("incremental", enc);
    // One record shows that the block digests can still be compared between two backups made with
    // the same key.
    EXPECT_EQ(read_raw_backup(incr).records.size(), 1u) << "keyed digests still find the one change";

    const std::string companion = read_file(sibling(full, "cs"));
    EXPECT_EQ(companion.find(text.substr(0, 64)), std::string::npos) << "plain text in the companion";
    const RawBackup b = read_raw_backup(full);
    // Blocks 0 and 1 hold the same text, so matching values here would reveal that they are equal
    // without the key.
    EXPECT_NE(b.records[0].raw_crc, b.records[1].raw_crc) << "equal blocks show in the index";
    const std::string digests = read_file(sibling(full, "dg"));
    // Bytes 48 to 79 and 80 to 111 are the digests of blocks 0 and 1.
    EXPECT_NE(digests.substr(48, 32), digests.substr(80, 32)) << "equal blocks show in the block digests";

    // The one key has to open both backups: the incremental holds block 3 and the rest comes from
    // the full one.
    expect_restores(incr, {"--decrypt-key-file", key_, "--verify", "--threads", "2"});
    expect_restores(full, {"--decrypt-key-file", key_});

    // The right length and mode but other bytes, so it passes the key file checks and fails when
    // the backup is opened.
    const std::string wrong = dir_.write("wrong", random_bytes(32, 78), 0600);
    const std::string kept = dir_.write("kept.img", "old");
    struct Case {
        std::vector<std::string> flags;
        // 1 when the key is missing or does not fit the backup, 2 when the key file itself is not
        // acceptable.
        int status;
        std::string message;
    } cases[] = {
        {{"--decrypt-key-file", wrong}, 1, "wrong key: the key file does not open backup " + full},
        {{}, 1, "backup " + full + " is encrypted: give its key with --decrypt-key-file"},
        {{"--decrypt-key-file", dir_.write("open", random_bytes(32, 1), 0644)}, 2, "is open to others (mode 0644)"},
        {{"--decrypt-key-file", dir_.write("short", "0123456789", 0600)}, 2, "must hold exactly 32 bytes (it holds 10)"},
    };
    for (const Case& c : cases) {
        // Restores the incremental, yet the messages for a wrong or missing key name the full
        // backup at the start of its chain.
        ChildResult r = restore(incr, kept, c.flags);
        EXPECT_EQ(r.exit_code, c.status) << r.describe();
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one clear message: " << r.err;
        EXPECT_EQ(read_file(kept), "old");
    }
    // Uses the file "open" that the case table created with mode 0644: the agent refuses such a
    // key file as the restore does.
    ChildResult open_key = run_agent(source_, "job", out_,
                                     {"--out-encryption", "aes-256-gcm", "--out-key-file", dir_.file("open")});
    EXPECT_EQ(open_key.exit_code, 2);
    EXPECT_NE(open_key.err.find("error: --out-key-file: key file"), std::string::npos) << open_key.err;

    // A backup with another key does not derive from this chain.
    ChildResult other = run_agent(source_, "job", out_,
                                  {"--type", "incremental", "--out-encryption", "aes-256-gcm", "--out-key-file", wrong});
    ASSERT_TRUE(other.ok()) << other.describe();
    // A different key is not an error for a backup: the run succeeds and starts its own chain.
    EXPECT_NE(other.err.find("was encrypted with another key; starting a new chain"), std::string::npos) << other.err;
}

TEST_F(ChainTest, SealedBlocksCannotBeSwappedOrMovedBetweenBackups) {
    const std::vector<std::string> flags{"--out-encryption", "aes-256-gcm", "--out-key-file", key_,
                                         "--compression", "none"};
    const std::string first = back_up("full", flags);
    change_block(1, 30);
    // Same job and key as the first backup, with different bytes in block 1, which gives a sealed
    // block from elsewhere to move in.
    const std::string second = back_up("full", flags);
    const std::string companion = read_file(sibling(first, "cs"));
    // With compression off, a sealed block takes 28 bytes more than its plain bytes, so block 0
    // fills bytes 0 to 65563 of the companion and block 1 starts at 65564.
    const std::size_t sealed = kBlock + 28;
    struct Case {
        const char* what;
        std::function<void()> tamper;
    } cases[] = {
        {"blocks 0 and 1 swapped with their records",
         [&] {
             std::string c = companion;
             // Both blocks are copied out first, since the first replace overwrites block 0.
             std::string b0 = c.substr(0, sealed), b1 = c.substr(sealed, sealed);
             c.replace(0, sealed, b1).replace(sealed, sealed, b0);
             write_file(sibling(first, "cs"), c, 0600);
             // The CRCs move with the sealed bytes and the index is digested again, so the
             // checksums agree and authentication is left as the check that must refuse the swap.
             // Block numbers stay in place.
             rewrite_records(first, [](std::vector<IndexRecord>& r) {
                 const IndexRecord r0 = r[0];
                 r[0].stored_crc = r[1].stored_crc;
                 r[0].raw_crc = r[1].raw_crc;
                 r[1].stored_crc = r0.stored_crc;
                 r[1].raw_crc = r0.raw_crc;
             });
         }},
        {"block 1 taken from the other backup",
         [&] {
             std::string c = companion;
             // Taken from the same position and sealed with the same key, so it is the backup it
             // belongs to that differs, not the block number.
             c.replace(sealed, sealed, read_file(sibling(second, "cs")).substr(sealed, sealed));
             write_file(sibling(first, "cs"), c, 0600);
             const IndexRecord from = read_raw_backup(second).records[1];
             rewrite_records(first, [&](std::vector<IndexRecord>& r) {
                 r[1].stored_crc = from.stored_crc;
                 r[1].raw_crc = from.raw_crc;
             });
         }},
    };
    const std::string meta_bytes = read_file(first);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both files are put back, as the previous case changed the index as well as the
        // companion.
        write_file(first, meta_bytes, 0600);
        write_file(sibling(first, "cs"), companion, 0600);
        c.tamper();
        ChildResult r = restore(first, dir_.file("t.img"), {"--decrypt-key-file", key_});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_NE(r.err.find("sealed bytes fail authentication"), std::string::npos) << r.err;
        EXPECT_FALSE(path_exists(dir_.file("t.img")));
    }
}

class RetentionTest : public ChainTest {
protected:
    std::vector<std::string> metas() const {
        std::vector<std::string> all;
        for (const char* s : {".infb", ".indb", ".inib"})
            for (const std::string& m : files_with_suffix(out_, s)) all.push_back(out_ + "/" + m);
        std::sort(all.begin(), all.end());
        return all;
    }
    // The removal lines of the last run, in order.
    std::vector<std::string> removed() const {
        std::vector<std::string> out;
        // The text from here to the end of the line is the removed path; the order of the lines is
        // the order of removal.
        const std::string mark = "INFO  retention: removed ";
        for (std::size_t at = last_.err.find(mark); at != std::string::npos; at = last_.err.find(mark, at + 1))
            out.push_back(last_.err.substr(at + mark.size(), last_.err.find('\n', at) - at - mark.size()));
        return out;
    }
};

TEST_F(RetentionTest, OldChainsGoWholeNewestFirstAndAKeptChainIsNeverCut) {
    const std::string a0 = back_up("full");
    change_block(1, 40);
    const std::string a1 = back_up("incremental");
    change_block(2, 41);
    const std::string a2 = back_up("incremental");
    // Starts a second chain, so a0, a1 and a2 are the oldest chain from here on.
    const std::string b0 = back_up("full");
    change_block(3, 42);
    const std::string b1 = back_up("differential");
    // Another job in the same directory is never touched.
    const std::string other = installed_meta(run_agent(source_, "job-other", out_, {"--retention", "1"}));

    // The new backup counts as one of the two chains kept: chains b and c stay and chain a goes.
    const std::string c0 = back_up("full", {"--retention", "2"});
    // Children go before their parents and, within a backup, the meta file before its cs and dg
    // companions, so stopping between two backups leaves the remaining ones with their parents.
    EXPECT_EQ(removed(), (std::vector<std::string>{a2, sibling(a2, "cs"), sibling(a2, "dg"), a1, sibling(a1, "cs"),
                                                   sibling(a1, "dg"), a0, sibling(a0, "cs"), sibling(a0, "dg")}));
    for (const std::string& m : {b0, b1, c0}) expect_restores(m);

    // With one chain kept, the chain the new incremental joins stays whole.
    change_block(4, 43);
    // The incremental joins chain c instead of adding a chain, so c is the one chain kept, with
    // both of its backups, and b is removed.
    const std::string c1 = back_up("incremental", {"--retention", "1"});
    EXPECT_EQ(removed(), (std::vector<std::string>{b1, sibling(b1, "cs"), sibling(b1, "dg"), b0, sibling(b0, "cs"),
                                                   sibling(b0, "dg")}));
    EXPECT_EQ(files_with_suffix(out_, ".infb").size(), 2u) << "c0 and the other job's backup";
    // The other job's name begins with "job", so matching by that prefix would have counted its
    // backup into this job's chains.
    EXPECT_TRUE(path_exists(other));
    expect_restores(c1);
    expect_restores(c0);
}

TEST_F(RetentionTest, AFileThatCannotBeRemovedIsAWarningAndTheRestOfItsChainStays) {
    // Stands before the bind mount below, which needs privileges an ordinary run may not have.
    RUK_REQUIRE_NAMESPACE();
    const std::string a0 = back_up("full");
    change_block(1, 50);
    const std::string a1 = back_up("incremental");
    // A mount point cannot be unlinked (EBUSY), whoever asks.
    ASSERT_EQ(mount(a1.c_str(), a1.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    // Would remove the a chain. Removal starts with its newest backup, a1, whose meta file is the
    // mount point.
    const std::string b0 = back_up("full", {"--retention", "1"});
    // Makes a1 an ordinary file again before the checks and restores below.
    umount(a1.c_str());
    // The backup itself succeeded, so a failed cleanup must not change the exit status.
    EXPECT_TRUE(last_.ok()) << last_.describe();
    EXPECT_NE(last_.err.find("WARN  retention: cannot remove " + a1 + ": Device or resource busy"), std::string::npos)
        << last_.err;
    // The very first removal fails, and neither a1's companions nor a0 may follow, since a1 could
    // not be restored without them.
    EXPECT_TRUE(removed().empty());
    EXPECT_TRUE(path_exists(a0)) << "the parent of a backup that stayed";
    EXPECT_TRUE(path_exists(sibling(a1, "cs")));
    expect_restores(a1);
    expect_restores(b0);
}

}  // namespace
}  // namespace ruk::test
