// ruk_agent: a full backup of one source (image file or block device) into a local
// directory, as a meta file (header and index) and a companion file of blocks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "common/codec.h"
#include "common/digest.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/version.h"
#include "family/args.h"
#include "family/block_codec.h"
#include "family/companion.h"
#include "family/file_io.h"
#include "family/meta_file.h"
#include "family/pipeline.h"
#include "family/temp_file.h"

namespace ruk {
namespace {

constexpr const char* kProgram = "ruk_agent";
constexpr int kDefaultLevel = 3;
constexpr unsigned long long kLevelMin = 1;
constexpr unsigned long long kLevelMax = 22;
constexpr uint32_t kBlockSizeGranule = 4096;
constexpr const char* kApiKeyScheme = "file:";

constexpr const char* kNetworkRefusal =
    "network targets are not supported by this agent; back up into a local directory with --out";
constexpr const char* kEncryptionRefusal = "encrypted backups are not supported by this agent";
constexpr const char* kResumeRefusal = "resuming an interrupted backup is not supported by this agent";
constexpr const char* kBackgroundRefusal = "throttled background runs are not supported by this agent";
constexpr const char* kRetentionRefusal = "this agent does not prune old backups; retention is not supported";

// Every flag the agent knows: those it honours (refusal null), those it honours
// only with one value (allowed), and those it refuses outright. A refused flag
// fails the job: a backup that silently ignored --target or --out-encryption
// would leave the operator with a local, unencrypted copy they did not ask for.
struct AgentFlag {
    ArgSpec spec;
    const char* allowed;  // the one accepted value of a flag that is otherwise refused
    const char* refusal;
};

constexpr AgentFlag kFlags[] = {
    {{"--source", true}, nullptr, nullptr},
    {{"--snapshot", true}, "off", "this agent takes no snapshots of its own; only \"off\" is supported"},
    {{"--name", true}, nullptr, nullptr},
    {{"--out", true}, nullptr, nullptr},
    {{"--out-encryption", true}, "none", kEncryptionRefusal},
    {{"--out-key-file", true}, nullptr, kEncryptionRefusal},
    {{"--type", true}, "full", "only full backups are supported by this agent"},
    {{"--search-dir", true}, nullptr, nullptr},  // only derived backups look for a parent
    {{"--block-size", true}, nullptr, nullptr},
    {{"--threads", true}, nullptr, nullptr},
    {{"--compression", true}, nullptr, nullptr},
    {{"--level", true}, nullptr, nullptr},
    {{"--max-level", true}, nullptr, nullptr},
    {{"--verify", false}, nullptr, nullptr},
    {{"--no-progress", false}, nullptr, nullptr},   // this agent publishes no progress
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
    {{"--retention", true}, nullptr, kRetentionRefusal},
    {{"--retention-class", true}, nullptr, kRetentionRefusal},
};

struct AgentSettings {
    std::string source;
    std::string out;
    std::string job;
    uint32_t block_size = kBackupBlockSize;
    unsigned threads = 1;
    int codec = Zstd;
    int level = kDefaultLevel;
    bool verify = false;
};

std::string_view text_of(const ParsedArg* arg) { return arg != nullptr ? arg->value : std::string_view(); }

// A byte count with an optional K or M suffix (KiB, MiB).
bool parse_block_size(std::string_view text, uint32_t& out) {
    unsigned long long scale = 1;
    if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) scale = 1024;
    if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) scale = 1024 * 1024;
    if (scale != 1) text.remove_suffix(1);
    unsigned long long v = 0;
    if (!parse_number(text, 1, kBlockSizeMax, v)) return false;
    v *= scale;
    if (v < kBlockSizeMin || v > kBlockSizeMax || v % kBlockSizeGranule != 0) return false;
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
    if (!fd || ::read(fd.get(), &byte, 1) < 0)
        return usage_error("--api-key: cannot read the key file %s: %s", path.c_str(), std::strerror(errno));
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
    if (s.source.empty()) return usage_error("--source is required");
    if (s.job.empty()) return usage_error("--name is required");
    if (s.out.empty()) return usage_error("--out is required: this agent writes into a local directory only");
    if (s.job.size() > kJobNameMax) return usage_error("--name %s is longer than %zu characters", s.job.c_str(), kJobNameMax);
    if (s.job.find('/') != std::string::npos) return usage_error("--name %s must not contain '/'", s.job.c_str());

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
    s.verify = find_arg(args, "--verify") != nullptr;
    for (const ParsedArg& a : args)
        if (a.name == "--api-key")
            if (int rc = check_api_key(a.value); rc != kExitOk) return rc;
    return kExitOk;
}

