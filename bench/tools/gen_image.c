/* Writes a disk image of mixed content for the data-mover benchmark: 1 MiB chunks of
 * random bytes, text-like lines and zero runs, in a fixed pseudo-random order. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Writes the image chunk by chunk, drawing the kind of each chunk and then its content from one
   shared generator state. The seed is fixed, so a given size yields the same bytes each time, and
   adding or moving a draw changes everything after it. make_words has to run before the first
   fill_text, which picks from its table. */
enum { kChunk = 1 << 20, kRandomPercent = 30, kTextPercent = 50, kWords = 512, kMaxWord = 12 };

/* Must not be zero: the shifts and XORs below would then return zero forever. */
static uint64_t state = 0x9E3779B97F4A7C15ull;
static uint64_t next_random(void) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

static char words[kWords][kMaxWord + 1];

static void make_words(void) {
    static const char* const syllables[] = {"ka", "to", "ri", "sen", "mo", "la", "ve", "dor", "in",
                                            "ex", "ta", "lu", "pre", "on", "st", "ar", "me", "qui"};
    const size_t n = sizeof syllables / sizeof syllables[0];
    for (int w = 0; w < kWords; ++w) {
        words[w][0] = '\0';
        int parts = 1 + (int)(next_random() % 3);
        /* strcat checks no bounds; three syllables of at most three letters make 9 characters,
           within kMaxWord. */
        for (int p = 0; p < parts; ++p) strcat(words[w], syllables[next_random() % n]);
    }
}

static void fill_text(unsigned char* out) {
    size_t at = 0, line = 0;
    while (at < kChunk) {
        /* Skewed choice: a few words are common, as in real text. */
        uint64_t r = next_random();
        /* One draw in four picks from all 512 words, the others from the first 32. */
        const char* word = words[(r >> 20) % 4 == 0 ? r % kWords : (r >> 32) % 32];
        size_t len = strlen(word);
        for (size_t i = 0; i < len && at < kChunk; ++i, ++line) out[at++] = (unsigned char)word[i];
        /* line counts letters but not spaces, so a line breaks after the word that takes it past
           64 letters. */
        if (at < kChunk) out[at++] = line > 64 ? '\n' : ' ';
        if (line > 64) line = 0;
    }
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: bench_gen_image PATH MIB\n");
        return 2;
    }
    const long mib = atol(argv[2]);
    int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || mib <= 0) {
        perror(argv[1]);
        return 1;
    }
    unsigned char* chunk = malloc(kChunk);
    if (chunk == NULL) return 1;
    make_words();
    for (long c = 0; c < mib; ++c) {
        /* 0-29 gives random bytes, 30-79 text and 80-99 zeros. */
        uint64_t kind = next_random() % 100;
        if (kind < kRandomPercent) {
            for (size_t i = 0; i < kChunk; i += 8) {
                uint64_t v = next_random();
                memcpy(chunk + i, &v, 8);
            }
        } else if (kind < kRandomPercent + kTextPercent) {
            fill_text(chunk);
        } else {
            memset(chunk, 0, kChunk);
        }
        if (write(fd, chunk, kChunk) != kChunk) {
            perror(argv[1]);
            return 1;
        }
    }
    free(chunk);
    return close(fd) == 0 ? 0 : 1;
}
