/* Timing wrapper for a stand-in tool: runs $RUK_BENCH_REAL_TOOLS/<own name> with the
 * same arguments and appends "<name> <start_ns> <end_ns> <status>" to $RUK_BENCH_TIMING_LOG. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Runs the tool of the same name from another directory as a child, waits for it, logs one line
   and exits with the child's code, so the caller sees the tool's own result. The monotonic clock
   is shared by all processes of the machine, so intervals logged by separate wrappers can be set
   against each other. */
static long long now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char** argv) {
    const long long start = now_ns();
    (void)argc;
    const char* dir = getenv("RUK_BENCH_REAL_TOOLS");
    const char* log = getenv("RUK_BENCH_TIMING_LOG");
    const char* name = strrchr(argv[0], '/');
    name = name != NULL ? name + 1 : argv[0];
    if (dir == NULL || log == NULL) {
        fprintf(stderr, "%s: RUK_BENCH_REAL_TOOLS and RUK_BENCH_TIMING_LOG must be set\n", name);
        return 126;
    }
    char real[4096];
    snprintf(real, sizeof real, "%s/%s", dir, name);
    pid_t pid = fork();
    if (pid < 0) return 126;
    if (pid == 0) {
        execv(real, argv);
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const long long end = now_ns();
    /* A child killed by signal 15 is logged and returned as 143. */
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    char line[256];
    int n = snprintf(line, sizeof line, "%s %lld %lld %d\n", name, start, end, code);
    /* O_APPEND puts each write at the current end, so wrappers running at once don't overwrite
       each other's lines. If the log can't be opened, the tool's code is still returned. */
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!write(fd, line, (size_t)n);
        close(fd);
    }
    return code;
}
