// The integration-test harness: scratch directory, stand-in LVM state through
// tests/support, the recording stand-in agent, and bounded waits on children.
#include "tests/domsave/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ruk::test {
namespace {

constexpr int kChildWaitMs = 180 * 1000;  // a generous bound; only a hang reaches it
constexpr int kFifoWaitMs = 60 * 1000;

// The stand-in agent: records argv, its RUK_* environment, the bytes of its source
// and its key file under $STUB_LOG/call.<n>/, appends "agent <job>" to the events,
// and fails or blocks when the test asked for that job.
constexpr const char* kAgentScript = R"(#!/bin/bash
log=$STUB_LOG
exec 9>>"$log/lock"
flock 9
n=$(( $(cat "$log/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" >"$log/count"
flock -u 9
d=$log/call.$n
mkdir -p "$d"
printf '%s\0' "$@" >"$d/argv"
env | grep -E '^RUK_(NAME|PHASE|XEN_DOMAIN)=' | sort >"$d/env"
src=$2 job=$6 key='' prev=''
for a in "$@"; do [[ $prev == --api-key ]] && key=$a; prev=$a; done
echo "agent $job" >>"$log/events"
[[ -e $src ]] && { cat -- "$src" >"$d/source"; stat -c %a -- "$src" >"$d/source_mode"; }
if [[ $key == file:* ]]; then
  printf '%s' "${key#file:}" >"$d/key_path"
  cat -- "${key#file:}" >"$d/key" 2>/dev/null
  stat -c %a -- "${key#file:}" >"$d/key_mode" 2>/dev/null
fi
[[ -e $log/fail.$job ]] && exit 1
if [[ -p $log/block.$job ]]; then
  echo "$$" >"$log/block.$job"
  read -r _ <"$log/never"
fi
exit 0
)";

int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text, int mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) lines.push_back(line);
    return lines;
}

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            names.emplace_back(e->d_name);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> shm_files(const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& n : list_dir("/dev/shm")) {
        if (n.compare(0, prefix.size(), prefix) == 0) found.push_back(n);
    }
    return found;
}

std::string Scratch::namespace_missing() {
    if (const char* why = getenv("RUK_TEST_NO_NAMESPACE")) return why;
    if (getenv("RUK_TEST_NAMESPACE") == nullptr) return "not started through in_namespace.sh";
    return "";
}

Scratch::Scratch() {
    char tmpl[] = "/tmp/ruk_domsave_it.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    lvm_ = path("lvm");
    stub_bin_ = path("stub-bin");
    mkdir(lvm_.c_str(), 0755);
    mkdir(stub_bin_.c_str(), 0755);
    mkdir(path("agent").c_str(), 0755);
    write_file(stub_bin_ + "/ruk_agent", kAgentScript, 0755);
    write_file(events_path(), "");
    mkfifo(path("agent/never").c_str(), 0600);
    env["RUK_FAKE_LVM"] = lvm_;
    env["STUB_LOG"] = path("agent");
    env["PATH"] = stub_bin_ + ":" RUK_SUPPORT_DIR "/bin:/usr/sbin:/usr/bin:/sbin:/bin";
}

Scratch::~Scratch() {
    std::string cleanup = "RUK_FAKE_LVM='" + lvm_ + "' " RUK_SUPPORT_DIR "/fake_lvm_admin cleanup "
                          ">/dev/null 2>&1; rm -rf '" + dir_ + "'";
    if (system(cleanup.c_str()) != 0) {
        // best effort: a leftover scratch directory only costs space
    }
}

void Scratch::add_vg(const std::string& vg) {
    std::string cmd = "RUK_FAKE_LVM='" + lvm_ + "' " RUK_SUPPORT_DIR "/fake_lvm_admin add-vg " + vg +
                      " 4194304";  // the extent given: add-vg without one reports failure
    if (system(cmd.c_str()) != 0) throw std::runtime_error("add-vg failed");
}

