/*
 * Finds and opens the resource container inside a program file, then either prints one
 * tab-separated line per entry or writes each entry out as a file below a folder. Both public
 * functions follow the same path. openVerified opens the container and registers the Comp2 codec.
 * readNames maps keys to names from the manifest entry. The entries are then walked by index, and
 * FFS_Close is called once the walk ends. Failures come back through the error string, with the
 * last pack log reason appended when there is one.
 */
#include "tools/drover-pack/inspect.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>
#include <vector>

#include "skin/ffs-cmp2.h"
#include "skin/ffscntnr.h"
#include "tools/drover-pack/pack_log.h"
#include "tools/drover-pack/status.h"

namespace {

namespace fs = std::filesystem;
using Names = std::map<uint32_t, std::string>;

// Adds the pack log's last reason after a colon; when no reason is logged, the message is returned
// unchanged.
std::string withReason(const std::string& what) {
    std::string reason = PackLog_TakeLast();
    return reason.empty() ? what : what + ": " + reason;
}

// Returns 1 with *container set, or 0 with *error set. The Comp2 codec is registered only after a
// successful open, so that later reads can decode compressed entries.
int openVerified(const std::string& program, FFS** container, std::string* error) {
    int64_t start = 0;
    if (!FFS_FindStart(program.c_str(), &start)) {
        *error = withReason("no container in '" + program + "'");
        return 0;
    }
    if (!FFS_Open(program.c_str(), start, 1)) {
        *error = withReason("damaged container in '" + program + "'");
        return 0;
    }
    FFS_RegisterCodec("Comp2", "1.00", Comp2_Create, Comp2_Destroy, Comp2_Decode, Comp2_GetSize,
                      Comp2_Identify);
    FFS_GetGlobal(container);
    return 1;
}

// Name of every key the manifest lists; the manifest names itself.
Names readNames(FFS* container) {
    Names names;
    // Keys are derived with the container's own case rule, so they match the keys it stores.
    const int foldCase = (container->Flags & FFS_FLAG_FOLD_CASE) != 0;
    uint32_t key = 0;
    FFS_NameKey(PACK_MANIFEST_NAME, foldCase, &key);
    // The manifest's own key is added before reading it, so the manifest stays named even when the
    // read below fails.
    names[key] = PACK_MANIFEST_NAME;
    int64_t size = 0;
    // With no readable manifest, only the manifest is named and every other entry falls back to
    // its hex key.
    if (!FFS_GetSize(container, PACK_MANIFEST_NAME, &size)) return names;
    std::string text((size_t)size, '\0');
    if (!FFS_Read(container, PACK_MANIFEST_NAME, text.data(), size)) return names;
    size_t at = 0;
    // Splits the text on '\n'; the last name needs no trailing newline, and empty lines are
    // skipped. emplace keeps the first name seen for a key.
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string name = text.substr(at, end - at);
        if (!name.empty() && FFS_NameKey(name.c_str(), foldCase, &key)) names.emplace(key, name);
        at = end + 1;
    }
    return names;
}

// Eight uppercase hex digits, for example key 255 gives "000000FF".
std::string keyName(uint32_t key) {
    char text[16];
    snprintf(text, sizeof text, "%08X", key);
    return text;
}

// A name that stays inside the folder: relative, without empty, "." or
// ".." parts.
int safeName(const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos) return 0;
    fs::path path(name);
    // The leading '/' check also refuses names that a platform does not treat as absolute.
    if (path.is_absolute() || name[0] == '/') return 0;
    size_t at = 0;
    // Uses <= so the part after the last '/' is checked too. For example, "a/" ends in an empty
    // part and "a/../b" has a ".." part, so both are refused.
    while (at <= name.size()) {
        size_t end = name.find('/', at);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") return 0;
        at = end + 1;
    }
    return 1;
}

int writeEntry(FFS* container, int index, const FFSEntryInfo& info, const fs::path& target,
               std::string* error) {
    // The whole decoded entry, info.Size bytes, is held in memory before writing.
    std::vector<uint8_t> content((size_t)info.Size);
    if (!FFS_ReadEntry(container, index, content.data(), info.Size)) {
        *error = withReason("cannot read entry '" + target.string() + "'");
        return 0;
    }
    std::error_code failure;
    // A failure to create the directory is only recorded here; the write is still tried, and both
    // failures are reported together below.
    fs::create_directories(target.parent_path(), failure);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write((const char*)content.data(), (std::streamsize)content.size());
    out.close();
    // Checking !out after close() catches a failure to open the file as well as a failure to write
    // it.
    if (failure || !out) {
        *error = "cannot write '" + target.string() + "'";
        return 0;
    }
    return 1;
}

} // namespace

int Inspect_List(const std::string& program, std::string* error) {
    FFS* container = nullptr;
    if (!openVerified(program, &container, error)) return 0;
    Names names = readNames(container);
    int count = 0, done = 1;
    FFS_GetEntryCount(container, &count);
    std::vector<FFSEntryInfo> entries;
    // Stops at the first entry whose info cannot be read; what was collected is then thrown away
    // by the return below.
    for (int i = 0; i < count && done; i++) {
        FFSEntryInfo info;
        done = FFS_GetEntryInfo(container, i, &info);
        if (!done) *error = withReason("cannot read entry " + std::to_string(i));
        entries.push_back(info);
    }
    // Closed before printing, because printing needs only the copied infos and names.
    FFS_Close();
    if (!done) return 0;
    // In stored order, which is the order the program reads them.
    std::sort(entries.begin(), entries.end(),
              [](const FFSEntryInfo& a, const FFSEntryInfo& b) { return a.Offset < b.Offset; });
    for (const FFSEntryInfo& info : entries) {
        auto named = names.find(info.Key);
        // An entry with no manifest name shows its hex key, and an empty method shows as "stored".
        printf("%s\t%" PRId64 "\t%" PRId64 "\t%s\n",
               named != names.end() ? named->second.c_str() : keyName(info.Key).c_str(),
               info.StoredSize, info.Size, info.Method[0] ? info.Method : "stored");
    }
    return 1;
}

int Inspect_Extract(const std::string& program, const std::string& folder, std::string* error) {
    FFS* container = nullptr;
    if (!openVerified(program, &container, error)) return 0;
    Names names = readNames(container);
    int count = 0, done = 1;
    FFS_GetEntryCount(container, &count);
    for (int i = 0; i < count && done; i++) {
        FFSEntryInfo info;
        if (!FFS_GetEntryInfo(container, i, &info)) {
            *error = withReason("cannot read entry " + std::to_string(i));
            done = 0;
            break;
        }
        auto named = names.find(info.Key);
        // Unnamed entries are written as "unnamed-" followed by the hex key.
        std::string name = named != names.end() ? named->second : "unnamed-" + keyName(info.Key);
        // The manifest is not written out as a file.
        if (name == PACK_MANIFEST_NAME) continue;
        // Stops at the first refused name; files already written stay in the folder.
        if (!safeName(name)) {
            *error = "refusing to write '" + name + "' outside the folder";
            done = 0;
            break;
        }
        done = writeEntry(container, i, info, fs::path(folder) / name, error);
    }
    FFS_Close();
    return done;
}
