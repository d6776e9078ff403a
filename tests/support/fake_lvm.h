// FakeLvm: the test's handle on the stand-in LVM tools (bin/lvs, lvcreate, lvremove,
// udevadm): its state directory, VGs and loop-backed LVs, fault rules and the call log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/tempdir.h"

namespace ruk::test {

// Paths of this folder, fixed at build time.
std::string support_bin_dir();  // tests/support/bin: the stand-in LVM tools
std::string stubs_dir();        // tests/support/stubs: ruk_agent, ruk_restore stand-ins
std::string programs_dir();     // ${CMAKE_BINARY_DIR}/bin: ruk_domsave, ruk_domload

// How add_lv makes an LV; chain the setters: LvOptions().thin().tags({"ruk_agent"}).
struct LvOptions {
    bool is_thin = false;     // segtype thin, attr Vwi-a-tz--
    bool is_active = true;    // false: no loop device, kernel numbers -1, no /dev links
    std::string attr_text;    // overrides the attribute letters
    std::string segtype_text; // overrides the segment type
    std::vector<std::string> tag_list;

    LvOptions& thin() { is_thin = true; return *this; }
    LvOptions& inactive() { is_active = false; return *this; }
    LvOptions& attr(std::string a) { attr_text = std::move(a); return *this; }
    LvOptions& segtype(std::string s) { segtype_text = std::move(s); return *this; }
    LvOptions& tags(std::vector<std::string> t) { tag_list = std::move(t); return *this; }
};

struct FakeLv {
    std::string vg, lv, attr, segtype, origin;
    uint64_t size = 0;
    std::vector<std::string> tags;
    std::string loop;  // /dev/loopN while active, else empty
    bool active() const { return !loop.empty(); }
};

struct ToolCall {
    std::string tool;               // lvs, lvcreate, lvremove, udevadm
    std::vector<std::string> args;  // argv without the tool name
};

// Loop devices (/dev/loopN) bound to a file under dir (an absolute path without links);
// loops being torn down after a detach are not counted. See FakeLvm::bound_loops.
std::vector<std::string> bound_loops_under(const std::string& dir);

class FakeLvm {
public:
    // A fresh state directory under its own TempDir. It also cleans up after tests that
    // were killed: state directories whose owning process is gone are torn down.
    FakeLvm();
    ~FakeLvm();  // cleanup()
    FakeLvm(const FakeLvm&) = delete;
    FakeLvm& operator=(const FakeLvm&) = delete;

    const std::string& state_dir() const { return state_; }
    // PATH (support bin dir first, then extra_path_front dirs if given, then the test's
    // PATH) and RUK_FAKE_LVM, for ChildSpec::env.
    std::vector<std::pair<std::string, std::string>> env(
        const std::vector<std::string>& extra_path_front = {}) const;

    void add_vg(std::string_view vg, uint64_t extent_size = 0);  // 0: LVM's 4 MiB
    // Makes vg/lv of size bytes (the VG too if needed) and writes content at offset 0.
    // Returns "/dev/<vg>/<lv>".
    std::string add_lv(std::string_view vg, std::string_view lv, uint64_t size,
                       std::string_view content = {}, const LvOptions& opts = {});
    // As add_lv, filled over its whole size with pattern(size, seed).
    std::string add_lv_pattern(std::string_view vg, std::string_view lv, uint64_t size,
                               uint32_t seed, const LvOptions& opts = {});
    static std::string pattern(uint64_t size, uint32_t seed);
    // A block device outside LVM (a raw disk, a partition ...): a loop device of size
    // bytes with its node made at path (any path under /dev, parents made), content
    // written at offset 0. lvs does not list it; cleanup() detaches it, removes the node.
    void add_device(const std::string& path, uint64_t size, std::string_view content = {});

    // Through the LV's block device (flushed), or its image when inactive.
    void write_lv(std::string_view vg, std::string_view lv, uint64_t offset, std::string_view bytes);
    std::string read_lv(std::string_view vg, std::string_view lv, uint64_t offset = 0,
                        std::optional<uint64_t> length = std::nullopt) const;

    std::vector<FakeLv> list_lvs() const;  // sorted by vg, lv
    std::optional<FakeLv> find_lv(std::string_view vg, std::string_view lv) const;
    bool lv_exists(std::string_view vg, std::string_view lv) const;

    // Appends one rule line to the faults file (see README.md); clear_faults removes all.
    void add_fault(std::string_view rule);
    void clear_faults();

    std::vector<ToolCall> calls() const;                       // in call order
    std::vector<ToolCall> calls(std::string_view tool) const;  // of one tool
    // Lets the blocked n-th call of tool go on; false when no such call is waiting.
    bool release(std::string_view tool, int n) const;

    // Loop devices (/dev/loopN) still bound to a file of this state. A detached loop may
    // linger in sysfs while the kernel tears it down; it is not counted.
    std::vector<std::string> bound_loops() const;

    // Kills (SIGKILL) calls still blocked by a rule, detaches every loop device backed by
    // this state and removes the /dev links. Needs the private namespace (so does every
    // call that changes LVs: outside it they throw).
    void cleanup();

private:
    std::string lv_dir(std::string_view vg, std::string_view lv) const;
    void sweep_dead_owners() const;
    void admin(const std::vector<std::string>& args) const;

    TempDir dir_;
    std::string state_;
};

}  // namespace ruk::test
