// ruk_domload: restores a domain that ruk_domsave backed up.
// Everything happens in domload_main; this only hands over the argument vector.
#include "common/std_streams.h"
#include "domload/entry.h"

int main(int argc, char** argv) {
    ruk::open_null_on_closed_standard_fds();
    return ruk::domload_main(argc, argv);
}
