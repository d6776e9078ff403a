// TempFile: a file under a temporary name beside its final place, removed when
// it goes away and, through fixed-size slots, by a handler of fatal signals.
#include "family/temp_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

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
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

TempFile::~TempFile() {
    if (path_.empty()) return;
    unregister(slot_);
    fd_.reset();
    (void)::unlink(path_.c_str());
}

int TempFile::create(const std::string& dir, std::string_view stem, MessageBuffer message) {
    std::string templ = dir + "/." + std::string(stem) + kTempSuffix;
    // A signal between creating the file and registering it would leave the file
    // behind: the handled signals wait until the handler can see it.
    sigset_t handled, before;
    sigemptyset(&handled);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&handled, sig);
    (void)::pthread_sigmask(SIG_BLOCK, &handled, &before);
    int fd = ::mkostemp(templ.data(), O_CLOEXEC);
    int err = errno;
    if (fd >= 0) slot_ = register_path(templ);
    (void)::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (fd < 0) {
        message.format("cannot create a temporary file in %s: %s", dir.c_str(), std::strerror(err));
        return -1;
    }
    fd_.reset(fd);
    path_ = templ;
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
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) (void)::sigaction(sig, &sa, nullptr);
}

}  // namespace ruk
