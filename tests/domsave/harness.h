// Integration-test harness for ruk_domsave: a scratch directory with stand-in
// LVM state, a recording stand-in ruk_agent, and the binary run as a child.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace ruk::test {

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text, int mode = 0644);
bool exists(const std::string& path);
std::vector<std::string> split_lines(const std::string& text);
std::vector<std::string> list_dir(const std::string& dir);

// How a child ended.
struct Outcome {
    bool exited = false;
    int exit_code = -1;
    int signal = 0;  // the terminating signal, 0 when it exited
    std::string out;
    std::string err;
};

// One recorded ruk_agent call.
struct AgentCall {
    std::vector<std::string> argv;  // without argv[0]
    std::string env;                // RUK_NAME, RUK_PHASE, RUK_XEN_DOMAIN, sorted, one per line
    std::string source;             // the bytes it read from --source
    std::string source_mode;        // octal mode of the source
    std::string key;                // content of the --api-key file, when one was given
    std::string key_mode;
    std::string key_path;
    const std::string& job() const { return argv.at(5); }
    // The words after the seven fixed ones.
    std::vector<std::string> forwarded() const { return {argv.begin() + 6, argv.end()}; }
};

class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // Empty when the private namespace with its own /dev is here; else why not.
    static std::string namespace_missing();

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string events_path() const { return path("agent/events"); }
    std::vector<std::string> events() const { return split_lines(read_file(events_path())); }

    // Stand-in LVM: a volume group and an active LV holding `content` (padded to size).
    void add_vg(const std::string& vg);
    void add_lv(const std::string& vg, const std::string& lv, std::size_t size,
                const std::string& content = "", const std::vector<std::string>& extra = {});
    void lvm_faults(const std::string& rules);
    std::vector<std::string> lvm_calls(const std::string& tool) const;  // tab-joined argv
    std::vector<std::string> lvs_named(const std::string& vg) const;    // LV names of vg

    // Stand-in agent behaviour for one job name.
    void agent_fails(const std::string& job);
    // The agent of that job announces itself on a FIFO and then blocks until killed;
    // wait_agent_blocked() returns once it is there.
    void agent_blocks(const std::string& job);
    pid_t wait_agent_blocked(const std::string& job);  // the agent's pid
    void remove_agent();
    std::vector<AgentCall> agent_calls() const;

    // A FIFO a hook writes to before it blocks; see hook_blocking_command.
    std::string hook_blocking_command(const std::string& name);
    pid_t wait_hook_blocked(const std::string& name);  // the hook shell's pid
    // A FIFO on which a stand-in LVM "block"/"block-after" rule announces its call.
    std::string make_fifo(const std::string& name);
    void wait_fifo(const std::string& fifo) { (void)wait_fifo_line(fifo); }

    std::string write_domain_config(const std::string& name, const std::vector<std::string>& disks);

    // Runs ruk_domsave with args (argv[0] is "ruk_domsave") and waits for it.
    Outcome run(const std::vector<std::string>& args);
    // Starts it and returns its pid; finish() waits for it.
    pid_t start(const std::vector<std::string>& args);
    Outcome finish(pid_t pid);

    std::map<std::string, std::string> env;  // extra environment of the child

private:
    std::string wait_fifo_line(const std::string& fifo);
    std::string dir_;
    std::string lvm_;
    std::string stub_bin_;
    int runs_ = 0;
};

// The files of /dev/shm whose names begin with prefix.
std::vector<std::string> shm_files(const std::string& prefix);

}  // namespace ruk::test
