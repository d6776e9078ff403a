/* Preloaded into a measured program: at exit it appends "<name> <pid> <peak RSS KiB>"
 * of that process alone (not its children) to $RUK_BENCH_RSS_LOG. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

__attribute__((destructor)) static void report_peak_rss(void) {
    const char* log = getenv("RUK_BENCH_RSS_LOG");
    if (log == NULL || log[0] == '\0') return;
    struct rusage self;
    if (getrusage(RUSAGE_SELF, &self) != 0) return;
    char line[256];
    int n = snprintf(line, sizeof line, "%s %d %ld\n", program_invocation_short_name, (int)getpid(),
                     self.ru_maxrss);
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!write(fd, line, (size_t)n);
    close(fd);
}
