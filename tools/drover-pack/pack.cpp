/*
 * Packs a folder into a resource container, optionally placed after an existing program.
 * gatherFolder walks the folder and reads each regular file. Any settings are written into the
 * start-up document, and each name is checked and keyed. Each file is kept in its smaller stored
 * form as a PackedEntry that owns its bytes. Pack_Folder then trims the program to its part before
 * any old container, sorts entries into read order, appends the manifest and refuses duplicate
 * keys. layOut builds header, key-sorted directory, entry data and CRC at the program's end, and
 * writeOutput writes program, container and trailer to a ".partial" file renamed over the output.
 */
#include "tools/drover-pack/pack.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <strings.h>
#include <system_error>
#include <vector>

#include "runtime/crc32.h"
#include "skin/ffs-cmp2.h"
#include "skin/ffscntnr.h"
#include "tools/drover-pack/pack_log.h"
#include "tools/drover-pack/status.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const char StartupDocument[] = "settings.xml";
// Offsets and the start are 32-bit words.
const uint64_t LargestOutput = 0xFFFFFFFFull;

// One file as packed: its path relative to the folder with "/" separators, its key from
// FFS_NameKey, and its bytes either Comp2-encoded or as read.
struct PackedEntry {
    std::string name;
    uint32_t key = 0;
    Bytes stored;
};

// An unopened file leaves the stream failed without eof, which is the only case reported as an
// error here.
int readWhole(const fs::path& path, Bytes* bytes, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (in) bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
        *error = "cannot read '" + path.string() + "'";
        return 0;
    }
    return 1;
}

// Only the first broken rule is reported, and success is read as "*error is still empty", so
// callers must pass an empty *error.
int checkName(const std::string& name, std::string* error) {
    if (name.size() >= FFS_NAME_SIZE)
        *error =
            "name longer than " + std::to_string(FFS_NAME_SIZE - 1) + " characters: '" + name + "'";
    else if (name.find_first_of("\\\n\r") != std::string::npos)
        *error = "name holds a backslash or a line end: '" + name + "'";
    else if (name == PACK_MANIFEST_NAME)
        *error = "'" + name + "' is the name drover-pack keeps for its list of names";
    return error->empty();
}

// The stored form: encoded when that is smaller.
int storedForm(const std::string& name, Bytes raw, Bytes* stored, std::string* error) {
    // Empty files are refused before any encoding is tried, and the size cap is checked on the raw
    // bytes, not the stored ones.
    if (raw.empty()) {
        *error = "empty file: '" + name + "'";
        return 0;
    }
    if ((int64_t)raw.size() > FFS_MAX_ENTRY_SIZE) {
        *error =
            "file larger than " + std::to_string(FFS_MAX_ENTRY_SIZE >> 20) + " MiB: '" + name + "'";
        return 0;
    }
    Bytes encoded;
    // Encoded data is kept only when strictly smaller; a tie keeps the raw bytes, so stored size
    // never exceeds raw size.
    if (Comp2_Encode(raw.data(), (int64_t)raw.size(), &encoded) && encoded.size() < raw.size()) {
        *stored = std::move(encoded);
        return 1;
    }
    // Raw data that Comp2_Identify recognizes would be taken by the reader for encoded data, so it
    // can only be packed when encoding shrinks it.
    if (Comp2_Identify(raw.data(), (int64_t)raw.size())) {
        *error = "data starts with \"FFC@\" but does not compress: '" + name + "'";
        return 0;
    }
    *stored = std::move(raw);
    return 1;
}

// Name, key and stored form are checked in that order, and the entry is added only when all three
// pass.
int addEntry(std::vector<PackedEntry>* entries, const std::string& name, Bytes raw, int foldCase,
             std::string* error) {
    PackedEntry entry;
    entry.name = name;
    if (!checkName(name, error) || !FFS_NameKey(name.c_str(), foldCase, &entry.key) ||
        !storedForm(name, std::move(raw), &entry.stored, error))
        return 0;
    entries->push_back(std::move(entry));
    return 1;
}

