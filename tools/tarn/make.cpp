/*
 * Makes a torrent from command-line options. Make_Main parses them with Make_ParseOptions.
 * Make_Run then collects and hashes the content through the piece hasher and builds the bencoded
 * metainfo in a MetaFile with the add helpers. It serializes that into a buffer that grows until
 * the document fits, and writes it through writeChecked, which reloads it before giving it its
 * final name. The helpers append each dictionary key as a string member directly before its value,
 * so a key and its value must always be added in that order. Each failure returns an exit status
 * from Args_Failure or Args_UsageError.
 */
#include "tools/tarn/make.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "BASE/manager.h"
#include "BASE/metafile.h"
#include "BASE/urllist.h"
#include "runtime/vela-core.h"
#include "tools/tarn/descriptor.h"
#include "tools/tarn/piece_hasher.h"
#include "tools/tarn/progress.h"
#include "tools/tarn/status.h"
#include "tools/tarn/usage.h"

namespace {

// Cap on each repeated URL option; --tracker, --reliable and --web-seed are counted separately,
// each on its own list.
const size_t MaxUrls = 100;

// Takes the option's value through Args_TakeValue and accepts any text containing "://" within the
// URL length limit, whatever its scheme. The 101st URL for one option is refused, since the list
// already holds MaxUrls.
int parseUrl(ArgCursor* cursor, const char* arg, const char* name, std::vector<std::string>* list,
             std::string* error) {
    std::string value;
    if (!Args_TakeValue(cursor, arg, name, &value, error)) return 0;
    if (value.find("://") == std::string::npos || value.size() > URLLIST_TEXT_MAX) {
        *error = std::string("invalid URL '") + value + "' for " + name;
        return 0;
    }
    if (list->size() >= MaxUrls) {
        *error =
            std::string("too many ") + name + " options (at most " + std::to_string(MaxUrls) + ")";
        return 0;
    }
    list->push_back(value);
    return 1;
}

// Web seeds are fetched over plain HTTP only.
int parseWebSeed(ArgCursor* cursor, const char* arg, std::vector<std::string>* list,
                 std::string* error) {
    if (!parseUrl(cursor, arg, "--web-seed", list, error)) return 0;
    if (String_StartsWithNoCase(list->back().c_str(), "http://")) return 1;
    *error = "invalid URL '" + list->back() + "' for --web-seed (http:// only)";
    return 0;
}

int parsePieceSize(ArgCursor* cursor, const char* arg, int64_t* size, std::string* error) {
    std::string value;
    if (!Args_TakeValue(cursor, arg, "--piece-size", &value, error) ||
        !Args_ParseNumber(value, "--piece-size", HASHER_MIN_PIECE, HASHER_MAX_PIECE, size, error))
        return 0;
    // A power of two has a single set bit, and n & (n - 1) clears the lowest set bit. For 65536
    // that gives 0, so it is accepted; 49152 (0xC000) & 49151 gives 0x8000, so it is refused. The
    // range check above already keeps size positive.
    if ((*size & (*size - 1)) != 0) {
        *error = "invalid value '" + value + "' for --piece-size (a power of two)";
        return 0;
    }
    return 1;
}

} // namespace

// Resets the options and reads arguments from cursor->next onward. Any argument that starts with
// '-' and is longer than one character is an option until "--" is seen. The first operand is the
// path and a second one is an error.
int Make_ParseOptions(ArgCursor* cursor, MakeOptions* options, int* help, std::string* error) {
    *options = MakeOptions{};
    *help = 0;
    int onlyOperands = 0;
    while (cursor->next < cursor->count) {
        const char* arg = cursor->values[cursor->next++];
        if (!onlyOperands && arg[0] == '-' && arg[1] != 0) {
            std::string value;
            if (strcmp(arg, "--") == 0) {
                onlyOperands = 1;
            } else if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
                *help = 1;
                // Returns before the required-argument checks, so "make --help" succeeds with no
                // path and no output.
                return 1;
            } else if (strcmp(arg, "-o") == 0 || Args_IsOption(arg, "--output")) {
                if (!Args_TakeValue(cursor, arg, "--output", &value, error)) return 0;
                options->output = Args_Path(value);
            } else if (Args_IsOption(arg, "--tracker")) {
                if (!parseUrl(cursor, arg, "--tracker", &options->trackers, error)) return 0;
            } else if (Args_IsOption(arg, "--reliable")) {
                if (!parseUrl(cursor, arg, "--reliable", &options->reliables, error)) return 0;
            } else if (Args_IsOption(arg, "--web-seed")) {
                if (!parseWebSeed(cursor, arg, &options->webSeeds, error)) return 0;
            } else if (Args_IsOption(arg, "--piece-size")) {
                if (!parsePieceSize(cursor, arg, &options->pieceSize, error)) return 0;
            } else {
                *error = std::string("unknown option '") + arg + "'";
                return 0;
            }
        } else if (options->path.empty()) {
            options->path = Args_Path(arg);
        } else {
            *error = std::string("unexpected argument '") + arg + "'";
            return 0;
        }
    }
    // Path and output are checked only after the whole loop, so options and the operand may come
    // in any order.
    if (options->path.empty()) {
        *error = "missing the file or folder to share";
        return 0;
    }
    if (options->output.empty()) {
        *error = "missing the torrent file to write (-o FILE.torrent)";
        return 0;
    }
    return 1;
}

