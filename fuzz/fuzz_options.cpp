// Fuzz target of the option scanner: an argument vector split from the input at NUL
// bytes, looked up by name and alias and scanned for unknown options.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/options.h"
#include "fuzz/fuzz_files.h"

namespace {

using ruk::OptionKind;
using ruk::OptionSpec;

constexpr std::size_t kMaxArgs = 64;
constexpr const char* kDefault = "<default>";

// A driver-like table: a Value row that is a prefix of another, a row with an alias,
// each kind once at least.
constexpr OptionSpec kTable[] = {
    {"--job", nullptr, OptionKind::Value},
    {"--job-name", "-j", OptionKind::Value},
    {"--dry-run", nullptr, OptionKind::Flag},
    {"--vg-map", nullptr, OptionKind::RepeatedValue},
    {"--keep", "-k", OptionKind::Flag},
    {nullptr, nullptr, OptionKind::Flag},
};
constexpr OptionSpec kEmptyTable[] = {{nullptr, nullptr, OptionKind::Flag}};

struct Lookup {
    const char* name;
    const char* alias;
};
constexpr Lookup kLookups[] = {
    {"--job", nullptr}, {"--job-name", "-j"}, {"--help", "-h"}, {nullptr, "-k"}, {"-", nullptr}, {nullptr, nullptr},
};

// A value is the default, the argument after a matching one, or the text after
// "<name>=" inside a matching argument.
void check_value(int argc, const char* const* argv, const Lookup& l) {
    const char* v = ruk::option_value(argc, argv, l.name, l.alias, kDefault);
    if (v == kDefault) return;
    if (l.name == nullptr && l.alias == nullptr) __builtin_trap();
    for (int i = 1; i < argc; ++i) {
        if (v == argv[i]) {
            const char* before = argv[i - 1];
            if (i - 1 >= 1 && ((l.name && !std::strcmp(before, l.name)) || (l.alias && !std::strcmp(before, l.alias))))
                return;
        }
        if (l.name != nullptr) {
            std::size_t n = std::strlen(l.name);
            if (v == argv[i] + n + 1 && !std::strncmp(argv[i], l.name, n) && argv[i][n] == '=') return;
        }
    }
    __builtin_trap();  // a pointer from nowhere
}

void check_present(int argc, const char* const* argv, const Lookup& l) {
    bool expected = false;
    for (int i = 1; i < argc; ++i) {
        if ((l.name && !std::strcmp(argv[i], l.name)) || (l.alias && !std::strcmp(argv[i], l.alias))) expected = true;
    }
    if (ruk::option_present(argc, argv, l.name, l.alias) != expected) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ruk::fuzz::quiet_logs("fuzz_options");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // First byte: the table and the number of positional arguments allowed.
    const uint8_t control = data[0];
    const OptionSpec* table = (control & 3) == 0 ? kTable : (control & 3) == 1 ? kEmptyTable
                            : (control & 3) == 2 ? nullptr : kTable;
    const int max_positional = (control >> 2) & 3;

    std::vector<std::string> words{"prog"};
    std::string current;
    for (std::size_t i = 1; i < size && words.size() < kMaxArgs; ++i) {
        if (data[i] == '\0') {
            words.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (words.size() < kMaxArgs && (size > 1)) words.push_back(current);
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    for (const Lookup& l : kLookups) {
        check_value(argc, argv.data(), l);
        check_present(argc, argv.data(), l);
    }

    const int warnings = ruk::option_warn_unknown(argc, argv.data(), table, max_positional);
    if (warnings < 0 || warnings > argc - 1) __builtin_trap();
    // Nothing after the "--" that ends the scan is examined. Two of them are appended,
    // since the first may be taken as the value of an option that ends the vector.
    std::vector<const char*> longer(argv.begin(), argv.end() - 1);
    for (const char* w : {"--", "--", "--frobnicate", "stray", "-", "--x=1"}) longer.push_back(w);
    longer.push_back(nullptr);
    if (ruk::option_warn_unknown(static_cast<int>(longer.size()) - 1, longer.data(), table, max_positional) !=
        warnings)
        __builtin_trap();
    // An empty table and no table are the same: only the built-in options are known.
    if (table == nullptr &&
        ruk::option_warn_unknown(argc, argv.data(), kEmptyTable, max_positional) != warnings)
        __builtin_trap();
    // The program name is never examined, whatever it looks like.
    longer[0] = "--frobnicate";
    if (ruk::option_warn_unknown(argc, longer.data(), table, max_positional) != warnings) __builtin_trap();
    if (argc <= 1 && warnings != 0) __builtin_trap();
    return 0;
}
