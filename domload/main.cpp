// ruk_domload: restores a domain that ruk_domsave backed up.
// Everything happens in domload_main; this only hands over the argument vector.
#include "domload/entry.h"

int main(int argc, char** argv) { return ruk::domload_main(argc, argv); }
