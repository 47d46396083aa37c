/*
 * Holds one torrent: its metainfo, its pieces, and which of them are had, wanted or being hashed,
 * and it moves piece data between connections and the files. Load or LoadBuffer resets the
 * descriptor, parses the metainfo, refuses bad piece layouts and builds the file list. Prepare
 * then opens the files and fills the have set from a resume file or a scan; Delete saves a resume
 * file once preparation has finished. Written blocks are tracked per slice, and a piece whose
 * slices are all in is hashed on the owner's verifier or here. Every hashing outcome is settled
 * through CollectVerified. Status lines go to an optional callback and echo.
 */
#include "BASE/content.h"

#include <chrono>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "BASE/filelist.h"
#include "BASE/kickstrt.h"
#include "BASE/metafile.h"
#include "BASE/storage.h"
#include "BASE/urllist.h"
#include "BASE/verifier.h"
#include "net/webget.h"
#include "runtime/bitfield.h"
#include "runtime/sha1.h"
#include "runtime/thread.h"
#include "runtime/vela-core.h"
#include "runtime/winhelpr.h"

static const char ContentTag[] = "content.cpp";

const int64_t SCAN_CHUNK = 1 << 20; // bytes read and hashed at a time

enum {
    SHORT_NAME = 9, // characters of the name in echoed status lines
};

struct Content {
    const char* ClassHandle;
    // Only the latest status line; each message overwrites it.
    char status[CONTENT_TEXT_SIZE];
    // Counts every message, so that a reader of GetStatus or the callback can tell a new line from
    // a repeat.
    int statusCount;
    ContentStatusCallback callback;
    void* callbackContext;
    int echo;
    URLList* trackers;
    URLList* reliables;
    // The first reliable URL met under reliable, reliable-list or url-list, in the order the
    // metainfo lists them.
    char firstReliable[CONTENT_TEXT_SIZE];
    int isPrivate;
    int closed;
    int multiFile; // the info dictionary lists "files"
    int v2Only;    // the info dictionary describes the files for version 2 only
    uint8_t infoHash[CONTENT_HASH_SIZE];
    // A digest of the info hash itself, made once loading succeeds.
    uint8_t mungeMask[CONTENT_HASH_SIZE];
    // Upper-case hex of infoHash; empty until an info dictionary has been read.
    char infoHashText[CONTENT_HASH_SIZE * 2 + 1];
    int sourceKind;
    char source[CONTENT_TEXT_SIZE];
    char name[CONTENT_TEXT_SIZE];
    char saveFolder[CONTENT_TEXT_SIZE];
    char fileName[CONTENT_TEXT_SIZE];
    int pieceLength;
    // Kept no larger than pieceLength, both by SetSliceSize and again by setUp, because the piece
    // length is known only after loading.
    int sliceSize;
    uint8_t* hashes;
    int hashLength;
    int pieceCount;
    int64_t creationDate;
    // Pieces gone through by the scan. It equals pieceCount only after a full Prepare, and a
    // resume save requires that.
    int scanPosition;
    // Bytes of wanted pieces not yet had, pad bytes included; each piece that passes is
    // subtracted.
    int64_t bytesLeft;
    // Bytes of unwanted pieces, whether had or not.
    int64_t bytesSkipped;
    // Pieces that failed their hash since the last load.
    int failures;
    BitField* have;
    BitField* wanted;
    BitField* verifying;                 // pieces whose hash is being checked
    Verifier* verifier;                  // the owner's hashing thread; null: hash here
    std::vector<VerifierOutcome>* ready; // outcomes found on this thread
    // Slices written so far of the pieces in progress: a piece is checked
    // only once all of them are in, whichever connections brought them.
    std::unordered_map<int, std::vector<bool>>* written;
    MetaFile* meta;
    FileList* files;
    Sha1* sha;
    Base* parent;
    Storage* storage;
    Cache* cache;
    Kickstart* kickstart;
    Event* stop;
    uint8_t* buffer; // SCAN_CHUNK bytes, made on first use
    WebGet* web;     // for URL sources, made on first use
    char userAgent[CONTENT_TEXT_SIZE];
    char proxy[CONTENT_TEXT_SIZE];
};
CLASS_HANDLE_FIRST(Content);

// ---- Create and delete -----------------------------------------------------------------

static void clearHashes(Content* c) {
    // Zeroing pieceCount together with the hashes makes the content read as unloaded until setUp
    // counts the pieces again. Prepare then refuses it and preparedFully gives 0.
    if (c->hashes) c->hashes = (uint8_t*)MEMORY_FREE(c->hashes, c->hashLength);
    c->hashLength = 0;
    c->pieceCount = 0;
}

// Only builds the helper objects. The content is usable after SetStorage and a successful Load,
// and blocks can be read or written only after Prepare.
int Content_Create(Content** content) {
    CHECK_POINTER(content);
    Content* c = MEMORY_NEW(Content);
    c->ClassHandle = ContentTag;
    c->pieceLength = CONTENT_DEFAULT_PIECE_LENGTH;
    c->sliceSize = CONTENT_DEFAULT_SLICE;
    URLList_Create(&c->trackers);
    URLList_Create(&c->reliables);
    BitField_Create(&c->have);
    BitField_Create(&c->wanted);
    BitField_Create(&c->verifying);
    c->ready = new std::vector<VerifierOutcome>();
    c->written = new std::unordered_map<int, std::vector<bool>>();
    MetaFile_Create(&c->meta);
    FileList_Create(&c->files);
    Sha1_Create(&c->sha);
    *content = c;
    return 1;
}

static int preparedFully(Content* c) {
    // An aborted scan leaves scanPosition short of pieceCount, so no resume file is written for a
    // have set that was never finished.
    return c->pieceCount > 0 && c->scanPosition == c->pieceCount;
}

static int resumeEnabled(Content* c);
static int saveResume(Content* c);

// Closes the files; a complete preparation without failed writes leaves a
// resume file behind.
static void closeStep(Content* c) {
    // Without storage, no files were ever opened through this content.
    if (!c->storage) return;
    if (resumeEnabled(c) && preparedFully(c)) saveResume(c);
    FileList_CloseAll(c->files);
}

void Content_Delete(Content** content) {
    CHECK_POINTER(content);
    Content* c = *content;
    CHECK_HANDLE(c, ContentTag);
    // Runs first so that the resume file is written while the file list and the have set still
    // exist.
    closeStep(c);
    FileList_Delete(&c->files);
    MetaFile_Delete(&c->meta);
    BitField_Delete(&c->have);
    BitField_Delete(&c->wanted);
    BitField_Delete(&c->verifying);
    delete c->ready;
    delete c->written;
    URLList_Delete(&c->trackers);
    URLList_Delete(&c->reliables);
    Sha1_Delete(&c->sha);
    clearHashes(c);
    if (c->buffer) MEMORY_FREE(c->buffer, SCAN_CHUNK);
    if (c->web) WebGet_Destroy(&c->web);
    *content = (Content*)MEMORY_FREE(c, sizeof(Content));
}

// ---- Configure ------------------------------------------------------------------------------

int Content_SetHttpOptions(Content* content, const char* userAgent, const char* proxyUrl) {
    CHECK_HANDLE(content, ContentTag);
    const char* agent = userAgent ? userAgent : "";
    const char* proxy = proxyUrl ? proxyUrl : "";
    if (!String_Copy(content->userAgent, agent, sizeof content->userAgent) ||
        !String_Copy(content->proxy, proxy, sizeof content->proxy)) {
        // Clears both on failure, so the two options are never left half set.
        content->userAgent[0] = content->proxy[0] = 0;
        Debug_Print("User agent or proxy too long\n");
        return 0;
    }
    return 1;
}

int Content_SetParent(Content* content, Base* parent) {
    CHECK_HANDLE(content, ContentTag);
    CHECK_POINTER(parent);
    if (content->parent) FATAL("Parent handle already set\n");
    content->parent = parent;
    return 1;
}

int Content_SetStorage(Content* content, Storage* storage, Cache* cache) {
    CHECK_HANDLE(content, ContentTag);
    CHECK_POINTER(storage);
    if (content->storage) FATAL("Storage already set\n");
    content->storage = storage;
    // The cache is stored as given and handed to the file list together with the storage.
    content->cache = cache;
    return FileList_SetStorage(content->files, storage, cache);
}

int Content_SetKickstart(Content* content, Kickstart* kickstart) {
    CHECK_HANDLE(content, ContentTag);
    content->kickstart = kickstart;
    return 1;
}

