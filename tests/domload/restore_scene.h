// A whole restore for ruk_domload's tests on the shared test support: the meta files
// of a four-disk domain, the stand-in LVM tools and ruk_restore, and the directories.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "meta_files.h"
#include "tests/support/child.h"
#include "tests/support/fake_lvm.h"
#include "tests/support/stubs.h"
#include "tests/support/tempdir.h"

namespace ruk::test {

inline constexpr uint64_t kSceneMiB = 1 << 20;

// Restore order of the disks and so of the ruk_restore calls after the configuration job
// (call 1): xvda (LV made by lvcreate 1), xvdb (an existing zeroed LV, reused), xvdc (a
// file), xvdd (LV made by lvcreate 2).
inline const char* const kSceneConfig =
    "name = 'web'\n"
    "memory = 512\n"
    "disk = [ 'phy:/dev/vg0/web-root,xvda,w', 'phy:/dev/vg0/old-b,xvdb,w',\n"
    "         'file:/srv/img/web-c.img,xvdc,w', 'phy:/dev/vg0/web-d,xvdd,w' ]\n"
    "vif = [ 'mac=00:16:3e:00:00:01,bridge=xenbr0' ]\n";

struct SceneDisk {
    const char* vdev;
    uint64_t size;
};
inline constexpr SceneDisk kSceneDisks[] = {
    {"xvda", 4 * kSceneMiB}, {"xvdb", 4 * kSceneMiB}, {"xvdc", kSceneMiB}, {"xvdd", 8 * kSceneMiB}};

class RestoreScene {
public:
    RestoreScene() {
        for (const std::string* dir : {&search, &cfg, &files}) {
            if (::mkdir(dir->c_str(), 0755) != 0) throw std::runtime_error("cannot make " + *dir);
        }
        lvm.add_vg("vg0");
        lvm.add_lv("vg0", "web-xvdb", 4 * kSceneMiB);
        add_job("domconfig", 0, kSceneConfig);
        for (const SceneDisk& disk : kSceneDisks) {
            add_job(disk.vdev, disk.size, std::string("restored ") + disk.vdev);
        }
    }

    // Meta file web-<job>.infb declaring size; the stand-in writes content to its target.
    void add_job(const std::string& job, uint64_t size, const std::string& content) {
        MetaSpec spec;
        spec.job_name = "web-" + job;
        spec.source_size = size != 0 ? size : content.size();
        write_meta(search + "/web-" + job + ".infb", spec);
        stubs.set_content("web-" + job, content);
    }

    std::vector<std::string> argv(const std::string& program) const {
        return {program, "--job", "web", "--search-dir", search, "--domain-cfg-dir", cfg,
                "--file-disk-dir", files};
    }
    ChildSpec spec(const std::string& program,
                   const std::vector<std::pair<std::string, std::string>>& extra_env = {}) const {
        ChildSpec s;
        s.argv = argv(program);
        s.env = lvm.env({stubs_dir()});
        s.env.push_back(stubs.env());
        s.env.insert(s.env.end(), extra_env.begin(), extra_env.end());
        return s;
    }

    FakeLvm lvm;
    StubDir stubs;
    TempDir root{"ruk_domload_scene"};
    const std::string search = root.file("search");
    const std::string cfg = root.file("cfg");
    const std::string files = root.file("files");
};

}  // namespace ruk::test
