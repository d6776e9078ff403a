// ruk_restore: restores one full backup (meta file and companion) onto a target
// file or block device, checking the index digest and every block's CRC-32C.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "common/crc32c.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/version.h"
#include "family/args.h"
#include "family/companion.h"
#include "family/file_io.h"
#include "family/meta_file.h"
#include "family/pipeline.h"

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

// The flag tells whether an option takes a value: read_settings reads the values of those marked
// true, while --verify and --assume-zeroed are tested for presence only.
constexpr ArgSpec kOptions[] = {
    {"--meta", true},
    {"--search-dir", true},
    {"--target", true},
    {"--verify", false},
    {"--assume-zeroed", false},
    {"--no-progress", false},  // this stand-in publishes no progress
    {"--threads", true},
    {"--decrypt-key-file", true},
};

struct RestoreSettings {
    std::string meta;
    std::string search_dir;
    std::string target;
    unsigned threads = 1;
    bool verify = false;
    // The operator's word that the target already reads as zeros, which lets write_blocks skip
    // zero blocks. If it is untrue, old bytes stay where zeros belong.
    bool assume_zeroed = false;
};

// Fills s from the command line. A result other than kExitOk becomes the exit status of the
// program, before a file of the backup or the target is opened.
int read_settings(int argc, const char* const* argv, RestoreSettings& s) {
    std::vector<ParsedArg> args;
    char text[kMessageSize];
    if (parse_args(argc, argv, kOptions, args, {text, sizeof text}) != 0) return usage_error("%s", text);
    if (const ParsedArg* a = find_arg(args, "--meta")) s.meta = a->value;
    if (const ParsedArg* a = find_arg(args, "--search-dir")) s.search_dir = a->value;
    if (const ParsedArg* a = find_arg(args, "--target")) s.target = a->value;
    if (s.meta.empty() || s.target.empty()) return usage_error("--meta and --target are required");
    unsigned long long v = 0;
    if (const ParsedArg* a = find_arg(args, "--threads")) {
        // The lower bound of 1 matters: with no workers, run_ordered would wait forever for its
        // first block. The upper bound limits the slots as well, as 64 threads give 64 * 2 + 1 =
        // 129 block buffers.
        if (!parse_number(a->value, 1, kMaxThreads, v)) return usage_error("--threads must be a number from 1 to %u", kMaxThreads);
        s.threads = static_cast<unsigned>(v);
    }
    // Backups of this family's stand-in are never encrypted, so the key is not
    // needed; a key file that cannot be read is still a mistake worth reporting.
    if (const ParsedArg* a = find_arg(args, "--decrypt-key-file")) {
        std::string path(a->value);
        // The file is opened only to prove that it can be; its content is not read.
        if (UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); !fd)
            return usage_error("--decrypt-key-file: cannot read %s: %s", path.c_str(), std::strerror(errno));
    }
    s.verify = find_arg(args, "--verify") != nullptr;
    s.assume_zeroed = find_arg(args, "--assume-zeroed") != nullptr;
    return kExitOk;
}

// The companion beside the meta file, else the one of that name in the search directory.
std::string find_companion(const RestoreSettings& s) {
    std::string beside = companion_path(s.meta);
    // The path beside the meta file is also returned when it is missing but no search directory
    // was given, so that the open error in run_restore names it. An empty path means that the meta
    // name yields no companion.
    if (beside.empty() || s.search_dir.empty() || ::access(beside.c_str(), F_OK) == 0) return beside;
    // Without a slash, rfind gives npos and adding 1 wraps to 0, which keeps the whole name.
    std::string name = beside.substr(beside.rfind('/') + 1);
    return s.search_dir + "/" + name;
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
int clear_block(const Target& t, const unsigned char* zeros, const IndexRecord& r, uint64_t offset) {
    // Punching a hole frees the range and makes it read as zeros, and KEEP_SIZE leaves the file
    // length alone. Where the filesystem refuses, control falls through to writing real zeros.
    if (t.regular &&
        ::fallocate(t.fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), r.raw_length) == 0)
        return 0;
    return pwrite_full(t.fd.get(), zeros, r.raw_length, offset);
}

