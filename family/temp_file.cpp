// TempFile: a file under a temporary name beside its final place, removed when
// it goes away and, through fixed-size slots, by a handler of fatal signals.
#include "family/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "common/signals.h"

namespace ruk {
namespace {

constexpr int kSlots = 4;
constexpr std::size_t kSlotPathSize = 4096;
constexpr const char* kTempSuffix = ".XXXXXX";

// The handler reads a slot only while its flag is set; the path is written
// before the flag is set and the flag cleared before the slot is reused.
struct CleanupSlot {
    std::atomic<int> used{0};
    char path[kSlotPathSize];
};
CleanupSlot g_slots[kSlots];

int register_path(const std::string& path) {
    if (path.size() >= kSlotPathSize) return -1;
    for (int i = 0; i < kSlots; ++i) {
        if (g_slots[i].used.load() != 0) continue;
        copy_text(g_slots[i].path, kSlotPathSize, path);
        g_slots[i].used.store(1);
        return i;
    }
    return -1;
}

void unregister(int slot) {
    if (slot >= 0) g_slots[slot].used.store(0);
}

// Signal-safe: only unlink, signal and raise.
void on_fatal_signal(int sig) {
    for (CleanupSlot& s : g_slots)
        if (s.used.load() != 0) (void)::unlink(s.path);
    reraise_with_default_action(sig);
}

SignalTakeover g_takeover;

}  // namespace

TempFile::~TempFile() {
    if (path_.empty()) return;
    unregister(slot_);
    fd_.reset();
    (void)::unlink(path_.c_str());
}

int TempFile::create(const std::string& dir, std::string_view stem, MessageBuffer message) {
    std::string templ = dir + "/." + std::string(stem) + kTempSuffix;
    int fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0) {
        message.format("cannot create a temporary file in %s: %s", dir.c_str(), std::strerror(errno));
        return -1;
    }
    fd_.reset(fd);
    path_ = templ;
    slot_ = register_path(path_);
    return 0;
}

int TempFile::sync_and_close() {
    if (::fsync(fd_.get()) != 0) return -1;
    return fd_.close();
}

void TempFile::release() {
    unregister(slot_);
    slot_ = -1;
    fd_.reset();
    path_.clear();
}

void install_temp_file_cleanup() {
    sigset_t none;
    sigemptyset(&none);
    g_takeover.install(on_fatal_signal, none, 0);
}

}  // namespace ruk
