// ruk_agent: a backup of one source (image file or block device) into a local
// directory, as a meta file (header and index), a companion file of blocks and a
// file of block digests: a full backup that starts a chain, or a differential or
// incremental one that stores only the blocks changed since its parent.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/codec.h"
#include "common/digest.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/progress.h"
#include "common/version.h"
#include "family/args.h"
#include "family/block_codec.h"
#include "family/chain.h"
#include "family/companion.h"
#include "family/companion_writer.h"
#include "family/crypto.h"
#include "family/digest_file.h"
#include "family/file_io.h"
#include "family/meta_file.h"
#include "family/pipeline.h"
#include "family/retention.h"
#include "family/temp_file.h"

namespace ruk {
namespace {

constexpr const char* kProgram = "ruk_agent";
constexpr int kDefaultLevel = 3;
constexpr unsigned long long kLevelMin = 1;
constexpr unsigned long long kLevelMax = 22;
constexpr uint32_t kBlockSizeGranule = 4096;
constexpr const char* kApiKeyScheme = "file:";
// Blocks that may wait for the calling thread to finish them: one per worker, at
// least two. It stays below the pipeline's slot count (three for one worker), or
// the workers would leave the calling thread every digest of an incremental backup.
constexpr unsigned kMinCallingThreadBacklog = 2;

constexpr const char* kNetworkRefusal =
    "network targets are not supported by this agent; back up into a local directory with --out";
constexpr const char* kResumeRefusal = "resuming an interrupted backup is not supported by this agent";
constexpr const char* kBackgroundRefusal = "throttled background runs are not supported by this agent";
constexpr const char* kRetentionClassRefusal =
    "retention classes are not supported by this agent; keep a number of chains with --retention N";

constexpr const char* kUsage =
    "Usage: ruk_agent --source <file|device> --snapshot off --name <job> --out <dir> [options]\n"
    "\n"
    "Backs up one source into <dir>: a meta file (.infb/.indb/.inib), its companion of\n"
    "blocks (.csfb/.csdb/.csib) and its block digests (.dgfb/.dgdb/.dgib).\n"
    "\n"
    "  --type full|differential|incremental\n"
    "                           full (default) starts a chain; differential stores the blocks\n"
    "                           changed since the newest full backup of the job, incremental\n"
    "                           those changed since the newest backup of the job\n"
    "  --search-dir <dir>       where the parent of a derived backup is looked for (default: --out)\n"
    "  --out-encryption none|aes-256-gcm\n"
    "  --out-key-file <file>    32 random bytes, readable by its owner only (with aes-256-gcm)\n"
    "  --retention <N>          after the backup, keep the newest N chains of the job\n"
    "  --verify                 read the new files back and check them before installing them\n"
    "  --block-size <bytes>     64K to 64M, a multiple of 4096 (default 2M; K and M suffixes)\n"
    "  --compression zstd|lz4|none, --level <1-22>, --max-level <1-22>\n"
    "  --threads <1-64>         worker threads for reading, digesting and compressing\n"
    "  --api-key file:<path>    accepted and checked for being readable\n"
    "  --no-progress            publish no progress region\n"
    "  --version, --selftest, --help\n"
    "\n"
    "Network targets, resuming, background throttling and retention classes are refused (exit 2).\n";

// Every flag the agent knows: those it honours (refusal null), those it honours
// only with one value (allowed), and those it refuses outright. A refused flag
// fails the job: a backup that silently ignored --target would leave the
// operator with a local copy they did not ask for.
struct AgentFlag {
    ArgSpec spec;
    const char* allowed;  // the one accepted value of a flag that is otherwise refused
    // Null means the flag is accepted with any value. When allowed is set, this is the text
    // printed for every other value.
    const char* refusal;
};

constexpr AgentFlag kFlags[] = {
    {{"--source", true}, nullptr, nullptr},
    {{"--snapshot", true}, "off", "this agent takes no snapshots of its own; only \"off\" is supported"},
    {{"--name", true}, nullptr, nullptr},
    {{"--out", true}, nullptr, nullptr},
    {{"--out-encryption", true}, nullptr, nullptr},
    {{"--out-key-file", true}, nullptr, nullptr},
    {{"--type", true}, nullptr, nullptr},
    {{"--search-dir", true}, nullptr, nullptr},
    {{"--block-size", true}, nullptr, nullptr},
    {{"--threads", true}, nullptr, nullptr},
    {{"--compression", true}, nullptr, nullptr},
    {{"--level", true}, nullptr, nullptr},
    {{"--max-level", true}, nullptr, nullptr},
    {{"--verify", false}, nullptr, nullptr},
    {{"--no-progress", false}, nullptr, nullptr},
    {{"--no-fs-bitmap", false}, nullptr, nullptr},  // every block is read anyway
    {{"--target", true}, nullptr, kNetworkRefusal},
    {{"--target-dir", true}, nullptr, kNetworkRefusal},
    {{"--tls-ca", true}, nullptr, kNetworkRefusal},
    {{"--target-encryption", true}, nullptr, kNetworkRefusal},
    {{"--target-key-file", true}, nullptr, kNetworkRefusal},
    {{"--net-retry", true}, nullptr, kNetworkRefusal},
    {{"--api-key", true}, nullptr, nullptr},
    {{"--resume", true}, nullptr, kResumeRefusal},
    {{"--resume-max-age", true}, nullptr, kResumeRefusal},
    {{"--resume-dir", true}, nullptr, kResumeRefusal},
    {{"--no-diag", false}, nullptr, nullptr},  // this agent writes no diagnostics
    {{"--diag-dir", true}, nullptr, nullptr},
    {{"--background", false}, nullptr, kBackgroundRefusal},
    {{"--background-min", true}, nullptr, kBackgroundRefusal},
    {{"--background-max", true}, nullptr, kBackgroundRefusal},
    {{"--retention", true}, nullptr, nullptr},
    {{"--retention-class", true}, nullptr, kRetentionClassRefusal},
};

struct AgentSettings {
    std::string source;
    std::string out;
    std::string search_dir;  // where the parent is looked for
    std::string job;
    uint8_t job_type = kJobTypeFull;
    uint32_t block_size = kBackupBlockSize;
    unsigned threads = 1;
    int codec = Zstd;
    int level = kDefaultLevel;
    bool verify = false;
    std::optional<BackupKey> key;  // set: the backup is encrypted
    uint64_t retention = 0;        // 0: keep everything
};

// An absent flag and an empty value look the same to the caller, so "--source=" is reported as
// missing just like no --source at all.
std::string_view text_of(const ParsedArg* arg) { return arg != nullptr ? arg->value : std::string_view(); }

// A byte count with an optional K or M suffix (KiB, MiB).
bool parse_block_size(std::string_view text, uint32_t& out) {
    unsigned long long scale = 1;
    if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) scale = 1024;
    if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) scale = 1024 * 1024;
    // One suffix letter is dropped at most, so "K" alone leaves an empty text and "64KK" leaves
    // "64K"; parse_number rejects both.
    if (scale != 1) text.remove_suffix(1);
    unsigned long long v = 0;
    // Limiting the bare number before it is scaled keeps the multiplication below from overflowing
    // on absurd input.
    if (!parse_number(text, 1, kBlockSizeMax, v)) return false;
    v *= scale;
    // The limits are tested again on the scaled value, now with the granule: "6K" gives 6144,
    // which is no multiple of 4096 and fails, while "64K" gives 65536, exactly 16 granules.
    if (v < kBlockSizeMin || v > kBlockSizeMax || v % kBlockSizeGranule != 0) return false;
    // out is written only on success, so a rejected text leaves the caller's default in place.
    out = static_cast<uint32_t>(v);
    return true;
}