// Restores the blocks through run_ordered. produce and consume run on the calling thread, so error
// and the target descriptor need no lock; only work runs on the workers, each on its own slot.
bool write_blocks(const RestoreSettings& s, const MetaFile& meta, int companion_fd, const std::string& companion,
                  Target& t, std::string& error) {
    const uint32_t bs = meta.header.block_size;
    std::vector<DecodeSlot> slots = make_decode_slots(pipeline_slot_count(s.threads), bs);
    std::unique_ptr<unsigned char[]> zeros;
    // Needed only by clear_block, which consume calls under the same condition, so the buffer
    // exists whenever it is used.
    if (!t.known_zero) zeros = std::make_unique<unsigned char[]>(bs);
    WritebackWindow writeback(t.fd.get());
    auto produce = [&](uint64_t i, DecodeSlot& slot) {
        // Only the record is copied here; the companion is read in work, so several workers can
        // load blocks at once.
        slot.record = meta.records[i];
        return true;
    };
    auto work = [&](DecodeSlot& slot) { load_block(companion_fd, slot.record, slot); };
    auto consume = [&](uint64_t, DecodeSlot& slot) {
        // A fault found by a worker is reported here, in index order and before the block is
        // written, so data that failed its check does not reach the target.
        if (!slot.ok()) {
            error = block_fault_message(companion, slot);
            return false;
        }
        const IndexRecord& r = slot.record;
        // The position comes from the block number and not from the index position: block 3 with
        // 65536-byte blocks starts at 196608.
        const uint64_t offset = r.block_number * bs;
        int rc = 0;
        if (r.flags & kBlockZero) {
            // On a target known to be zero there is nothing to do, as the block already reads
            // correctly.
            if (!t.known_zero) rc = clear_block(t, zeros.get(), r, offset);
        } else if (t.known_zero) {
            rc = pwrite_sparse(t.fd.get(), slot.raw.get(), r.raw_length, offset);
        } else {
            // The target may hold old data, so zeros inside the block have to be written too.
            rc = pwrite_full(t.fd.get(), slot.raw.get(), r.raw_length, offset);
        }
        writeback.written(offset + r.raw_length);
        if (rc == 0) return true;
        char text[kMessageSize];
        format_text(text, sizeof text, "cannot write target %s at block %llu: %s", s.target.c_str(),
                    static_cast<unsigned long long>(r.block_number), std::strerror(errno));
        error = text;
        return false;
    };
    return run_ordered(meta.records.size(), s.threads, slots, produce, work, consume);
}