int Content_SetStopEvent(Content* content, Event* stop) {
    CHECK_HANDLE(content, ContentTag);
    content->stop = stop;
    // The same event goes to the file list, so a stop also reaches its operations.
    return FileList_SetStopEvent(content->files, stop);
}

int Content_SetStatusCallback(Content* content, ContentStatusCallback callback, void* context) {
    CHECK_HANDLE(content, ContentTag);
    content->callback = callback;
    content->callbackContext = context;
    return 1;
}

int Content_SetEcho(Content* content, int echo) {
    CHECK_HANDLE(content, ContentTag);
    content->echo = echo ? 1 : 0;
    return 1;
}

static int copyPath(char* destination, const char* source, int folder) {
    char normal[CONTENT_TEXT_SIZE];
    // The length is checked before copying, so an over-long path is refused rather than cut short.
    // On failure the destination keeps its old value.
    if (String_Length(source) >= (int)sizeof normal) {
        Debug_Print("Path too long [%s]\n", source);
        return 0;
    }
    String_Copy(normal, source, sizeof normal);
    // An empty path stays empty without normalizing. The folder flag tells Path_Normalize that the
    // path names a folder.
    if (normal[0] && !Path_Normalize(normal, sizeof normal, folder)) return 0;
    String_Copy(destination, normal, CONTENT_TEXT_SIZE);
    return 1;
}

int Content_SetSource(Content* content, int kind, const char* source) {
    CHECK_HANDLE(content, ContentTag);
    CHECK_POINTER(source);
    // The name is derived again by the next load, so an old name never outlives its source.
    content->name[0] = 0;
    content->sourceKind = kind;
    // File and folder sources are normalized as paths; URLs and any other kind are stored as
    // given.
    if (kind == CONTENT_SOURCE_FILE || kind == CONTENT_SOURCE_FOLDER)
        return copyPath(content->source, source, kind == CONTENT_SOURCE_FOLDER);
    if (String_Length(source) >= CONTENT_TEXT_SIZE) {
        Debug_Print("Source too long [%s]\n", source);
        content->source[0] = 0;
        return 0;
    }
    String_Copy(content->source, source, sizeof content->source);
    return 1;
}

int Content_GetSource(Content* content, int* kind, char* buffer, int size) {
    CHECK_HANDLE(content, ContentTag);
    CHECK_POINTER(kind);
    CHECK_POINTER(buffer);
    *kind = content->sourceKind;
    String_Copy(buffer, content->source, size);
    return 1;
}

int Content_SetSliceSize(Content* content, int size) {
    CHECK_HANDLE(content, ContentTag);
    // The size is checked against the fixed range, then clipped to the current piece length. With
    // pieces of 16384 bytes, an in-range request of 32768 keeps 16384.
    if (size < CONTENT_MIN_SLICE || size > CONTENT_MAX_SLICE) {
        Debug_Print("Slice size is invalid (%d | %d | %d)\n", (int)CONTENT_MIN_SLICE, size,
                    (int)CONTENT_MAX_SLICE);
        return 0;
    }
    content->sliceSize = size < content->pieceLength ? size : content->pieceLength;
    return 1;
}

int Content_SetSaveFolder(Content* content, const char* folder) {
    CHECK_HANDLE(content, ContentTag);
    CHECK_POINTER(folder);
    return copyPath(content->saveFolder, folder, 1);
}

int Content_GetSaveFolder(Content* content, char* buffer, int size) {
    CHECK_HANDLE(content, ContentTag);
    CHECK_POINTER(buffer);
    String_Copy(buffer, content->saveFolder, size);
    return 1;
}

int Content_SetFileName(Content* content, const char* name) {
    CHECK_HANDLE(content, ContentTag);
    CHECK_POINTER(name);
    // Not normalized like the folder. In Prepare it replaces the path of a single-file torrent.
    if (String_Length(name) >= CONTENT_TEXT_SIZE) return 0;
    String_Copy(content->fileName, name, sizeof content->fileName);
    return 1;
}

int Content_GetFileName(Content* content, char* buffer, int size) {
    CHECK_HANDLE(content, ContentTag);
    CHECK_POINTER(buffer);
    String_Copy(buffer, content->fileName, size);
    return 1;
}

// ---- Status ------------------------------------------------------------------------------------

int Content_MessageList(Content* content, const char* format, const FormatArg* args, int count) {
    CHECK_HANDLE(content, ContentTag);
    CHECK_POINTER(format);
    // Each message replaces the previous status text.
    String_FormatList(content->status, sizeof content->status, format, args, count);
    content->statusCount++;
    if (content->echo) {
        // The echo prefixes the first SHORT_NAME characters of the name, right-aligned in ten
        // columns.
        char shortName[SHORT_NAME + 1];
        String_Copy(shortName, content->name, sizeof shortName);
        Debug_Print("%10s: %s\n", shortName, content->status);
    }
    if (content->callback)
        content->callback(content, content->callbackContext, content->statusCount, content->status);
    return 1;
}

// ---- Metainfo
// ------------------------------------------------------------------------------------

struct Pair {
    // One dictionary entry as read: its key and its value, with the value's type and text cached
    // for the readers below.
    MetaMember* key;
    MetaMember* value;
    int type; // the value's
    const char* text;
    int length;
};

static Pair pairOf(MetaFile* doc, MetaMember* key, MetaMember* value) {
    Pair pair = {key, value, 0, "", 0};
    MetaFile_GetType(doc, value, &pair.type);
    MetaFile_GetText(doc, value, &pair.text, &pair.length);
    return pair;
}

static int keyIs(MetaFile* doc, MetaMember* key, const char* name) {
    const char* text = nullptr;
    int length = 0;
    MetaFile_GetText(doc, key, &text, &length);
    // Lengths are compared first, so a key that only begins with the wanted name does not match.
    // Case is ignored, so "Piece Length" is taken as "piece length".
    return length == String_Length(name) && String_EqualNoCase(text, name);
}

// A plain decimal integer without sign; 0 for anything else.
static int readCount(const Pair& pair, int64_t* value) {
    *value = 0;
    // At most 15 digits keeps the value below 10^15, far from int64 overflow. "1048576" gives
    // 1048576; "-5", an empty value or a string value give 0 and return 0.
    if (pair.type != META_INTEGER || pair.length == 0 || pair.length > 15) return 0;
    for (int i = 0; i < pair.length; i++) {
        if (pair.text[i] < '0' || pair.text[i] > '9') return 0;
        *value = *value * 10 + (pair.text[i] - '0');
    }
    return 1;
}

static int isPlainText(const Pair& pair) {
    // String_Length stops at the first zero byte, so text with an embedded zero is refused as not
    // plain.
    return pair.type == META_STRING && String_Length(pair.text) == pair.length;
}

static void logUnknown(MetaFile* doc, const char* format, MetaMember* key) {
    int type = 0;
    const char* text = nullptr;
    int length = 0;
    MetaFile_GetType(doc, key, &type);
    MetaFile_GetText(doc, key, &text, &length);
    // The format receives the key's type, length and text, in that order.
    Debug_Print(format, type, length, text);
}

