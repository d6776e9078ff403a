// The movers' temporary files: a TempFile beside its final place, and the handler that
// removes every live one when a signal ends the program.
#pragma once

#include <string>
#include <string_view>

#include "common/temp_file.h"
#include "common/text.h"

namespace ruk {

// Creates "<dir>/.<stem>.XXXXXX" (mode 0600, close-on-exec); 0, or -1 with a message.
int create_temp_in(TempFile& file, const std::string& dir, std::string_view stem, MessageBuffer message);

// Installs a handler for SIGINT, SIGTERM and SIGHUP (each one not ignored) that
// removes every live TempFile and then lets the signal end the program.
void install_temp_file_cleanup();

}  // namespace ruk
