// ruk_restore: restores one backup onto a target file or block device: a full
// backup alone, or a derived one with its chain back to the chain start, each
// block from the newest backup of the chain that holds it. Every file of the
// chain is checked (index digest, header, lengths, both CRC-32Cs, and the seal of
// every block of an encrypted backup) before and while the target is written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/crc32c.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/progress.h"
#include "common/version.h"
#include "family/args.h"
#include "family/block_codec.h"
#include "family/chain.h"
#include "family/companion.h"
#include "family/crypto.h"
#include "family/file_io.h"
#include "family/meta_file.h"
#include "family/pipeline.h"
#include "family/write_behind.h"

namespace ruk {
namespace {

// Rebuilds a disk image from a meta file's index and the companion that holds its block data.
// Control runs from main through read_settings to run_restore, which loads the index, finds the
// companion and checks its size before the target is opened, so a bad backup leaves the target
// untouched. write_blocks then pushes the index records through run_ordered: workers load the
// blocks and the calling thread writes them in index order. What open_target learns about existing
// zeros, kept in Target, decides whether zero blocks are skipped, cleared or written. The target
// is synced and closed before the optional verify_target pass reads it back.
constexpr const char* kProgram = "ruk_restore";
constexpr mode_t kNewTargetMode = 0600;  // a disk image holds the guest's data

constexpr const char* kUsage =
    "Usage: ruk_restore --meta <meta file> [--search-dir <dir>] --target <file|device> [options]\n"
    "       ruk_restore --meta <meta file> [--search-dir <dir>] --check-only [options]\n"
    "\n"
    "Restores the backup of a meta file (.infb, .indb or .inib) onto the target. A derived\n"
    "backup needs its parents: they are looked for beside the meta file and in --search-dir.\n"
    "\n"
    "  --verify                 read the target back after the restore and check every block\n"
    "  --check-only             check the whole chain and decode every block it would write,\n"
    "                           without writing anything (no --target needed)\n"
    "  --decrypt-key-file <f>   the 32-byte key of an encrypted backup (owner-readable only)\n"
    "  --assume-zeroed          the target reads as zeros already: zero blocks are skipped\n"
    "  --threads <1-64>         worker threads for reading, opening and decompressing\n"
    "  --no-progress            publish no progress region\n"
    "  --version, --selftest, --help\n";

constexpr ArgSpec kOptions[] = {
    {"--meta", true},
    {"--search-dir", true},
    {"--target", true},
    {"--verify", false},
    {"--check-only", false},
    {"--assume-zeroed", false},
    {"--no-progress", false},
    {"--threads", true},
    {"--decrypt-key-file", true},
};

struct RestoreSettings {
    std::string meta;
    std::string search_dir;
    std::string target;
    unsigned threads = 1;
    bool verify = false;
    bool check_only = false;
    bool assume_zeroed = false;
    std::optional<BackupKey> key;
};

int read_settings(int argc, const char* const* argv, RestoreSettings& s) {
    std::vector<ParsedArg> args;
    char text[kMessageSize];
    if (parse_args(argc, argv, kOptions, args, {text, sizeof text}) != 0) return usage_error("%s", text);
    if (const ParsedArg* a = find_arg(args, "--meta")) s.meta = a->value;
    if (const ParsedArg* a = find_arg(args, "--search-dir")) s.search_dir = a->value;
    if (const ParsedArg* a = find_arg(args, "--target")) s.target = a->value;
    s.check_only = find_arg(args, "--check-only") != nullptr;
    if (s.meta.empty() || (s.target.empty() && !s.check_only)) return usage_error("--meta and --target are required");
    unsigned long long v = 0;
    if (const ParsedArg* a = find_arg(args, "--threads")) {
        if (!parse_number(a->value, 1, kMaxThreads, v)) return usage_error("--threads must be a number from 1 to %u", kMaxThreads);
        s.threads = static_cast<unsigned>(v);
    }
    if (const ParsedArg* a = find_arg(args, "--decrypt-key-file")) {
        s.key.emplace();
        if (load_key_file(std::string(a->value), *s.key, {text, sizeof text}) != 0)
            return usage_error("--decrypt-key-file: %s", text);
    }
    s.verify = find_arg(args, "--verify") != nullptr;
    s.assume_zeroed = find_arg(args, "--assume-zeroed") != nullptr;
    return kExitOk;
}

// The companion must hold exactly the bytes the index accounts for.
bool check_companion_size(int fd, const std::string& path, const MetaFile& meta, std::string& error) {
    struct stat st {};
    char text[kMessageSize];
    if (::fstat(fd, &st) != 0) {
        format_text(text, sizeof text, "cannot stat companion %s: %s", path.c_str(), std::strerror(errno));
    } else if (static_cast<uint64_t>(st.st_size) < meta.companion_bytes) {
        const uint64_t have = static_cast<uint64_t>(st.st_size);
        // Names the first record in index order that ends past the file. With 120 bytes present
        // and records ending at 100 and 150, the second one is reported.
        auto it = std::find_if(meta.records.begin(), meta.records.end(), [&](const IndexRecord& r) {
            return r.companion_offset + r.stored_length > have;
        });
        format_text(text, sizeof text, "companion %s is truncated: block %llu is missing (needs bytes up to %llu, the file holds %llu)",
                    path.c_str(), static_cast<unsigned long long>(it->block_number),
                    static_cast<unsigned long long>(it->companion_offset + it->stored_length),
                    static_cast<unsigned long long>(have));
    } else if (static_cast<uint64_t>(st.st_size) > meta.companion_bytes) {
        format_text(text, sizeof text, "companion %s has %llu bytes after its last block: it does not belong to this index",
                    path.c_str(), static_cast<unsigned long long>(st.st_size - meta.companion_bytes));
    } else {
        return true;
    }
    error = text;
    return false;
}

// A chain ready to be read: its files open and checked, and for every block of the
// source the backup that holds its newest state.
struct ChainPlan {
    std::vector<ChainLink> links;    // chain start first
    std::vector<UniqueFd> companions;
    struct Block {
        uint32_t link;
        const IndexRecord* record;
    };
    std::vector<Block> blocks;       // one per block of the source, in order
    const BackupKey* key = nullptr;  // set when the chain is encrypted

