// StubDir: the record directory of the ruk_agent and ruk_restore stand-ins (stubs/),
// with the exit codes and contents a test chooses and the calls the stand-ins recorded.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/tempdir.h"

namespace ruk::test {

struct StubCall {
    std::string tool;  // ruk_agent or ruk_restore
    int n = 0;         // 1 for the tool's first call, 2 for its second ...
    std::string key;   // ruk_agent: the --name value; ruk_restore: basename of --meta
    std::string dir;   // the record directory
    std::vector<std::string> argv;  // without the program name
    std::vector<std::string> env;   // "RUK_X=value" lines, the test's own RUK_STUB_*,
                                    // RUK_FAKE_LVM and RUK_TEST_* left out
    std::string cwd;                // its working directory
    // Descriptors it inherited beyond 0, 1 and 2, as "<fd> <target>" (none expected).
    std::vector<std::string> inherited_fds;
    std::optional<std::string> api_key;  // content of the "--api-key file:PATH" file
    std::string api_key_stat;            // "<octal mode> <file type>" of that file
    std::optional<std::string> source;   // ruk_agent: the bytes read from --source
    std::string source_stat;             // ruk_agent: "<octal mode> <file type>" of --source
    std::string target_stat;             // ruk_restore: "<octal mode> <file type> <size>"
    pid_t pid = 0, pgid = 0;
    std::string exit;  // the status it chose ("0", "3", "signal:TERM"); empty if it never got there

    // The value after the first occurrence of option in argv, if any.
    std::optional<std::string> option(std::string_view name) const;
};

class StubDir {
public:
    StubDir();
    ~StubDir();  // kills (SIGKILL) every stand-in still blocked on RUK_STUB_BLOCK
    StubDir(const StubDir&) = delete;
    StubDir& operator=(const StubDir&) = delete;
    const std::string& path() const { return dir_.path(); }
    // RUK_STUB_DIR for ChildSpec::env; put stubs_dir() on PATH as well (FakeLvm::env does
    // that when given it as an extra directory).
    std::pair<std::string, std::string> env() const { return {"RUK_STUB_DIR", path()}; }

    void set_exit(std::string_view key, std::string_view code) const;        // per job
    void set_exit_call(std::string_view tool, int n, std::string_view code) const;  // k-th call
    // What ruk_restore writes to --target for the meta file with this basename (with or
    // without its extension).
    void set_content(std::string_view key, std::string_view bytes) const;

    std::vector<StubCall> calls() const;  // in call order
    std::vector<StubCall> calls(std::string_view tool) const;
    // Lets a call blocked on RUK_STUB_BLOCK go on; false when none is waiting.
    bool release(std::string_view tool, int n) const;
    // SIGKILL to every stand-in still blocked; returns how many there were.
    int kill_blocked() const;

private:
    TempDir dir_;
};

}  // namespace ruk::test