namespace {

// Adds the key as a string member of the dictionary; the caller must add the matching value next.
void addKey(MetaFile* doc, MetaMember* dict, const char* key) {
    MetaMember* member = nullptr;
    MetaFile_AddString(doc, dict, nullptr, key, &member);
}

void addText(MetaFile* doc, MetaMember* dict, const char* key, const std::string& text) {
    MetaMember* member = nullptr;
    addKey(doc, dict, key);
    MetaFile_AddBytes(doc, dict, nullptr, text.data(), (int)text.size(), &member);
}

void addNumber(MetaFile* doc, MetaMember* dict, const char* key, int64_t value) {
    MetaMember* member = nullptr;
    addKey(doc, dict, key);
    MetaFile_AddInteger(doc, dict, nullptr, value, &member);
}

// One tier per URL: every one is tried in order.
void addTiers(MetaFile* doc, MetaMember* dict, const char* key,
              const std::vector<std::string>& urls) {
    // Each URL gets its own one-element tier, so trackers A and B become [[A],[B]].
    MetaMember *outer = nullptr, *tier = nullptr, *member = nullptr;
    addKey(doc, dict, key);
    MetaFile_AddList(doc, dict, nullptr, &outer);
    for (const std::string& url : urls) {
        MetaFile_AddList(doc, outer, nullptr, &tier);
        MetaFile_AddBytes(doc, tier, nullptr, url.data(), (int)url.size(), &member);
    }
}

// The first URL always goes under the single key. The list key is written only when there are
// several URLs, and then it holds all of them, the first included. With trackers A and B this
// gives announce=A and announce-list=[[A],[B]].
void addUrls(MetaFile* doc, MetaMember* root, const char* single, const char* list,
             const std::vector<std::string>& urls) {
    if (urls.empty()) return;
    addText(doc, root, single, urls[0]);
    if (urls.size() > 1) addTiers(doc, root, list, urls);
}

// "url-list": a string for one web seed, a list for several.
void addWebSeeds(MetaFile* doc, MetaMember* root, const std::vector<std::string>& urls) {
    if (urls.empty()) return;
    if (urls.size() == 1) {
        addText(doc, root, "url-list", urls[0]);
        return;
    }
    MetaMember *list = nullptr, *member = nullptr;
    addKey(doc, root, "url-list");
    MetaFile_AddList(doc, root, nullptr, &list);
    for (const std::string& url : urls)
        MetaFile_AddBytes(doc, list, nullptr, url.data(), (int)url.size(), &member);
}

// A single file puts only "length" into the info dictionary. A folder gives a "files" list of
// dictionaries, each with a length and a path list; components {"docs","a.txt"} become the path
// ["docs","a.txt"].
void addFiles(MetaFile* doc, MetaMember* info, const SourceContent& content) {
    if (content.single) {
        addNumber(doc, info, "length", content.total);
        return;
    }
    MetaMember *files = nullptr, *entry = nullptr, *path = nullptr, *member = nullptr;
    addKey(doc, info, "files");
    MetaFile_AddList(doc, info, nullptr, &files);
    for (const SourceFile& file : content.files) {
        MetaFile_AddDictionary(doc, files, nullptr, &entry);
        addNumber(doc, entry, "length", file.length);
        addKey(doc, entry, "path");
        MetaFile_AddList(doc, entry, nullptr, &path);
        for (const std::string& component : file.components)
            MetaFile_AddBytes(doc, path, nullptr, component.data(), (int)component.size(), &member);
    }
}

void buildDocument(MetaFile* doc, const MakeOptions& options, const SourceContent& content,
                   int64_t pieceSize, const std::string& hashes) {
    MetaMember *root = nullptr, *info = nullptr;
    MetaFile_AddDictionary(doc, nullptr, nullptr, &root);
    addUrls(doc, root, "announce", "announce-list", options.trackers);
    addUrls(doc, root, "reliable", "reliable-list", options.reliables);
    addWebSeeds(doc, root, options.webSeeds);
    addText(doc, root, "created by", std::string("tarn ") + MANAGER_VERSION);
    // Seconds since the epoch as returned by std::time, taken when the document is built.
    addNumber(doc, root, "creation date", (int64_t)std::time(nullptr));
    addKey(doc, root, "info");
    MetaFile_AddDictionary(doc, root, nullptr, &info);
    addFiles(doc, info, content);
    addText(doc, info, "name", content.name);
    addNumber(doc, info, "piece length", pieceSize);
    // The concatenated 20-byte digests, stored as one byte string.
    addText(doc, info, "pieces", hashes);
}

// The bencoded document; grows the buffer until it fits.
int serialize(MetaFile* doc, std::string* bytes) {
    // Tries 64 KiB, 128 KiB, 256 KiB and so on, doubling up to METAFILE_MAX_INPUT and starting
    // each attempt from scratch. Any refusal from MetaFile_Serialize is treated as "too small". On
    // success the string is cut to the written length.
    for (int size = 64 * 1024; size <= METAFILE_MAX_INPUT; size *= 2) {
        bytes->assign((size_t)size, '\0');
        int length = 0;
        if (MetaFile_Serialize(doc, bytes->data(), size, &length)) {
            bytes->resize((size_t)length);
            return 1;
        }
    }
    return 0;
}

// Writes the torrent under a temporary name, loads it the way the engine
// will, and only then gives it its name: a torrent our engine would refuse is
// never left behind as made.
int writeChecked(const std::string& path, const std::string& bytes, std::string* infoHash,
                 std::string* error) {
    std::string temporary = path + ".part";
    {
        std::ofstream output(temporary, std::ios::binary | std::ios::trunc);
        output.write(bytes.data(), (std::streamsize)bytes.size());
        output.close();
        // The stream state is checked after close, so a failure while flushing also counts as a
        // write failure.
        if (!output) {
            std::remove(temporary.c_str());
            *error = "cannot write '" + path + "'";
            return 0;
        }
    }
    LoadedTorrent loaded;
    std::string reason;
    // The info hash is taken from this reload, so the printed hash is the one the engine computes
    // from the written bytes.
    if (!Descriptor_Load(temporary, &loaded, &reason)) {
        std::remove(temporary.c_str());
        *error = "the torrent made would not load (" + reason + ")";
        return 0;
    }
    *infoHash = Descriptor_InfoHash(loaded);
    Descriptor_Free(&loaded);
    // The real name is given only after the load succeeded. Every failure path removes the .part
    // file.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        *error = "cannot write '" + path + "'";
        return 0;
    }
    return 1;
}

} // namespace

