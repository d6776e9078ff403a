// Pieces of the configuration reader that the rewrite shares: the list scan
// that finds where a bracketed list ends, and the parse of one disk entry.
#pragma once

#include <string_view>

#include "common/text.h"
#include "domcfg/domain_config.h"

namespace ruk {

// Given the text right after a list's "[" up to the end of the whole text, returns
// the "]" that closes the list, or null when the text ends first. Quotes (with
// backslash escapes inside them), nested brackets and "#" comments outside quotes
// are honoured, so a bracket inside a string or a comment never ends the list.
const char* find_list_end(const char* begin, const char* end);

enum class EntryResult { Store, Skip, Error };

// Parses one disk entry (the text between its quotes) into spec, which the caller
// has zeroed. Skip: a CD-ROM or an entry without a target. Error: the message went
// to error.
EntryResult parse_disk_entry(std::string_view entry, DiskSpec& spec, const MessageBuffer& error);

// True when format names a raw image: the empty text (xl's default) or "raw".
bool is_raw_format(std::string_view format);

}  // namespace ruk
