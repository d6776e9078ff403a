// Progress channel writer: creates the shared record, publishes stage, child and
// outcome with the odd/even sequence protocol, and removes the name on exit or signal.
#include "common/progress.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/clock.h"
#include "common/cpu.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/signals.h"
#include "common/text.h"

namespace ruk {
namespace {

constexpr char kProgressMagic[4] = {'G', 'O', 'R', 'P'};
constexpr const char* kNoProgressWord = "--no-progress";
constexpr mode_t kProgressMode = 0600;
constexpr int64_t kEtaUnknown = -1;
constexpr int64_t kWorkerSlotUnused = -1;

// Writer state. The signal handler reads only g_recorded_name and g_takeover.
ProgressRegion* g_region = nullptr;
SignalTakeover g_takeover;
char g_recorded_name[kProgressNameSize] = "";

// The counter sits 8-byte aligned in a page-aligned mapping, so it can be used atomically.
uint64_t* sequence_of(ProgressRegion* region) {
    return reinterpret_cast<uint64_t*>(reinterpret_cast<char*>(region) +
                                       offsetof(ProgressRegion, sequence));
}

const volatile uint64_t* sequence_of(const volatile ProgressRegion* region) {
    return reinterpret_cast<const volatile uint64_t*>(
        reinterpret_cast<const volatile char*>(region) + offsetof(ProgressRegion, sequence));
}

// Brackets one update: odd while the fields change, even again once they are visible.
class Update {
public:
    explicit Update(ProgressRegion* region) : seq_(sequence_of(region)) {
        start_ = __atomic_load_n(seq_, __ATOMIC_RELAXED);
        __atomic_store_n(seq_, start_ + 1, __ATOMIC_RELAXED);
        // Keeps the field writes that follow from becoming visible before the odd value. One
        // update takes the counter from 6 to 7 to 8, for example.
        std::atomic_thread_fence(std::memory_order_release);
    }
    // Release order makes the fields visible no later than the even value.
    ~Update() { __atomic_store_n(seq_, start_ + 2, __ATOMIC_RELEASE); }
    Update(const Update&) = delete;
    Update& operator=(const Update&) = delete;

private:
    uint64_t* seq_;
    uint64_t start_ = 0;
};

// Async-signal-safe: shm_unlink, sigaction, raise and the chained handler only.
void on_terminating_signal(int sig) {
    if (g_recorded_name[0] != '\0') shm_unlink(g_recorded_name);
    chain_to_previous_handler(g_takeover.previous(sig), sig);
    reraise_with_default_action(sig);  // delivered once this handler returns
}

// A signal ignored when the program started (nohup, trap '' HUP) stays ignored: a
// handler over it would end the process on a signal the operator chose to ignore.
void install_handlers() {
    sigset_t none;
    sigemptyset(&none);
    g_takeover.install(on_terminating_signal, none, 0);
}

void restore_handlers() {
    if (!g_takeover.installed()) return;
    g_takeover.restore();
    g_recorded_name[0] = '\0';
}

void fill_new_region(ProgressRegion* r, uint8_t tool_kind, const char* label) {
    // Relies on magic being the first member; everything behind it starts at zero, including
    // fields not set below.
    std::memset(reinterpret_cast<char*>(r) + sizeof r->magic, 0,
                sizeof *r - sizeof r->magic);
    std::memcpy(r->magic, kProgressMagic, sizeof r->magic);
    r->layout_version = kProgressLayoutVersion;
    r->sequence = 0;
    r->writer_pid = static_cast<int32_t>(getpid());
    r->tool_kind = tool_kind;
    r->tool_subkind = 0;
    r->state = Preparing;
    copy_text(r->label, sizeof r->label, label != nullptr ? label : "");
    r->detail[0] = '\0';
    r->work_total = 0;
    r->eta_s = kEtaUnknown;
    for (std::size_t i = 0; i < kProgressWorkerSlots; ++i) r->worker[i] = kWorkerSlotUnused;
    r->cpu_features = cpu_feature_bits();
    copy_text(r->sha_path, sizeof r->sha_path, sha256_path_name());
    r->start_mono_ms = monotonic_ms();
    r->start_wall_s = static_cast<int64_t>(time(nullptr));
}

// Creation as a whole either succeeds or leaves nothing behind; -1 on any failure.
int create_region(uint8_t tool_kind, const char* label) {
    char name[kProgressNameSize];
    progress_region_name(getpid(), name, sizeof name);
    UniqueFd fd(shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kProgressMode));
    if (!fd) return -1;
    // The pages are allocated now: a region that is only sized (ftruncate) gets its pages
    // at the first store, and on a full /dev/shm that store ends the process by SIGBUS.
    if (posix_fallocate(fd.get(), 0, static_cast<off_t>(kProgressRegionSize)) != 0) {
        fd.reset();
        shm_unlink(name);
        return -1;
    }
    void* map = mmap(nullptr, kProgressRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    fd.reset();
    if (map == MAP_FAILED) {
        shm_unlink(name);
        return -1;
    }
    auto* region = static_cast<ProgressRegion*>(map);
    fill_new_region(region, tool_kind, label);
    copy_text(g_recorded_name, sizeof g_recorded_name, name);
    install_handlers();
    g_region = region;
    return 0;
}

void remove_region() {
    restore_handlers();
    ProgressRegion* region = g_region;
    g_region = nullptr;
    // Read before munmap takes the record away; the name must be rebuilt from the pid it was
    // created with.
    pid_t writer = region->writer_pid;
    munmap(region, kProgressRegionSize);
    char name[kProgressNameSize];
    progress_region_name(writer, name, sizeof name);
    shm_unlink(name);
}

int64_t elapsed_ms(const ProgressRegion* r) { return monotonic_ms() - r->start_mono_ms; }

}  // namespace

void progress_open(uint8_t tool_kind, const char* label, const char* const* words, int count) {
    if (g_region != nullptr) return;  // at most one region per process
    for (int i = 0; words != nullptr && i < count; ++i) {
        // Matches the whole word only, so "--no-progress=1" does not count.
        if (words[i] != nullptr && std::string_view(words[i]) == kNoProgressWord) return;
    }
    if (create_region(tool_kind, label) != 0) {
        log_write(Warn, "progress reporting unavailable (%s, status=%d); continuing without it",
                  error_text(IoError), static_cast<int>(IoError));
    }
}

void progress_stage(uint8_t state, const char* format, ...) {
    if (g_region == nullptr) return;
    char status[kProgressStatusSize] = {};
    va_list ap;
    va_start(ap, format);
    // Formatted outside the Update, which keeps the odd phase short. Text beyond
    // kProgressStatusSize - 1 characters is cut.
    std::vsnprintf(status, sizeof status, format, ap);
    va_end(ap);
    Update update(g_region);
    g_region->state = state;
    g_region->elapsed_ms = elapsed_ms(g_region);
    // The whole buffer is copied, zeros included, so no tail of a longer earlier status remains.
    std::memcpy(g_region->status, status, sizeof status);
}

void progress_work(uint64_t total, uint64_t done) {
    if (g_region == nullptr) return;
    const int64_t elapsed = elapsed_ms(g_region);
    int64_t eta = kEtaUnknown;
    if (done > 0 && done <= total && elapsed >= 0) {
        // Seconds left at the average rate so far.
        const long double left = static_cast<long double>(total - done) * elapsed / done / 1000;
        eta = static_cast<int64_t>(left + 0.5L);
    }
    Update update(g_region);
    g_region->work_total = total;
    g_region->stats_a[kWorkDoneCounter] = done;
    g_region->elapsed_ms = elapsed;
    g_region->eta_s = eta;
}

void progress_child(pid_t pid) {
    if (g_region == nullptr) return;
    Update update(g_region);
    g_region->child = static_cast<uint32_t>(pid);
}

void progress_close(bool success) {
    if (g_region == nullptr) return;
    {
        // Two complete updates, so the counter advances by 4 and a reader can see the child
        // cleared while the state is still the old one.
        Update update(g_region);
        g_region->child = 0;
    }
    {
        Update update(g_region);
        g_region->state = success ? Finished : Failed;
        g_region->elapsed_ms = elapsed_ms(g_region);
    }
    // Readers that already mapped the record can still read the outcome after the unlink.
    remove_region();
}

void progress_region_name(pid_t pid, char* out, std::size_t size) {
    format_text(out, size, "/%s%u", kProgressNamePrefix, static_cast<unsigned>(pid));
}

bool progress_read_consistent(const volatile ProgressRegion* region, ProgressRegion* out,
                              int attempts) {
    if (region == nullptr || out == nullptr) return false;
    const volatile uint64_t* seq = sequence_of(region);
    const volatile unsigned char* src = reinterpret_cast<const volatile unsigned char*>(region);
    auto* dst = reinterpret_cast<unsigned char*>(out);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        uint64_t before = __atomic_load_n(seq, __ATOMIC_ACQUIRE);
        // An odd count means an update is under way; this uses up an attempt, with no pause before
        // the next.
        if (before % 2 != 0) continue;
        // The copy may mix old and new fields until the counter is checked again: 8 before and 10
        // after means retry. When the call returns false, *out can hold such a mix.
        for (std::size_t i = 0; i < kProgressRegionSize; ++i) dst[i] = src[i];
        // Keeps the byte reads from moving past the second load of the counter.
        std::atomic_thread_fence(std::memory_order_acquire);
        uint64_t after = __atomic_load_n(seq, __ATOMIC_RELAXED);
        if (before == after) return true;
    }
    return false;
}

}  // namespace ruk