// The key is only checked for being readable: this agent talks to no service.
int check_api_key(std::string_view value) {
    if (!starts_with(value, kApiKeyScheme) || value.size() == std::strlen(kApiKeyScheme))
        return usage_error("--api-key: only the form file:<path> is accepted");
    std::string path(value.substr(std::strlen(kApiKeyScheme)));
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char byte = 0;
    // Reading one byte catches what open lets through, such as a directory. An empty key file
    // passes, because read then returns 0 and not -1.
    if (!fd || ::read(fd.get(), &byte, 1) < 0)
        return usage_error("--api-key: cannot read the key file %s: %s", path.c_str(), std::strerror(errno));
    return kExitOk;
}

int read_encryption(std::span<const ParsedArg> args, AgentSettings& s) {
    std::string_view mode = text_of(find_arg(args, "--out-encryption"));
    const ParsedArg* key_file = find_arg(args, "--out-key-file");
    if (mode.empty() || mode == "none") {
        if (key_file != nullptr) return usage_error("--out-key-file is given but --out-encryption is not aes-256-gcm");
        return kExitOk;
    }
    if (mode != "aes-256-gcm") return usage_error("--out-encryption must be none or aes-256-gcm");
    if (key_file == nullptr) return usage_error("--out-encryption aes-256-gcm needs --out-key-file");
    char text[kMessageSize];
    s.key.emplace();
    if (load_key_file(std::string(key_file->value), *s.key, {text, sizeof text}) != 0)
        return usage_error("--out-key-file: %s", text);
    return kExitOk;
}

