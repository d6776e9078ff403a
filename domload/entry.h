// The program entry of ruk_domload: version and self-test, logger, command line,
// progress channel, one restore run, and the exit status (or the signal) it ends with.
#pragma once

namespace ruk {

inline constexpr const char* kDomloadProgramName = "ruk_domload";

// 0 success, 1 a failed run or self-test, 2 a usage error. A run interrupted by
// SIGINT, SIGTERM or SIGHUP does not return: the process ends by that signal.
int domload_main(int argc, char** argv);

}  // namespace ruk