// One block on its way from the source to the companion.
struct BackupSlot {
    std::unique_ptr<unsigned char[]> raw;
    std::unique_ptr<unsigned char[]> scratch;
    std::size_t scratch_capacity = 0;
    uint64_t offset = 0;
    std::size_t raw_length = 0;
    ssize_t got = 0;  // bytes read, or -1
    int read_errno = 0;
    IndexRecord record{};
    const unsigned char* stored = nullptr;
};

struct BackupResult {
    std::vector<IndexRecord> records;
    uint64_t stored_bytes = 0;
    uint64_t zero_blocks = 0;
};

// The workers read and encode the blocks (so the copies out of the page cache run
// in parallel too); the calling thread appends them to the companion in order.
bool copy_blocks(const AgentSettings& s, int source, uint64_t size, TempFile& companion, BackupResult& result,
                 std::string& error) {
    const uint64_t count = block_count(size, s.block_size);
    std::vector<BackupSlot> slots(pipeline_slot_count(s.threads));
    for (BackupSlot& slot : slots) {
        slot.raw = std::make_unique_for_overwrite<unsigned char[]>(s.block_size);
        slot.scratch_capacity = compress_bound(s.codec, s.block_size);
        slot.scratch = std::make_unique_for_overwrite<unsigned char[]>(slot.scratch_capacity);
    }
    result.records.reserve(count);
    WritebackWindow writeback(companion.fd());
    char text[kMessageSize];
    auto produce = [&](uint64_t i, BackupSlot& slot) {
        slot.offset = i * s.block_size;
        slot.raw_length = static_cast<std::size_t>(std::min<uint64_t>(s.block_size, size - slot.offset));
        return true;
    };
    auto work = [&](BackupSlot& slot) {
        slot.got = pread_full(source, slot.raw.get(), slot.raw_length, slot.offset);
        slot.read_errno = errno;
        if (slot.got != static_cast<ssize_t>(slot.raw_length)) return;
        encode_block(s.codec, s.level, slot.raw.get(), slot.raw_length, slot.scratch.get(), slot.scratch_capacity,
                     slot.record, &slot.stored);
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
        slot.record.block_number = i;
        slot.record.companion_offset = result.stored_bytes;
        if (slot.record.stored_length > 0 && write_full(companion.fd(), slot.stored, slot.record.stored_length) != 0) {
            format_text(text, sizeof text, "cannot write %s: %s", companion.path(), std::strerror(errno));
            error = text;
            return false;
        }
        result.stored_bytes += slot.record.stored_length;
        writeback.written(result.stored_bytes);
        if (slot.record.flags & kBlockZero) ++result.zero_blocks;
        result.records.push_back(slot.record);
        return true;
    };
    return run_ordered(count, s.threads, slots, produce, work, consume);
}

