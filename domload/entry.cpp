// Entry of ruk_domload: from the argument vector to the exit status.
#include "domload/entry.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <span>

#include "common/exit_status.h"
#include "common/log.h"
#include "common/options.h"
#include "common/progress.h"
#include "common/version.h"
#include "domcfg/domain_config.h"
#include "domload/driver.h"
#include "domload/interrupt.h"
#include "domload/listing.h"
#include "domload/options.h"

namespace ruk {
namespace {


// Position of the first "--", or argc when there is none.
int own_word_count(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) return i;
    }
    return argc;
}

// Options and maps from the own words; -1 after a usage error was printed.
int read_options(int own_argc, const char* const* argv, RestoreOptions* options) {
    const std::span<const char* const> own_words(argv + 1, static_cast<std::size_t>(own_argc - 1));
    // Looked up with the same walk that warns about stray words: a word taken as a value
    // (--job --search-dir x makes "--search-dir" the prefix) is not an option as well.
    const auto value = [&](const char* name) {
        return option_scanned_value(own_words, kDomloadOptions, name);
    };
    options->job_prefix = value("--job");
    options->search_dir = value("--search-dir");
    options->new_name = value("--new-name");
    options->domain_cfg_dir = value("--domain-cfg-dir");
    options->file_disk_dir = value("--file-disk-dir");
    options->keep_network_identity =
        option_scanned_present(own_words, kDomloadOptions, "--keep-network-identity");
    options->dry_run = option_scanned_present(own_words, kDomloadOptions, "--dry-run");
    options->all_devices_vg = value("--all-devices-to-vg");
    options->all_devices_to_files =
        option_scanned_present(own_words, kDomloadOptions, "--all-devices-to-files");
    // An empty value names nothing to restore from.
    if (options->job_prefix == nullptr || options->job_prefix[0] == '\0' ||
        options->search_dir == nullptr || options->search_dir[0] == '\0') {
        std::fputs("error: --job and --search-dir are required (use --help)\n", stderr);
        return -1;
    }
    if (parse_vg_map(own_words, options->vg_map, &options->vg_map_count) != 0 ||
        parse_remap_option("--lv-name", own_words, options->lv_names, &options->lv_name_count) != 0 ||
        parse_remap_option("--file-name", own_words, options->file_names,
                           &options->file_name_count) != 0 ||
        parse_remap_option("--device-to-vg", own_words, options->device_vgs,
                           &options->device_vg_count) != 0 ||
        parse_device_files(own_words, options->device_files, &options->device_file_count) != 0 ||
        check_device_choices(*options) != 0 ||
        parse_disk_choices(own_words, options) != 0 ||
        parse_run_choice(own_argc, argv, options) != 0) {
        return -1;
    }
    return 0;
}

}  // namespace

int domload_main(int argc, char** argv) {
    const char* const* words = argv;
    if (int answered = version_or_selftest(argc, words, kDomloadProgramName); answered >= 0) {
        return answered;
    }
    log_init(kDomloadProgramName, Info);

    const int own_argc = own_word_count(argc, argv);
    if (option_present(own_argc, words, "--help", "-h")) {
        print_help(argv[0]);
        return kExitOk;
    }
    (void)option_warn_unknown(own_argc, words, kDomloadOptions, 0);

    auto options = std::make_unique<RestoreOptions>();
    if (read_options(own_argc, words, options.get()) != 0) return kExitUsage;
    if (options->list) {
        // Nothing is restored: no progress to publish and nothing a signal could undo.
        char error[kRunErrorSize];
        if (list_runs(options->search_dir, options->job_prefix,
                      options->json ? ListFormat::Json : ListFormat::Text, stdout,
                      {error, sizeof error}) != 0) {
            log_write(Error, "%s", error);
            return kExitFailed;
        }
        return kExitOk;
    }
    if (own_argc < argc) {
        options->forwarded = std::span<const char* const>(
            words + own_argc + 1, static_cast<std::size_t>(argc - own_argc - 1));
    }
    progress_open(kToolDomload, options->job_prefix, options->forwarded.data(),
                  static_cast<int>(options->forwarded.size()));

    char final_name[kDomainNameSize];
    char error[kRunErrorSize];
    InterruptGuard guard;  // on top of the progress channel's handler
    const int ran = run_restore(*options, final_name, sizeof final_name, MessageBuffer{error, sizeof error});
    guard.finish();
    progress_close(ran == 0);
    if (ran != 0) {
        log_write(Error, "%s", error);
        end_run_signals();  // a run cut short by a signal ends by it
        return kExitFailed;
    }
    log_write(Info, "done (domain '%s')%s", final_name, options->dry_run ? " [dry run]" : "");
    // The configuration is installed (or the dry run has said all it had to): a signal
    // now can undo nothing, and dying by it would report a complete restore as failed.
    if (const int late = drop_late_signals(); late != 0) {
        log_write(Warn, "%s arrived after the %s was complete: ignored", signal_name(late),
                  options->dry_run ? "dry run" : "restore");
    }
    return kExitOk;
}

}  // namespace ruk