// Without exact names "Settings.XML" also counts as the start-up document.
bool isStartupDocument(const std::string& name, bool exactNames) {
    return exactNames ? name == StartupDocument : strcasecmp(name.c_str(), StartupDocument) == 0;
}

// The packed copy of the start-up document gets the settings.
int applySettings(const PackOptions& options, const std::string& name, Bytes* raw, bool* found,
                  std::string* error) {
    // Only a file at the folder root can match, since name is the relative path:
    // "skins/settings.xml" is not the start-up document. With no settings, raw is left untouched
    // and *found stays false.
    if (options.settings.empty() || !isStartupDocument(name, options.exactNames)) return 1;
    *found = true;
    std::string text(raw->begin(), raw->end());
    // The edit and its read-back work on the text as a C string, so a zero byte would cut the
    // document short.
    if (text.find('\0') != std::string::npos) {
        *error = "'" + name + "' holds a zero byte";
        return 0;
    }
    if (!SettingsEdit_Apply(&text, options.settings, error)) return 0;
    // raw changes only once SettingsEdit_Apply has succeeded.
    raw->assign(text.begin(), text.end());
    return 1;
}

int gatherFolder(const PackOptions& options, std::vector<PackedEntry>* entries,
                 std::string* error) {
    const fs::path root(options.folder);
    std::error_code failure;
    // The error_code overloads keep filesystem failures from throwing; each is checked and turned
    // into a message.
    if (!fs::is_directory(root, failure)) {
        *error = "cannot read folder '" + options.folder + "'";
        return 0;
    }
    bool settingsFound = false;
    // The walk stops at the first failure from either the iterator or the calls inside the loop.
    fs::recursive_directory_iterator walk(root, failure), end;
    for (; !failure && walk != end; walk.increment(failure)) {
        const fs::directory_entry& item = *walk;
        if (item.is_directory(failure)) continue;
        // generic_string gives "/" between folders on every platform, e.g. "img/bg.png".
        std::string name = fs::relative(item.path(), root, failure).generic_string();
        if (failure) break;
        // Anything other than a regular file, such as a device or pipe, fails the whole pack.
        if (!item.is_regular_file(failure)) {
            *error = "not a regular file: '" + name + "'";
            return 0;
        }
        Bytes raw;
        if (!readWhole(item.path(), &raw, error) ||
            !applySettings(options, name, &raw, &settingsFound, error) ||
            !addEntry(entries, name, std::move(raw), !options.exactNames, error))
            return 0;
    }
    if (failure) {
        *error = "cannot read folder '" + options.folder + "': " + failure.message();
        return 0;
    }
    // Settings were asked for but no root start-up document turned up, so nothing would be set.
    if (!options.settings.empty() && !settingsFound) {
        *error =
            "no " + std::string(StartupDocument) + " in '" + options.folder + "' to set values in";
        return 0;
    }
    return 1;
}

// Start-up's document first, the rest by name.
void sortInReadOrder(std::vector<PackedEntry>* entries, int foldCase) {
    // The start-up document is recognized by key, computed with the same case folding as every
    // entry's key.
    uint32_t first = 0;
    FFS_NameKey(StartupDocument, foldCase, &first);
    std::sort(entries->begin(), entries->end(),
              [first](const PackedEntry& a, const PackedEntry& b) {
                  // The start-up document goes before everything else; the rest sort by bytes, so
                  // "Img/x.png" comes before "img/a.png" because upper-case letters sort first.
                  if ((a.key == first) != (b.key == first)) return a.key == first;
                  return a.name < b.name;
              });
}

