// Entry of ruk_domsave: runs the backup driver, closes the progress channel
// with the outcome and exits with the driver's status.
#include "common/progress.h"
#include "common/std_streams.h"
#include "domsave/driver.h"

int main(int argc, char** argv) {
    ruk::open_null_on_closed_standard_fds();
    int status = ruk::run_domsave(argc, argv);
    ruk::progress_close(status == 0);
    return status;
}
