// xl's disk entry grammar (xl-disk-configuration): any mix of key=value pieces,
// flags and positional pieces, deprecated prefixes, "target=" taking the rest.
#pragma once

#include <string_view>

#include "common/text.h"
#include "domcfg/domain_config.h"

namespace ruk {

enum class EntryResult { Store, Skip, Error };

// Parses one disk entry (the characters its string stands for) into spec, which the
// caller has zeroed. raw is the entry as written, for messages. Skip: a CD-ROM or a
// drive without a target (spec->is_cdrom says which; vdev and target are filled).
// Error: the message went to error.
EntryResult parse_disk_entry(std::string_view entry, std::string_view raw, DiskSpec& spec,
                             MessageBuffer error);

}  // namespace ruk