// The text form of a time, as the C run-time writes it ("Thu Jan  1 00:00:00 1970").
static void timeText(int64_t seconds, char* buffer, int size) {
    // The list starts on Thursday because day 0, 1970-01-01, was a Thursday, so dayCount % 7 picks
    // the weekday.
    static const char* const days[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const int64_t limit = 253402300799LL; // the end of year 9999
    // Negative times and times past year 9999 are not formatted.
    if (seconds < 0 || seconds > limit) {
        String_Copy(buffer, "(out of range)", size);
        return;
    }
    int64_t dayCount = seconds / 86400, rest = seconds % 86400;
    // Civil date from a day count (days since 1970-01-01).
    int64_t z = dayCount + 719468, era = z / 146097, doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int day = (int)(doy - (153 * mp + 2) / 5 + 1);
    int month = (int)(mp < 10 ? mp + 3 : mp - 9);
    // Months are counted from March, so January and February belong to the following year; that is
    // why 1 is added when month <= 2.
    int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    String_Format(buffer, size, "%s %s %2d %.2d:%.2d:%.2d %I64d", days[dayCount % 7],
                  months[month - 1], day, (int)(rest / 3600), (int)(rest / 60 % 60),
                  (int)(rest % 60), year);
}

// Adds the URLs of a list of lists; `emptyOuter` and `emptyInner` are the
// failures for empty lists.
static int addUrlLists(Content* c, URLList* list, const Pair& pair, const char* emptyOuter,
                       const char* emptyInner, const char* format) {
    MetaMember* tier = nullptr;
    // A value that is not a list is ignored and counts as success. An empty outer list or an empty
    // tier fails the whole load.
    if (pair.type != META_LIST) return 1;
    if (!MetaFile_GetChild(c->meta, pair.value, &tier)) {
        Debug_Print(emptyOuter);
        return 0;
    }
    for (; tier; MetaFile_GetNext(c->meta, tier, &tier)) {
        int type = 0;
        MetaMember* url = nullptr;
        MetaFile_GetType(c->meta, tier, &type);
        // Tiers that are not lists are skipped rather than refused.
        if (type != META_LIST) continue;
        if (!MetaFile_GetChild(c->meta, tier, &url)) {
            Debug_Print(emptyInner);
            return 0;
        }
        for (; url; MetaFile_GetNext(c->meta, url, &url)) {
            Pair entry = pairOf(c->meta, nullptr, url);
            // Non-text and empty URLs are skipped.
            if (!isPlainText(entry) || entry.length == 0) continue;
            Debug_Print(format, entry.length, entry.text);
            URLList_Add(list, entry.text);
            if (list == c->reliables && !c->firstReliable[0])
                String_Copy(c->firstReliable, entry.text, sizeof c->firstReliable);
        }
    }
    return 1;
}

static int addReliableIds(Content* c, const Pair& pair) {
    MetaMember* tier = nullptr;
    if (pair.type != META_LIST) return 1;
    if (!MetaFile_GetChild(c->meta, pair.value, &tier)) {
        Debug_Print("Unable to get child for reliable id list\n");
        return 0;
    }
    // Ids are paired by position with the reliable entries that exist so far, starting from the
    // first, whichever key added them. Ids read before any entry exists, or beyond the last entry,
    // are dropped.
    URLListEntry* entry = nullptr;
    URLList_GetFirst(c->reliables, &entry);
    for (; tier; MetaFile_GetNext(c->meta, tier, &tier)) {
        MetaMember* id = nullptr;
        int type = 0;
        MetaFile_GetType(c->meta, tier, &type);
        if (type != META_LIST) continue;
        if (!MetaFile_GetChild(c->meta, tier, &id)) {
            Debug_Print("Unable to get child for reliable id list\n");
            return 0;
        }
        for (; id && entry; MetaFile_GetNext(c->meta, id, &id)) {
            Pair text = pairOf(c->meta, nullptr, id);
            // A non-text id still uses up its entry, so the later ids stay aligned with their
            // URLs.
            if (isPlainText(text)) URLList_SetExtra(c->reliables, entry, text.text);
            if (!URLList_GetNext(c->reliables, entry, &entry)) entry = nullptr;
        }
    }
    return 1;
}

static int readBool(const Pair& pair) {
    int value = 0;
    String_ToBool(pair.text, &value, 0);
    return value;
}

enum InfoKeys {
    // Bits of the mask that firstTime fills while one info dictionary is read.
    KEY_PIECE_LENGTH = 1,
    KEY_PIECES = 2,
    KEY_PRIVATE = 4,
    KEY_CLOSED = 8,
    KEY_NAME = 16,
    KEY_LENGTH = 32,
    KEY_FILES = 64,
    KEY_MD5 = 128,
    KEY_META_VERSION = 256,
    KEY_FILE_TREE = 512,
};

// A key the descriptor reads may appear once: a second copy would let two
// programs see two different torrents under one info hash.
static int firstTime(int* seen, int key, MetaFile* doc, MetaMember* member) {
    if (*seen & key) {
        logUnknown(doc, "Duplicate key [T:%d] %d:[%s]\n", member);
        return 0;
    }
    *seen |= key;
    return 1;
}

static int readPieceLength(Content* c, const Pair& pair) {
    int64_t length = 0;
    Debug_Print("Piece Length %d:[%s]\n", pair.length, pair.text);
    // Zero, negative and oversized lengths are refused here; checkPieces adds the lower bound
    // later.
    if (!readCount(pair, &length) || length <= 0 || length > CONTENT_MAX_PIECE_LENGTH) {
        Debug_Print("Piece length invalid [%s]\n", pair.text);
        return 0;
    }
    c->pieceLength = (int)length;
    return 1;
}

static int readPieces(Content* c, const Pair& pair) {
    Debug_Print("Hash (%d pieces)\n", pair.length);
    // The value must be a string of whole hashes, CONTENT_HASH_SIZE bytes per piece. An empty
    // string passes here, but setUp refuses a torrent without pieces.
    if (pair.type != META_STRING || pair.length % CONTENT_HASH_SIZE != 0) {
        Debug_Print("Hash lookup size invalid (%d mod %d)\n", pair.length, (int)CONTENT_HASH_SIZE);
        return 0;
    }
    // Any earlier hash table is freed before the new one is copied in.
    clearHashes(c);
    if (pair.length > 0) {
        c->hashes = (uint8_t*)MEMORY_ALLOC(pair.length);
        memcpy(c->hashes, pair.text, (size_t)pair.length);
    }
    c->hashLength = pair.length;
    return 1;
}

static int interpretInfoKey(Content* c, const Pair& pair, int* seen) {
    MetaFile* doc = c->meta;
    static const struct {
        const char* name;
        int key;
    } fileKeys[] = {
        {"name", KEY_NAME}, {"length", KEY_LENGTH}, {"files", KEY_FILES}, {"md5sum", KEY_MD5}};
    if (keyIs(doc, pair.key, "piece length"))
        return firstTime(seen, KEY_PIECE_LENGTH, doc, pair.key) && readPieceLength(c, pair);
    if (keyIs(doc, pair.key, "pieces"))
        return firstTime(seen, KEY_PIECES, doc, pair.key) && readPieces(c, pair);
    if (keyIs(doc, pair.key, "private")) {
        if (!firstTime(seen, KEY_PRIVATE, doc, pair.key)) return 0;
        c->isPrivate = readBool(pair);
        Debug_Print("Private %d:[%s (%d)]\n", pair.length, pair.text, c->isPrivate);
        return 1;
    }
    if (keyIs(doc, pair.key, "closed")) {
        if (!firstTime(seen, KEY_CLOSED, doc, pair.key)) return 0;
        c->closed = readBool(pair);
        Debug_Print("Closed %d:[%s (%d)]\n", pair.length, pair.text, c->closed);
        return 1;
    }
    // Version 2 keys: a hybrid torrent carries its version 1 keys beside them.
    if (keyIs(doc, pair.key, "meta version"))
        return firstTime(seen, KEY_META_VERSION, doc, pair.key);
    if (keyIs(doc, pair.key, "file tree")) return firstTime(seen, KEY_FILE_TREE, doc, pair.key);
    // These keys are read later by FileList_Build and are only checked here for duplicates.
    for (const auto& fileKey : fileKeys)
        if (keyIs(doc, pair.key, fileKey.name)) return firstTime(seen, fileKey.key, doc, pair.key);
    // Unknown keys are logged and accepted.
    logUnknown(doc, "Unknown info field [T:%d] %d:[%s]\n", pair.key);
    return 1;
}

static int interpretInfo(Content* c, const Pair& pair) {
    // The digest is taken before any key is read, and a value that cannot be digested fails here.
    if (!MetaFile_GetDigest(c->meta, pair.value, c->infoHash, sizeof c->infoHash)) {
        Debug_Print("Info is not a dictionary [%d]\n", pair.type);
        return 0;
    }
    String_BytesToHex(c->infoHash, CONTENT_HASH_SIZE, c->infoHashText, sizeof c->infoHashText);
    String_Upper(c->infoHashText);
    MetaMember* key = nullptr;
    if (pair.type != META_DICTIONARY) {
        Debug_Print("Info is not a dictionary [%d]\n", pair.type);
        return 0;
    }
    if (!MetaFile_GetChild(c->meta, pair.value, &key)) {
        Debug_Print("Unable to get child for peer list\n");
        return 0;
    }
    int seen = 0;
    // Keys and values alternate among the children. The value is the key's next member, and
    // setting key to the value lets the loop step past it to the next key.
    for (; key; MetaFile_GetNext(c->meta, key, &key)) {
        MetaMember* value = nullptr;
        MetaFile_GetNext(c->meta, key, &value);
        if (!interpretInfoKey(c, pairOf(c->meta, key, value), &seen)) return 0;
        key = value;
    }
    // Set before the checks below, so that interpretLoaded can explain why a version 2 only
    // torrent failed.
    c->multiFile = (seen & KEY_FILES) ? 1 : 0;
    c->v2Only = !(seen & KEY_PIECES) && (seen & (KEY_META_VERSION | KEY_FILE_TREE));
    if (!(seen & KEY_PIECES) || !(seen & KEY_PIECE_LENGTH)) {
        // Names "pieces" whenever the pieces are missing, even when the piece length is missing
        // too.
        Debug_Print("Info lacks %s\n", seen & KEY_PIECES ? "piece length" : "pieces");
        return 0;
    }
    return 1;
}

// A web seed under "url-list" (one string or a list of them): only plain
// http URLs are kept. Its rule is settled once the whole torrent is read.
static void addWebSeed(Content* c, const Pair& entry) {
    if (!isPlainText(entry) || entry.length == 0) return;
    if (!String_StartsWithNoCase(entry.text, "http://")) {
        Debug_Print("Web seed URL ignored [%s]\n", entry.text);
        return;
    }
    int before = 0, after = 0;
    // The count is compared before and after the add, so an add that leaves the list unchanged
    // marks nothing.
    URLList_GetCount(c->reliables, &before);
    URLList_Add(c->reliables, entry.text);
    URLList_GetCount(c->reliables, &after);
    Debug_Print("Web seed URL %d:[%s]\n", after, entry.text);
    if (after == before) return;
    URLListEntry* last = nullptr;
    URLList_GetLast(c->reliables, &last);
    // Marked as a named web seed; settleWebSeedRules narrows it once the file layout is known.
    URLList_SetCounter(c->reliables, last, CONTENT_RELIABLE_NAMED);
    if (!c->firstReliable[0]) String_Copy(c->firstReliable, entry.text, sizeof c->firstReliable);
}

static int addWebSeeds(Content* c, const Pair& pair) {
    // A single value is taken as one URL. An empty list adds nothing and still succeeds.
    if (pair.type != META_LIST) {
        addWebSeed(c, pair);
        return 1;
    }
    MetaMember* item = nullptr;
    if (!MetaFile_GetChild(c->meta, pair.value, &item)) return 1;
    for (; item; MetaFile_GetNext(c->meta, item, &item))
        addWebSeed(c, pairOf(c->meta, nullptr, item));
    return 1;
}

// A single-file torrent's web seed without a trailing "/" names the file itself.
static void settleWebSeedRules(Content* c) {
    URLListEntry* entry = nullptr;
    for (int more = URLList_GetFirst(c->reliables, &entry); more;
         more = URLList_GetNext(c->reliables, entry, &entry)) {
        int rule = 0;
        const char* url = "";
        URLList_GetCounter(c->reliables, entry, &rule);
        URLList_GetURL(c->reliables, entry, &url);
        int length = String_Length(url);
        if (rule == CONTENT_RELIABLE_NAMED && !c->multiFile && length > 0 && url[length - 1] != '/')
            URLList_SetCounter(c->reliables, entry, CONTENT_RELIABLE_FILE);
    }
}

static int interpretRootKey(Content* c, const Pair& pair, int* infoSeen) {
    MetaFile* doc = c->meta;
    int count = 0;
    if (keyIs(doc, pair.key, "announce")) {
        // Only non-empty plain text is taken; anything else is ignored without failing.
        if (isPlainText(pair) && pair.length > 0) {
            URLList_GetCount(c->trackers, &count);
            Debug_Print("Announce URL %d:[%s]\n", count, pair.text);
            URLList_Add(c->trackers, pair.text);
        }
    } else if (keyIs(doc, pair.key, "announce-list")) {
        return addUrlLists(c, c->trackers, pair, "Unable to get child for announce-list\n",
                           "Unable to get child for announce list\n",
                           "Announcement List URL %d:[%s]\n");
    } else if (keyIs(doc, pair.key, "reliable")) {
        if (isPlainText(pair) && pair.length > 0) {
            URLList_GetCount(c->reliables, &count);
            Debug_Print("Reliable URL %d:[%s]\n", count, pair.text);
            URLList_Add(c->reliables, pair.text);
            if (!c->firstReliable[0])
                String_Copy(c->firstReliable, pair.text, sizeof c->firstReliable);
        }
    } else if (keyIs(doc, pair.key, "reliable-id")) {
        URLListEntry* last = nullptr;
        // The id attaches to the reliable URL added last, so it takes effect only after a reliable
        // or list key.
        if (isPlainText(pair) && pair.length > 0 && URLList_GetLast(c->reliables, &last)) {
            const char* url = "";
            URLList_GetURL(c->reliables, last, &url);
            URLList_GetCount(c->reliables, &count);
            Debug_Print("Reliable URL %d:[%s] id[%s]\n", count, url, pair.text);
            URLList_SetExtra(c->reliables, last, pair.text);
        }
    } else if (keyIs(doc, pair.key, "reliable-list")) {
        return addUrlLists(c, c->reliables, pair, "Unable to get child for reliable list\n",
                           "Unable to get child for reliable list\n",
                           "Reliable List URL %d:[%s]\n");
    } else if (keyIs(doc, pair.key, "reliable-list-id")) {
        return addReliableIds(c, pair);
    } else if (keyIs(doc, pair.key, "url-list")) {
        return addWebSeeds(c, pair);
    } else if (keyIs(doc, pair.key, "creation date")) {
        int64_t date = 0;
        // A value that is not a plain count leaves the default from resetDescriptor, which is the
        // load time.
        if (readCount(pair, &date)) {
            char text[64];
            c->creationDate = date;
            timeText(date, text, sizeof text);
            Debug_Print("Creation date set to %I64d (%s)\n", date, text);
        }
    } else if (keyIs(doc, pair.key, "comment")) {
        Debug_Print("Comment %d:[%s]\n", pair.length, pair.text);
    } else if (keyIs(doc, pair.key, "created by")) {
        Debug_Print("Created By %d:[%s]\n", pair.length, pair.text);
    } else if (keyIs(doc, pair.key, "info")) {
        // A second info dictionary fails the load, as duplicate info keys do.
        if (!firstTime(infoSeen, 1, doc, pair.key)) return 0;
        return interpretInfo(c, pair);
    } else {
        logUnknown(doc, "Unknown root field [T:%d] %d:[%s]\n", pair.key);
    }
    return 1;
}

static int interpret(Content* c) {
    MetaMember* root = nullptr;
    MetaMember* key = nullptr;
    int type = 0;
    if (!MetaFile_GetRoot(c->meta, &root)) {
        Debug_Print("Unable to get first member from buffer\n");
        return 0;
    }
    // The root must be a dictionary with at least one member.
    MetaFile_GetType(c->meta, root, &type);
    if (type != META_DICTIONARY) {
        Debug_Print("Unexpected first member type [%d]\n", type);
        return 0;
    }
    if (!MetaFile_GetChild(c->meta, root, &key)) {
        Debug_Print("Unable to get child\n");
        return 0;
    }
    int infoSeen = 0;
    for (; key; MetaFile_GetNext(c->meta, key, &key)) {
        MetaMember* value = nullptr;
        MetaFile_GetNext(c->meta, key, &value);
        if (!interpretRootKey(c, pairOf(c->meta, key, value), &infoSeen)) return 0;
        key = value;
    }
    // Without an info dictionary there is no hash and there are no pieces.
    if (!infoSeen) {
        Debug_Print("Unable to find info dictionary\n");
        return 0;
    }
    settleWebSeedRules(c);
    return 1;
}

// ---- Load
// ----------------------------------------------------------------------------------------

static int64_t pieceSize(Content* c, int index) {
    // Only the last piece can be short. With 100000 bytes in pieces of 32768, piece 3 starts at
    // 98304 and holds 1696. Indexes past the end give zero or less, so callers check them first.
    int64_t total = 0;
    FileList_GetTotalLength(c->files, &total);
    int64_t start = (int64_t)index * c->pieceLength;
    int64_t rest = total - start;
    return rest < c->pieceLength ? rest : c->pieceLength;
}

int Content_Recount(Content* content) {
    CHECK_HANDLE(content, ContentTag);
    content->bytesLeft = 0;
    content->bytesSkipped = 0;
    // An unwanted piece counts as skipped even when it is had; a wanted piece counts as left only
    // until it is had.
    for (int i = 0; i < content->pieceCount; i++) {
        if (!BitField_Get(content->wanted, i))
            content->bytesSkipped += pieceSize(content, i);
        else if (!BitField_Get(content->have, i))
            content->bytesLeft += pieceSize(content, i);
    }
    return 1;
}

static int placeFolder(Content* c) {
    int count = 0;
    FileList_GetCount(c->files, &count);
    // A single file names itself and needs no folder. Several files go in a folder named after the
    // torrent, or after the loaded name when the torrent gives none.
    if (count == 1) {
        FileMember* only = nullptr;
        FileList_GetFirst(c->files, &only);
        FileList_GetPath(c->files, only, c->fileName, sizeof c->fileName);
        c->saveFolder[0] = 0;
        return 1;
    }
    char folder[CONTENT_TEXT_SIZE];
    FileList_GetTorrentName(c->files, folder, sizeof folder);
    if (!folder[0] && !Path_GetFileName(c->name, folder, sizeof folder, 1)) return 0;
    c->fileName[0] = 0;
    return copyPath(c->saveFolder, folder, 1);
}

// Tiny pieces only multiply per-piece costs, and our bit field must fit in
// one message: such torrents are refused before anything is set up.
static int checkPieces(Content* c) {
    if (c->pieceLength < CONTENT_MIN_PIECE_LENGTH) {
        Debug_Print("Unable to use pieces of %d bytes (at least %d)\n", c->pieceLength,
                    (int)CONTENT_MIN_PIECE_LENGTH);
        return 0;
    }
    int count = c->hashLength / CONTENT_HASH_SIZE;
    if (count > CONTENT_MAX_PIECES) {
        Debug_Print("Unable to use a torrent of %d pieces (at most %d)\n", count,
                    (int)CONTENT_MAX_PIECES);
        return 0;
    }
    return 1;
}

static int setUp(Content* c) {
    // Each hash stands for one piece.
    c->pieceCount = c->hashLength / CONTENT_HASH_SIZE;
    // The slice size may have been set before the piece length was known.
    if (c->pieceLength < c->sliceSize) c->sliceSize = c->pieceLength;
    Debug_Print("Slice size set to %d\n", c->sliceSize);
    FileList_SetPieceLength(c->files, c->pieceLength);
    if (!FileList_Build(c->files, c->meta)) return 0;
    FileList_Dump(c->files);
    int64_t total = 0;
    FileList_GetTotalLength(c->files, &total);
    // The files' length must need exactly one piece per hash. For example, 100000 bytes in pieces
    // of 32768 need 4 pieces, so the hash string must hold 4 hashes.
    int64_t implied = (total + c->pieceLength - 1) / c->pieceLength;
    if (implied != c->pieceCount) {
        Debug_Print("Mismatch on partial left [%I64d != %d]\n", implied, c->pieceCount);
        return 0;
    }
    if (c->pieceCount == 0) {
        Debug_Print("Torrent holds no data\n");
        return 0;
    }
    BitField_SetSize(c->have, c->pieceCount);
    BitField_SetSize(c->wanted, c->pieceCount);
    // Every piece starts out wanted. The have set is cleared after the folder is placed, and
    // Recount then sets bytesLeft to the whole content.
    BitField_SetAll(c->wanted);
    BitField_SetSize(c->verifying, c->pieceCount);
    BitField_ClearAll(c->verifying);
    if (!placeFolder(c)) return 0;
    BitField_ClearAll(c->have);
    return Content_Recount(c);
}

static void resetDescriptor(Content* c) {
    // The load time stands as the creation date unless the metainfo gives one.
    c->creationDate = (int64_t)std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    // Clears everything a load fills in, so a failed load leaves no part of an earlier torrent
    // behind. Settings such as the slice size and the source are kept.
    c->scanPosition = 0;
    c->failures = 0;
    c->isPrivate = 0;
    c->closed = 0;
    c->multiFile = 0;
    c->v2Only = 0;
    c->pieceLength = CONTENT_DEFAULT_PIECE_LENGTH;
    c->firstReliable[0] = 0;
    c->infoHashText[0] = 0;
    memset(c->infoHash, 0, sizeof c->infoHash);
    memset(c->mungeMask, 0, sizeof c->mungeMask);
    clearHashes(c);
    URLList_Clear(c->trackers);
    URLList_Clear(c->reliables);
    BitField_SetSize(c->have, 0);
    BitField_SetSize(c->wanted, 0);
    BitField_SetSize(c->verifying, 0);
    c->ready->clear();
    c->written->clear();
    FileList_Reset(c->files);
}

// One blocking request; the body is capped at the size of the largest
// torrent file we accept.
static int fetchUrl(Content* c) {
    // The WebGet is made on first use and kept. It is closed and its headers are cleared before
    // each fetch, so nothing from an earlier request carries over.
    if (!c->web && !WebGet_Create(&c->web)) return 0;
    WebGet_Close(c->web, 1);
    WebGet_ClearHeaders(c->web);
    if (c->userAgent[0]) WebGet_AddHeader(c->web, "User-Agent", c->userAgent);
    // An empty proxy setting means no proxy.
    WebGet_SetProxy(c->web, c->proxy[0] ? c->proxy : nullptr);
    int success = 0;
    WebGet_Fetch(c->web, c->source, METAFILE_MAX_INPUT, &success);
    if (!success) {
        int status = 0;
        char text[CONTENT_TEXT_SIZE] = "";
        WebGet_GetStatus(c->web, &status);
        WebGet_GetStatusText(c->web, text, sizeof text);
        Debug_Print("Unable to retrieve URL [%s] [%d:%s]", c->source, status, text);
        return 0;
    }
    // The name comes from the server's answer when it gives one; otherwise it is left empty.
    if (!WebGet_GetFileName(c->web, c->name, sizeof c->name)) c->name[0] = 0;
    const uint8_t* body = nullptr;
    uint64_t length = 0;
    if (!WebGet_GetBody(c->web, &body, &length) ||
        !MetaFile_LoadBuffer(c->meta, body, (int64_t)length)) {
        Debug_Print("Unable to load meta buffer\n");
        return 0;
    }
    return 1;
}

static int fetch(Content* c) {
    switch (c->sourceKind) {
    case CONTENT_SOURCE_FILE:
        // The name is the source file's own name.
        Path_GetFileName(c->source, c->name, sizeof c->name, 0);
        if (MetaFile_LoadFile(c->meta, c->source)) return 1;
        Debug_Print("Unable to load meta file [%s]\n", c->source);
        return 0;
    case CONTENT_SOURCE_FOLDER:
        Debug_Print("You cannot initialize from a directory\n");
        return 0;
    case CONTENT_SOURCE_URL:
        return fetchUrl(c);
    default:
        Debug_Print("Unknown source type (%d)\n", c->sourceKind);
        return 0;
    }
}

static int interpretLoaded(Content* content);

int Content_Load(Content* content) {
    CHECK_HANDLE(content, ContentTag);
    // The reset comes first, so a fetch that fails leaves an empty descriptor.
    resetDescriptor(content);
    if (!fetch(content)) return 0;
    return interpretLoaded(content);
}

int Content_LoadBuffer(Content* content, const void* bytes, int64_t length) {
    CHECK_HANDLE(content, ContentTag);
    CHECK_POINTER(bytes);
    resetDescriptor(content);
    // A buffer has no source file, so there is no name.
    content->name[0] = 0;
    if (!MetaFile_LoadBuffer(content->meta, bytes, length)) {
        Debug_Print("Unable to load meta buffer\n");
        return 0;
    }
    return interpretLoaded(content);
}

// Everything after the metainfo's bytes are parsed, whatever their source.
static int interpretLoaded(Content* content) {
    Debug_Print("Source filename set to %d:[%s]\n", content->sourceKind, content->name);
    char extension[STORAGE_EXTENSION_SIZE] = "";
    if (content->storage)
        Storage_GetPartialExtension(content->storage, extension, sizeof extension);
    if (extension[0]) Debug_Print("Partial files will have extension [%s]\n", extension);
    if (!interpret(content)) {
        Debug_Print("Unable to process meta info\n");
        if (content->v2Only)
            Debug_Print("Unable to use a torrent made for BitTorrent v2 only: it has no v1 piece "
                        "hashes (v1 and hybrid torrents are supported)\n");
        return 0;
    }
    // Checked before setUp, so a torrent with tiny pieces or too many pieces is refused before any
    // file is built.
    if (!checkPieces(content)) return 0;
    if (!setUp(content)) {
        Debug_Print("Unable to setup filesystem\n");
        return 0;
    }
    // The munge mask is a digest of the info hash, made with the content's own hasher once loading
    // has succeeded.
    Sha1_Reset(content->sha);
    Sha1_Update(content->sha, content->infoHash, CONTENT_HASH_SIZE);
    Sha1_Final(content->sha);
    Sha1_GetDigest(content->sha, content->mungeMask, sizeof content->mungeMask);
    return 1;
}

// ---- Piece I/O and verification
// ---------------------------------------------------------------------

static int stopRequested(Content* c) {
    if (!c->stop) return 0;
    int signalled = 0;
    // A zero timeout only polls. A wait that fails counts as a stop, which ends the scan.
    if (!Event_Wait(c->stop, &signalled, 0, __FILE__, __LINE__)) return 1;
    return signalled;
}

static int validBlock(Content* c, int index, int offset, int length) {
    // A block must lie inside one piece. In a last piece of 1696 bytes, offset 1024 with length
    // 1024 ends at 2048 and is refused; a length of 0 passes.
    if (index < 0 || index >= c->pieceCount || offset < 0 || length < 0 ||
        (int64_t)offset + length > pieceSize(c, index)) {
        Debug_Print("Block outside the content [%d:%d:%d]\n", index, offset, length);
        return 0;
    }
    return 1;
}

int Content_ReadBlock(Content* content, void* buffer, int index, int offset, int length) {
    CHECK_HANDLE(content, ContentTag);
    CHECK_POINTER(buffer);
    if (!validBlock(content, index, offset, length)) return 0;
    // Pieces lie back to back, so the file offset is index * pieceLength + offset.
    return FileList_Read(content->files, buffer, (int64_t)index * content->pieceLength + offset,
                         length);
}

// ---- Slices written of the pieces in progress

static int sliceCount(Content* c, int index) {
    // Rounds up: a 1696-byte piece with slices of 16384 has one slice. A zero slice size gives
    // none.
    return c->sliceSize > 0 ? (int)((pieceSize(c, index) + c->sliceSize - 1) / c->sliceSize) : 0;
}

// Marks the slices that the written range covers whole.
static void noteWritten(Content* c, int index, int offset, int length) {
    // Pieces already had need no tracking. A piece's entry is made on the first write into it.
    if (BitField_Get(c->have, index) || c->sliceSize <= 0) return;
    std::vector<bool>& slices = (*c->written)[index];
    if (slices.empty()) slices.assign((size_t)sliceCount(c, index), false);
    int64_t size = pieceSize(c, index);
    // Only slices that the range covers whole are marked, starting at the offset rounded up. With
    // slices of 16384, a write at offset 8192 of 32768 bytes ends at 40960 and marks only slice 1,
    // since slice 2 ends at 49152.
    for (int slice = (offset + c->sliceSize - 1) / c->sliceSize; slice < (int)slices.size();
         slice++) {
        int64_t start = (int64_t)slice * c->sliceSize;
        // The last slice ends at the piece's end, so a write that reaches it marks that shorter
        // slice.
        int64_t end = start + c->sliceSize < size ? start + c->sliceSize : size;
        if (end > (int64_t)offset + length) break;
        slices[(size_t)slice] = true;
    }
}

// 1 when every slice of the piece was written; slices wholly in pad files are
// zeros never asked for, unless the whole piece is padding.
static int allWritten(Content* c, int index) {
    // A piece with no entry has no written slices, so only padding can make it complete.
    auto found = c->written->find(index);
    int64_t size = pieceSize(c, index), start = (int64_t)index * c->pieceLength;
    int allPadding = FileList_IsPadding(c->files, start, size);
    for (int slice = 0; slice < sliceCount(c, index); slice++) {
        if (found != c->written->end() && found->second[(size_t)slice]) continue;
        int64_t offset = (int64_t)slice * c->sliceSize;
        int64_t length = offset + c->sliceSize < size ? c->sliceSize : size - offset;
        if (!allPadding && FileList_IsPadding(c->files, start + offset, length)) continue;
        return 0;
    }
    return 1;
}

int Content_WriteBlock(Content* content, const void* buffer, int index, int offset, int length) {
    CHECK_HANDLE(content, ContentTag);
    CHECK_POINTER(buffer);
    if (!validBlock(content, index, offset, length)) return 0;
    // A failed write marks nothing, so the piece is never taken as complete on its account.
    if (!FileList_Write(content->files, buffer, (int64_t)index * content->pieceLength + offset,
                        length))
        return 0;
    noteWritten(content, index, offset, length);
    return 1;
}

static uint8_t* chunkBuffer(Content* c) {
    // Made once and kept until Content_Delete.
    if (!c->buffer) c->buffer = (uint8_t*)MEMORY_ALLOC(SCAN_CHUNK);
    return c->buffer;
}

static const uint8_t* expectedHash(Content* c, int index) {
    // Hashes lie back to back in piece order, CONTENT_HASH_SIZE bytes per piece.
    return c->hashes + (int64_t)index * CONTENT_HASH_SIZE;
}

// Hashes a piece read from the files into `digest`; 0 when it cannot be read.
static int hashPiece(Content* c, int index, uint8_t* digest) {
    uint8_t* buffer = chunkBuffer(c);
    int64_t start = (int64_t)index * c->pieceLength, size = pieceSize(c, index);
    Sha1_Reset(c->sha);
    // Reads in chunks of SCAN_CHUNK: a piece of 4 MiB takes four reads into the same buffer.
    for (int64_t done = 0; done < size;) {
        int64_t part = size - done < SCAN_CHUNK ? size - done : SCAN_CHUNK;
        if (!FileList_Read(c->files, buffer, start + done, part)) return 0;
        Sha1_Update(c->sha, buffer, part);
        done += part;
    }
    Sha1_Final(c->sha);
    return Sha1_GetDigest(c->sha, digest, CONTENT_HASH_SIZE);
}

int Content_VerifyPiece(Content* content, int index) {
    CHECK_HANDLE(content, ContentTag);
    uint8_t digest[CONTENT_HASH_SIZE];
    // Returns 0 when the piece matches and 1 when it does not or cannot be read, the opposite of
    // most calls here. An invalid index counts as a mismatch.
    if (index < 0 || index >= content->pieceCount || !hashPiece(content, index, digest)) {
        Debug_Print("Unable to get hash value for index [%d]\n", index);
        return 1;
    }
    if (memcmp(digest, expectedHash(content, index), CONTENT_HASH_SIZE) == 0) return 0;
    char expected[CONTENT_HASH_SIZE * 2 + 1], computed[CONTENT_HASH_SIZE * 2 + 1];
    String_BytesToHex(expectedHash(content, index), CONTENT_HASH_SIZE, expected, sizeof expected);
    String_BytesToHex(digest, CONTENT_HASH_SIZE, computed, sizeof computed);
    String_Upper(expected);
    String_Upper(computed);
    Content_Message(content, "Piece failed (%d) integrity check [%d] [%s != %s]", content->failures,
                    index, expected, computed);
    return 1;
}

static int resumeEnabled(Content* c) {
    int enabled = 0;
    // Without a kickstart, resume files are off.
    if (c->kickstart) Kickstart_IsEnabled(c->kickstart, &enabled);
    return enabled;
}

// The resume file claims pieces, so every byte it claims must be on disk
// first. A piece joins the have set only once its own bytes were written, so
// what counts is that nothing is left unwritten now; failures that a later
// retry made good do not stop the save.
static int saveResume(Content* c) {
    int synced = FileList_SyncAll(c->files);
    if (!synced) {
        int failures = 0;
        FileList_GetWriteFailures(c->files, &failures);
        Debug_Print("Acceleration skipped due to write failures (%d)\n", failures);
        return 0;
    }
    return Kickstart_SaveBase(c->kickstart, c);
}

// A piece whose hash matched: counted once its bytes are on disk.
static int acceptPiece(Content* content, int index) {
    // A matching hash is not enough: FileList_PieceDone must confirm the bytes are written.
    // Otherwise the piece is not had and is never claimed by a resume file.
    if (!FileList_PieceDone(content->files, index)) {
        Content_Message(content, "Piece not written to disk [%d]", index);
        return 0;
    }
    BitField_Set(content->have, index);
    content->bytesLeft -= pieceSize(content, index);
    int missing = 0;
    BitField_GetMissing(content->have, &missing);
    Content_Message(content, "Piece passes authentication [%d] [%d left] [%I64dk]", index, missing,
                    content->bytesLeft / 1024);
    FileList_MarkCompleted(content->files, content->have, 1, index);
    // The resume file is saved as soon as the last piece is had.
    if (missing == 0 && resumeEnabled(content)) saveResume(content);
    return 1;
}

int Content_AuthenticatePiece(Content* content, int index, int* failed) {
    // Returns 1 when the piece is had now or was had already. Returns 0 with *failed set on a hash
    // mismatch, and 0 with *failed clear for a bad index or bytes not on disk.
    CHECK_HANDLE(content, ContentTag);
    CHECK_POINTER(failed);
    *failed = 0;
    if (index < 0 || index >= content->pieceCount) {
        Debug_Print("Piece index invalid [%d]\n", index);
        return 0;
    }
    if (BitField_Get(content->have, index)) {
        Content_Message(content, "Piece authenticated already [%d]", index);
        return 1;
    }
    if (Content_VerifyPiece(content, index)) {
        content->failures++;
        *failed = 1;
        return 0;
    }
    return acceptPiece(content, index);
}

// ---- Verification on the owner's hashing thread ---------------------------------------

int Content_SetVerifier(Content* content, Verifier* verifier) {
    CHECK_HANDLE(content, ContentTag);
    // A null verifier makes every submitted piece hash on this thread.
    content->verifier = verifier;
    return 1;
}

// Reads the piece back (from the block cache, mostly) into a copy the
// verifier takes over; null when it cannot be read.
static uint8_t* copyOfPiece(Content* c, Verifier* verifier, int index, int64_t* size) {
    *size = pieceSize(c, index);
    // The buffer comes from the verifier. It goes back to the verifier on a failed read; otherwise
    // it passes to whoever submits it.
    uint8_t* copy = Verifier_TakeBuffer(verifier, *size);
    if (FileList_Read(c->files, copy, (int64_t)index * c->pieceLength, *size)) return copy;
    Verifier_ReleaseBuffer(verifier, copy, *size);
    return nullptr;
}

static int submitToVerifier(Content* c, int index, int kind, uint64_t serial) {
    // 0 tells the caller to hash here. That happens with no verifier, with an unreadable piece, or
    // with a refused submission, whose buffer is released first.
    if (!c->verifier) return 0;
    int64_t size = 0;
    uint8_t* copy = copyOfPiece(c, c->verifier, index, &size);
    if (!copy) return 0;
    if (Verifier_Submit(c->verifier, index, copy, size, expectedHash(c, index), kind, serial))
        return 1;
    Verifier_ReleaseBuffer(c->verifier, copy, size);
    return 0;
}

int Content_SubmitPiece(Content* content, int index, int kind, uint64_t serial) {
    CHECK_HANDLE(content, ContentTag);
    if (index < 0 || index >= content->pieceCount) {
        Debug_Print("Piece index invalid [%d]\n", index);
        return 0;
    }
    // A piece already being hashed is not submitted twice.
    if (BitField_Get(content->verifying, index)) return 1;
    // Another connection may still bring some of its slices (the end game asks
    // for blocks twice): its last writer submits it again.
    if (!BitField_Get(content->have, index) && !allWritten(content, index)) {
        Debug_Print("Piece not written in full yet [%d]\n", index);
        return 1;
    }
    // The bit is set before hashing starts and cleared only by settle, which drops outcomes for
    // pieces without it.
    BitField_Set(content->verifying, index);
    if (BitField_Get(content->have, index) || !submitToVerifier(content, index, kind, serial)) {
        // A piece already had matches outright, and an unreadable one counts as corrupt because
        // VerifyPiece reports it as failed. Results found here wait in ready, so they reach the
        // caller through CollectVerified just like the verifier's.
        int matched = BitField_Get(content->have, index) || !Content_VerifyPiece(content, index);
        content->ready->push_back(VerifierOutcome{index, matched, kind, serial, {0}});
    }
    return 1;
}

// Settles one outcome: a matching piece joins the have set as a piece
// checked here would.
static void settle(Content* c, const VerifierOutcome& outcome, ContentVerified verified,
                   void* context) {
    int index = outcome.Index;
    // An outcome for an index out of range or no longer being verified is dropped without a
    // callback.
    if (index < 0 || index >= c->pieceCount || !BitField_Get(c->verifying, index)) return;
    BitField_Clear(c->verifying, index);
    // Settled either way: a corrupt piece is fetched again in full.
    c->written->erase(index);
    // Stays discarded when the hash matched but acceptPiece found the bytes were not on disk.
    int result = CONTENT_PIECE_DISCARDED;
    if (BitField_Get(c->have, index)) {
        result = CONTENT_PIECE_VERIFIED;
    } else if (!outcome.Matched) {
        c->failures++;
        Content_Message(c, "Piece failed (%d) integrity check [%d]", c->failures, index);
        result = CONTENT_PIECE_CORRUPT;
    } else if (acceptPiece(c, index)) {
        result = CONTENT_PIECE_VERIFIED;
    }
    if (verified) verified(context, index, result, outcome.Kind, outcome.Serial);
}

int Content_CollectVerified(Content* content, ContentVerified verified, void* context) {
    CHECK_HANDLE(content, ContentTag);
    std::vector<VerifierOutcome> outcomes;
    // Taken out first, so pieces submitted from within the callbacks go into a fresh list and
    // settle on the next call.
    outcomes.swap(*content->ready);
    if (content->verifier) {
        VerifierOutcome batch[64];
        int count = 0;
        // The verifier is drained in batches of 64 until one comes back short.
        do {
            Verifier_Collect(content->verifier, batch, 64, &count);
            outcomes.insert(outcomes.end(), batch, batch + count);
        } while (count == 64);
    }
    for (const VerifierOutcome& outcome : outcomes)
        settle(content, outcome, verified, context);
    return 1;
}

int Content_FinishVerifying(Content* content, ContentVerified verified, void* context) {
    CHECK_HANDLE(content, ContentTag);
    // Waits until the verifier holds no work, so every piece submitted so far is settled on
    // return.
    if (content->verifier) Verifier_WaitIdle(content->verifier);
    return Content_CollectVerified(content, verified, context);
}

int Content_IsVerifying(Content* content) {
    CHECK_HANDLE(content, ContentTag);
    // Non-zero while any piece is between SubmitPiece and settle.
    return BitField_IsEmpty(content->verifying) ? 0 : 1;
}

// ---- Scan
// ------------------------------------------------------------------------------------------------

// The scanning thread reads each wanted piece whole and hands it to hashing
// threads, one per other processor; when they are all busy (their queue is
// full) it hashes the piece itself. Reading and hashing overlap, and every
// core hashes.
const int64_t SCAN_QUEUE_BYTES = 32 * 1024 * 1024;

struct ScanState {
    Content* content;
    Verifier* helpers; // no threads on a single processor
    // Pieces that failed in this scan, kept apart from the content's total.
    int failed;
};

static void noteScanned(ScanState* scan, int index, int matched) {
    Content* c = scan->content;
    // A scanned piece is already on disk, so a match joins the have set without acceptPiece's
    // write check or resume save.
    if (matched) {
        Debug_Print("Check block: %5d/%d -- Pass\n", index, c->pieceCount);
        BitField_Set(c->have, index);
        c->bytesLeft -= pieceSize(c, index);
        return;
    }
    Debug_Print("Check block: %5d/%d -- Failed\n", index, c->pieceCount);
    scan->failed++;
    c->failures++;
}

static void collectScanned(ScanState* scan) {
    VerifierOutcome batch[64];
    int count = 0;
    do {
        // Runs in batches of 64 until a short one comes back. It is called after each piece, so
        // the have set grows as the scan goes.
        Verifier_Collect(scan->helpers, batch, 64, &count);
        for (int i = 0; i < count; i++)
            noteScanned(scan, batch[i].Index, batch[i].Matched);
    } while (count == 64);
}

static void scanPiece(ScanState* scan, int index) {
    Content* c = scan->content;
    int64_t size = 0;
    uint8_t* copy = copyOfPiece(c, scan->helpers, index, &size);
    // An unreadable piece counts as failed.
    if (!copy) {
        noteScanned(scan, index, 0);
        return;
    }
    // Submitted pieces are noted when collected. When the helpers refuse a piece, it is hashed
    // here with the content's hasher and its copy is released.
    if (Verifier_Submit(scan->helpers, index, copy, size, expectedHash(c, index), 0, 0)) return;
    uint8_t digest[CONTENT_HASH_SIZE];
    Sha1_Reset(c->sha);
    Sha1_Update(c->sha, copy, size);
    Sha1_Final(c->sha);
    Sha1_GetDigest(c->sha, digest, CONTENT_HASH_SIZE);
    Verifier_ReleaseBuffer(scan->helpers, copy, size);
    noteScanned(scan, index, memcmp(digest, expectedHash(c, index), CONTENT_HASH_SIZE) == 0);
}

static void endScan(ScanState* scan) {
    Verifier_WaitIdle(scan->helpers);
    collectScanned(scan);
    Verifier_Destroy(&scan->helpers);
}

int Content_Scan(Content* content) {
    CHECK_HANDLE(content, ContentTag);
    // Starts from nothing had, so bytesLeft is the full wanted size and each passing piece
    // subtracts its own size.
    BitField_ClearAll(content->have);
    Content_Recount(content);
    content->scanPosition = 0;
    ScanState scan = {content, nullptr, 0};
    // One helper per processor beyond this one. With a single processor there are none, and every
    // piece is hashed here.
    Verifier_Create(&scan.helpers, Thread_ProcessorCount() - 1);
    // Bounds the bytes waiting in the helpers' queue. Past that bound Submit refuses, and the
    // piece is hashed on this thread.
    Verifier_SetLimit(scan.helpers, SCAN_QUEUE_BYTES);
    for (int index = 0; index < content->pieceCount; index++) {
        if (stopRequested(content)) {
            // An aborted scan discards pending outcomes and leaves scanPosition short, so no
            // resume file follows.
            Verifier_Destroy(&scan.helpers);
            Debug_Print("Content scan aborted\n");
            return 0;
        }
        if (!BitField_Get(content->wanted, index))
            Debug_Print("Check block: %5d/%d -- Skip\n", index, content->pieceCount);
        else
            scanPiece(&scan, index);
        collectScanned(&scan);
        // Progress for GetScanPosition; it reaches pieceCount only when the loop ends.
        content->scanPosition = index + 1;
    }
    endScan(&scan);
    Debug_Print("Completed - (%d failed check)\n", scan.failed);
    FileList_CloseAll(content->files);
    return 1;
}

// ---- Prepare
// -----------------------------------------------------------------------------------------------

static int applyFileName(Content* c) {
    int count = 0;
    FileList_GetCount(c->files, &count);
    // Only a single-file torrent with a chosen file name is renamed; otherwise the paths from the
    // metainfo stand.
    if (count != 1 || !c->fileName[0]) return 1;
    FileMember* only = nullptr;
    FileList_GetFirst(c->files, &only);
    return FileList_SetPath(c->files, only, c->fileName);
}

int Content_Prepare(Content* content, int scan) {
    CHECK_HANDLE(content, ContentTag);
    if (!content->storage) FATAL("Content has no storage\n");
    // A content that was never loaded, or whose load failed, has no pieces.
    if (content->pieceCount == 0) {
        Debug_Print("Content is not loaded\n");
        return 0;
    }
    double started = Time_PreciseSeconds();
    content->scanPosition = 0;
    if (!FileList_SetFolder(content->files, content->saveFolder) || !applyFileName(content))
        return 0;
    // The resume file is checked against the files as they are, before
    // pre-allocation recreates a missing file or cuts a longer one.
    int restored = resumeEnabled(content) && Kickstart_LoadBase(content->kickstart, content);
    int progress = 0, existing = 0;
    if (!FileList_Open(content->files, &progress, &existing)) return 0;
    // The scan runs only when some files already existed, scanning was asked for and no resume
    // file restored the have set. Otherwise the have set stays as restored or empty, and only the
    // byte counts are redone.
    if (existing > 0 && scan && !restored) {
        if (!Content_Scan(content)) return 0;
    } else {
        Content_Recount(content);
    }
    FileList_MarkCompleted(content->files, content->have, 0, 0);
    // Marks preparation as complete, which closeStep needs before it saves a resume file.
    content->scanPosition = content->pieceCount;
    int had = 0;
    BitField_GetCount(content->have, &had);
    Content_Message(content, "Already/Total: %d/%d (%d existing/%I64d) (%.2f secs)", had,
                    content->pieceCount, existing, content->bytesLeft,
                    Time_PreciseSeconds() - started);
    return 1;
}

// ---- Query
// -----------------------------------------------------------------------------------------------------

int Content_GetPieceSize(Content* content, int index, int* size) {
    CHECK_HANDLE(content, ContentTag);
    CHECK_POINTER(size);
    *size = 0;
    // Out-of-range indexes give a size of 0 and return 0.
    if (index < 0 || index >= content->pieceCount) return 0;
    *size = (int)pieceSize(content, index);
    return 1;
}

// Defines a getter that copies one field out; each such getter returns 1.
#define CONTENT_GETTER(Name, Type, Field)                                                          \
    int Content_##Name(Content* content, Type* out) {                                              \
        CHECK_HANDLE(content, ContentTag);                                                         \
        CHECK_POINTER(out);                                                                        \
        *out = content->Field;                                                                     \
        return 1;                                                                                  \
    }

