// The directory scan of discovery inside one process, without the program around
// it: over the search directory named by RUK_BENCH_META_DIR (bench/run sets it).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "domload/discovery.h"

namespace {

void BM_scan_backup_dir(benchmark::State& state, const char* dir) {
    ruk::Catalog catalog;
    for (auto _ : state) {
        if (ruk::scan_backup_dir(dir, &catalog) != ruk::Ok) {
            state.SkipWithError("scan_backup_dir failed");
            return;
        }
        benchmark::DoNotOptimize(catalog.entries().size());
    }
    state.counters["entries"] = static_cast<double>(catalog.entries().size());
}

// Registered only when there is a directory to scan.
const bool registered = [] {
    const char* dir = std::getenv("RUK_BENCH_META_DIR");
    if (dir != nullptr && dir[0] != '\0') {
        benchmark::RegisterBenchmark("BM_scan_backup_dir", BM_scan_backup_dir, dir)->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