// Turns the words into settings; kExitOk, or kExitUsage after printing the error.
int read_settings(int argc, const char* const* argv, AgentSettings& s) {
    std::vector<ArgSpec> table;
    for (const AgentFlag& f : kFlags) table.push_back(f.spec);
    std::vector<ParsedArg> args;
    char text[kMessageSize];
    if (parse_args(argc, argv, table, args, {text, sizeof text}) != 0) return usage_error("%s", text);

    for (const ParsedArg& a : args) {
        for (const AgentFlag& f : kFlags) {
            if (f.spec.name != a.name || f.refusal == nullptr) continue;
            if (f.allowed != nullptr && a.value == f.allowed) continue;
            if (f.spec.takes_value)
                return usage_error("%.*s %.*s: %s", static_cast<int>(a.name.size()), a.name.data(),
                                   static_cast<int>(a.value.size()), a.value.data(), f.refusal);
            return usage_error("%.*s: %s", static_cast<int>(a.name.size()), a.name.data(), f.refusal);
        }
    }

    s.source = text_of(find_arg(args, "--source"));
    s.job = text_of(find_arg(args, "--name"));
    s.out = text_of(find_arg(args, "--out"));
    s.search_dir = text_of(find_arg(args, "--search-dir"));
    if (s.search_dir.empty()) s.search_dir = s.out;
    if (s.source.empty()) return usage_error("--source is required");
    if (s.job.empty()) return usage_error("--name is required");
    if (s.out.empty()) return usage_error("--out is required: this agent writes into a local directory only");
    if (s.job.size() > kJobNameMax) return usage_error("--name %s is longer than %zu characters", s.job.c_str(), kJobNameMax);
    if (s.job.find('/') != std::string::npos) return usage_error("--name %s must not contain '/'", s.job.c_str());

    if (const ParsedArg* a = find_arg(args, "--type")) {
        if (a->value == "full") s.job_type = kJobTypeFull;
        else if (a->value == "differential") s.job_type = kJobTypeDiff;
        else if (a->value == "incremental") s.job_type = kJobTypeIncr;
        else return usage_error("--type must be full, differential or incremental");
    }
    if (const ParsedArg* a = find_arg(args, "--block-size"); a && !parse_block_size(a->value, s.block_size))
        return usage_error("--block-size must be a multiple of %u from %u to %u bytes (K and M suffixes allowed)",
                           kBlockSizeGranule, kBlockSizeMin, kBlockSizeMax);
    unsigned long long v = 0;
    if (const ParsedArg* a = find_arg(args, "--threads")) {
        if (!parse_number(a->value, 1, kMaxThreads, v)) return usage_error("--threads must be a number from 1 to %u", kMaxThreads);
        s.threads = static_cast<unsigned>(v);
    }
    if (const ParsedArg* a = find_arg(args, "--compression")) {
        if (a->value == "zstd") s.codec = Zstd;
        else if (a->value == "lz4") s.codec = Lz4;
        else if (a->value == "none") s.codec = Stored;
        else return usage_error("--compression must be zstd, lz4 or none");
    }
    if (const ParsedArg* a = find_arg(args, "--level")) {
        if (!parse_number(a->value, kLevelMin, kLevelMax, v))
            return usage_error("--level must be a number from %llu to %llu", kLevelMin, kLevelMax);
        s.level = static_cast<int>(v);
    }
    if (const ParsedArg* a = find_arg(args, "--max-level")) {
        if (!parse_number(a->value, kLevelMin, kLevelMax, v))
            return usage_error("--max-level must be a number from %llu to %llu", kLevelMin, kLevelMax);
        s.level = std::min(s.level, static_cast<int>(v));
    }
    if (const ParsedArg* a = find_arg(args, "--retention")) {
        if (!parse_number(a->value, 1, kRetentionMax, v))
            return usage_error("--retention must be a number of chains from 1 to %llu", kRetentionMax);
        s.retention = v;
    }
    s.verify = find_arg(args, "--verify") != nullptr;
    for (const ParsedArg& a : args)
        if (a.name == "--api-key")
            if (int rc = check_api_key(a.value); rc != kExitOk) return rc;
    return read_encryption(args, s);
}

