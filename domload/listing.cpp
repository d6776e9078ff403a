// The listing of backup runs: the scan, the grouping, and the two ways of writing it.
#include "domload/listing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "domload/discovery.h"
#include "domload/json_writer.h"
#include "domload/moment.h"
#include "domload/runs.h"

namespace ruk {
namespace {

// Scans a directory into a catalog, groups its backups into runs and renders them as a table or as
// JSON. The whole listing is built as one string before any of it is written. Both renderers read
// the same borrowed catalog and run list: a run holds indexes into the catalog's entries, with
// kNoBackup for a hole, and its disks run parallel to the list of vdevs. The order of the runs is
// taken over from the run list as it is.
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;
constexpr char kUnprintable = '?';
constexpr std::size_t kSizeTextSize = 24;

const char* type_name(uint8_t job_type) {
    return job_type == kJobTypeDiff || job_type == kJobTypeIncr ? kDerivedType : kChainStartType;
}

// Names from the search directory and the headers are shown as they are, except that a
// control character (a line break in a file name, say) is shown as '?', so no name can
// forge a line of the listing or reach the terminal as a control sequence.
void append_printable(std::string& out, std::string_view text) {
    // One byte goes out for each byte in, which the column padding in job_line counts on. Bytes
    // from 0x80 up pass unchanged, so UTF-8 names stay readable.
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        out += byte < kFirstPrintable || byte == kDelete ? kUnprintable : c;
    }
}

// Holds references only, so the catalog and the run list must outlive it; in list_runs all three
// are locals of one block.
struct Listing {
    const Catalog& catalog;
    const RunList& runs;
};

std::string text_listing(const Listing& l) {
    // Starting from the configuration's job name and taking in every vdev keeps name_width at
    // least as large as any name job_line gets; its unsigned subtraction would wrap otherwise.
    std::size_t name_width = std::strlen(kDomconfigJob);
    for (std::size_t v = 0; v < l.runs.vdev_count(); ++v) {
        name_width = std::max(name_width, std::strlen(l.runs.vdev(v)));
    }
    std::size_t size_width = 1;
    char size_text[kSizeTextSize];
    const auto widen = [&](uint32_t index) {
        // kNoBackup is no index into the entries, so it has to be sorted out before the lookup.
        if (index == kNoBackup) return;
        format_text(size_text, sizeof size_text, "%llu",
                    static_cast<unsigned long long>(l.catalog.entries()[index].source_size));
        size_width = std::max(size_width, std::strlen(size_text));
    };
    for (const BackupRun& run : l.runs.runs()) {
        widen(run.configuration);
        for (std::size_t v = 0; v < l.runs.vdev_count(); ++v) widen(run.disks[v]);
    }
    const auto job_line = [&](std::string& out, std::string_view name, uint32_t index) {
        const CatalogEntry& entry = l.catalog.entries()[index];
        out += "  ";
        append_printable(out, name);
        // With a name_width of 9, the 4 bytes of xvda are followed by 9 - 4 + 2 = 7 spaces, so the
        // type column starts two spaces after the longest name.
        out.append(name_width - name.size() + 2, ' ');
        out += type_name(entry.job_type);
        // "chain start" has 11 characters and "derived" 7, so derived gets 4 + 2 = 6 spaces and
        // the other 2. This needs kChainStartType to stay the longer of the two.
        out.append(std::strlen(kChainStartType) - std::strlen(type_name(entry.job_type)) + 2, ' ');
        format_text(size_text, sizeof size_text, "%*llu", static_cast<int>(size_width),
                    static_cast<unsigned long long>(entry.source_size));
        out += size_text;
        out += " bytes  ";
        append_printable(out, l.catalog.meta_path(entry));
        out += '\n';
    };

    std::string out;
    char time_text[kUtcTimeSize];
    for (const BackupRun& run : l.runs.runs()) {
        format_utc_time(run.time, time_text, sizeof time_text);
        out += "run ";
        out += time_text;
        if (run.configuration == kNoBackup) out += "  [open: no configuration backup]";
        if (run.missing != 0) {
            out += "  [missing:";
            for (std::size_t v = 0; v < l.runs.vdev_count(); ++v) {
                if (run.disks[v] != kNoBackup) continue;
                out += ' ';
                append_printable(out, l.runs.vdev(v));
            }
            out += ']';
        }
        out += '\n';
        if (run.configuration != kNoBackup) job_line(out, kDomconfigJob, run.configuration);
        for (std::size_t v = 0; v < l.runs.vdev_count(); ++v) {
            if (run.disks[v] != kNoBackup) job_line(out, l.runs.vdev(v), run.disks[v]);
        }
    }
    return out;
}

// Adds two keys to whatever object the caller has open, so it must be called between begin_object
// and end_object.
void json_time(JsonWriter& json, int64_t time) {
    char time_text[kUtcTimeSize];
    format_utc_time(time, time_text, sizeof time_text);
    json.key("time");
    json.string(time_text);
    json.key("epoch");
    json.number(time);
}

void json_backup(JsonWriter& json, const Listing& l, uint32_t index, const char* vdev) {
    const CatalogEntry& entry = l.catalog.entries()[index];
    json.begin_object();
    // The configuration belongs to no disk and is passed a null vdev, so its object has no "vdev"
    // key.
    if (vdev != nullptr) {
        json.key("vdev");
        json.string(vdev);
    }
    json.key("type");
    json.string(type_name(entry.job_type));
    json.key("source_size");
    json.number(entry.source_size);
    json.key("meta");
    json.string(l.catalog.meta_path(entry));
    json_time(json, entry.creation_time);
    json.end_object();
}

std::string json_listing(const Listing& l, const char* search_dir, const char* prefix) {
    JsonWriter json;
    json.begin_object();
    json.key("job");
    json.string(prefix);
    json.key("search_dir");
    json.string(search_dir);
    json.key("runs");
    json.begin_array();
    for (const BackupRun& run : l.runs.runs()) {
        json.begin_object();
        json_time(json, run.time);
        json.key("open");
        json.boolean(run.configuration == kNoBackup);
        json.key("missing");
        json.begin_array();
        for (std::size_t v = 0; v < l.runs.vdev_count(); ++v) {
            if (run.disks[v] == kNoBackup) json.string(l.runs.vdev(v));
        }
        json.end_array();
        json.key("configuration");
        // The key is out already and needs a value, so a run without a configuration gets null
        // rather than nothing.
        if (run.configuration == kNoBackup) {
            json.null();
        } else {
            json_backup(json, l, run.configuration, nullptr);
        }
        json.key("disks");
        json.begin_array();
        for (std::size_t v = 0; v < l.runs.vdev_count(); ++v) {
            if (run.disks[v] != kNoBackup) json_backup(json, l, run.disks[v], l.runs.vdev(v));
        }
        json.end_array();
        json.end_object();
    }
    json.end_array();
    json.end_object();
    return json.text() + "\n";
}

}  // namespace

