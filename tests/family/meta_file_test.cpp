// Catalog names, installation without replacing, and the checks of a meta file
// read for a restore, on small hand-made backups.
#include "family/meta_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <functional>

#include "common/codec.h"
#include "common/digest.h"
#include "family/block_codec.h"
#include "tests/family/family_test.h"

namespace ruk {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Checks how backups are named, moved into place under a free name, and read back by read_meta.
// utc() reads a calendar time as UTC, so the expected names hold in any local time zone. The
// read_meta tests start from Fixture, which packs a small source in memory and builds matching
// records and header; a test then edits fields or raw bytes and writes the result to a temporary
// directory. When records change, the header must be finished again, or the digest check fails
// first.
int64_t utc(int year, int month, int day, int hour, int minute) {
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return static_cast<int64_t>(timegm(&t));
}

TEST(CatalogNames, JobAndUtcMinuteThenACounter) {
    // The 42 seconds must not show: 10:57:42 gives 202612181057, so backups within one minute
    // share a stem and need the counter. Counter 1 adds nothing, and larger ones are appended
    // without padding.
    int64_t t = utc(2026, 12, 18, 10, 57) + 42;
    EXPECT_EQ(catalog_path("/b", "web-xvda", t, 1, ".infb"), "/b/web-xvda-202612181057.infb");
    EXPECT_EQ(catalog_path("/b", "web-xvda", t, 2, ".csfb"), "/b/web-xvda-202612181057-2.csfb");
    EXPECT_EQ(catalog_path("/b", "web-xvda", t, 1000, ".infb"), "/b/web-xvda-202612181057-1000.infb");
    // The companion keeps the stem, the counter and the type letter: .infb becomes .csfb and .indb
    // becomes .csdb. Another suffix, here .meta, gives an empty string.
    EXPECT_EQ(companion_path("/b/web-xvda-202612181057-2.infb"), "/b/web-xvda-202612181057-2.csfb");
    EXPECT_EQ(companion_path("/b/x.indb"), "/b/x.csdb");
    EXPECT_EQ(companion_path("/b/x.meta"), "");
}

TEST(InstallBackup, TakesTheFirstCounterWhereNeitherNameExists) {
    const int64_t t = utc(2026, 1, 2, 3, 4);
    const std::string stem = "job-202601020304";
    // The new files must all share the expected stem. In the fourth case the plain stem and -2 are
    // each taken by a single file, so the result is -3 although -2.infb itself is free.
    struct Case {
        std::vector<std::string> existing;
        std::string expected;
    } cases[] = {
        {{}, stem},
        {{stem + ".infb"}, stem + "-2"},
        {{stem + ".csfb"}, stem + "-2"},  // a companion alone also takes the name
        {{stem + ".infb", stem + "-2.csfb"}, stem + "-3"},
        {{stem + ".dgfb"}, stem + "-2"},  // so does a block digest file
    };
    for (const Case& c : cases) {
        TempDir dir("family_install");
        for (const std::string& name : c.existing) dir.write(name, "old");
        std::string comp = dir.write(".tmp-c", "companion");
        std::string digests = dir.write(".tmp-d", "digests");
        std::string meta = dir.write(".tmp-m", "meta");
        std::string installed;
        char msg[256];
        ASSERT_EQ(install_backup(dir.path(), "job", t, kJobTypeFull, {comp, digests, meta}, installed, {msg, sizeof msg}), 0)
            << msg;
        EXPECT_EQ(installed, dir.file(c.expected + ".infb"));
        EXPECT_EQ(read_file(dir.file(c.expected + ".infb")), "meta");
        EXPECT_EQ(read_file(dir.file(c.expected + ".csfb")), "companion");
        EXPECT_EQ(read_file(dir.file(c.expected + ".dgfb")), "digests");
        // Installing moves the files: the temporary names must be gone, while files that were
        // there before keep their content.
        EXPECT_FALSE(test::path_exists(comp));
        EXPECT_FALSE(test::path_exists(meta));
        for (const std::string& name : c.existing) EXPECT_EQ(read_file(dir.file(name)), "old") << name;
    }
}

TEST(InstallBackup, FailsWithoutTouchingAnythingWhenEveryCounterIsTaken) {
    const int64_t t = utc(2026, 1, 2, 3, 4);
    TempDir dir("family_install_full");
    // The plain name is blocked by a meta file and the numbered ones by a companion alone, so one
    // name in use has to be enough to rule out a candidate.
    dir.write("job-202601020304.infb", "");
    for (int n = kCatalogCounterFirst; n <= kCatalogCounterLast; ++n)
        dir.write("job-202601020304-" + std::to_string(n) + ".csfb", "");
    std::string comp = dir.write(".tmp-c", "c");
    std::string digests = dir.write(".tmp-d", "d");
    std::string meta = dir.write(".tmp-m", "m");
    std::string installed;
    char msg[256];
    EXPECT_EQ(install_backup(dir.path(), "job", t, kJobTypeFull, {comp, digests, meta}, installed, {msg, sizeof msg}), -1);
    EXPECT_NE(std::strstr(msg, "no free catalog name for job job"), nullptr) << msg;
    // After a failed install the temporary files are still there, left for the caller to deal
    // with.
    EXPECT_TRUE(test::path_exists(comp));
    EXPECT_TRUE(test::path_exists(meta));
}

TEST(InstallBackup, DerivedBackupsTakeTheSuffixesOfTheirJobType) {
    TempDir dir("family_install_derived");
    const int64_t t = utc(2026, 1, 2, 3, 4);
    // Both types install into one directory for the same minute. The incremental backup still gets
    // the plain stem after the differential one took it, because their suffixes differ.
    for (uint8_t type : {kJobTypeDiff, kJobTypeIncr}) {
        std::string installed;
        char msg[256];
        ASSERT_EQ(install_backup(dir.path(), "job", t, type,
                                 {dir.write(".c", "c"), dir.write(".d", "d"), dir.write(".m", "m")}, installed,
                                 {msg, sizeof msg}),
                  0)
            << msg;
        const std::string kind = type == kJobTypeDiff ? "d" : "i";
        EXPECT_EQ(installed, dir.file("job-202601020304.in" + kind + "b"));
        EXPECT_TRUE(test::path_exists(dir.file("job-202601020304.cs" + kind + "b")));
        EXPECT_TRUE(test::path_exists(dir.file("job-202601020304.dg" + kind + "b")));
        EXPECT_EQ(digest_path(installed), dir.file("job-202601020304.dg" + kind + "b"));
    }
}

// A three-block backup with 64 KiB blocks: text (compressed), zeros, and a short
// random tail (stored).
struct Fixture {
    static constexpr uint32_t kBs = kBlockSizeMin;
    std::string source = test::text_bytes(kBs) + std::string(kBs, '\0') + test::random_bytes(1000, 7);
    std::vector<IndexRecord> records;
    MetaHeader header{};