int Make_Run(const MakeOptions& options) {
    std::string error;
    std::error_code failure;
    // With an error code, equivalent returns false when the output does not exist yet, so only an
    // existing output that is the source itself stops here.
    if (std::filesystem::equivalent(options.path, options.output, failure))
        return Args_Failure("the torrent '" + options.output +
                            "' would replace the file it describes");
    SourceContent content;
    // The output path is passed as the exclusion, so a torrent written inside the shared folder
    // over an earlier one is not hashed into itself.
    if (!Hasher_Collect(options.path, options.output, &content, &error)) return Args_Failure(error);
    int64_t pieceSize =
        options.pieceSize ? options.pieceSize : Hasher_ChoosePieceSize(content.total);
    // The digests alone must fit in a torrent file our reader accepts.
    if ((content.total + pieceSize - 1) / pieceSize > METAFILE_MAX_INPUT / 2 / 20)
        return Args_Failure("too many pieces: choose a larger --piece-size");
    std::string hashes;
    if (!Hasher_HashPieces(content, pieceSize, &hashes, &error)) return Args_Failure(error);
    MetaFile* doc = nullptr;
    MetaFile_Create(&doc);
    buildDocument(doc, options, content, pieceSize, hashes);
    std::string bytes, infoHash;
    int encoded = serialize(doc, &bytes);
    // The document is deleted before the result is checked, so it is freed on both paths.
    MetaFile_Delete(&doc);
    if (!encoded) return Args_Failure("cannot encode the torrent (too large?)");
    if (!writeChecked(options.output, bytes, &infoHash, &error)) return Args_Failure(error);
    int64_t pieces = (content.total + pieceSize - 1) / pieceSize;
    // The summary goes to stderr, which leaves stdout holding only the info hash line.
    fprintf(stderr, "tarn: %s: %d file(s), %s, %lld pieces of %s\n", options.output.c_str(),
            (int)content.files.size(), Progress_FormatSize((double)content.total).c_str(),
            (long long)pieces, Progress_FormatSize((double)pieceSize).c_str());
    printf("%s\n", infoHash.c_str());
    return TARN_OK;
}

int Make_Main(int argc, char** argv) {
    // The cursor starts at index 0 because argv already begins after "make".
    ArgCursor cursor = {argc, argv, 0};
    MakeOptions options;
    int help = 0;
    std::string error;
    if (!Make_ParseOptions(&cursor, &options, &help, &error)) return Args_UsageError("make", error);
    if (help) {
        Usage_PrintHelp("make");
        return TARN_OK;
    }
    return Make_Run(options);
}
