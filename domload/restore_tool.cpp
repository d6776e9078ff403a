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

// Once it has ended, before it is reaped: until the handler forgets the pid it must
// not be free for reuse by another process.
void withdraw_restore_child(pid_t) {
    interrupt_watch_child(0);
    progress_child(0);
}

}  // namespace

int run_restore_tool(const char* meta_path, const char* search_dir, const char* target,
                     std::span<const char* const> forwarded, MessageBuffer message) {
    message.clear();
    const char* argv[kRestoreArgvSlots] = {kRestoreToolName, "--meta",  meta_path, "--search-dir",
                                           search_dir,       "--target", target};
    const std::size_t extra = std::min(forwarded.size(), kMaxForwardedWords);
    std::copy_n(forwarded.begin(), extra, argv + kRestoreFixedWords);
    argv[kRestoreFixedWords + extra] = nullptr;

    ChildOptions options;
    options.publish = publish_restore_child;
    options.withdraw = withdraw_restore_child;
    ChildProcess tool(argv, options);
    if (!tool.running()) {
        message.format("fork failed: %s", std::strerror(errno));
        return -1;
    }
    const int status = tool.wait();
    if (exited_ok(status)) return 0;
    const int code = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    char note[kChildEndNoteSize];
    child_end_note(status, note, sizeof note);
    message.format("ruk_restore exited with code %d%s", code, note);
    return -1;
}

}  // namespace ruk