// Reads every stored block back from the companion and checks it decodes to its CRC.
bool verify_companion(const AgentSettings& s, const TempFile& companion, const std::vector<IndexRecord>& records,
                      std::string& error) {
    UniqueFd fd(::open(companion.path(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        error = "cannot reopen " + std::string(companion.path()) + " to verify it: " + std::strerror(errno);
        return false;
    }
    std::vector<DecodeSlot> slots = make_decode_slots(pipeline_slot_count(s.threads), s.block_size);
    auto produce = [&](uint64_t i, DecodeSlot& slot) {
        slot.record = records[i];
        return true;
    };
    auto work = [&](DecodeSlot& slot) { load_block(fd.get(), slot.record, slot); };
    auto consume = [&](uint64_t, DecodeSlot& slot) {
        if (slot.ok()) return true;
        error = "verify failed: " + block_fault_message(companion.path(), slot);
        return false;
    };
    return run_ordered(records.size(), s.threads, slots, produce, work, consume);
}

bool write_meta(TempFile& meta, const BackupHeader& header, const std::vector<IndexRecord>& records, std::string& error) {
    std::vector<unsigned char> head(kBackupHeaderLength, 0);
    std::memcpy(head.data(), &header, sizeof header);
    if (write_full(meta.fd(), head.data(), head.size()) != 0 ||
        write_full(meta.fd(), records.data(), records.size() * kIndexRecordSize) != 0) {
        error = "cannot write " + std::string(meta.path()) + ": " + std::strerror(errno);
        return false;
    }
    return true;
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
    // Creation times of one job strictly increase, so that the newest backup is
    // never ambiguous even when two runs fall into the same second.
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    int64_t newest = newest_creation_time(s.out, s.job);
    int64_t created = newest != INT64_MIN && newest >= now ? newest + 1 : now;

    char text[kMessageSize];
    TempFile companion;
    TempFile meta;
    if (create_temp_in(companion, s.out, s.job, {text, sizeof text}) != 0 ||
        create_temp_in(meta, s.out, s.job, {text, sizeof text}) != 0) {
        log_write(Error, "%s", text);
        return kExitFailed;
    }
    BackupResult result;
    std::string error;
    if (!copy_blocks(s, source.get(), size, companion, result, error) ||
        (s.verify && !verify_companion(s, companion, result.records, error))) {
        log_write(Error, "job %s: %s", s.job.c_str(), error.c_str());
        return kExitFailed;
    }
    uint8_t digest[kSha256Size] = {};
    if (!result.records.empty()) sha256_digest(result.records.data(), result.records.size() * kIndexRecordSize, digest);
    BackupHeader header = make_full_header(s.job, created, size, s.block_size, result.records.size(), digest);
    if (!write_meta(meta, header, result.records, error)) {
        log_write(Error, "job %s: %s", s.job.c_str(), error.c_str());
        return kExitFailed;
    }
    for (TempFile* f : {&companion, &meta}) {
        std::string path = f->path();
        if (f->sync_and_close() != 0) {
            log_write(Error, "job %s: cannot write %s: %s", s.job.c_str(), path.c_str(), std::strerror(errno));
            return kExitFailed;
        }
    }
    std::string meta_path;
    if (install_backup(s.out, s.job, created, companion.path(), meta.path(), meta_path, {text, sizeof text}) != 0) {
        log_write(Error, "job %s: %s", s.job.c_str(), text);
        return kExitFailed;
    }
    companion.release();
    meta.release();
    log_write(Info, "job %s: %s backed up into %s (%llu bytes in %zu block(s), %llu of them zero, %llu bytes stored)",
              s.job.c_str(), s.source.c_str(), meta_path.c_str(), static_cast<unsigned long long>(size),
              result.records.size(), static_cast<unsigned long long>(result.zero_blocks),
              static_cast<unsigned long long>(result.stored_bytes));
    return kExitOk;
}

}  // namespace
}  // namespace ruk

int main(int argc, char** argv) {
    using namespace ruk;
    int answered = version_or_selftest(argc, argv, kProgram);
    if (answered >= 0) return answered;
    log_init(kProgram, Info);
    AgentSettings settings;
    if (int rc = read_settings(argc, argv, settings); rc != kExitOk) return rc;
    install_temp_file_cleanup();
    try {
        return run_backup(settings);
    } catch (const std::exception& e) {
        // Buffers and worker threads are the only things that can throw here.
        log_write(Error, "job %s: %s", settings.job.c_str(), e.what());
        return kExitFailed;
    }
}
