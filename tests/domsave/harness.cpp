// The ruk_domsave integration-test fixture: runs, files, logging hooks and the
// merged timeline of hooks and agent runs.
#include "tests/domsave/harness.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "tests/support/log_lines.h"

namespace ruk::test {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

bool one_line_per_message(const std::string& err) {
    return lines_outside_messages(err, "ruk_domsave").empty();
}

// Names come in readdir order, which is not sorted. A directory that cannot be opened gives an
// empty list, the same as no match.
Words shm_files(const std::string& prefix) {
    Words found;
    DIR* d = opendir("/dev/shm");
    if (d == nullptr) return found;
    while (dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) found.emplace_back(e->d_name);
    }
    closedir(d);
    return found;
}

Backup::Backup() {
    profile = dir.write("profile.cfg", "");
    never_ = dir.file("never");
    mkfifo(never_.c_str(), 0600);
}

std::string Backup::program() const { return RUK_DOMSAVE_BIN; }

ChildSpec Backup::spec(const Words& args) const {
    ChildSpec spec;
    spec.argv = launcher;
    spec.argv.push_back(program());
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.keep_fds = keep_fds;
    spec.env = lvm.env(agent_on_path ? Words{stubs_dir()} : Words{});
    spec.env.push_back(stubs.env());
    if (!wrap_dir_.empty()) {
        for (auto& [name, value] : spec.env) {
            if (name == "PATH") value = wrap_dir_ + ":" + value;
        }
    }
    // Appended after the PATH rewrite, so a PATH given in env does not get the wrappers'
    // directory.
    spec.env.insert(spec.env.end(), env.begin(), env.end());
    return spec;
}

void Backup::wrap(const std::string& tool, const std::string& script) {
    if (wrap_dir_.empty()) {
        wrap_dir_ = dir.file("wrap");
        mkdir(wrap_dir_.c_str(), 0755);
    }
    std::string real = support_bin_dir() + "/" + tool;
    if (!path_exists(real)) real = stubs_dir() + "/" + tool;
    const std::string path = wrap_dir_ + "/" + tool;
    write_file(path, "#!/bin/bash\nREAL='" + real + "'\n" + script + "\n");
    chmod(path.c_str(), 0755);
}

ChildResult Backup::run(const Words& args) const { return run_child(spec(args)); }

std::unique_ptr<Child> Backup::start(const Words& args) const {
    return std::make_unique<Child>(spec(args));
}

std::string Backup::write_domain_config(const std::string& name, const Words& disks) const {
    std::string text = "# test domain\nname = \"" + name + "\"\nmemory = 512\ndisk = [\n";
    for (const std::string& d : disks) text += "  '" + d + "',\n";
    text += "]\n";
    return dir.write(name + ".cfg", text);
}

// The text sits inside double quotes, so its variables expand when the hook runs. Before the first
// agent call there is no calls.log, and the count comes out as 0.
std::string Backup::logging_hook(const std::string& text) const {
    return "echo \"$(cat '" + stubs.path() + "/calls.log' 2>/dev/null | wc -l) " + text +
           "\" >>'" + dir.file("hooks.log") + "'";
}

// Opening never_ for reading already blocks, since no writer ever opens it.
std::string Backup::blocking_hook(const std::string& fifo) const {
    return "echo \"hook $$\" >'" + fifo + "'; read -r _ <'" + never_ + "'";
}

Words Backup::jobs() const {
    Words names;
    for (const StubCall& c : agent_calls()) names.push_back(c.key);
    return names;
}

Words Backup::timeline() const {
    Words agents = jobs();
    Words out;
    std::size_t next = 0;
    std::string log = path_exists(dir.file("hooks.log")) ? read_file(dir.file("hooks.log")) : "";
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        // With one agent run "nightly-xvdb", the line "1 post nightly web" gives before = 1:
        // "agent nightly-xvdb" is emitted first, then the text after the space. Agents still left
        // after the last hook line follow at the end.
        std::size_t space = line.find(' ');
        std::size_t before = std::stoul(line.substr(0, space));
        while (next < before && next < agents.size()) out.push_back("agent " + agents[next++]);
        out.push_back(space == std::string::npos ? "" : line.substr(space + 1));
    }
    while (next < agents.size()) out.push_back("agent " + agents[next++]);
    return out;
}

std::vector<Words> Backup::lvm_calls(const std::string& tool) const {
    std::vector<Words> out;
    for (const ToolCall& c : lvm.calls(tool)) out.push_back(c.args);
    return out;
}

bool Backup::any_snapshot() const {
    std::vector<FakeLv> lvs = lvm.list_lvs();
    return std::any_of(lvs.begin(), lvs.end(),
                       [](const FakeLv& lv) { return contains(lv.lv, "_ruksnap"); });
}

}  // namespace ruk::test
