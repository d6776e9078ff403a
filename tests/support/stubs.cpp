// StubDir: writes the files the stand-ins read (exit.*, content.*) and parses the
// per-call record directories they leave (<tool>.<n>/) in the order of calls.log.
#include "tests/support/stubs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "tests/support/fifo.h"

namespace ruk::test {

namespace {

// A missing file gives the same empty list as an empty one. A last line without a newline still
// counts.
std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    if (!path_exists(path)) return out;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Keeps apart a file that does not exist (nothing) and one that is empty (an empty string), which
// lines_of and first_line_of cannot tell.
std::optional<std::string> maybe_file(const std::string& path) {
    if (!path_exists(path)) return std::nullopt;
    return read_file(path);
}

// Without a newline find gives npos, so substr returns the whole text; a missing file gives an
// empty string.
std::string first_line_of(const std::string& path) {
    std::string text = maybe_file(path).value_or(std::string());
    return text.substr(0, text.find('\n'));
}

}  // namespace

std::optional<std::string> StubCall::option(std::string_view name) const {
    // Stopping one short of the end means a name that comes last has no value and gives nothing;
    // an empty argv is handled as well.
    for (size_t i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] == name) return argv[i + 1];
    }
    return std::nullopt;
}

StubDir::StubDir() : dir_("ruk_stub") {}

// Runs before dir_ is destroyed, so the pid files are still there to be read.
StubDir::~StubDir() { (void)kill_blocked(); }

int StubDir::kill_blocked() const {
    // A blocked stand-in keeps release.<tool>.<n> (a FIFO) and release.<tool>.<n>.pid.
    int killed = 0;
    std::error_code ec;
    // With ec, a directory that cannot be opened gives an empty loop instead of an exception,
    // which matters because the destructor comes through here.
    for (const auto& e : std::filesystem::directory_iterator(path(), ec)) {
        const std::string p = e.path().string();
        if (e.path().filename().string().rfind("release.", 0) != 0 || !p.ends_with(".pid")) continue;
        struct stat st {};
        // Cutting the four characters of ".pid" gives the FIFO's name: release.ruk_agent.2.pid
        // belongs to release.ruk_agent.2. If that is no FIFO, the pid is not signalled.
        if (::stat(p.substr(0, p.size() - 4).c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
        std::istringstream in(read_file(p));
        pid_t pid = 0;
        // Zero or a negative number would make kill address whole process groups, hence the check.
        // Only signals that were delivered are counted.
        if (in >> pid && pid > 0 && ::kill(pid, SIGKILL) == 0) ++killed;
        (void)::unlink(p.c_str());
    }
    return killed;
}

void StubDir::set_exit(std::string_view key, std::string_view code) const {
    write_file(dir_.file("exit." + std::string(key)), std::string(code) + "\n");
}

void StubDir::set_exit_call(std::string_view tool, int n, std::string_view code) const {
    write_file(dir_.file("exit." + std::string(tool) + "." + std::to_string(n)),
               std::string(code) + "\n");
}

void StubDir::set_content(std::string_view key, std::string_view bytes) const {
    write_file(dir_.file("content." + std::string(key)), bytes);
}

std::vector<StubCall> StubDir::calls() const {
    std::vector<StubCall> out;
    for (const auto& line : lines_of(dir_.file("calls.log"))) {
        std::istringstream words(line);
        StubCall c;
        words >> c.tool >> c.n;
        // the key may be empty: the line is "<tool> <n> <key> <pid>"
        std::string rest;
        std::getline(words, rest);
        if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
        // Cutting at the last space removes the pid. From " web-xvdb 4711" comes "web-xvdb"; from
        // "  4711", the form with an empty key, comes "" because the remaining space is at
        // position 0.
        c.key = rest.substr(0, rest.rfind(' '));
        c.dir = dir_.file(c.tool + "." + std::to_string(c.n));
        c.argv = lines_of(c.dir + "/argv");
        c.env = lines_of(c.dir + "/env");
        c.api_key = maybe_file(c.dir + "/api_key");
        c.api_key_stat = first_line_of(c.dir + "/api_key_stat");
        c.cwd = first_line_of(c.dir + "/cwd");
        c.inherited_fds = lines_of(c.dir + "/fds");
        c.source = maybe_file(c.dir + "/source");
        c.source_stat = first_line_of(c.dir + "/source_stat");
        c.target_stat = first_line_of(c.dir + "/target_stat");
        // Without a pid file both ids keep their initial 0.
        if (auto s = maybe_file(c.dir + "/pid")) {
            std::istringstream ids(*s);
            ids >> c.pid >> c.pgid;
        }
        c.exit = first_line_of(c.dir + "/exit");
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<StubCall> StubDir::calls(std::string_view tool) const {
    std::vector<StubCall> all = calls();
    std::erase_if(all, [&](const StubCall& c) { return c.tool != tool; });
    return all;
}

// n is the number calls() reports as StubCall::n, counted for each tool from 1.
bool StubDir::release(std::string_view tool, int n) const {
    return write_to_fifo(dir_.file("release." + std::string(tool) + "." + std::to_string(n)));
}

}  // namespace ruk::test
