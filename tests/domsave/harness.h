// What the ruk_domsave integration tests share on top of tests/support: a run's
// scratch directory, stand-in LVM and agent, domain configuration and profile files,
// hooks that log when they ran, and the binary started as a child.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/fake_lvm.h"
#include "tests/support/stubs.h"
#include "tests/support/tempdir.h"

namespace ruk::test {

using Words = std::vector<std::string>;

bool contains(const std::string& text, const std::string& part);
// Every line of a run's standard error is a whole log line (time stamp, program name),
// so no message, with a tool's output quoted in it, spans two lines.
bool one_line_per_message(const std::string& err);
// The files of /dev/shm whose names begin with prefix.
Words shm_files(const std::string& prefix);

class Backup {
public:
    Backup();

    // Runs ruk_domsave with args and waits for it; start() only starts it.
    ChildResult run(const Words& args) const;
    std::unique_ptr<Child> start(const Words& args) const;
    std::string program() const;  // argv[0] as the runs give it

    // A domain configuration file "<name>.cfg" listing the disk entries.
    std::string write_domain_config(const std::string& name, const Words& disks) const;

    // A hook command that logs `text` (shell words, "$RUK_PHASE" and the like expand)
    // together with the number of agent runs before it, for timeline().
    std::string logging_hook(const std::string& text) const;
    // A hook command that announces itself with its pid on `fifo`, then blocks until killed.
    std::string blocking_hook(const std::string& fifo) const;
    // The logged hook texts and "agent <job>" for every agent run, in the order they ran.
    Words timeline() const;
    Words jobs() const;  // the job names of the agent runs, in order

    // Puts a bash script named tool in front of everything on the run's PATH; in it, $REAL
    // is the stand-in it wraps (tests/support/bin or stubs/).
    void wrap(const std::string& tool, const std::string& script);

    std::vector<StubCall> agent_calls() const { return stubs.calls("ruk_agent"); }
    std::vector<Words> lvm_calls(const std::string& tool) const;
    bool any_snapshot() const;  // an LV whose name holds "_ruksnap"

    TempDir dir{"ruk_domsave_it"};
    FakeLvm lvm;
    StubDir stubs;
    std::string profile;  // an empty profile file to start with
    std::vector<std::pair<std::string, std::string>> env;  // added to the run's environment
    bool agent_on_path = true;
    // Words that start the program in place of a plain exec, the program and its arguments
    // following ("/bin/sh" "-c" "trap '' HUP; exec \"$0\" \"$@\""), and descriptors of the
    // test handed to them.
    Words launcher;
    std::vector<int> keep_fds;

private:
    ChildSpec spec(const Words& args) const;
    std::string never_;  // a FIFO nobody ever writes to
    std::string wrap_dir_;  // the wrappers' directory, empty while there is none
};

}  // namespace ruk::test
