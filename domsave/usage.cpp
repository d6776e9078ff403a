// The usage text of ruk_domsave, printed for --help and after the errors that
// mean the caller has not understood the command line.
#include "domsave/driver.h"

namespace ruk {

// Writes the complete help text to the stream the caller chooses, with the given program name in
// the heading and in the usage line. There is no branch and no state, and the result of the write
// is not passed on, so a caller cannot tell from this function whether the text arrived. Defaults
// appear as plain words rather than being taken from the constants: a new value for
// kDefaultProfilePath, or for the default snapshot size in snapshot.cpp, has to be repeated here
// by hand. Both arguments must be valid, since neither is checked for null.
void print_domsave_usage(std::FILE* out, const char* program) {
    // The adjacent literals join into one format string, so fprintf interprets every percent sign
    // in the text. A literal one has to be doubled: the 10%% in the --snapshot-size entry prints
    // as 10%. The two %s are filled in order by the two arguments at the end, so mentioning the
    // program name once more needs a third argument, without which the behaviour is undefined.
    // Line breaks come solely from the \n inside the literals; a line added without one runs into
    // the next. The indentation is fixed text and does not adapt to the length of the program
    // name.
    std::fprintf(
        out,
        "%s: back up a Xen-vanilla (xl-toolstack) domain's disk-like volumes and its own\n"
        "configuration. LVM-backed disks are snapshotted; file-backed disks (no live-snapshot\n"
        "mechanism exists for them here) are backed up directly.\n"
        "\n"
        "Usage: %s --name <domain> [--domain-config <file>] [--disk <vdev>]... [--job-name <prefix>]\n"
        "                 [--snapshot-size <spec>] [--pre-snapshot <cmd>] [--post-snapshot <cmd>]\n"
        "                 [--hook-timeout <seconds>] [--file-freeze] [--no-domconfig]\n"
        "                 [--config-path <file>] -- <ruk_agent args...>\n"
        "\n"
        "  --name <domain>         the Xen domain's name; selects the \"[name]\" profile section of\n"
        "                          the config file below and, unless --domain-config is given,\n"
        "                          determines the default domain configuration path\n"
        "                          (/etc/xen/<domain>.cfg). Does NOT by itself determine the backup\n"
        "                          job name -- that is the \"name = ...\" entry inside the domain\n"
        "                          configuration itself (see --domain-config), since Xen domain\n"
        "                          names are unique per host and this one may not be.\n"
        "  --domain-config <file>  the domain's own configuration file (the one passed to\n"
        "                          `xl create`), which is also parsed for its disk list. Default:\n"
        "                          /etc/xen/<domain>.cfg. Hard error if not found there and not\n"
        "                          given explicitly.\n"
        "  --disk <vdev>           back up only this disk-like volume (repeatable), e.g. \"xvda\";\n"
        "                          default: every disk the domain configuration lists.\n"
        "  --job-name <prefix>     ruk_agent job name prefix (default: the domain configuration's\n"
        "                          own \"name = ...\" entry); each disk's job is named\n"
        "                          <prefix>-<vdev>, the domain configuration's job <prefix>-domconfig.\n"
        "  --snapshot-size <spec>  COW space for a thick LVM snapshot (default: 10%%, see ruk_agent --help)\n"
        "  --pre-snapshot <cmd>    shell command run once, before any LVM snapshot is created (e.g. to\n"
        "                          quiesce the guest via a script/guest agent of your choosing --\n"
        "                          Xen vanilla has no built-in guest-freeze mechanism to call instead)\n"
        "  --post-snapshot <cmd>   shell command run once, right after (thaw); always runs, even if\n"
        "                          --pre-snapshot or a snapshot failed\n"
        "  --hook-timeout <sec>    timeout for each hook command (default: 60)\n"
        "  --file-freeze           keep the pre-/post-snapshot hook's freeze window open until every\n"
        "                          file-backed disk has also been backed up (default: the post-hook\n"
        "                          runs right after the LVM snapshots, before file-backed disks are\n"
        "                          backed up without any consistency guarantee)\n"
        "  --no-domconfig          do not additionally back up the domain's own configuration\n"
        "  --config-path <file>    ruk_domsave's own configuration file (default /etc/ruk/ruk_domsave.cfg;\n"
        "                          not the domain's -- see --domain-config); a \"[targets]\" section\n"
        "                          of 'alias:host:port:tls-ca-path' lines lets a profile say\n"
        "                          \"target=<alias>\" instead of repeating --target/--tls-ca.\n"
        "                          Example: ruk_domsave --name <domain>\n"
        "  -- <ruk_agent args...>  forwarded verbatim to every ruk_agent run, e.g. --out/--target/--type\n"
        "                          (--source, --snapshot and --name are set by ruk_domsave itself);\n"
        "                          the ruk_agent flags a profile may set (--type, --out, --verify,\n"
        "                          ...) are also forwarded when given before \"--\"\n"
        "\n"
        "  --check                 check the profile, the domain configuration, the disks, the run\n"
        "                          lock, ruk_agent and the API-key file, print what a run would do\n"
        "                          and exit 0, 1 or 2 as the run would; runs no hook, creates no\n"
        "                          snapshot, lock or other file\n",
        program, program);
}

}  // namespace ruk
