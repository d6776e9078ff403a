/* A backup agent that does nothing and succeeds; with RUK_BENCH_RECORD set it also
 * appends its command line, shell-quoted, to that file (to replay the same runs). */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void put_quoted(FILE* out, const char* word) {
    fputc('\'', out);
    for (const char* p = word; *p != '\0'; ++p) {
        if (*p == '\'') fputs("'\\''", out);
        else fputc(*p, out);
    }
    fputc('\'', out);
}

int main(int argc, char** argv) {
    const char* record = getenv("RUK_BENCH_RECORD");
    if (record == NULL || record[0] == '\0') return 0;
    FILE* out = fopen(record, "a");
    if (out == NULL) return 1;
    fputs("ruk_agent", out);
    for (int i = 1; i < argc; ++i) {
        fputc(' ', out);
        put_quoted(out, argv[i]);
    }
    fputc('\n', out);
    return fclose(out) == 0 ? 0 : 1;
}
