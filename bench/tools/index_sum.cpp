// Sums the index of a backup for the chain benchmark: "records=N stored=BYTES", and
// with a second meta file only over the block numbers that the second one holds
// (the changed blocks of an incremental, priced as the full backup stored them).
#include <cstdio>
#include <set>
#include <string>

#include "family/meta_file.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: bench_index_sum META [ONLY-BLOCKS-OF-META]\n");
        return 2;
    }
    char text[ruk::kMessageSize];
    ruk::MetaFile meta, only;
    if (ruk::read_meta(argv[1], meta, {text, sizeof text}) != 0 ||
        (argc == 3 && ruk::read_meta(argv[2], only, {text, sizeof text}) != 0)) {
        std::fprintf(stderr, "%s\n", text);
        return 1;
    }
    std::set<uint64_t> wanted;
    for (const ruk::IndexRecord& r : only.records) wanted.insert(r.block_number);
    unsigned long long records = 0, stored = 0;
    for (const ruk::IndexRecord& r : meta.records) {
        if (argc == 3 && wanted.count(r.block_number) == 0) continue;
        ++records;
        stored += r.stored_length;
    }
    std::printf("records=%llu stored=%llu\n", records, stored);
    return 0;
}