CONTENT_GETTER(GetSliceSize, int, sliceSize)
CONTENT_GETTER(GetPieceLength, int, pieceLength)
CONTENT_GETTER(GetPieceCount, int, pieceCount)
CONTENT_GETTER(GetTrackers, URLList*, trackers)
CONTENT_GETTER(GetReliables, URLList*, reliables)
CONTENT_GETTER(GetMetaFile, MetaFile*, meta)
CONTENT_GETTER(GetFileList, FileList*, files)
CONTENT_GETTER(GetHave, BitField*, have)
CONTENT_GETTER(GetWanted, BitField*, wanted)
CONTENT_GETTER(GetVerifying, BitField*, verifying)
// Pad files are no bytes of the user's: the figures leave them out.
static void userBytes(Content* c, int64_t* left, int64_t* skipped) {
    int64_t padLeft = 0, padSkipped = 0;
    FileList_GetPadCounts(c->files, c->have, c->wanted, &padLeft, &padSkipped);
    *left = c->bytesLeft - padLeft;
    *skipped = c->bytesSkipped - padSkipped;
}

int Content_GetLeft(Content* content, int64_t* left) {
    CHECK_HANDLE(content, ContentTag);
    CHECK_POINTER(left);
    int64_t skipped = 0;
    userBytes(content, left, &skipped);
    return 1;
}

