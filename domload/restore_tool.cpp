// ruk_restore runs: argument vector, start in its own group, wait, verdict.
#include "domload/restore_tool.h"

#include <errno.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>

#include "common/process.h"
#include "common/progress.h"
#include "common/text.h"
#include "domload/interrupt.h"

namespace ruk {
namespace {

// Runs with every signal blocked, right after the start: a signal that comes in the
// meantime waits until the handler can already stop the child.
void publish_restore_child(pid_t pid) {
    progress_child(pid);
    interrupt_watch_child(pid);
}

}  // namespace

int run_restore_tool(const char* meta_path, const char* search_dir, const char* target,
                     std::span<const char* const> forwarded, char* error, std::size_t size) {
    const MessageBuffer message{error, size};
    message.clear();
    const char* argv[kRestoreArgvSlots] = {kRestoreToolName, "--meta",  meta_path, "--search-dir",
                                           search_dir,       "--target", target};
    const std::size_t extra = std::min(forwarded.size(), kMaxForwardedWords);
    std::copy_n(forwarded.begin(), extra, argv + kRestoreFixedWords);
    argv[kRestoreFixedWords + extra] = nullptr;

    const pid_t pid = spawn_in_own_group(argv, publish_restore_child);
    if (pid < 0) {
        message.format("fork failed: %s", std::strerror(errno));
        return -1;
    }
    // Wait for the end but leave the zombie: until the handler forgets the pid it
    // must not be free for reuse by another process.
    siginfo_t ended{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    interrupt_watch_child(0);
    int status = 0;  // left 0 by a failed wait, never 0 for a failed child
    const bool ok = wait_child_ok(pid, &status);
    const bool reaped = ok || status != 0;
    progress_child(0);
    if (ok) return 0;
    const int code = reaped && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    char note[kChildEndNoteSize];
    child_end_note(reaped ? status : 0, note, sizeof note);
    message.format("ruk_restore exited with code %d%s", code, note);
    return -1;
}

}  // namespace ruk