void Scratch::add_lv(const std::string& vg, const std::string& lv, std::size_t size,
                     const std::string& content, const std::vector<std::string>& extra) {
    std::string cmd = "RUK_FAKE_LVM='" + lvm_ + "' " RUK_SUPPORT_DIR "/fake_lvm_admin add-lv " +
                      vg + " " + lv + " " + std::to_string(size);
    for (const std::string& e : extra) cmd += " " + e;
    if (system(cmd.c_str()) != 0) throw std::runtime_error("add-lv failed");
    if (!content.empty()) {
        std::string dev = "/dev/" + vg + "/" + lv;
        int fd = open(dev.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot open " + dev);
        bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        ok = fsync(fd) == 0 && ok;
        close(fd);
        if (!ok) throw std::runtime_error("cannot write " + dev);
    }
}

void Scratch::lvm_faults(const std::string& rules) { write_file(lvm_ + "/faults", rules); }

std::vector<std::string> Scratch::lvm_calls(const std::string& tool) const {
    std::vector<std::string> calls;
    for (const std::string& line : split_lines(read_file(lvm_ + "/calls.log"))) {
        if (line.compare(0, tool.size() + 1, tool + "\t") == 0) calls.push_back(line);
    }
    return calls;
}

std::vector<std::string> Scratch::lvs_named(const std::string& vg) const {
    return list_dir(lvm_ + "/lv/" + vg);
}

void Scratch::agent_fails(const std::string& job) { write_file(path("agent/fail." + job), ""); }

void Scratch::agent_blocks(const std::string& job) {
    mkfifo(path("agent/block." + job).c_str(), 0600);
}

pid_t Scratch::wait_agent_blocked(const std::string& job) {
    return std::stoi(wait_fifo_line(path("agent/block." + job)));
}

void Scratch::remove_agent() { unlink((stub_bin_ + "/ruk_agent").c_str()); }

std::string Scratch::hook_blocking_command(const std::string& name) {
    std::string fifo = path("hook." + name);
    mkfifo(fifo.c_str(), 0600);
    return "echo $$ >'" + fifo + "'; read -r _ <'" + path("agent/never") + "'";
}

pid_t Scratch::wait_hook_blocked(const std::string& name) {
    return std::stoi(wait_fifo_line(path("hook." + name)));
}

std::string Scratch::make_fifo(const std::string& name) {
    std::string fifo = path(name);
    mkfifo(fifo.c_str(), 0600);
    return fifo;
}

std::string Scratch::wait_fifo_line(const std::string& fifo) {
    int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + fifo);
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, kFifoWaitMs);
    char buf[256];
    ssize_t n = ready > 0 ? read(fd, buf, sizeof buf) : -1;
    close(fd);
    if (n <= 0) throw std::runtime_error("nothing arrived on " + fifo);
    return std::string(buf, static_cast<std::size_t>(n));
}

std::vector<AgentCall> Scratch::agent_calls() const {
    std::vector<AgentCall> calls;
    std::string count = read_file(path("agent/count"));
    int n = count.empty() ? 0 : std::stoi(count);
    for (int i = 1; i <= n; ++i) {
        std::string d = path("agent/call." + std::to_string(i)) + "/";
        AgentCall c;
        std::string raw = read_file(d + "argv");
        std::size_t start = 0;
        for (std::size_t z = raw.find('\0'); z != std::string::npos; z = raw.find('\0', start)) {
            c.argv.push_back(raw.substr(start, z - start));
            start = z + 1;
        }
        c.env = read_file(d + "env");
        c.source = read_file(d + "source");
        c.source_mode = read_file(d + "source_mode");
        c.key = read_file(d + "key");
        c.key_mode = read_file(d + "key_mode");
        c.key_path = read_file(d + "key_path");
        if (!c.source_mode.empty() && c.source_mode.back() == '\n') c.source_mode.pop_back();
        if (!c.key_mode.empty() && c.key_mode.back() == '\n') c.key_mode.pop_back();
        calls.push_back(c);
    }
    return calls;
}

std::string Scratch::write_domain_config(const std::string& name,
                                         const std::vector<std::string>& disks) {
    std::string text = "# test domain\nname = \"" + name + "\"\nmemory = 512\ndisk = [\n";
    for (const std::string& d : disks) text += "  '" + d + "',\n";
    text += "]\n";
    std::string p = path(name + ".cfg");
    write_file(p, text);
    return p;
}

pid_t Scratch::start(const std::vector<std::string>& args) {
    std::vector<std::string> words{"ruk_domsave"};
    words.insert(words.end(), args.begin(), args.end());
    ++runs_;
    std::string out = path("out." + std::to_string(runs_));
    std::string err = path("err." + std::to_string(runs_));
    pid_t pid = fork();
    if (pid == 0) {
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        int in = open("/dev/null", O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        execv(RUK_DOMSAVE_BIN, argv.data());
        _exit(127);
    }
    return pid;
}

Outcome Scratch::finish(pid_t pid) {
    Outcome o;
    int fd = pidfd_open(pid);
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kChildWaitMs) <= 0) kill(pid, SIGKILL);
        close(fd);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    o.exited = WIFEXITED(status);
    o.exit_code = o.exited ? WEXITSTATUS(status) : -1;
    o.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    o.out = read_file(path("out." + std::to_string(runs_)));
    o.err = read_file(path("err." + std::to_string(runs_)));
    return o;
}

Outcome Scratch::run(const std::vector<std::string>& args) {
    return finish(start(args));
}

}  // namespace ruk::test
