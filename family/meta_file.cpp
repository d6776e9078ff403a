// Meta files of the family's catalog: header of a new backup, catalog names,
// installation without replacing, and checked reading for a restore.
#include "family/meta_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include "common/codec.h"
#include "common/digest.h"
#include "common/fd.h"
#include "common/temp_file.h"
#include "common/version.h"
#include "family/file_io.h"

namespace ruk {
namespace {

constexpr std::size_t kStampSize = 32;
constexpr std::size_t kUuidSize = 16;
constexpr std::size_t kMetaSuffixLength = 5;  // ".infb"
// The three suffix tables share the index from suffix_index: full, differential, incremental.
// Their order must stay the same, or the files of one backup would get suffixes of different
// kinds.
constexpr const char* kMetaSuffixes[] = {".infb", ".indb", ".inib"};
constexpr const char* kCompanionSuffixes[] = {".csfb", ".csdb", ".csib"};
constexpr const char* kDigestSuffixes[] = {".dgfb", ".dgdb", ".dgib"};
// The header digest covers what lies before its own field, so it never includes itself.
// seal_header and read_meta must both use this length.
constexpr std::size_t kHeaderDigestedBytes = offsetof(MetaHeader, ext.header_digest);

// Unknown job types are named like a chain start, as every reader of the catalog does.
std::size_t suffix_index(uint8_t job_type) { return job_type == kJobTypeDiff ? 1 : job_type == kJobTypeIncr ? 2 : 0; }

// meta_path with its two-letter kind ("in") replaced, or empty without a meta suffix.
std::string sibling_path(std::string_view meta_path, const char* kind) {
    if (!has_meta_suffix(meta_path)) return {};
    std::string out(meta_path);
    // The suffix is a dot and four letters, so size - 4 is the first letter after the dot: ".indb"
    // with kind "cs" becomes ".csdb". This works because the last two letters agree across the
    // suffix tables.
    out.replace(out.size() - 4, 2, kind);
    return out;
}

void random_uuid_v4(uint8_t out[kUuidSize]) {
    std::size_t done = 0;
    while (done < kUuidSize) {
        // getrandom can be interrupted or return fewer bytes than asked, so the loop keeps what
        // has arrived and asks for the rest.
        ssize_t n = ::getrandom(out + done, kUuidSize - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // No kernel randomness: fall back on what changes between runs.
            // An id only has to tell backups apart, it protects nothing.
            timespec ts{};
            clock_gettime(CLOCK_REALTIME, &ts);
            uint64_t mix = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 20) ^
                           (static_cast<uint64_t>(getpid()) << 44);
            // Fills only the bytes still missing. The top byte of each step is taken because the
            // low bits of such a multiply-and-add generator repeat quickly.
            for (std::size_t i = done; i < kUuidSize; ++i) {
                mix = mix * 6364136223846793005ull + 1442695040888963407ull;
                out[i] = static_cast<uint8_t>(mix >> 56);
            }
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    out[6] = static_cast<uint8_t>((out[6] & 0x0F) | 0x40);  // version 4
    out[8] = static_cast<uint8_t>((out[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

// A name counts as free only when lstat reports ENOENT. A dangling symbolic link is therefore
// taken, and so is a name that cannot be examined.
bool path_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The first record that cannot stand where it is, or -1; why says what is wrong.
// A chain start holds every block in order; a derived backup an ascending subset.
int64_t first_inconsistent_record(const MetaFile& meta, const char** why) {
    // The block size must already have been checked, since block_count divides by it, and for a
    // chain start the record count must have been matched to the block count.
    const uint64_t size = meta.header.source_size;
    const uint32_t bs = meta.header.block_size;
    const bool full = meta.header.job_type == kJobTypeFull;
    const uint64_t blocks = block_count(size, bs);
    const uint32_t overhead = meta.encrypted() ? static_cast<uint32_t>(kSealOverhead) : 0;
    uint64_t offset = 0;
    for (std::size_t i = 0; i < meta.records.size(); ++i) {
        const IndexRecord& r = meta.records[i];
        // Strictly greater also rejects a repeated block number; the first record has no
        // predecessor to compare with.
        const bool in_order = full ? r.block_number == i
                                   : r.block_number < blocks && (i == 0 || r.block_number > meta.records[i - 1].block_number);
        // An out-of-order number is not multiplied; start stays 0 and the first test below rejects
        // the record anyway.
        uint64_t start = in_order ? r.block_number * bs : 0;
        // The last block may be short: with a source of 10000 bytes and blocks of 4096, block 2
        // starts at 8192 and has 1808 bytes.
        uint64_t raw = size - start < bs ? size - start : bs;
        bool zero = (r.flags & kBlockZero) != 0;
        uint32_t plain = r.stored_length - overhead;  // checked against overhead first
        // The order of these tests matters: plain has wrapped if stored_length is below the
        // overhead, so it is used only after that case is ruled out. In an encrypted backup a full
        // 4096-byte block kept uncompressed stores 4124 bytes, and a compressed one must come to
        // less than 4096 without the overhead.
        if (!in_order) *why = "its block number is out of order";
        else if (r.raw_length != raw) *why = "its length does not fit the source size";
        else if ((r.flags & ~kBlockZero) != 0) *why = "it has unknown flags";
        else if (r.companion_offset != offset) *why = "its companion offset does not follow the previous block";
        else if (zero && (r.stored_length != 0 || r.codec != Stored)) *why = "a zero block with stored data";
        else if (!zero && r.codec != Stored && r.codec != Zstd && r.codec != Lz4) *why = "its codec is unknown";
        else if (!zero && r.stored_length <= overhead) *why = "a stored length out of range";
        else if (!zero && r.codec == Stored && plain != r.raw_length) *why = "a stored block of the wrong length";
        else if (!zero && r.codec != Stored && plain >= r.raw_length) *why = "a compressed length out of range";
        else {
            // Stored data must follow without gaps or overlaps from offset 0. A zero block adds
            // nothing, so the next record has the same companion offset.
            offset += r.stored_length;
            continue;
        }
        return static_cast<int64_t>(i);
    }
    return -1;
}

}  // namespace

// Rounds up without adding to source_size, which could overflow: 10000 bytes in blocks of 4096
// give 2 + 1 = 3, 8192 give 2 and an empty source gives 0. block_size must not be zero.
uint64_t block_count(uint64_t source_size, uint32_t block_size) {
    return source_size / block_size + (source_size % block_size != 0 ? 1 : 0);
}

bool has_meta_suffix(std::string_view name) {
    // Without this test the subtraction below would wrap for a short name.
    if (name.size() < kMetaSuffixLength) return false;
    std::string_view tail = name.substr(name.size() - kMetaSuffixLength);
    for (const char* s : kMetaSuffixes)
        if (tail == s) return true;
    return false;
}

const char* meta_suffix(uint8_t job_type) { return kMetaSuffixes[suffix_index(job_type)]; }
const char* companion_suffix(uint8_t job_type) { return kCompanionSuffixes[suffix_index(job_type)]; }
const char* digest_suffix(uint8_t job_type) { return kDigestSuffixes[suffix_index(job_type)]; }

// Looks at the magic alone; whether the extension's version and encryption are known is for
// read_meta to decide.
bool has_header_ext(const MetaHeader& h) {
    return std::memcmp(h.ext.magic, kHeaderExtMagic, sizeof kHeaderExtMagic) == 0;
}

// Must be the last step on a header: a later change to a covered byte makes read_meta report the
// header as damaged.
void seal_header(MetaHeader& h) { sha256_digest(&h, kHeaderDigestedBytes, h.ext.header_digest); }

// Without a parent the result is a full backup whatever job_type says. With one, the block and
// source sizes come from the parent and the arguments are ignored, so that block numbers mean the
// same bytes along the chain. The record count and index digest stay zero until finish_header.
MetaHeader make_header(std::string_view job_name, int64_t creation_time, uint8_t job_type,
                       const MetaHeader* parent, uint64_t source_size, uint32_t block_size) {
    MetaHeader m{};
    BackupHeader& h = m.base;
    h.magic = kBackupMagic;
    h.format_version = kBackupFormatVersion;
    h.header_length = kBackupHeaderLength;
    random_uuid_v4(h.backup_id);
    h.creation_time = creation_time;
    if (parent == nullptr) {
        h.job_type = kJobTypeFull;
        h.flags = kChainStartFlag;
        h.block_size = block_size;
        h.source_size = source_size;
        // A chain start is its own base and its parent id stays zero; descendants copy the base id
        // on unchanged.
        std::memcpy(h.chain_base_id, h.backup_id, sizeof h.chain_base_id);
    } else {
        const BackupHeader& p = parent->base;
        h.job_type = job_type;
        h.flags = p.flags;
        h.block_size = p.block_size;
        h.source_size = p.source_size;
        std::memcpy(h.parent_id, p.backup_id, sizeof h.parent_id);
        std::memcpy(h.chain_base_id, p.chain_base_id, sizeof h.chain_base_id);
        std::memcpy(h.chain_data, p.chain_data, sizeof h.chain_data);
    }
    copy_text(h.writer_version, sizeof h.writer_version, kVersionText);
    // The extra byte stays zero because gethostname may leave out the terminator when it cuts a
    // long name. If the call fails, the host field stays empty.
    char host[sizeof h.writer_host + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0) copy_text(h.writer_host, sizeof h.writer_host, host);
    copy_text(h.job_name, sizeof h.job_name, job_name);
    std::memcpy(m.ext.magic, kHeaderExtMagic, sizeof kHeaderExtMagic);
    m.ext.version = kHeaderExtVersion;
    m.ext.encryption = kEncryptionNone;
    m.ext.digest_kind = kDigestSha256;
    return m;
}

// An empty index gets an all-zero digest, not the SHA-256 of no bytes, and read_meta expects the
// same.
void finish_header(MetaHeader& h, const std::vector<IndexRecord>& records) {
    h.base.index_record_count = records.size();
    std::memset(h.base.index_digest, 0, sizeof h.base.index_digest);
    if (!records.empty()) sha256_digest(records.data(), records.size() * kIndexRecordSize, h.base.index_digest);
    // Sealing comes last because the header digest also covers the count and index digest set
    // above.
    seal_header(h);
}

std::string catalog_path(std::string_view dir, std::string_view job, int64_t creation_time,
                         int counter, std::string_view suffix) {
    char stamp[kStampSize] = {};
    time_t t = static_cast<time_t>(creation_time);
    // UTC keeps the name independent of the local time zone. A time that cannot be converted gets
    // a stamp of zeros, so a path still results.
    tm utc{};
    if (gmtime_r(&t, &utc) == nullptr || std::strftime(stamp, sizeof stamp, kCatalogTimeFormat, &utc) == 0)
        copy_text(stamp, sizeof stamp, "000000000000");
    std::string path;
    path.reserve(dir.size() + job.size() + 32);
    path.append(dir).append("/").append(job).append("-").append(stamp);
    // A counter below kCatalogCounterFirst adds nothing, which is how install_backup asks for the
    // plain name.
    if (counter >= kCatalogCounterFirst) path.append("-").append(std::to_string(counter));
    path.append(suffix);
    return path;
}

std::string companion_path(std::string_view meta_path) { return sibling_path(meta_path, "cs"); }

std::string digest_path(std::string_view meta_path) { return sibling_path(meta_path, "dg"); }

// INT64_MIN means that no backup of the job was found, and also that the directory could not be
// opened. Files that cannot be read or recognised are passed over without an error.
int64_t newest_creation_time(const std::string& dir, std::string_view job) {
    int64_t newest = INT64_MIN;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return newest;
    std::string prefix = std::string(job) + "-";
    while (dirent* e = ::readdir(d.get())) {
        std::string_view name = e->d_name;
        // The prefix is only a first filter: "db-" also matches the files of a job called "db-2",
        // so the job name in the header decides below.
        if (!starts_with(name, prefix) || !has_meta_suffix(name)) continue;
        UniqueFd fd(::open((dir + "/" + e->d_name).c_str(), O_RDONLY | O_CLOEXEC));
        BackupHeader h{};
        // Reads just the base header and checks no digest, so a file with a damaged index still
        // counts towards the newest time.
        if (!fd || pread_full(fd.get(), &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) continue;
        if (h.magic != kBackupMagic || h.format_version > kBackupFormatVersion) continue;
        // strnlen is needed because a name that fills the whole field has no terminator.
        if (std::string_view(h.job_name, strnlen(h.job_name, sizeof h.job_name)) != job) continue;
        if (h.creation_time > newest) newest = h.creation_time;
    }
    return newest;
}

// Tries one counter after another until all three files can take names with the same counter.
// meta_path is set only on success.
int install_backup(const std::string& dir, std::string_view job, int64_t creation_time, uint8_t job_type,
                   const BackupFiles& temp, std::string& meta_path, MessageBuffer message) {
    message.clear();
    // Counter 1 stands for the plain name, which is tried first.
    for (int counter = kCatalogCounterFirst - 1; counter <= kCatalogCounterLast; ++counter) {
        std::string meta = catalog_path(dir, job, creation_time, counter, meta_suffix(job_type));
        std::string comp = catalog_path(dir, job, creation_time, counter, companion_suffix(job_type));
        std::string digests = catalog_path(dir, job, creation_time, counter, digest_suffix(job_type));
        // One taken name rules out the counter for all three files, as their paths are derived
        // from one another. Another process may still take a name after this test; the no-replace
        // rename below catches that.
        if (path_exists(meta) || path_exists(comp) || path_exists(digests)) continue;
        // In this order; the meta file last, as it is what makes the backup visible.
        const std::pair<const std::string*, const std::string*> steps[] = {
            {&temp.digests, &digests}, {&temp.companion, &comp}, {&temp.meta, &meta}};
        std::size_t done = 0;
        int err = 0;
        for (; done < std::size(steps); ++done) {
            if (rename_into_place(steps[done].first->c_str(), steps[done].second->c_str(), InstallMode::NoReplace) != 0) {
                err = errno;
                break;
            }
        }
        if (done < std::size(steps)) {
            // Give the files their temporary names back, the last one first.
            while (done > 0) {
                --done;
                (void)::rename(steps[done].second->c_str(), steps[done].first->c_str());
            }
            // Another process took the name in the meantime. Trying the next counter works only
            // because the files have their temporary names again.
            if (err == EEXIST) continue;
            message.format("cannot install %s: %s", steps[done].second->c_str(), std::strerror(err));
            return -1;
        }
        // The new names are sure to survive a crash only once the directory is synced. If that
        // fails, all three files are deleted, not renamed back, so the temporary files are gone
        // too.
        if (sync_directory_of(meta.c_str()) != 0) {
            // Saved first, because unlink may change errno before the message is built.
            err = errno;
            for (const auto& step : steps) (void)::unlink(step.second->c_str());
            message.format("cannot sync directory %s: %s", dir.c_str(), std::strerror(err));
            return -1;
        }
        meta_path = meta;
        return 0;
    }
    message.format("no free catalog name for job %.*s in %s (counters up to %d are taken)",
                   static_cast<int>(job.size()), job.data(), dir.c_str(), kCatalogCounterLast);
    return -1;
}

// The result may be used only when this returns 0, since meta is filled step by step as the checks
// pass.
int read_meta(const std::string& path, MetaFile& meta, MessageBuffer message) {
    message.clear();
    meta = MetaFile{};
    const char* p = path.c_str();
    UniqueFd fd(::open(p, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        message.format("cannot open meta file %s: %s", p, std::strerror(errno));
        return -1;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        message.format("meta file %s is not a regular file", p);
        return -1;
    }
    const uint64_t file_size = static_cast<uint64_t>(st.st_size);
    MetaHeader full{};
    BackupHeader& h = full.base;
    ssize_t got = pread_full(fd.get(), &full, sizeof full, 0);
    if (got < 0) {
        message.format("cannot read meta file %s: %s", p, std::strerror(errno));
        return -1;
    }
    if (file_size < kBackupHeaderMin || got != static_cast<ssize_t>(sizeof full)) {
        message.format("meta file %s is truncated: its header is incomplete", p);
        return -1;
    }
    if (h.magic != kBackupMagic) {
        message.format("meta file %s is not a backup meta file (bad magic)", p);
        return -1;
    }
    if (h.format_version > kBackupFormatVersion) {
        message.format("meta file %s has format version %u, newer than this tool reads", p,
                       static_cast<unsigned>(h.format_version));
        return -1;
    }
    // Checked before header_length is used as the offset of the index.
    if (h.header_length < kBackupHeaderMin || h.header_length > kBackupHeaderMax) {
        message.format("meta file %s: header length %u is out of range", p, h.header_length);
        return -1;
    }
    if (h.job_type != kJobTypeFull && h.job_type != kJobTypeDiff && h.job_type != kJobTypeIncr) {
        message.format("meta file %s has job type %u, which this tool does not know", p,
                       static_cast<unsigned>(h.job_type));
        return -1;
    }
    const bool ext = has_header_ext(full);
    if (ext && (full.ext.version != kHeaderExtVersion ||
                (full.ext.encryption != kEncryptionNone && full.ext.encryption != kEncryptionAes256Gcm))) {
        message.format("meta file %s uses an encryption or layout this tool does not know", p);
        return -1;
    }
    // Set before the record check, which takes the source size, block size, job type and
    // encryption from meta. Without an extension meta.ext keeps its default.
    meta.header = h;
    if (ext) meta.ext = full.ext;
    // Must come before block_count, which divides by this value.
    if (h.block_size < kBlockSizeMin || h.block_size > kBlockSizeMax) {
        message.format("meta file %s: block size %u is not supported", p, h.block_size);
        return -1;
    }
    const uint64_t blocks = block_count(h.source_size, h.block_size);
    const uint64_t count = h.index_record_count;
    // A full backup needs one record for every block; a derived one may have fewer, even none, but
    // not more than there are blocks.
    if (h.job_type == kJobTypeFull ? count != blocks : count > blocks) {
        message.format("meta file %s: %llu index records do not fit the source size %llu (%llu blocks)", p,
                       static_cast<unsigned long long>(h.index_record_count),
                       static_cast<unsigned long long>(h.source_size), static_cast<unsigned long long>(blocks));
        return -1;
    }
    // The file size must match exactly, and this is tested before memory is set aside for the
    // records. Three records take 3 * 58 = 174 bytes after the header.
    const uint64_t expected_size = h.header_length + count * kIndexRecordSize;
    if (file_size < expected_size) {
        // Counts the whole records present, which is also the zero-based number of the first
        // missing one: 100 bytes after the header hold one record, so record 1 is reported.
        uint64_t present = file_size < h.header_length ? 0 : (file_size - h.header_length) / kIndexRecordSize;
        message.format("meta file %s is truncated: index record %llu (block %llu) is missing", p,
                       static_cast<unsigned long long>(present), static_cast<unsigned long long>(present));
        return -1;
    }
    if (file_size > expected_size) {
        message.format("meta file %s has %llu unexpected bytes after its index", p,
                       static_cast<unsigned long long>(file_size - expected_size));
        return -1;
    }
    meta.records.resize(count);
    const std::size_t index_bytes = count * kIndexRecordSize;
    got = pread_full(fd.get(), meta.records.data(), index_bytes, h.header_length);
    if (got != static_cast<ssize_t>(index_bytes)) {
        message.format("cannot read the index of meta file %s: %s", p,
                       got < 0 ? std::strerror(errno) : "short read");
        return -1;
    }
    uint8_t digest[kSha256Size] = {};
    // With no records the digest stays all zero, matching what finish_header stores.
    if (count > 0) sha256_digest(meta.records.data(), index_bytes, digest);
    const char* why = "";
    // Runs before the digest is compared so that a mismatch can name the record at fault; a
    // finding on its own is reported only after the digests have been checked.
    int64_t bad = first_inconsistent_record(meta, &why);
    if (std::memcmp(digest, h.index_digest, kSha256Size) != 0) {
        if (bad >= 0)
            message.format("meta file %s: index digest mismatch: index record %lld (block %lld) is corrupt (%s)", p,
                           static_cast<long long>(bad), static_cast<long long>(bad), why);
        else
            message.format("meta file %s: index digest mismatch: the index is corrupt", p);
        return -1;
    }
    // The index matches its digest, so a header that fails its own digest is what is damaged.
    uint8_t header_digest[kSha256Size];
    sha256_digest(&full, kHeaderDigestedBytes, header_digest);
    // A header without the extension carries no digest, so there is nothing to compare.
    if (ext && std::memcmp(header_digest, full.ext.header_digest, kSha256Size) != 0) {
        message.format("meta file %s: its header is damaged (header digest mismatch)", p);
        return -1;
    }
    // The index matched its digest, so the record stands as it was when the digest was taken, and
    // the message says inconsistent instead of corrupt.
    if (bad >= 0) {
        message.format("meta file %s: index record %lld (block %lld) is inconsistent: %s", p,
                       static_cast<long long>(bad), static_cast<long long>(meta.records[bad].block_number), why);
        return -1;
    }
    // The records were found to follow each other from offset 0, so the sum is also where the
    // companion data ends: stored lengths 4124, 0 and 2000 give 6124.
    for (const IndexRecord& r : meta.records) meta.companion_bytes += r.stored_length;
    return 0;
}

}  // namespace ruk