// The chain a derived backup builds on: its parent's header and the digests of
// every block as the parent's chain restores it.
struct Parent {
    CatalogItem item;
    std::vector<BlockDigest> digests;
};

// The parent for a derived backup, or nothing (the backup starts a new chain) with
// the reason in why.
std::optional<Parent> find_parent(const AgentSettings& s, uint64_t size, std::string& why) {
    std::vector<CatalogItem> items = list_job_backups(s.search_dir, s.job);
    const CatalogItem* found = newest_parent(items, s.job_type);
    if (found == nullptr) {
        why = "no earlier " + std::string(s.job_type == kJobTypeDiff ? "full backup" : "backup") + " of the job in " +
              s.search_dir;
        return std::nullopt;
    }
    char text[kMessageSize];
    std::vector<ChainLink> chain;
    if (load_chain(found->meta_path, {s.search_dir}, chain, {text, sizeof text}) != 0) {
        why = "its parent cannot be used: " + std::string(text);
        return std::nullopt;
    }
    const MetaFile& pm = chain.back().meta;
    const std::string& name = found->meta_path;
    if (pm.header.source_size != size) {
        format_text(text, sizeof text, "the source's size changed from %llu to %llu bytes since %s",
                    static_cast<unsigned long long>(pm.header.source_size), static_cast<unsigned long long>(size),
                    name.c_str());
        why = text;
        return std::nullopt;
    }
    if (pm.encrypted() != s.key.has_value()) {
        why = name + (pm.encrypted() ? " is encrypted and this backup is not" : " is not encrypted and this backup is");
        return std::nullopt;
    }
    if (s.key && std::memcmp(pm.ext.key_check, s.key->check, sizeof s.key->check) != 0) {
        why = name + " was encrypted with another key";
        return std::nullopt;
    }
    Parent parent{*found, {}};
    parent.item.header.base = pm.header;
    parent.item.header.ext = pm.ext;
    const DigestFileHeader expected = digest_file_header(pm.header, s.key ? kDigestHmacSha256 : kDigestSha256);
    if (read_digest_file(digest_path(name), expected, parent.digests, {text, sizeof text}) != 0) {
        why = text;
        return std::nullopt;
    }
    return parent;
}

