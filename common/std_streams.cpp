// /dev/null on closed standard descriptors.
#include "common/std_streams.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace ruk {
namespace {

constexpr const char* kNullDevice = "/dev/null";
constexpr int kStandardFds = 3;

bool is_closed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

}  // namespace

void open_null_on_closed_standard_fds() {
    for (int fd = 0; fd < kStandardFds; ++fd) {
        if (!is_closed(fd)) continue;
        // The lowest free number is fd itself, since the ones below it are open by now.
        const int opened = open(kNullDevice, O_RDWR);
        if (opened >= 0 && opened != fd) {
            (void)dup2(opened, fd);
            (void)close(opened);
        }
    }
}

}  // namespace ruk