// Sorting pointers by key puts equal keys next to each other without reordering entries; the first
// equal pair found is reported.
int refuseSameKeys(const std::vector<PackedEntry>& entries, std::string* error) {
    std::vector<const PackedEntry*> byKey;
    for (const PackedEntry& entry : entries)
        byKey.push_back(&entry);
    std::sort(byKey.begin(), byKey.end(),
              [](const PackedEntry* a, const PackedEntry* b) { return a->key < b->key; });
    for (size_t i = 1; i < byKey.size(); i++)
        if (byKey[i]->key == byKey[i - 1]->key) {
            *error =
                "'" + byKey[i - 1]->name + "' and '" + byKey[i]->name + "' have the same name key";
            return 0;
        }
    return 1;
}

// One name per line, in the order of entries as passed; checkName keeps line ends out of names, so
// each line is one name.
Bytes manifestOf(const std::vector<PackedEntry>& entries) {
    Bytes text;
    for (const PackedEntry& entry : entries) {
        text.insert(text.end(), entry.name.begin(), entry.name.end());
        text.push_back('\n');
    }
    return text;
}

// Little-endian: 0x11223344 is appended as 44 33 22 11.
void putLe32(Bytes* out, uint32_t value) {
    for (int i = 0; i < 4; i++)
        out->push_back((uint8_t)(value >> (8 * i)));
}

// The container as it lies at `start` in the output.
int layOut(const std::vector<PackedEntry>& entries, uint32_t flags, uint64_t start,
           Bytes* container, std::string* error) {
    // The container's length is its header, eight bytes per directory item, four for the CRC and
    // each entry's header and data. For two entries stored as 100 and 50 bytes it is
    // FFS_HEADER_SIZE + 16 + 4 + 2 * FFS_ENTRY_HEADER_SIZE + 150.
    uint64_t length = FFS_HEADER_SIZE + 8 * (uint64_t)entries.size() + 4;
    for (const PackedEntry& entry : entries)
        length += FFS_ENTRY_HEADER_SIZE + entry.stored.size();
    // The trailer is counted too, since the whole output must stay addressable by 32-bit offsets.
    if (start + length + FFS_TRAILER_SIZE > LargestOutput) {
        *error = "the output would pass 4 GiB";
        return 0;
    }
    std::vector<FFSDirectoryEntry> directory;
    // Offsets are absolute in the output. After a 1000-byte program with 3 entries, the first
    // entry lies at 1000 + FFS_HEADER_SIZE + 24.
    uint64_t offset = start + FFS_HEADER_SIZE + 8 * (uint64_t)entries.size();
    for (const PackedEntry& entry : entries) {
        directory.push_back({entry.key, (uint32_t)offset});
        offset += FFS_ENTRY_HEADER_SIZE + entry.stored.size();
    }
    // Offsets were handed out in read order; only the directory is sorted by key, and the entry
    // data stays in read order.
    std::sort(directory.begin(), directory.end(),
              [](const FFSDirectoryEntry& a, const FFSDirectoryEntry& b) { return a.Key < b.Key; });
    Bytes& out = *container;
    // Header: the magic, the entry count and its complement, the length and its complement, then
    // the flags.
    out.assign({'F', 'F', 'S', '!'});
    putLe32(&out, (uint32_t)entries.size());
    putLe32(&out, ~(uint32_t)entries.size());
    putLe32(&out, (uint32_t)length);
    putLe32(&out, ~(uint32_t)length);
    putLe32(&out, flags);
    for (const FFSDirectoryEntry& item : directory) {
        putLe32(&out, item.Key);
        putLe32(&out, item.Offset);
    }
    // Each entry is written as its key, its stored size and the stored bytes, in the same order
    // the offsets were computed.
    for (const PackedEntry& entry : entries) {
        putLe32(&out, entry.key);
        putLe32(&out, (uint32_t)entry.stored.size());
        out.insert(out.end(), entry.stored.begin(), entry.stored.end());
    }
    // The CRC covers every byte written before it, the magic included.
    putLe32(&out, Crc32_Buffer(out.data(), (int64_t)out.size()));
    return 1;
}