int list_runs(const char* search_dir, const char* prefix, ListFormat format, std::FILE* out,
              MessageBuffer error) {
    error.clear();
    try {
        Catalog catalog;
        if (ErrorCode code = scan_backup_dir(search_dir, &catalog); code != Ok) {
            error.format("cannot scan %s: %s (status=%d)", search_dir, error_text(code),
                         static_cast<int>(code));
            return -1;
        }
        RunList runs;
        if (runs.build(catalog, prefix, error) != 0) return -1;
        const Listing listing{catalog, runs};
        const std::string text = format == ListFormat::Json
                                     ? json_listing(listing, search_dir, prefix)
                                     : text_listing(listing);
        // The flush belongs to the test: fwrite may only fill the stream's buffer, and an error
        // such as a full disk would then show up later, when 0 had been returned.
        if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
            error.format("cannot write the list of backup runs: %s", std::strerror(errno));
            return -1;
        }
        // Looked at only after the write, so a script still gets a document with an empty "runs"
        // array along with the -1.
        if (runs.runs().empty()) {
            error.format("no backup of a '%s-*' job found under %s%s", prefix, search_dir,
                         search_dir_note(search_dir));
            return -1;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        error.set(error_text(OutOfMemory));
        return -1;
    }
}

}  // namespace ruk