int Content_GetSkipped(Content* content, int64_t* skipped) {
    CHECK_HANDLE(content, ContentTag);
    CHECK_POINTER(skipped);
    int64_t left = 0;
    userBytes(content, &left, skipped);
    return 1;
}

CONTENT_GETTER(GetFailures, int, failures)
CONTENT_GETTER(GetScanPosition, int, scanPosition)
CONTENT_GETTER(GetCreationDate, int64_t, creationDate)
CONTENT_GETTER(IsClosed, int, closed)
CONTENT_GETTER(IsPrivate, int, isPrivate)

int Content_GetFileCount(Content* content, int* count) {
    CHECK_HANDLE(content, ContentTag);
    return FileList_GetCount(content->files, count);
}

int Content_GetTotalLength(Content* content, int64_t* length) {
    CHECK_HANDLE(content, ContentTag);
    CHECK_POINTER(length);
    int64_t pads = 0;
    // Pad files are subtracted, so the total counts only the user's bytes.
    FileList_GetPadLength(content->files, &pads);
    if (!FileList_GetTotalLength(content->files, length)) return 0;
    *length -= pads;
    return 1;
}

static int copyHash(const uint8_t* hash, void* buffer, int size) {
    CHECK_POINTER(buffer);
    // The buffer must hold a whole hash; a smaller one receives nothing.
    if (size < CONTENT_HASH_SIZE) return 0;
    memcpy(buffer, hash, CONTENT_HASH_SIZE);
    return 1;
}

