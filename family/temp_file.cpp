// The movers' temporary files and their signal clean-up.
#include "family/temp_file.h"

#include <signal.h>

#include <cerrno>
#include <cstring>

#include "common/signals.h"

namespace ruk {
namespace {

// Builds hidden temporary names beside the target and ties registered files to a signal handler
// that removes them.
constexpr const char* kTempSuffix = ".XXXXXX";

SignalTakeover g_takeover;

// Signal-safe: only unlink, sigaction and raise.
void on_fatal_signal(int sig) {
    // Must come first: raising the signal again under its default action ends the process.
    remove_registered_temp_files();
    reraise_with_default_action(sig);
}

}  // namespace

int create_temp_in(TempFile& file, const std::string& dir, std::string_view stem, MessageBuffer message) {
    const std::string templ = dir + "/." + std::string(stem) + kTempSuffix;
    if (file.create(templ.c_str()) != 0) {
        message.format("cannot create a temporary file in %s: %s", dir.c_str(), std::strerror(errno));
        return -1;
    }
    return 0;
}

void install_temp_file_cleanup() {
    sigset_t none;
    sigemptyset(&none);
    // The empty mask asks for no further signals to be blocked.
    g_takeover.install(on_fatal_signal, none, 0);
}

}  // namespace ruk
