// A domain to back up for the reliability tests: two LVM disks and one file disk on
// the stand-ins, a profile with a literal API key, and a name of its own on this host
// (the run locks live in the host's /run/ruk, shared with parallel tests).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/domsave/harness.h"

namespace ruk::test {

inline constexpr uint64_t kSceneLvSize = 4 * 1024 * 1024;

class Scene {
public:
    // lvm_disks LVs <vg>/a, <vg>/b ... as xvda, xvdb ...; with file_disk also xvdf.
    explicit Scene(const std::string& tag, int lvm_disks = 2, bool file_disk = true);
    ~Scene();  // removes the lock files of its domain name and of its LVs
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    // --config-path, --domain-config and --name of this scene, then extra.
    Words args(const Words& extra = {}) const;
    std::string lock_path() const;  // where ruk_domsave keeps this domain's lock
    std::string origin_lock_path(const std::string& lv) const;  // the lock of <vg>/<lv>

    Backup b;
    std::string name;    // --name and the profile section; unique on the host
    std::string vg;      // unique as well: all tests of a process share one /dev
    std::string config;  // the domain configuration file ("name = web")
    std::string marker;  // a comment in the configuration, so its copies can be found
    Words lvs;           // the origin LVs: a, b ...
};

// Temporary copies of the domain configuration (/tmp/ruk_domsave_domconfig.*) holding
// marker. /tmp is the host's, so the content tells a scene's copies from others'.
Words domconfig_copies(const std::string& marker);
// The secret files of a process (/dev/shm/ruk_domsave_key.<pid>.*).
Words secret_files_of(pid_t pid);
bool has_progress_region(pid_t pid);

// The pid at the end of an announcement line ("<tool> <n> <pid>", "hook <pid>").
pid_t announced_pid(const std::string& line);

}  // namespace ruk::test