int Content_GetInfoHash(Content* content, void* buffer, int size) {
    CHECK_HANDLE(content, ContentTag);
    return copyHash(content->infoHash, buffer, size);
}

int Content_GetMungeMask(Content* content, void* buffer, int size) {
    CHECK_HANDLE(content, ContentTag);
    return copyHash(content->mungeMask, buffer, size);
}

static int copyText(const char* text, char* buffer, int size) {
    CHECK_POINTER(buffer);
    String_Copy(buffer, text, size);
    return 1;
}

int Content_GetInfoHashText(Content* content, char* buffer, int size) {
    CHECK_HANDLE(content, ContentTag);
    return copyText(content->infoHashText, buffer, size);
}

int Content_GetName(Content* content, char* buffer, int size) {
    CHECK_HANDLE(content, ContentTag);
    return copyText(content->name, buffer, size);
}

int Content_IsMultiFile(Content* content) {
    CHECK_HANDLE(content, ContentTag);
    return content->multiFile;
}

int Content_GetFirstReliable(Content* content, char* buffer, int size) {
    CHECK_HANDLE(content, ContentTag);
    return copyText(content->firstReliable, buffer, size);
}

int Content_GetStatus(Content* content, char* buffer, int size, int* count) {
    CHECK_HANDLE(content, ContentTag);
    CHECK_POINTER(count);
    *count = content->statusCount;
    return copyText(content->status, buffer, size);
}