// Reads the target back (past the page cache where the kernel allows) and checks
// every block against its CRC-32C.
bool verify_target(const RestoreSettings& s, const MetaFile& meta, std::string& error) {
    const uint32_t bs = meta.header.block_size;
    // A new descriptor is needed, because the one used for writing was write-only and is already
    // closed.
    UniqueFd fd(::open(s.target.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        error = "cannot reopen target " + s.target + " to verify it: " + std::strerror(errno);
        return false;
    }
    (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
    std::vector<DecodeSlot> slots = make_decode_slots(pipeline_slot_count(s.threads), bs);
    char text[kMessageSize];
    auto produce = [&](uint64_t i, DecodeSlot& slot) {
        slot.record = meta.records[i];
        // Unlike in write_blocks, the reading happens on the calling thread and the workers only
        // compute checksums. Less than raw_length bytes counts as a failure, even without a read
        // error.
        ssize_t got = pread_full(fd.get(), slot.raw.get(), slot.record.raw_length, slot.record.block_number * bs);
        if (got == static_cast<ssize_t>(slot.record.raw_length)) return true;
        format_text(text, sizeof text, "cannot read target %s back at block %llu: %s", s.target.c_str(),
                    static_cast<unsigned long long>(i), got < 0 ? std::strerror(errno) : "short read");
        error = text;
        return false;
    };
    auto work = [](DecodeSlot& slot) {
        bool same = crc32c(0, slot.raw.get(), slot.record.raw_length) == slot.record.raw_crc;
        // Assigned in both cases, because slots are reused and an old verdict must not carry over
        // to the next block.
        slot.fault = same ? BlockFault::None : BlockFault::RawCrc;
    };
    auto consume = [&](uint64_t i, DecodeSlot& slot) {
        if (slot.fault == BlockFault::None) return true;
        format_text(text, sizeof text, "verify failed: target %s: block %llu does not hold the restored data",
                    s.target.c_str(), static_cast<unsigned long long>(i));
        error = text;
        return false;
    };
    return run_ordered(meta.records.size(), s.threads, slots, produce, work, consume);
}

// Runs the whole restore and turns the outcome into an exit status. Steps that fail before
// open_target return at once; later failures share the cleanup below.
int run_restore(const RestoreSettings& s) {
    MetaFile meta;
    char text[kMessageSize];
    if (read_meta(s.meta, meta, {text, sizeof text}) != 0) {
        log_write(Error, "%s", text);
        return kExitFailed;
    }
    const std::string companion = find_companion(s);
    if (companion.empty()) {
        log_write(Error, "meta file %s has no meta suffix (.infb, .indb, .inib), so it names no companion",
                  s.meta.c_str());
        return kExitFailed;
    }
    UniqueFd companion_fd(::open(companion.c_str(), O_RDONLY | O_CLOEXEC));
    std::string error;
    if (!companion_fd) {
        log_write(Error, "cannot open companion %s: %s", companion.c_str(), std::strerror(errno));
        return kExitFailed;
    }
    if (!check_companion_size(companion_fd.get(), companion, meta, error)) {
        log_write(Error, "%s", error.c_str());
        return kExitFailed;
    }
    (void)::posix_fadvise(companion_fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    Target target;
    bool ok = open_target(s, meta.header.source_size, target, error) &&
              write_blocks(s, meta, companion_fd.get(), companion, target, error);
    // fsync comes first because write errors may show up only when cached data reaches the disk.
    // close is checked as well, since it can report an error of its own.
    if (ok && (::fsync(target.fd.get()) != 0 || target.fd.close() != 0)) {
        error = "cannot write target " + s.target + ": " + std::strerror(errno);
        ok = false;
    }
    // Runs after the fsync on purpose: pages already written out can be dropped from the cache, so
    // the check can read from the disk.
    ok = ok && (!s.verify || verify_target(s, meta, error));
    if (!ok) {
        target.fd.reset();
        // Only a file created by this run is removed; a file or device that existed before is
        // never deleted.
        if (target.created) (void)::unlink(s.target.c_str());
        log_write(Error, "%s", error.c_str());
        return kExitFailed;
    }
    uint64_t zero = std::count_if(meta.records.begin(), meta.records.end(),
                                  [](const IndexRecord& r) { return (r.flags & kBlockZero) != 0; });
    log_write(Info, "restored %s into %s (%llu bytes in %zu block(s), %llu of them zero)%s", s.meta.c_str(),
              s.target.c_str(), static_cast<unsigned long long>(meta.header.source_size), meta.records.size(),
              static_cast<unsigned long long>(zero), s.verify ? ", verified" : "");
    return kExitOk;
}

}  // namespace
}  // namespace ruk

int main(int argc, char** argv) {
    using namespace ruk;
    // A result of 0 or more means that the call has handled the command line and gives the exit
    // status; a negative one lets the restore go on.
    int answered = version_or_selftest(argc, argv, kProgram);
    if (answered >= 0) return answered;
    log_init(kProgram, Info);
    RestoreSettings settings;
    if (int rc = read_settings(argc, argv, settings); rc != kExitOk) return rc;
    try {
        return run_restore(settings);
    } catch (const std::exception& e) {
        // Buffers and worker threads are the only things that can throw here.
        log_write(Error, "restore of %s: %s", settings.meta.c_str(), e.what());
        return kExitFailed;
    }
}
