/* Process meter: runs commands round-robin (optionally with a cold page cache) and
 * prints per command the median wall and own CPU time, its ratio to the first, RSS, I/O. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Splits the command line into up to eight commands, runs them in turn round by round and prints
   one line of figures for each. main sends every run through run_once: warmup samples are dropped,
   measured ones go into a table indexed by command and round. median and relative_to_first then
   reduce one row of that table, sorting copies so that the round order survives. Both use arrays
   of kMaxRuns, so main must reject larger run counts first. */
enum { kMaxCommands = 8, kMaxRuns = 101 };
static const char kSeparator[] = "+++";

struct Sample {
    long long wall_ns;
    long long cpu_ns;       /* the process's main thread only, from schedstat */
    long long maxrss_kb;    /* the process and the children it waited for */
    long long read_bytes;   /* fetched from the device (its children included) */
    long long rchar;        /* handed out by read-like calls (its children included) */
    int status;
};

static long long now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* sync comes first because the kernel discards only clean pages; dirty ones would stay cached and
   warm the next run. A failure ends the whole program, since the figures would otherwise pass for
   cold ones. */
static void drop_caches(void) {
    sync();
    int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, "3\n", 2) != 2) {
        perror("bench_exec: cannot drop the page cache");
        exit(3);
    }
    close(fd);
}

/* Gives -1 if the file can't be opened or has no such key. The test for the colon makes the key
   match a whole field name, not just the start of a longer one. */
static long long io_field(pid_t pid, const char* key) {
    char path[64], line[128];
    snprintf(path, sizeof path, "/proc/%d/io", (int)pid);
    FILE* f = fopen(path, "r");
    if (f == NULL) return -1;
    long long value = -1;
    size_t n = strlen(key);
    while (fgets(line, sizeof line, f) != NULL) {
        if (strncmp(line, key, n) == 0 && line[n] == ':') value = atoll(line + n + 1);
    }
    fclose(f);
    return value;
}

/* Takes the first number in the file, the time spent on the CPU in nanoseconds, or -1 if it can't
   be read. */
static long long schedstat_ns(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/schedstat", (int)pid);
    FILE* f = fopen(path, "r");
    if (f == NULL) return -1;
    long long value = -1;
    if (fscanf(f, "%lld", &value) != 1) value = -1;
    fclose(f);
    return value;
}

static struct Sample run_once(char** argv, const char* stderr_path, int cold) {
    struct Sample s = {0};
    if (cold) drop_caches();
    const long long start = now_ns();
    pid_t pid = fork();
    if (pid < 0) {
        perror("bench_exec: fork");
        exit(3);
    }
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        /* The file is truncated on every run, warmup included, so at the end it holds only what
           the last run wrote. */
        int err_fd = stderr_path != NULL ? open(stderr_path, O_WRONLY | O_CREAT | O_TRUNC, 0644) : null_fd;
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        execvp(argv[0], argv);
        /* _exit skips the stdio buffers inherited from the parent, which exit would flush a second
           time. 127 is the shell's status for a command that can't be started. */
        _exit(127);
    }
    siginfo_t info;
    /* WNOWAIT reports the exit but leaves the child unreaped, so its /proc entry is still there
       for the reads below. */
    while (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    /* The clock is read before the accounting files, so the cost of reading them stays out of the
       wall time. */
    s.wall_ns = now_ns() - start;
    /* Still a zombie: its accounting can be read before it is reaped. */
    s.cpu_ns = schedstat_ns(pid);
    s.read_bytes = io_field(pid, "read_bytes");
    s.rchar = io_field(pid, "rchar");
    int status = 0;
    struct rusage usage;
    /* This second wait reaps the child and delivers its rusage; the /proc reads must stay above
       it. */
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    s.maxrss_kb = usage.ru_maxrss;
    /* Death by signal 9 becomes 128 + 9 = 137, as a shell reports it. */
    s.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return s;
}

static int compare_ll(const void* a, const void* b) {
    long long x = *(const long long*)a, y = *(const long long*)b;
    /* Yields -1, 0 or 1; a plain difference could overflow or lose its sign when cut down to int. */
    return (x > y) - (x < y);
}

/* offset picks the field and must name a long long member, so status doesn't qualify. With 5
   samples the result is sorted element 2; with 4 it is also element 2, the upper of the two middle
   values. */
