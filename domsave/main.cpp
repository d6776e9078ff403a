// Entry of ruk_domsave: runs the backup driver, closes the progress channel
// with the outcome and exits with the driver's status.
#include "common/progress.h"
#include "domsave/driver.h"

int main(int argc, char** argv) {
    int status = ruk::run_domsave(argc, argv);
    ruk::progress_close(status == 0);
    return status;
}