    // Packs the source block by block and keeps just the records. The packed bytes are dropped,
    // since read_meta is given the meta file alone.
    Fixture() {
        std::vector<unsigned char> scratch(compress_bound(Zstd, kBs));
        uint64_t offset = 0;
        // The source has 65536 + 65536 + 1000 = 132072 bytes, so i takes 0, 1 and 2, and the last
        // block starts at 131072 with 1000 bytes left.
        for (uint64_t i = 0; i * kBs < source.size(); ++i) {
            IndexRecord r{};
            const unsigned char* stored = nullptr;
            std::size_t len = std::min<std::size_t>(kBs, source.size() - i * kBs);
            pack_block(Zstd, 3, reinterpret_cast<const unsigned char*>(source.data()) + i * kBs, len, scratch.data(),
                       scratch.size(), nullptr, r, &stored);
            r.block_number = i;
            r.companion_offset = offset;
            offset += r.stored_length;
            records.push_back(r);
        }
        redigest();
    }
    // Builds a new header from the current records, so that the digest matches them again. Earlier
    // edits to header fields are lost; reseal keeps them.
    void redigest() {
        header = make_header("job", 1000, kJobTypeFull, nullptr, source.size(), kBs);
        finish_header(header, records);
    }
    // The header changed in place and sealed again, as a writer would.
    void reseal(std::string& b) {
        // Sealing comes before the copy, or b would receive the old seal. The records in b stay as
        // they are, so a case can change one header field and nothing else.
        seal_header(header);
        std::memcpy(b.data(), &header, sizeof header);
    }
    // The file is the header padded with zeros to kBackupHeaderLength, then the records copied
    // straight from memory, which needs an IndexRecord to occupy exactly kIndexRecordSize bytes.
    std::string bytes() const {
        std::string out(kBackupHeaderLength, '\0');
        std::memcpy(out.data(), &header, sizeof header);
        out.append(reinterpret_cast<const char*>(records.data()), records.size() * kIndexRecordSize);
        return out;
    }
};

TEST(ReadMeta, AcceptsAWellFormedBackup) {
    Fixture f;
    ASSERT_EQ(f.records.size(), 3u);
    EXPECT_EQ(f.records[0].codec, Zstd);
    EXPECT_EQ(f.records[1].flags, kBlockZero);
    EXPECT_EQ(f.records[2].codec, Stored);
    TempDir dir("family_meta");
    std::string path = dir.write("job.infb", f.bytes());
    MetaFile meta;
    char msg[1024];
    ASSERT_EQ(read_meta(path, meta, {msg, sizeof msg}), 0) << msg;
    EXPECT_EQ(meta.records.size(), 3u);
    EXPECT_EQ(meta.companion_bytes, f.records[0].stored_length + f.records[2].stored_length);

    // A derived backup holds an ascending subset of the blocks.
    f.records = {f.records[0], f.records[2]};
    f.records[1].companion_offset = f.records[0].stored_length;
    // A copy, because f.header is replaced on the next line while the parent's id is still needed
    // for the comparisons below.
    MetaHeader parent = f.header;
    f.header = make_header("job", 1001, kJobTypeIncr, &parent, 0, 0);
    finish_header(f.header, f.records);
    path = dir.write("job.inib", f.bytes());
    ASSERT_EQ(read_meta(path, meta, {msg, sizeof msg}), 0) << msg;
    EXPECT_EQ(meta.records.size(), 2u);
    EXPECT_EQ(meta.header.source_size, f.source.size()) << "the parent's source size";
    EXPECT_EQ(std::memcmp(meta.header.parent_id, parent.base.backup_id, 16), 0);
    // The parent is a full backup and starts the chain, so its id serves as both parent id and
    // chain base id.
    EXPECT_EQ(std::memcmp(meta.header.chain_base_id, parent.base.backup_id, 16), 0);
}

TEST(ReadMeta, RefusesDamageWithAMessageNamingTheFileAndTheRecord) {
    // Where record 1 starts in the file. A flip at its byte 8 can be pinned to the record, whereas
    // one at byte 0x20 is reported as a digest mismatch with no record named.
    const std::size_t rec1 = kBackupHeaderLength + kIndexRecordSize;
    struct Case {
        const char* what;
        // Patching the bytes alone trips the magic, length or digest checks. Cases aimed at later
        // checks change the fixture and seal it again, so that the digests agree and the intended
        // check is reached.
        std::function<void(Fixture&, std::string&)> damage;
        const char* expected;
    } cases[] = {
        {"bad magic", [](Fixture&, std::string& b) { b[0] = 'X'; }, "is not a backup meta file"},
        {"newer version", [](Fixture& f, std::string& b) { f.header.base.format_version = 2; f.reseal(b); },
         "format version 2"},
        {"unknown job type", [](Fixture& f, std::string& b) { f.header.base.job_type = 7; f.reseal(b); },
         "job type 7, which this tool does not know"},
        {"header byte flipped", [](Fixture&, std::string& b) { b[offsetof(BackupHeader, creation_time)] ^= 1; },
         "its header is damaged"},
        {"unknown encryption", [](Fixture& f, std::string& b) { f.header.ext.encryption = 9; f.reseal(b); },
         "encryption or layout this tool does not know"},
        {"short header", [](Fixture&, std::string& b) { b.resize(kBackupHeaderMin - 1); }, "header is incomplete"},
        {"last record cut", [](Fixture&, std::string& b) { b.resize(b.size() - 1); },
         "is truncated: index record 2 (block 2) is missing"},
        {"bytes after the index", [](Fixture&, std::string& b) { b += "x"; }, "1 unexpected bytes after its index"},
        {"record count", [](Fixture& f, std::string& b) { f.header.base.index_record_count = 2; f.reseal(b); },
         "do not fit the source size"},
        {"offset byte flipped", [=](Fixture&, std::string& b) { b[rec1 + 8] ^= 1; },
         "index digest mismatch: index record 1 (block 1) is corrupt"},
        {"checksum byte flipped", [=](Fixture&, std::string& b) { b[rec1 + 0x20] ^= 1; },
         "index digest mismatch: the index is corrupt"},
        {"consistent digest, wrong order",
         [](Fixture& f, std::string& b) { f.records[0].block_number = 1; f.records[1].block_number = 0; f.redigest(); b = f.bytes(); },
         "index record 0 (block 1) is inconsistent: its block number is out of order"},
        {"derived, blocks not ascending",
         [](Fixture& f, std::string& b) {
             f.records = {f.records[2], f.records[0]};
             // The offsets are laid out anew for the swapped order, which leaves the block numbers
             // 2, 0 as the thing to be refused.
             f.records[0].companion_offset = 0;
             f.records[1].companion_offset = f.records[0].stored_length;
             f.header.base.job_type = kJobTypeIncr;
             finish_header(f.header, f.records);
             b = f.bytes();
         },
         "index record 1 (block 0) is inconsistent: its block number is out of order"},
    };
    for (const Case& c : cases) {
        Fixture f;
        std::string bytes = f.bytes();
        c.damage(f, bytes);
        TempDir dir("family_meta_bad");
        std::string path = dir.write("job.infb", bytes);
        MetaFile meta;
        char msg[1024];
        EXPECT_EQ(read_meta(path, meta, {msg, sizeof msg}), -1) << c.what;
        EXPECT_NE(std::strstr(msg, path.c_str()), nullptr) << c.what << ": " << msg;
        EXPECT_NE(std::strstr(msg, c.expected), nullptr) << c.what << ": " << msg;
    }
}

}  // namespace
}  // namespace ruk