static long long median(const struct Sample* samples, int n, size_t offset) {
    long long values[kMaxRuns];
    for (int i = 0; i < n; ++i) values[i] = *(const long long*)((const char*)&samples[i] + offset);
    qsort(values, (size_t)n, sizeof values[0], compare_ll);
    return values[n / 2];
}

/* Median over the rounds of this command's wall time divided by command 0's in the
 * same round: the runs are interleaved, so drift in the machine's load cancels out. */
static double relative_to_first(struct Sample (*samples)[kMaxRuns], int c, int n) {
    long long ratios[kMaxRuns];
    /* Ratios are kept as whole millionths so that compare_ll can sort them: 150 ms against 100 ms
       is stored as 1500000 and returned as 1.5. */
    for (int r = 0; r < n; ++r) ratios[r] = (long long)(1e6 * samples[c][r].wall_ns / samples[0][r].wall_ns);
    qsort(ratios, (size_t)n, sizeof ratios[0], compare_ll);
    return ratios[n / 2] / 1e6;
}

static int usage(void) {
    fprintf(stderr,
            "usage: bench_exec [--runs N] [--warmup N] [--cold] [--stderr FILE] -- CMD [ARGS...] "
            "[%s CMD [ARGS...]]...\n", kSeparator);
    return 2;
}

int main(int argc, char** argv) {
    int runs = 5, warmup = 1, cold = 0, i = 1;
    const char* stderr_path = NULL;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = atoi(argv[++i]);
        else if (strcmp(argv[i], "--warmup") == 0 && i + 1 < argc) warmup = atoi(argv[++i]);
        else if (strcmp(argv[i], "--cold") == 0) cold = 1;
        else if (strcmp(argv[i], "--stderr") == 0 && i + 1 < argc) stderr_path = argv[++i];
        else return usage();
    }
    /* i stands on the "--", or at argc if there was none, so this also demands at least one word
       after it. */
    if (i >= argc - 1 || runs < 1 || runs > kMaxRuns || warmup < 0) return usage();

    char** commands[kMaxCommands];
    int count = 0;
    commands[count++] = &argv[i + 1];
    for (int j = i + 1; j < argc; ++j) {
        if (strcmp(argv[j], kSeparator) != 0) continue;
        /* Overwriting the separator with NULL ends the previous command's argument vector in
           place: "a x +++ b" becomes {a, x, NULL} and {b, NULL}. The last command ends at argv's
           own NULL. */
        argv[j] = NULL;
        if (count == kMaxCommands || j + 1 >= argc) return usage();
        commands[count++] = &argv[j + 1];
    }

    static struct Sample samples[kMaxCommands][kMaxRuns];
    for (int w = 0; w < warmup; ++w)
        for (int c = 0; c < count; ++c) (void)run_once(commands[c], stderr_path, cold);
    /* Commands form the inner loop so that samples with the same r were taken close together,
       which relative_to_first depends on. */
    for (int r = 0; r < runs; ++r)
        for (int c = 0; c < count; ++c) samples[c][r] = run_once(commands[c], stderr_path, cold);

    int failed = 0;
    for (int c = 0; c < count; ++c) {
        long long min_wall = samples[c][0].wall_ns, max_rss = 0;
        int status = 0;
        for (int r = 0; r < runs; ++r) {
            if (samples[c][r].wall_ns < min_wall) min_wall = samples[c][r].wall_ns;
            if (samples[c][r].maxrss_kb > max_rss) max_rss = samples[c][r].maxrss_kb;
            /* One failing round is enough to mark the command; if several fail, the last nonzero
               status is printed. */
            if (samples[c][r].status != 0) status = samples[c][r].status;
        }
        printf("cmd=%d wall_ms=%.3f min_ms=%.3f rel=%.4f cpu_ms=%.3f maxrss_kb=%lld read_bytes=%lld rchar=%lld "
               "status=%d\n",
               c, median(samples[c], runs, offsetof(struct Sample, wall_ns)) / 1e6, min_wall / 1e6,
               relative_to_first(samples, c, runs),
               median(samples[c], runs, offsetof(struct Sample, cpu_ns)) / 1e6, max_rss,
               median(samples[c], runs, offsetof(struct Sample, read_bytes)),
               median(samples[c], runs, offsetof(struct Sample, rchar)), status);
        if (status != 0) failed = 1;
    }
    return failed;
}
