/*
 * Loads a torrent file with the descriptor loader and prints what the engine sees to stdout: its
 * name, info hash, sizes, piece count, privacy flag, files other than pads, trackers and reliable
 * sources. Info_Main checks the sub-command's arguments and passes the single path to Info_Run.
 * Info_Run loads the torrent, calls describe and frees it afterwards. describe reads every figure
 * from the loaded Content and its file list, then hands the file and URL sections to printFiles
 * and printUrls. A load failure becomes an error status through Args_Failure, with the loader's
 * reason appended when it gave one.
 */
#include "tools/tarn/info.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BASE/content.h"
#include "BASE/filelist.h"
#include "BASE/urllist.h"
#include "runtime/vela-core.h"
#include "tools/tarn/args.h"
#include "tools/tarn/descriptor.h"
#include "tools/tarn/progress.h"
#include "tools/tarn/status.h"
#include "tools/tarn/usage.h"

namespace {

// Gives a size both rounded and exact: 262144 becomes "256.0 KiB (262144 bytes)", since 262144 /
// 1024 is 256 with one decimal in the KiB unit.
std::string sizeText(int64_t bytes) {
    return Progress_FormatSize((double)bytes) + " (" + std::to_string(bytes) + " bytes)";
}

// Prints the label only beside the first URL. Later lines get an empty label padded to the same 13
// columns, so the URLs line up under each other. An empty list prints one "(none)" line.
void printUrls(const char* label, URLList* list) {
    int count = 0;
    URLList_GetCount(list, &count);
    if (count == 0) {
        printf("%-13s(none)\n", label);
        return;
    }
    URLListEntry* entry = nullptr;
    // GetNext writes the following entry into entry; the loop stops when the list is empty or
    // GetNext reports no further entry.
    for (URLList_GetFirst(list, &entry); entry;) {
        const char* url = "";
        URLList_GetURL(list, entry, &url);
        printf("%-13s%s\n", label, url);
        label = "";
        if (!URLList_GetNext(list, entry, &entry)) break;
    }
}

// The user's files: pad files are no files of theirs.
void printFiles(Content* content) {
    FileList* files = nullptr;
    Content_GetFileList(content, &files);
    // Pad members are filtered out before anything is printed, so the count line matches the
    // number of listed lines.
    std::vector<FileMember*> shown;
    FileMember* member = nullptr;
    for (FileList_GetFirst(files, &member); member; FileList_GetNext(files, member, &member)) {
        int attributes = 0;
        FileList_GetAttributes(files, member, &attributes);
        if (!(attributes & FILELIST_ATTR_PAD)) shown.push_back(member);
    }
    printf("files:       %d\n", (int)shown.size());
    for (FileMember* file : shown) {
        char path[CONTENT_TEXT_SIZE] = "";
        int64_t length = 0;
        FileList_GetPath(files, file, path, sizeof path);
        FileList_GetLength(files, file, &length);
        // Lengths are right-aligned in 12 columns, so paths start in the same column up to
        // 999999999999 bytes.
        printf("  %12lld  %s\n", (long long)length, path);
    }
}

// Every value is read into locals first, starting from zero or an empty name, so a getter that
// fails leaves those defaults in the output.
void describe(const LoadedTorrent& loaded) {
    Content* content = loaded.content;
    char name[CONTENT_TEXT_SIZE] = "";
    int64_t total = 0;
    int pieceLength = 0, pieces = 0, isPrivate = 0;
    FileList* files = nullptr;
    Content_GetFileList(content, &files);
    FileList_GetTorrentName(files, name, sizeof name);
    Content_GetTotalLength(content, &total);
    Content_GetPieceLength(content, &pieceLength);
    Content_GetPieceCount(content, &pieces);
    Content_IsPrivate(content, &isPrivate);
    printf("name:        %s\n", name);
    printf("info hash:   %s\n", Descriptor_InfoHash(loaded).c_str());
    printf("total size:  %s\n", sizeText(total).c_str());
    printf("piece size:  %s\n", sizeText(pieceLength).c_str());
    printf("pieces:      %d\n", pieces);
    // Only private torrents get this line; public ones print nothing for it.
    if (isPrivate) printf("private:     yes\n");
    printFiles(content);
    URLList* list = nullptr;
    Content_GetTrackers(content, &list);
    printUrls("trackers:", list);
    // The same list pointer is reused: the reliables call overwrites the trackers pointer after
    // they have been printed.
    Content_GetReliables(content, &list);
    printUrls("reliable:", list);
}

} // namespace

int Info_Run(const char* path) {
    LoadedTorrent loaded;
    std::string reason;
    // The failure message always names the path, and adds the loader's reason in parentheses only
    // when the reason is non-empty.
    if (!Descriptor_Load(path, &loaded, &reason)) {
        std::string message = std::string("cannot read the torrent '") + path + "'";
        return Args_Failure(reason.empty() ? message : message + " (" + reason + ")");
    }
    describe(loaded);
    // The torrent is freed only after describe has printed everything, because describe reads from
    // the loaded content.
    Descriptor_Free(&loaded);
    return TARN_OK;
}

// argv here starts after the word "info". "--" ends option parsing, so a later "-x" is taken as a
// path. A lone "-" is an operand, because arg[1] is its terminator. Help is honoured only before
// "--".
int Info_Main(int argc, char** argv) {
    const char* path = nullptr;
    int onlyOperands = 0;
    for (int i = 0; i < argc; i++) {
        const char* arg = argv[i];
        if (!onlyOperands && strcmp(arg, "--") == 0) {
            onlyOperands = 1;
        } else if (!onlyOperands && (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0)) {
            Usage_PrintHelp("info");
            return TARN_OK;
        } else if (!onlyOperands && arg[0] == '-' && arg[1] != 0) {
            return Args_UsageError("info", std::string("unknown option '") + arg + "'");
        } else if (path) {
            // Only one torrent is accepted; any second operand is a usage error rather than being
            // ignored.
            return Args_UsageError("info", std::string("unexpected argument '") + arg + "'");
        } else {
            path = arg;
        }
    }
    // An empty string given as the operand counts as missing, just as no operand does.
    if (!path || !path[0]) return Args_UsageError("info", "missing the torrent file");
    return Info_Run(Args_Path(path).c_str());
}
