// Temporary files registered for signal handlers, and their atomic install.
#include "common/temp_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "common/signals.h"
#include "common/text.h"

namespace ruk {
namespace {

// Keeps the paths of temporary files in a fixed table that a signal handler can walk, and moves a
// finished file to its final name. create() makes the file and claims a slot, which goes from free
// through claimed to live; release() frees it again. install_temp_file syncs an open file, renames
// it, releases the slot and then syncs the directory.
enum SlotUse : int { SlotFree = 0, SlotClaimed = 1, SlotLive = 2 };

// A handler reads a slot only while it is live; owner and path are complete before it
// becomes live, and it stops being live before it is given up.
struct TempSlot {
    std::atomic<int> use{SlotFree};
    pid_t owner = 0;
    char path[kTempFilePathSize] = {};
};
static_assert(std::atomic<int>::is_always_lock_free);

TempSlot g_slots[kTempFileSlots];

int claim_slot(const char* path) {
    for (std::size_t i = 0; i < kTempFileSlots; ++i) {
        int expected = SlotFree;
        // A failed exchange writes the slot's current state into expected, so expected has to
        // start as SlotFree for each slot.
        if (!g_slots[i].use.compare_exchange_strong(expected, SlotClaimed)) continue;
        g_slots[i].owner = getpid();
        copy_text(g_slots[i].path, sizeof g_slots[i].path, path);
        g_slots[i].use.store(SlotLive);
        return static_cast<int>(i);
    }
    return -1;
}

void give_up_slot(int slot) {
    if (slot >= 0) g_slots[slot].use.store(SlotFree);
}

}  // namespace

int TempFile::create(const char* path_template) {
    remove();
    char path[kTempFilePathSize];
    if (std::strlen(path_template) >= sizeof path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    copy_text(path, sizeof path, path_template);
    DeferTerminatingSignals deferred;  // until a handler knows the file
    UniqueFd fd(::mkostemp(path, O_CLOEXEC));
    if (!fd) return -1;
    const int slot = claim_slot(path);
    if (slot < 0) {
        (void)::unlink(path);
        errno = EMFILE;
        return -1;
    }
    fd_ = std::move(fd);
    copy_text(path_, sizeof path_, path);
    slot_ = slot;
    return 0;
}

int TempFile::sync_and_close() {
    if (::fsync(fd_.get()) != 0) return -1;
    return fd_.close();
}

void TempFile::remove() {
    if (!exists()) return;
    fd_.reset();
    (void)::unlink(path_);
    // The slot is given up after the unlink: a signal in between makes the handler unlink a
    // missing path, which just fails, while the other order could leave the file behind.
    release();
}

void TempFile::release() {
    give_up_slot(slot_);
    slot_ = -1;
    fd_.reset();
    path_[0] = '\0';
}

void remove_registered_temp_files() {
    const pid_t self = getpid();
    for (TempSlot& slot : g_slots) {
        // After a fork the child has its own copy of the table; the owner check keeps it from
        // deleting its parent's files.
        if (slot.use.load() == SlotLive && slot.owner == self) (void)::unlink(slot.path);
    }
}

int rename_into_place(const char* from, const char* to, InstallMode mode) {
    if (mode == InstallMode::Replace) return ::rename(from, to);
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    // Either error can mean that RENAME_NOREPLACE is not supported here; link() then keeps the
    // rule, since it fails with EEXIST when the target exists.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (::link(from, to) != 0) return -1;
    (void)::unlink(from);
    return 0;
}

int sync_directory_of(const char* path) {
    const char* slash = std::strrchr(path, '/');
    char dir[kTempFilePathSize];
    if (slash == nullptr) {
        copy_text(dir, sizeof dir, ".");
    } else if (slash == path) {
        copy_text(dir, sizeof dir, "/");
    } else {
        // For "/var/tmp/a" the last slash is at index 8, so 8 bytes are copied and dir becomes
        // "/var/tmp".
        const auto length = static_cast<std::size_t>(slash - path);
        if (length >= sizeof dir) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(dir, path, length);
        dir[length] = '\0';
    }
    UniqueFd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return -1;
    return ::fsync(fd.get());
}

int install_temp_file(TempFile& temp, const char* final_path, InstallMode mode, int* directory_errno) {
    if (!temp.exists()) {
        errno = ENOENT;
        return -1;
    }
    // Syncing before the rename keeps a crash from leaving the final name on incomplete data.
    if (temp.fd() >= 0 && temp.sync_and_close() != 0) return -1;
    if (rename_into_place(temp.path(), final_path, mode) != 0) return -1;
    temp.release();
    const int synced = sync_directory_of(final_path);
    // The file already has its final name, so a failed directory sync is reported here and the
    // result stays 0.
    if (directory_errno != nullptr) *directory_errno = synced == 0 ? 0 : errno;
    return 0;
}

}  // namespace ruk