    const BackupHeader& header() const { return links.back().meta.header; }
};

bool plan_chain(const RestoreSettings& s, ChainPlan& plan, std::string& error) {
    char text[kMessageSize];
    if (load_chain(s.meta, {s.search_dir}, plan.links, {text, sizeof text}) != 0) {
        error = text;
        return false;
    }
    for (const ChainLink& link : plan.links) {
        if (link.companion.empty()) {
            error = "meta file " + link.meta_path + " has no meta suffix (.infb, .indb, .inib), so it names no companion";
            return false;
        }
        if (link.meta.encrypted()) {
            if (!s.key) {
                error = "backup " + link.meta_path + " is encrypted: give its key with --decrypt-key-file";
                return false;
            }
            if (std::memcmp(link.meta.ext.key_check, s.key->check, sizeof s.key->check) != 0) {
                error = "wrong key: the key file does not open backup " + link.meta_path;
                return false;
            }
            plan.key = &*s.key;
        }
        UniqueFd fd(::open(link.companion.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) {
            error = "cannot open companion " + link.companion + ": " + std::strerror(errno);
            return false;
        }
        if (!check_companion_size(fd.get(), link.companion, link.meta, error)) return false;
        (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        plan.companions.push_back(std::move(fd));
    }
    // The chain start holds every block; each later backup replaces what it holds.
    plan.blocks.resize(plan.links.front().meta.records.size());
    for (uint32_t l = 0; l < plan.links.size(); ++l)
        for (const IndexRecord& r : plan.links[l].meta.records) plan.blocks[r.block_number] = {l, &r};
    return true;
}

// Slots the target's writes may hold beyond those of the pipeline: while a block is
// on its way to the target, the workers go on decoding the next ones.
constexpr std::size_t kWriteBehindSlots = 3;

// The slots of a pipeline over the chain's blocks (extra of them beyond what the
// workers need); sealing gets the key, and each block the id of its own backup as
// it is loaded.
std::vector<DecodeSlot> make_chain_slots(const RestoreSettings& s, const ChainPlan& plan, std::size_t extra) {
    // A small backup (a domain configuration: one block) needs no more slots than blocks.
    const std::size_t count = std::clamp<std::size_t>(plan.blocks.size(), 1, pipeline_slot_count(s.threads) + extra);
    std::vector<DecodeSlot> slots = make_decode_slots(count, plan.header().block_size);
    if (plan.key != nullptr)
        for (DecodeSlot& slot : slots) slot.sealing = Sealing(plan.key, nullptr);
    return slots;
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

void read_planned(const ChainPlan& plan, uint64_t i, DecodeSlot& slot) {
    const ChainPlan::Block& b = plan.blocks[i];
    slot.sealing.backup_id = plan.links[b.link].meta.header.backup_id;
    read_block(plan.companions[b.link].get(), *b.record, slot);
}

// Runs the planned blocks through the pipeline, each decoded for consume; reuse(i)
// is called before block i is decoded into the raw buffer of slot i % slots.size()
// (the slot's other buffers and its record are free once consume has returned;
// its raw buffer may still be read by what consume started). The calling thread mostly
// waits, for the workers and for the target; while every worker has a block
// waiting besides the one it works on, it reads, checks and opens the block it
// hands out itself, and the workers only decompress it. So the workers spend next
// to nothing on an encrypted chain's seals, and are never held up by the calling
// thread.
template <class Reuse, class Consume>
bool decode_planned(const RestoreSettings& s, const ChainPlan& plan, std::vector<DecodeSlot>& slots, Reuse reuse,
                    Consume consume) {
    std::atomic<uint64_t> started{0};
    auto produce = [&](uint64_t i, DecodeSlot& slot) {
        // Reading leaves the slot's raw buffer alone, which may still be on its way
        // to the target: the wait for that comes after.
        slot.read = false;
        if (i - started.load(std::memory_order_relaxed) >= s.threads) read_planned(plan, i, slot);
        reuse(i);
        slot.record.block_number = i;
        return true;
    };
    auto work = [&](DecodeSlot& slot) {
        started.fetch_add(1, std::memory_order_relaxed);
        if (!slot.read) read_planned(plan, slot.record.block_number, slot);
        decode_read_block(slot);
    };
    return run_ordered(plan.blocks.size(), s.threads, slots, produce, work, consume);
}

// The open target and what is known about its content.
struct Target {
    UniqueFd fd;
    bool created = false;     // this run created the file; removed again on failure
    bool regular = false;
    bool known_zero = false;  // every byte reads as zero before the restore
};

// Opens or creates the target and brings it to a state write_blocks can rely on: a regular file
// has exactly size bytes, a block device at least that many. On false, error holds the message.
bool open_target(const RestoreSettings& s, uint64_t size, Target& t, std::string& error) {
    const char* p = s.target.c_str();
    char text[kMessageSize];
    struct stat st {};
    if (::stat(p, &st) != 0) {
        if (errno != ENOENT) {
            format_text(text, sizeof text, "cannot stat target %s: %s", p, std::strerror(errno));
            error = text;
            return false;
        }
        // O_EXCL makes the open fail if the name has appeared since the stat, so created is set
        // only for a file this run made and may delete again.
        t.fd.reset(::open(p, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewTargetMode));
        if (!t.fd) {
            format_text(text, sizeof text, "cannot create target %s: %s", p, std::strerror(errno));
            error = text;
            return false;
        }
        // Set before the resize below, so that a failed ftruncate still gets the new file removed
        // by run_restore.
        t.created = t.regular = t.known_zero = true;
    } else if (S_ISREG(st.st_mode)) {
        t.fd.reset(::open(p, O_WRONLY | O_CLOEXEC));
        t.regular = true;
        // An empty file grows into zeros; otherwise only the operator can vouch for them.
        t.known_zero = st.st_size == 0 || s.assume_zeroed;
    } else if (S_ISBLK(st.st_mode)) {
        // O_EXCL on a block device refuses one that is mounted or otherwise claimed.
        t.fd.reset(::open(p, O_WRONLY | O_EXCL | O_CLOEXEC));
        t.known_zero = s.assume_zeroed;
    } else {
        format_text(text, sizeof text, "target %s is neither a regular file nor a block device", p);
        error = text;
        return false;
    }
    if (!t.fd) {
        format_text(text, sizeof text, "cannot open target %s: %s", p, std::strerror(errno));
        error = text;
        return false;
    }
    if (t.regular) {
        // Works both ways: a longer file is cut to the source size, and a shorter one grows with
        // bytes that read as zero. That growth is what makes known_zero true for a new or empty
        // file.
        if (::ftruncate(t.fd.get(), static_cast<off_t>(size)) != 0) {
            format_text(text, sizeof text, "cannot set the size of target %s to %llu bytes: %s", p,
                        static_cast<unsigned long long>(size), std::strerror(errno));
            error = text;
            return false;
        }
        return true;
    }
    // A device cannot be resized, so its end offset is taken as its capacity. A larger device is
    // accepted, and the space past the source size is not written.
    off_t end = ::lseek(t.fd.get(), 0, SEEK_END);
    if (end < 0 || static_cast<uint64_t>(end) < size) {
        format_text(text, sizeof text, "target %s is a block device of %lld bytes, smaller than the backed-up source (%llu bytes)",
                    p, static_cast<long long>(end), static_cast<unsigned long long>(size));
        error = text;
        return false;
    }
    return true;
}

// A zero block on a target that may hold other data: a hole in a file, zeros on a device.
int clear_block(const Target& t, TargetWriter& writer, const unsigned char* zeros, const IndexRecord& r,
                uint64_t offset) {
    if (t.regular &&
        ::fallocate(t.fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), r.raw_length) == 0)
        return 0;
    return writer.write(zeros, r.raw_length, offset);
}

// Decodes the chain's blocks and writes them onto the target. The writes run
// behind the pipeline on a thread of their own, each from its slot, which takes no
// new block until the write is over.
bool write_blocks(const RestoreSettings& s, const ChainPlan& plan, Target& t, std::string& error) {
    const uint32_t bs = plan.header().block_size;
    const uint64_t size = plan.header().source_size;
    AlignedBuffer zeros;
    if (!t.known_zero) {
        zeros = make_aligned_buffer(bs);
        std::memset(zeros.get(), 0, bs);
    }
    TargetWriter writer(t.fd.get());  // from here on used by the write-behind thread only
    WritebackWindow writeback(t.fd.get());
    uint64_t failed_block = 0;        // set by the write that fails, read once it has failed
    std::vector<DecodeSlot> slots = make_chain_slots(s, plan, kWriteBehindSlots);
    std::vector<uint64_t> tickets(slots.size(), 0);
    WriteBehind behind;  // after the slots: its writes are over before they go
    auto write = [&](const IndexRecord& r, const unsigned char* raw) {
        const uint64_t offset = r.block_number * bs;
        int rc = 0;
        if (r.flags & kBlockZero) {
            if (!t.known_zero) rc = clear_block(t, writer, zeros.get(), r, offset);
        } else if (t.known_zero) {
            rc = writer.write_sparse(raw, r.raw_length, offset);
        } else {
            rc = writer.write(raw, r.raw_length, offset);
        }
        if (rc != 0) {
            failed_block = r.block_number;
            return errno != 0 ? errno : EIO;
        }
        if (!writer.direct()) writeback.written(offset + r.raw_length);  // only the page cache needs it
        return 0;
    };
    auto write_error = [&](int err) {
        char text[kMessageSize];
        format_text(text, sizeof text, "cannot write target %s at block %llu: %s", s.target.c_str(),
                    static_cast<unsigned long long>(failed_block), std::strerror(err));
        error = text;
        return false;
    };
    auto reuse = [&](uint64_t i) { behind.wait_for(tickets[i % slots.size()]); };
    bool ok = decode_planned(s, plan, slots, reuse, [&](uint64_t i, DecodeSlot& slot) {
        if (!slot.ok()) {
            error = block_fault_message(plan.links[plan.blocks[i].link].companion, slot);
            return false;
        }
        if (int err = behind.failed()) return write_error(err);
        // The record goes along as a copy: the slot reads its next block's before the write is over.
        tickets[i % slots.size()] = behind.submit([&write, r = slot.record, raw = slot.raw.get()] { return write(r, raw); });
        progress_work(size, slot.record.block_number * bs + slot.record.raw_length);
        return true;
    });
    if (int err = behind.finish(); ok && err != 0) return write_error(err);
    return ok;
}

// Reads and decodes every block the restore would write, and writes nothing.
bool check_blocks(const RestoreSettings& s, const ChainPlan& plan, std::string& error) {
    const uint32_t bs = plan.header().block_size;
    const uint64_t size = plan.header().source_size;
    std::vector<DecodeSlot> slots = make_chain_slots(s, plan, 0);
    return decode_planned(s, plan, slots, [](uint64_t) {}, [&](uint64_t i, DecodeSlot& slot) {
        progress_work(size, std::min<uint64_t>(size, (i + 1) * bs));
        if (slot.ok()) return true;
        error = block_fault_message(plan.links[plan.blocks[i].link].companion, slot);
        return false;
    });
}

// Reads the target back (past the page cache where the kernel allows) and checks
// every block against its CRC-32C.
bool verify_target(const RestoreSettings& s, const ChainPlan& plan, std::string& error) {
    const uint32_t bs = plan.header().block_size;
    UniqueFd fd(::open(s.target.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        error = "cannot reopen target " + s.target + " to verify it: " + std::strerror(errno);
        return false;
    }
    (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
    std::vector<DecodeSlot> slots = make_chain_slots(s, plan, 0);
    char text[kMessageSize];
    auto produce = [&](uint64_t i, DecodeSlot& slot) {
        const ChainPlan::Block& b = plan.blocks[i];
        slot.record = *b.record;
        slot.sealing.backup_id = plan.links[b.link].meta.header.backup_id;
        ssize_t got = pread_full(fd.get(), slot.raw.get(), slot.record.raw_length, slot.record.block_number * bs);
        if (got == static_cast<ssize_t>(slot.record.raw_length)) return true;
        format_text(text, sizeof text, "cannot read target %s back at block %llu: %s", s.target.c_str(),
                    static_cast<unsigned long long>(i), got < 0 ? std::strerror(errno) : "short read");
        error = text;
        return false;
    };
    auto work = [](DecodeSlot& slot) {
        const IndexRecord& r = slot.record;
        const uint32_t crc = crc32c(0, slot.raw.get(), r.raw_length);
        // A zero block's CRC is never masked.
        bool same = (r.flags & kBlockZero) ? crc == r.raw_crc : record_raw_crc(r, &slot.sealing, crc) == r.raw_crc;
        slot.fault = same ? BlockFault::None : BlockFault::RawCrc;
    };
    auto consume = [&](uint64_t i, DecodeSlot& slot) {
        if (slot.fault == BlockFault::None) return true;
        format_text(text, sizeof text, "verify failed: target %s: block %llu does not hold the restored data",
                    s.target.c_str(), static_cast<unsigned long long>(i));
        error = text;
        return false;
    };
    return run_ordered(plan.blocks.size(), s.threads, slots, produce, work, consume);
}

int run_restore(const RestoreSettings& s) {
    ChainPlan plan;
    std::string error;
    if (!plan_chain(s, plan, error)) {
        log_write(Error, "%s", error.c_str());
        return kExitFailed;
    }
    const BackupHeader& h = plan.header();
    const std::string job(h.job_name, strnlen(h.job_name, sizeof h.job_name));
    if (s.check_only) {
        progress_stage(JobPhase, "checking %s", s.meta.c_str());
        if (!check_blocks(s, plan, error)) {
            log_write(Error, "check failed: %s", error.c_str());
            return kExitFailed;
        }
        log_write(Info, "checked %s: %zu backup(s) in its chain, %zu block(s), all sound", s.meta.c_str(),
                  plan.links.size(), plan.blocks.size());
        return kExitOk;
    }
    progress_stage(JobPhase, "restoring job %s into %s", job.c_str(), s.target.c_str());
    Target target;
    bool ok = open_target(s, h.source_size, target, error) && write_blocks(s, plan, target, error);
    if (ok && (::fsync(target.fd.get()) != 0 || target.fd.close() != 0)) {
        error = "cannot write target " + s.target + ": " + std::strerror(errno);
        ok = false;
    }
    if (ok && s.verify) progress_stage(JobPhase, "verifying %s", s.target.c_str());
    ok = ok && (!s.verify || verify_target(s, plan, error));
    if (!ok) {
        target.fd.reset();
        if (target.created) (void)::unlink(s.target.c_str());
        log_write(Error, "%s", error.c_str());
        return kExitFailed;
    }
    uint64_t zero = std::count_if(plan.blocks.begin(), plan.blocks.end(),
                                  [](const ChainPlan::Block& b) { return (b.record->flags & kBlockZero) != 0; });
    log_write(Info, "restored %s into %s (%llu bytes in %zu block(s), %llu of them zero, from %zu backup(s))%s",
              s.meta.c_str(), s.target.c_str(), static_cast<unsigned long long>(h.source_size), plan.blocks.size(),
              static_cast<unsigned long long>(zero), plan.links.size(), s.verify ? ", verified" : "");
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
    RestoreSettings settings;
    // Reading the key file fetched the algorithms; a plain restore needs none.
    if (int rc = read_settings(argc, argv, settings); rc != kExitOk) return rc;
    progress_open(kToolRestore, base_name(settings.meta).c_str(), argv + 1, argc - 1);
    int rc = kExitFailed;
    try {
        rc = run_restore(settings);
    } catch (const std::exception& e) {
        // Buffers and worker threads are the only things that can throw here.
        log_write(Error, "restore of %s: %s", settings.meta.c_str(), e.what());
    }
    progress_close(rc == kExitOk);
    return rc;
}
