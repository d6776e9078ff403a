// Standard descriptors 0, 1 and 2 made safe to use: a program started with one of them
// closed would otherwise hand that number to the first file it opens (a lock file, a
// temporary file) and write its log or a child's output into it.
#pragma once

namespace ruk {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Call it first thing
// in main, before anything opens a file.
void open_null_on_closed_standard_fds();

}  // namespace ruk
