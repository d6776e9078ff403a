/* Baselines of discovery: list a directory and read the start of every meta file,
 * either the whole 128 KiB header ("plain") or 4 KiB without readahead ("floor"). */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Counts the meta files in a directory that begin with the magic bytes and prints the count. main
   filters names by suffix, then makes a single pread per file into one reused buffer; the mode
   changes only the read size and the readahead advice. A file that can't be opened or is too short
   is passed over without an error. */
enum { kPlainBytes = 131072, kFloorBytes = 4096 };
static const unsigned char kMagic[4] = {'B', 'K', 'U', 'P'};

static int is_meta_name(const char* name) {
    static const char* const suffixes[] = {".infb", ".indb", ".inib"};
    size_t n = strlen(name);
    for (size_t i = 0; i < sizeof suffixes / sizeof suffixes[0]; ++i) {
        size_t s = strlen(suffixes[i]);
        /* The length test comes first so that name + n - s never points before the name. */
        if (n >= s && memcmp(name + n - s, suffixes[i], s) == 0) return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    static unsigned char buffer[kPlainBytes];
    if (argc != 3 || (strcmp(argv[1], "floor") != 0 && strcmp(argv[1], "plain") != 0)) {
        fprintf(stderr, "usage: bench_scan floor|plain DIR\n");
        return 2;
    }
    const int floor_mode = strcmp(argv[1], "floor") == 0;
    const size_t want = floor_mode ? kFloorBytes : kPlainBytes;
    DIR* dir = opendir(argv[2]);
    if (dir == NULL) {
        perror(argv[2]);
        return 1;
    }
    char path[4096];
    long headers = 0;
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        if (!is_meta_name(entry->d_name)) continue;
        snprintf(path, sizeof path, "%s/%s", argv[2], entry->d_name);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        /* Must precede the read to affect it; a length of 0 extends the advice to the end of the
           file. */
        if (floor_mode) (void)posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
        ssize_t got = pread(fd, buffer, want, 0);
        /* The cast keeps the comparison signed; otherwise a failed read's -1 would turn into a
           huge value and pass. */
        if (got >= (ssize_t)sizeof kMagic && memcmp(buffer, kMagic, sizeof kMagic) == 0) ++headers;
        close(fd);
    }
    closedir(dir);
    printf("%ld\n", headers);
    return 0;
}