// The program without the container it may already carry.
int programPart(const std::string& path, Bytes* program, std::string* error) {
    // An empty program is refused, since a zero start is how a bare container is told apart.
    if (!readWhole(path, program, error)) return 0;
    if (program->empty()) {
        *error = "program file is empty: '" + path + "'";
        return 0;
    }
    int64_t start = 0;
    // When FFS_FindStart finds a container at offset 0, the file is a container with no program in
    // front of it.
    if (FFS_FindStart(path.c_str(), &start)) {
        if (start == 0) {
            *error = "'" + path + "' is a bare container, not a program";
            return 0;
        }
        // Cutting at the old container's start drops it and its trailer, so packing the same
        // program twice does not stack containers.
        program->resize((size_t)start);
    }
    // Clears any line the reader printed while probing, so a later failure does not report it.
    PackLog_TakeLast();
    return 1;
}

int writeOutput(const PackOptions& options, const Bytes& program, const Bytes& container,
                std::string* error) {
    const fs::path output(options.output);
    // Writing goes to a side file that is renamed, so an existing output is replaced only by a
    // complete one.
    const fs::path partial = output.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write((const char*)program.data(), (std::streamsize)program.size());
        out.write((const char*)container.data(), (std::streamsize)container.size());
        // Only output after a program gets a trailer (program size, then the magic); a bare
        // container starts with "FFS!" at offset 0 instead.
        if (!program.empty()) {
            Bytes trailer;
            putLe32(&trailer, (uint32_t)program.size());
            trailer.insert(trailer.end(), {'F', 'F', 'S', '!'});
            out.write((const char*)trailer.data(), (std::streamsize)trailer.size());
        }
        // Closing flushes first, so write errors from the flush show in the stream state checked
        // next.
        out.close();
        if (!out) {
            *error = "cannot write '" + partial.string() + "'";
            std::error_code ignored;
            fs::remove(partial, ignored);
            return 0;
        }
    }
    std::error_code failure;
    // The output takes the program's permissions, so an executable program stays executable.
    if (!options.program.empty())
        fs::permissions(partial, fs::status(options.program, failure).permissions(), failure);
    // The rename runs only when no error was recorded, and the side file is removed on any
    // failure.
    if (!failure) fs::rename(partial, output, failure);
    if (failure) {
        *error = "cannot write '" + options.output + "': " + failure.message();
        std::error_code ignored;
        fs::remove(partial, ignored);
        return 0;
    }
    return 1;
}

} // namespace

int Pack_Folder(const PackOptions& options, std::string* error) {
    // Reading the folder comes before reading the program, and the empty-folder check comes after
    // both, so their errors are reported in that order.
    const int foldCase = !options.exactNames;
    std::vector<PackedEntry> entries;
    Bytes program, container;
    if (!gatherFolder(options, &entries, error)) return 0;
    if (!options.program.empty() && !programPart(options.program, &program, error)) return 0;
    if (entries.empty()) {
        *error = "no files in folder '" + options.folder + "'";
        return 0;
    }
    sortInReadOrder(&entries, foldCase);
    PackedEntry manifest;
    manifest.name = PACK_MANIFEST_NAME;
    FFS_NameKey(PACK_MANIFEST_NAME, foldCase, &manifest.key);
    if (!storedForm(manifest.name, manifestOf(entries), &manifest.stored, error)) return 0;
    entries.push_back(std::move(manifest));
    if (!refuseSameKeys(entries, error)) return 0;
    // Read order is always flagged; case folding is flagged exactly when keys were made with it.
    uint32_t flags = FFS_FLAG_READ_ORDER | (foldCase ? FFS_FLAG_FOLD_CASE : 0);
    // The container starts at the program's size, 0 for a bare container.
    return layOut(entries, flags, program.size(), &container, error) &&
           writeOutput(options, program, container, error);
}
