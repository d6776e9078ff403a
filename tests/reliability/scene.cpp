// The reliability scene: unique names, its domain configuration and profile, and
// the listings of what a run may leave behind.
#include "tests/reliability/scene.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace ruk::test {
namespace {

constexpr const char* kTmp = "/tmp";
constexpr const char* kLockDir = "/run/ruk";
constexpr const char* kDomconfigPrefix = "ruk_domsave_domconfig.";

// Atomic because the signal matrix builds scenes from several threads at once; with the pid it
// keeps names apart both within a process and between parallel ones.
std::atomic<int> g_scene_count{0};

// A directory that cannot be opened gives an empty list, the same as one with no match.
Words entries(const std::string& dir, const std::string& prefix) {
    Words found;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return found;
    while (dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) {
            found.push_back(dir + "/" + e->d_name);
        }
    }
    closedir(d);
    return found;
}

}  // namespace

// With tag "kill", pid 4242 and two scenes made before, name becomes "rukkill-4242-2" and vg
// "vgkill4242-2".
Scene::Scene(const std::string& tag, int lvm_disks, bool file_disk) {
    const std::string id = std::to_string(getpid()) + "-" + std::to_string(g_scene_count++);
    name = "ruk" + tag + "-" + id;
    vg = "vg" + tag + id;
    marker = "reliability scene " + name;
    write_file(b.profile, "[" + name + "]\napi-key = key-of-" + name + "\n");
    std::string text = "# " + marker + "\nname = \"web\"\nmemory = 512\ndisk = [\n";
    for (int i = 0; i < lvm_disks; ++i) {
        // Index 0 gives LV a on xvda, 1 gives b on xvdb. With file_disk, lvm_disks must stay below
        // 6, or LV f would claim xvdf too.
        const std::string lv(1, static_cast<char>('a' + i));
        b.lvm.add_lv(vg, lv, kSceneLvSize);
        lvs.push_back(lv);
        text += "  'phy:/dev/" + vg + "/" + lv + ",xvd" + lv + ",w',\n";
    }
    if (file_disk) text += "  'file:" + b.dir.write("f.img", "file disk") + ",xvdf,w',\n";
    config = b.dir.write("web.cfg", text + "]\n");
}

// Results are ignored: a run that stopped early may have made none of these files.
Scene::~Scene() {
    (void)unlink(lock_path().c_str());
    for (const std::string& lv : lvs) (void)unlink(origin_lock_path(lv).c_str());
}

Words Scene::args(const Words& extra) const {
    Words w{"--config-path", b.profile, "--domain-config", config, "--name", name};
    w.insert(w.end(), extra.begin(), extra.end());
    return w;
}

std::string Scene::lock_path() const { return std::string(kLockDir) + "/ruk_domsave." + name + ".lock"; }

std::string Scene::origin_lock_path(const std::string& lv) const {
    return std::string(kLockDir) + "/ruk_domsave.lv." + vg + "@" + lv + ".lock";
}

Words domconfig_copies(const std::string& marker) {
    Words found;
    for (const std::string& path : entries(kTmp, kDomconfigPrefix)) {
        // A copy can vanish between the listing and the read; the exception then only skips that
        // path.
        try {
            if (contains(read_file(path), marker)) found.push_back(path);
        } catch (const std::exception&) {
            // removed meanwhile by the run that made it
        }
    }
    return found;
}

Words secret_files_of(pid_t pid) {
    // The dot after the pid keeps 12 from matching the files of 123.
    return entries("/dev/shm", "ruk_domsave_key." + std::to_string(pid) + ".");
}

bool has_progress_region(pid_t pid) {
    return path_exists("/dev/shm/ruk_progress." + std::to_string(pid));
}

pid_t announced_pid(const std::string& line) {
    // "hook 4242" gives 4242. Without a space, rfind's npos plus 1 wraps to 0 and the whole line
    // is parsed; stol throws if no number is there.
    return static_cast<pid_t>(std::stol(line.substr(line.rfind(' ') + 1)));
}

}  // namespace ruk::test