// One block on its way from the source to the companion.
struct BackupSlot {
    std::unique_ptr<unsigned char[]> raw;
    std::unique_ptr<unsigned char[]> scratch;
    std::unique_ptr<unsigned char[]> sealed;
    std::size_t scratch_capacity = 0;
    Sealing sealing;
    uint64_t index = 0;
    uint64_t offset = 0;
    std::size_t raw_length = 0;
    ssize_t got = 0;  // bytes read, or -1
    int read_errno = 0;
    bool left = false;    // the calling thread finishes it: digest, and seal or encoding
    bool packed = false;  // compressed (or found zero); an encrypted backup's block is sealed after
    bool unchanged = false;  // the parent's chain holds this block already
    BlockDigest digest{};
    IndexRecord record{};
    const unsigned char* stored = nullptr;
};

struct BackupResult {
    std::vector<IndexRecord> records;
    std::vector<BlockDigest> digests;  // every block of the source
    uint64_t stored_bytes = 0;
    uint64_t zero_blocks = 0;
};

// The workers read, digest and encode the blocks (so the copies out of the page
// cache run in parallel too); the calling thread appends them to the companion in
// order. A block whose digest equals the parent's is not stored again.
bool copy_blocks(const AgentSettings& s, const MetaHeader& header, const Parent* parent, int source, uint64_t size,
                 TempFile& companion, BackupResult& result, std::string& error) {
    const uint32_t bs = header.base.block_size;
    const uint64_t count = block_count(size, bs);
    const BackupKey* key = s.key ? &*s.key : nullptr;
    // A small source (a domain configuration: one block) needs no more slots than blocks.
    std::vector<BackupSlot> slots(std::clamp<std::size_t>(count, 1, pipeline_slot_count(s.threads)));
    for (BackupSlot& slot : slots) {
        slot.raw = std::make_unique_for_overwrite<unsigned char[]>(bs);
        slot.scratch_capacity = compress_bound(s.codec, bs);
        slot.scratch = std::make_unique_for_overwrite<unsigned char[]>(slot.scratch_capacity);
        if (key != nullptr) {
            slot.sealed = std::make_unique_for_overwrite<unsigned char[]>(stored_capacity(bs));
            slot.sealing = Sealing(key, header.base.backup_id);
        }
    }
    // Zero blocks are common and, unless the digests are keyed by block number, all
    // alike: their digest is computed once.
    BlockDigest zero_digest{};
    if (key == nullptr) {
        std::vector<unsigned char> zeros(bs, 0);
        block_digest(nullptr, 0, zeros.data(), bs, zero_digest.bytes);
    }
    result.records.reserve(parent != nullptr ? 0 : count);
    result.digests.resize(count);
    CompanionWriter out(companion.fd());
    char text[kMessageSize];
    // The digest of a block, and its seal in an encrypted backup, are shared out
    // between the workers and the calling thread, which otherwise only waits for
    // the workers and writes: a worker leaves them to the calling thread while fewer
    // than `backlog` blocks wait for it there, and does them itself otherwise. So the
    // calling thread is kept busy without ever holding up the workers, and a single
    // worker does little more than compress.
    const unsigned backlog = std::max(kMinCallingThreadBacklog, s.threads);
    std::atomic<unsigned> left_to_calling_thread{0};
    auto leave_rest = [&](BackupSlot& slot) {
        if (left_to_calling_thread.fetch_add(1, std::memory_order_relaxed) < backlog)
            return slot.left = true;
        left_to_calling_thread.fetch_sub(1, std::memory_order_relaxed);
        return false;
    };
    auto digest = [&](BackupSlot& slot) {
        if (key == nullptr && slot.raw_length == bs && is_all_zero(slot.raw.get(), bs)) slot.digest = zero_digest;
        else block_digest(key, slot.index, slot.raw.get(), slot.raw_length, slot.digest.bytes);
        slot.unchanged = parent != nullptr && parent->digests[slot.index] == slot.digest;
    };
    auto pack = [&](BackupSlot& slot) {
        slot.record.block_number = slot.index;
        pack_block(s.codec, s.level, slot.raw.get(), slot.raw_length, slot.scratch.get(), slot.scratch_capacity,
                   &slot.sealing, slot.record, &slot.stored);
        slot.packed = true;
    };
    auto encode = [&](BackupSlot& slot) {
        if (!slot.packed) pack(slot);
        seal_block(slot.sealing, slot.sealed.get(), slot.record, &slot.stored);
    };
    auto produce = [&](uint64_t i, BackupSlot& slot) {
        slot.index = i;
        slot.offset = i * bs;
        slot.raw_length = static_cast<std::size_t>(std::min<uint64_t>(bs, size - slot.offset));
        slot.left = slot.packed = slot.unchanged = false;
        return true;
    };
    auto work = [&](BackupSlot& slot) {
        slot.got = pread_full(source, slot.raw.get(), slot.raw_length, slot.offset);
        slot.read_errno = errno;
        if (slot.got != static_cast<ssize_t>(slot.raw_length)) return;
        if (parent == nullptr) {
            pack(slot);
            if (leave_rest(slot)) return;
            encode(slot);
            digest(slot);
            return;
        }
        // A derived backup encodes only what changed, so it needs the digest first;
        // a block left to the calling thread is encoded there if it changed.
        if (leave_rest(slot)) return;
        digest(slot);
        if (!slot.unchanged) encode(slot);
    };
    auto consume = [&](uint64_t i, BackupSlot& slot) {
        if (slot.got < 0) {
            format_text(text, sizeof text, "cannot read %s at offset %llu: %s", s.source.c_str(),
                        static_cast<unsigned long long>(slot.offset), std::strerror(slot.read_errno));
            error = text;
            return false;
        }
        if (slot.got != static_cast<ssize_t>(slot.raw_length)) {
            format_text(text, sizeof text, "source %s ended at %llu bytes, expected %llu (did it shrink?)",
                        s.source.c_str(), static_cast<unsigned long long>(slot.offset + slot.got),
                        static_cast<unsigned long long>(size));
            error = text;
            return false;
        }
        if (slot.left) {
            digest(slot);
            if (!slot.unchanged) encode(slot);
            left_to_calling_thread.fetch_sub(1, std::memory_order_relaxed);
        }
        result.digests[i] = slot.digest;
        progress_work(size, slot.offset + slot.raw_length);
        if (slot.unchanged) return true;
        slot.record.companion_offset = result.stored_bytes;
        if (slot.record.stored_length > 0 && out.append(slot.stored, slot.record.stored_length) != 0) {
            format_text(text, sizeof text, "cannot write %s: %s", companion.path(), std::strerror(errno));
            error = text;
            return false;
        }
        result.stored_bytes += slot.record.stored_length;
        if (slot.record.flags & kBlockZero) ++result.zero_blocks;
        result.records.push_back(slot.record);
        return true;
    };
    if (!run_ordered(count, s.threads, slots, produce, work, consume)) return false;
    if (out.finish() == 0) return true;
    format_text(text, sizeof text, "cannot write %s: %s", companion.path(), std::strerror(errno));
    error = text;
    return false;
}

