// Pure pieces: the API-key forms, the snapshot size setting and name, and the
// report of disks that could not be resolved.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/text.h"
#include "domsave/resolve.h"
#include "domsave/secret.h"
#include "domsave/snapshot.h"

namespace ruk {
namespace {

// Table-driven checks of four free functions that need no disk, process or LVM volume: reading an
// API-key setting, turning a snapshot size into an option and its argument, building a snapshot
// name, and reporting unresolved disks. Rows pair an input with the expected result, or with a
// refusal. Message buffers start with old text, so a success must also clear them. The tests share
// no state.
TEST(ParseSecretSpec, Forms) {
    struct Case {
        const char* text;
        int rc;
        SecretKind kind;
        const char* value;  // or the message
    } cases[] = {
        {"file:/etc/k", 0, SecretKind::File, "/etc/k"},
        {"file:", -1, SecretKind::Literal, "file: needs a path"},
        {"kms:https://k", 0, SecretKind::Kms, "https://k"},
        {"kms:", -1, SecretKind::Literal, "kms: needs a url"},
        {"FILE:/etc/k", 0, SecretKind::Literal, "FILE:/etc/k"},
        {"s3cr3t", 0, SecretKind::Literal, "s3cr3t"},
        {"kmsfile:x", 0, SecretKind::Literal, "kmsfile:x"},
    };
    for (const Case& c : cases) {
        SecretSpec spec{SecretKind::Literal, nullptr};
        // Starts non-empty, so the empty-string check after a success proves that the parser
        // cleared it.
        char msg[128] = "stale";
        ASSERT_EQ(parse_secret_spec(c.text, &spec, MessageBuffer{msg, sizeof msg}), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(spec.kind, c.kind) << c.text;
            EXPECT_STREQ(spec.value, c.value);
            EXPECT_STREQ(msg, "");
        } else {
            EXPECT_STREQ(msg, c.value);
        }
    }
    // The value points into the text; nothing is copied.
    const char* text = "file:/k";
    SecretSpec spec{};
    ASSERT_EQ(parse_secret_spec(text, &spec, MessageBuffer{}), 0);
    // Compares addresses, not characters: "file:" is five characters long, so the value starts at
    // text + 5. The text must therefore outlive the spec.
    EXPECT_EQ(spec.value, text + 5);
}

// A percentage becomes -l with ORIGIN appended, a plain size becomes -L with a lower-case unit,
// and a missing unit means m. Null and empty both give 10%. The edges are 1% to 100% and a count
// of 1000000.
TEST(ParseSnapshotSize, SettingsAndBounds) {
    struct Case {
        const char* setting;
        const char* option;  // null: refused
        const char* value;
    } cases[] = {
        {nullptr, "-l", "10%ORIGIN"},
        {"", "-l", "10%ORIGIN"},
        {"25%", "-l", "25%ORIGIN"},
        {"100%", "-l", "100%ORIGIN"},
        {"101%", nullptr, nullptr},
        {"0%", nullptr, nullptr},
        {"0", nullptr, nullptr},
        {"512", "-L", "512m"},
        {"512M", "-L", "512m"},
        {"2g", "-L", "2g"},
        {"2G", "-L", "2g"},
        {"1t", "-L", "1t"},
        {"1000000", "-L", "1000000m"},
        {"1000001", nullptr, nullptr},
        {"5GB", nullptr, nullptr},
        {"5K", nullptr, nullptr},
        {"5%%", nullptr, nullptr},
        {"5 G", nullptr, nullptr},
        {"G", nullptr, nullptr},
        {"%", nullptr, nullptr},
        {"99999999999999999999999", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SnapshotSize size{};
        int rc = parse_snapshot_size(c.setting, &size);
        const char* shown = c.setting != nullptr ? c.setting : "(absent)";
        if (c.option == nullptr) {
            EXPECT_EQ(rc, -1) << shown;
            continue;
        }
        ASSERT_EQ(rc, 0) << shown;
        EXPECT_STREQ(size.option, c.option) << shown;
        EXPECT_STREQ(size.value, c.value) << shown;
    }
}

// The suffix is kept whole and the origin is cut instead: 120 characters become 100, plus 8 for
// "_ruksnap", 108 in all.
TEST(SnapshotLvName, KeepsAtMostOneHundredCharactersOfTheOrigin) {
    char name[kLvNameSize];
    snapshot_lv_name("web", name, sizeof name);
    EXPECT_STREQ(name, "web_ruksnap");
    std::string long_name(120, 'a');
    snapshot_lv_name(long_name, name, sizeof name);
    EXPECT_EQ(std::string(name), std::string(100, 'a') + "_ruksnap");
}

// Builds one entry; fields not set here are zero.
ResolvedDisk disk(const char* vdev, const char* target, DiskKind kind, const char* message) {
    ResolvedDisk d{};
    copy_text(d.spec.vdev, sizeof d.spec.vdev, vdev);
    copy_text(d.spec.target, sizeof d.spec.target, target);
    d.kind = kind;
    copy_text(d.message, sizeof d.message, message);
    return d;
}

TEST(CheckAllResolved, NamesEveryMissingDiskInOrder) {
    auto disks = std::make_unique<ResolvedDisks>();
    char msg[512] = "stale";
    EXPECT_TRUE(check_all_resolved(*disks, MessageBuffer{msg, sizeof msg}));  // an empty set is resolved
    EXPECT_STREQ(msg, "");

    // The resolved xvda must be absent from the report, which joins the two missing disks with ";
    // ".
    disks->disks[0] = disk("xvda", "/dev/vg0/web", DiskKind::Lvm, "");
    disks->disks[1] = disk("xvdb", "/srv/a.img", DiskKind::Missing,
                           "target does not exist: /srv/a.img");
    disks->disks[2] = disk("xvdc", "/srv/b.img", DiskKind::Missing,
                           "target does not exist: /srv/b.img");
    // The slots were filled directly, so the count has to be set before the check can see them.
    disks->count = 3;
    EXPECT_FALSE(check_all_resolved(*disks, MessageBuffer{msg, sizeof msg}));
    EXPECT_STREQ(msg,
                 "not every disk could be resolved: xvdb (/srv/a.img): target does not exist: "
                 "/srv/a.img; xvdc (/srv/b.img): target does not exist: /srv/b.img");
    // Without a buffer for the message the verdict stays the same.
    EXPECT_FALSE(check_all_resolved(*disks, MessageBuffer{}));
}

}  // namespace
}  // namespace ruk