// Reads the new files back as a restore would: the meta file with every check of
// read_meta, the block digests, and every stored block of the companion (opened
// with the key when the backup is encrypted).
bool verify_backup(const AgentSettings& s, const TempFile& meta_file, const TempFile& companion,
                   const TempFile& digests, std::string& error) {
    char text[kMessageSize];
    MetaFile meta;
    if (read_meta(meta_file.path(), meta, {text, sizeof text}) != 0) {
        error = "verify failed: " + std::string(text);
        return false;
    }
    const DigestFileHeader expected = digest_file_header(meta.header, meta.ext.digest_kind);
    std::vector<BlockDigest> read_back;
    if (read_digest_file(digests.path(), expected, read_back, {text, sizeof text}) != 0) {
        error = "verify failed: " + std::string(text);
        return false;
    }
    UniqueFd fd(::open(companion.path(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        error = "cannot reopen " + std::string(companion.path()) + " to verify it: " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) != meta.companion_bytes) {
        error = "verify failed: " + std::string(companion.path()) + " does not hold the bytes its index accounts for";
        return false;
    }
    std::vector<DecodeSlot> slots = make_decode_slots(
        std::clamp<std::size_t>(meta.records.size(), 1, pipeline_slot_count(s.threads)), meta.header.block_size);
    if (s.key)
        for (DecodeSlot& slot : slots) slot.sealing = Sealing(&*s.key, meta.header.backup_id);
    auto produce = [&](uint64_t i, DecodeSlot& slot) {
        slot.record = meta.records[i];
        return true;
    };
    auto work = [&](DecodeSlot& slot) { load_block(fd.get(), slot.record, slot); };
    auto consume = [&](uint64_t, DecodeSlot& slot) {
        if (slot.ok()) return true;
        error = "verify failed: " + block_fault_message(companion.path(), slot);
        return false;
    };
    return run_ordered(meta.records.size(), s.threads, slots, produce, work, consume);
}

bool write_meta(TempFile& meta, const MetaHeader& header, const std::vector<IndexRecord>& records, std::string& error) {
    std::vector<unsigned char> head(kBackupHeaderLength, 0);
    std::memcpy(head.data(), &header, sizeof header);
    if (write_full(meta.fd(), head.data(), head.size()) != 0 ||
        write_full(meta.fd(), records.data(), records.size() * kIndexRecordSize) != 0) {
        error = "cannot write " + std::string(meta.path()) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool write_digests(TempFile& file, const MetaHeader& header, const BackupResult& result, std::string& error) {
    if (write_digest_file(file.fd(), digest_file_header(header.base, header.ext.digest_kind), result.digests) == 0)
        return true;
    error = "cannot write " + std::string(file.path()) + ": " + std::strerror(errno);
    return false;
}

const char* type_name(uint8_t job_type) {
    return job_type == kJobTypeDiff ? "differential" : job_type == kJobTypeIncr ? "incremental" : "full";
}

// The creation time of a new backup: the clock's, never pushed past it. The restore
// side tells runs apart by comparing the times of different jobs, so a time ahead of
// the clock could carry a disk backup into the next run. Only when this job has a
// backup of the current second already, the agent waits for the next one, so the
// backups of one job keep their order. A newest time further ahead (a clock set back)
// is not waited for.
int64_t clock_time_after(int64_t newest) {
    for (;;) {
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        if (newest != now) return now;
        timespec next{};
        next.tv_sec = static_cast<time_t>(newest + 1);
        (void)::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &next, nullptr);  // EINTR: look again
    }
}

int run_backup(const AgentSettings& s) {
    UniqueFd source(::open(s.source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source) {
        log_write(Error, "cannot open source %s: %s", s.source.c_str(), std::strerror(errno));
        return kExitFailed;
    }
    struct stat st {};
    if (::fstat(source.get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        log_write(Error, "source %s is neither a regular file nor a block device", s.source.c_str());
        return kExitFailed;
    }
    off_t end = ::lseek(source.get(), 0, SEEK_END);
    if (end < 0) {
        log_write(Error, "cannot determine the size of %s: %s", s.source.c_str(), std::strerror(errno));
        return kExitFailed;
    }
    (void)::posix_fadvise(source.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    const uint64_t size = static_cast<uint64_t>(end);
    struct stat out_st {};
    if (::stat(s.out.c_str(), &out_st) != 0 || !S_ISDIR(out_st.st_mode)) {
        log_write(Error, "--out %s is not a directory", s.out.c_str());
        return kExitFailed;
    }
    const int64_t created = clock_time_after(newest_creation_time(s.out, s.job));

    std::optional<Parent> parent;
    uint8_t job_type = kJobTypeFull;
    if (s.job_type != kJobTypeFull) {
        std::string why;
        parent = find_parent(s, size, why);
        if (parent) job_type = s.job_type;
        else log_write(Warn, "job %s: %s; starting a new chain with a full backup", s.job.c_str(), why.c_str());
    }
    MetaHeader header = make_header(s.job, created, job_type, parent ? &parent->item.header : nullptr, size,
                                    s.block_size);
    if (s.key) {
        header.ext.encryption = kEncryptionAes256Gcm;
        header.ext.digest_kind = kDigestHmacSha256;
        std::memcpy(header.ext.key_check, s.key->check, sizeof header.ext.key_check);
    }
    progress_stage(JobPhase, "%s backup of %s", type_name(job_type), s.source.c_str());

    char text[kMessageSize];
    TempFile companion;
    TempFile digests;
    TempFile meta;
    if (create_temp_in(companion, s.out, s.job, {text, sizeof text}) != 0 ||
        create_temp_in(digests, s.out, s.job, {text, sizeof text}) != 0 ||
        create_temp_in(meta, s.out, s.job, {text, sizeof text}) != 0) {
        log_write(Error, "%s", text);
        return kExitFailed;
    }
    BackupResult result;
    std::string error;
    if (!copy_blocks(s, header, parent ? &*parent : nullptr, source.get(), size, companion, result, error)) {
        log_write(Error, "job %s: %s", s.job.c_str(), error.c_str());
        return kExitFailed;
    }
    finish_header(header, result.records);
    if (!write_meta(meta, header, result.records, error) || !write_digests(digests, header, result, error)) {
        log_write(Error, "job %s: %s", s.job.c_str(), error.c_str());
        return kExitFailed;
    }
    for (TempFile* f : {&companion, &digests, &meta}) {
        std::string path = f->path();
        if (f->sync_and_close() != 0) {
            log_write(Error, "job %s: cannot write %s: %s", s.job.c_str(), path.c_str(), std::strerror(errno));
            return kExitFailed;
        }
    }
    if (s.verify) {
        progress_stage(JobPhase, "verifying the backup of %s", s.source.c_str());
        if (!verify_backup(s, meta, companion, digests, error)) {
            log_write(Error, "job %s: %s", s.job.c_str(), error.c_str());
            return kExitFailed;
        }
    }
    std::string meta_path;
    if (install_backup(s.out, s.job, created, job_type, {companion.path(), digests.path(), meta.path()}, meta_path,
                       {text, sizeof text}) != 0) {
        log_write(Error, "job %s: %s", s.job.c_str(), text);
        return kExitFailed;
    }
    companion.release();
    digests.release();
    meta.release();
    log_write(Info, "job %s: %s backed up into %s (%s, %llu bytes in %zu block(s), %zu stored, %llu of them zero, %llu bytes stored%s)",
              s.job.c_str(), s.source.c_str(), meta_path.c_str(), type_name(job_type),
              static_cast<unsigned long long>(size), result.digests.size(), result.records.size(),
              static_cast<unsigned long long>(result.zero_blocks), static_cast<unsigned long long>(result.stored_bytes),
              s.key ? ", encrypted" : "");
    if (s.retention > 0) {
        progress_stage(JobPhase, "retention: keeping %llu chain(s)", static_cast<unsigned long long>(s.retention));
        apply_retention(s.out, s.job, s.retention, header.base.backup_id);
    }
    return kExitOk;
}

}  // namespace
}  // namespace ruk

int main(int argc, char** argv) {
    using namespace ruk;
    int answered = version_or_selftest(argc, argv, kProgram);
    if (answered >= 0) return answered;
    log_init(kProgram, Info);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
    }
    AgentSettings settings;
    if (int rc = read_settings(argc, argv, settings); rc != kExitOk) return rc;
    crypto_init();
    install_temp_file_cleanup();
    progress_open(kToolAgent, settings.job.c_str(), argv + 1, argc - 1);
    int rc = kExitFailed;
    try {
        rc = run_backup(settings);
    } catch (const std::exception& e) {
        // Buffers and worker threads are the only things that can throw here.
        log_write(Error, "job %s: %s", settings.job.c_str(), e.what());
    }
    progress_close(rc == kExitOk);
    return rc;
}
