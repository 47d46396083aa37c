/*
 * Builds the list of a torrent's files from the metainfo's "info" dictionary and maps byte ranges
 * of the whole content onto those files. Every length and path component from the torrent is
 * checked before it is used. Members are pooled and linked in content order, each with its offset
 * and inclusive piece range, and after a build they are also indexed in an offset-sorted array for
 * binary search. The order of calls is: storage and cache are set once, Build lays out the
 * members, Open creates or checks the files, and then reads, writes, flushes, completion marking,
 * closing and erasing follow. I/O goes through the block cache when there is one, else straight to
 * storage. Pad files count in the total length but are never stored on disk.
 */
#include "BASE/filelist.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "BASE/cache.h"
#include "BASE/metafile.h"
#include "BASE/storage.h"
#include "platform/file.h"
#include "runtime/bitfield.h"
#include "runtime/file.h"
#include "runtime/pool.h"
#include "runtime/vela-core.h"
#include "runtime/winhelpr.h"

static const char FileListTag[] = "filelist.cpp";
static const char FileMemberTag[] = "filelist.cpp:member";

// Each piece costs 20 bytes of hash in the "pieces" string, so a torrent of the largest accepted
// input cannot describe more than MAX_PIECES pieces; addLength refuses any layout that would need
// more.
enum {
    MEMBER_GROW = 10,
    DEFAULT_PIECE_LENGTH = 65536,
    MD5_TEXT_SIZE = 33,
    MAX_PIECES = METAFILE_MAX_INPUT / 20, // as many as a torrent file can hash
};

// One file of the content. path is the relative path that storage is keyed by, while name starts
// as a copy of it and can be changed alone. offset is where the file starts in the content. The
// piece range is inclusive, and it is empty (lastPiece below firstPiece) for an empty file lying
// on a piece boundary.
struct FileMember {
    const char* ClassHandle;
    FileMember* next;
    char path[FILELIST_PATH_SIZE];
    char name[FILELIST_PATH_SIZE];
    int64_t length;
    int include;
    int completed;
    int64_t offset;
    int firstPiece;
    int lastPiece;
    int attributes; // FILELIST_ATTR_*
};
CLASS_HANDLE_FIRST(FileMember);

// folder is prefixed to every member path. ownFolder is 1 only when Build derived the folder from
// the torrent's name, which lets Erase remove it. singleLength holds the info "length" until
// finishSingle uses it. indexed is the entry count of byOffset, kept so the array is freed with
// its real size.
struct FileList {
    const char* ClassHandle;
    Storage* storage;
    Cache* cache;
    Event* stop;
    File* file;
    Pool* members;
    int pieceLength;
    int ownFolder;
    int locked;
    double lastRead;
    FileMember* first;
    FileMember* last;
    int count;
    FileMember** byOffset; // members in content order, for lookups by offset
    int indexed;
    char folder[FILELIST_PATH_SIZE];
    char torrentName[FILELIST_PATH_SIZE];
    char md5[MD5_TEXT_SIZE];
    int64_t total;
    int64_t padTotal; // bytes of the pad files in the total
    int64_t singleLength;
    int writeFailures; // failed writes of files no longer held by the cache
};
CLASS_HANDLE_FIRST(FileList);

static void checkMember(FileMember* member) {
    CHECK_HANDLE(member, FileMemberTag);
}

static void checkStorage(FileList* list) {
    if (!list->storage) FATAL("File list has no storage\n");
}

static int isPad(const FileMember* m) {
    return (m->attributes & FILELIST_ATTR_PAD) != 0;
}

// ---- Paths ----------------------------------------------------------------------------

// One component of a torrent path: a plain name, never a way out of the folder.
static int validComponent(const char* text, int length) {
    // The length is taken from the bencoded string, so an embedded NUL is possible and is refused
    // along with separators. For example "a/b", "..", "." and "" are all refused, while "..a" and
    // "a." pass.
    if (length <= 0 || length >= FILELIST_PATH_SIZE) return 0;
    if ((length == 1 && text[0] == '.') || (length == 2 && text[0] == '.' && text[1] == '.'))
        return 0;
    for (int i = 0; i < length; i++)
        if (text[i] == '/' || text[i] == '\\' || text[i] == 0) return 0;
    return 1;
}

// A relative path of components joined by "/".
static int validRelativePath(const char* path) {
    int length = String_Length(path);
    if (length == 0 || length >= FILELIST_PATH_SIZE) return 0;
    const char* start = path;
    // The path is split at each "/" and every piece must pass validComponent, so a leading or
    // trailing slash or "a//b" produces an empty component and is refused.
    for (const char* p = path;; p++) {
        if (*p == '/' || *p == 0) {
            if (!validComponent(start, (int)(p - start))) return 0;
            if (*p == 0) return 1;
            start = p + 1;
        }
    }
}

// The folder text is followed directly by the member's relative path, with nothing inserted
// between them. When the result would not fit, the buffer is emptied and 0 is returned, and
// callers then skip the member or fail.
static int logicalPath(FileList* list, FileMember* m, char* buffer, int size) {
    int needed = String_Length(list->folder) + String_Length(m->path);
    if (needed >= size) {
        Debug_Print("Path too long (%d) [%s%s]\n", needed, list->folder, m->path);
        if (size > 0) buffer[0] = 0;
        return 0;
    }
    String_Format(buffer, size, "%s%s", list->folder, m->path);
    return 1;
}

// ---- Members ---------------------------------------------------------------------------

static FileMember* newMember(FileList* list) {
    // The new member is appended at the tail with include set to 1. byOffset is not updated here,
    // and Build rebuilds it once every member is in.
    FileMember* m = (FileMember*)POOL_ALLOC(list->members, (int)sizeof(FileMember));
    memset(m, 0, sizeof(FileMember));
    m->ClassHandle = FileMemberTag;
    m->include = 1;
    if (list->last)
        list->last->next = m;
    else
        list->first = m;
    list->last = m;
    list->count++;
    return m;
}

// Here is a worked example with a piece length of 16. A file at offset 10 of length 20 covers
// pieces 0 to (10+20-1)/16 = 1. An empty file at offset 32 gets first 2 and last 1, which is an
// empty range. An empty file at offset 33 gets pieces 2 to 2.
static void setPieceRange(FileList* list, FileMember* m) {
    int64_t pl = list->pieceLength;
    m->firstPiece = (int)(m->offset / pl);
    m->lastPiece = m->length > 0 ? (int)((m->offset + m->length - 1) / pl)
                                 : (m->offset % pl == 0 ? m->firstPiece - 1 : m->firstPiece);
}

// The size given to the free is indexed, so this must run before indexed or count change.
static void freeIndex(FileList* list) {
    if (list->byOffset)
        list->byOffset =
            (FileMember**)MEMORY_FREE(list->byOffset, sizeof(FileMember*) * list->indexed);
    list->indexed = 0;
}

// Build appends members in offset order, so copying the linked list yields an array sorted by
// offset, which memberIndexAt's binary search depends on.
static void buildIndex(FileList* list) {
    freeIndex(list);
    if (!list->count) return;
    list->indexed = list->count;
    list->byOffset = (FileMember**)MEMORY_ALLOC(sizeof(FileMember*) * list->indexed);
    int i = 0;
    for (FileMember* m = list->first; m; m = m->next)
        list->byOffset[i++] = m;
}

// The first member with data beyond `offset`.
static int memberIndexAt(FileList* list, int64_t offset) {
    int low = 0, high = list->indexed;
    while (low < high) {
        int middle = low + (high - low) / 2;
        FileMember* m = list->byOffset[middle];
        if (m->offset + m->length <= offset)
            low = middle + 1;
        else
            high = middle;
    }
    while (low < list->indexed && list->byOffset[low]->length == 0)
        low++;
    return low < list->indexed ? low : -1;
}

// ---- Create and delete ---------------------------------------------------------------------

int FileList_Create(FileList** list) {
    CHECK_POINTER(list);
    FileList* l = MEMORY_NEW(FileList);
    l->ClassHandle = FileListTag;
    File_Create(&l->file);
    File_SetVerbose(l->file, 0);
    POOL_CREATE(&l->members);
    Pool_SetMemberSize(l->members, (int)sizeof(FileMember));
    Pool_SetGrowCount(l->members, MEMBER_GROW);
    *list = l;
    FileList_Reset(l);
    return 1;
}

// Reset runs first, so the members' files are closed in the cache and storage while their paths
// are still known.
void FileList_Delete(FileList** list) {
    CHECK_POINTER(list);
    FileList* l = *list;
    CHECK_HANDLE(l, FileListTag);
    FileList_Reset(l);
    Pool_Delete(&l->members);
    File_Delete(&l->file);
    *list = (FileList*)MEMORY_FREE(l, sizeof(FileList));
}

// When closing in the cache fails with no failures recorded, the failure still counts as one. With
// keepCounts set, the failures carry over into writeFailures, because the cache no longer holds
// this file's count after the close.
static void releaseMemberFiles(FileList* list, FileMember* m, int keepCounts) {
    char path[FILELIST_PATH_SIZE];
    if (isPad(m) || !list->storage || !logicalPath(list, m, path, sizeof path)) return;
    if (list->cache) {
        int failures = 0;
        Cache_GetWriteFailures(list->cache, path, &failures);
        if (!Cache_CloseFile(list->cache, path) && failures == 0) failures = 1;
        if (keepCounts) list->writeFailures += failures;
    }
    Storage_Close(list->storage, path, 0);
}

// The member files are released before the pool is reset, because their paths are needed for that.
// Storage, cache and stop event survive a reset, while the folder is cleared, so the folder must
// be set again after a rebuild.
int FileList_Reset(FileList* list) {
    CHECK_HANDLE(list, FileListTag);
    for (FileMember* m = list->first; m; m = m->next)
        releaseMemberFiles(list, m, 0);
    freeIndex(list);
    Pool_Reset(list->members);
    list->first = list->last = nullptr;
    list->count = 0;
    list->total = 0;
    list->padTotal = 0;
    list->singleLength = 0;
    list->ownFolder = 0;
    list->locked = 1;
    list->pieceLength = DEFAULT_PIECE_LENGTH;
    list->folder[0] = 0;
    list->torrentName[0] = 0;
    list->md5[0] = 0;
    list->writeFailures = 0;
    return 1;
}

// ---- Configure ---------------------------------------------------------------------------------

int FileList_SetStorage(FileList* list, Storage* storage, Cache* cache) {
    // Setting the storage twice is fatal. The cache may be null, and then all I/O goes directly to
    // storage.
    CHECK_HANDLE(list, FileListTag);
    CHECK_POINTER(storage);
    if (list->storage) FATAL("Base handle already set\n");
    list->storage = storage;
    list->cache = cache;
    return 1;
}

int FileList_SetStopEvent(FileList* list, Event* stop) {
    CHECK_HANDLE(list, FileListTag);
    list->stop = stop;
    return 1;
}

// The piece length is a divisor in setPieceRange and addLength, hence the check for zero and
// below. Build uses the current value, so it is set before building, and changing it later
// recomputes each member's range.
int FileList_SetPieceLength(FileList* list, int length) {
    CHECK_HANDLE(list, FileListTag);
    if (length <= 0) {
        Debug_Print("Piece length invalid (%d)\n", length);
        return 0;
    }
    list->pieceLength = length;
    for (FileMember* m = list->first; m; m = m->next)
        setPieceRange(list, m);
    return 1;
}

// The folder is normalised in a copy, so a failure leaves the old folder untouched. An empty
// folder is kept as is. A folder chosen this way is not the list's own, so Erase will not remove
// it.
int FileList_SetFolder(FileList* list, const char* folder) {
    CHECK_HANDLE(list, FileListTag);
    CHECK_POINTER(folder);
    char normal[FILELIST_PATH_SIZE];
    if (String_Length(folder) >= (int)sizeof normal) {
        Debug_Print("Folder too long [%s]\n", folder);
        return 0;
    }
    String_Copy(normal, folder, sizeof normal);
    if (normal[0] && !Path_Normalize(normal, sizeof normal, 1)) return 0;
    String_Copy(list->folder, normal, sizeof list->folder);
    list->ownFolder = 0;
    return 1;
}

int FileList_GetFolder(FileList* list, char* buffer, int size) {
    CHECK_HANDLE(list, FileListTag);
    CHECK_POINTER(buffer);
    String_Copy(buffer, list->folder, size);
    return 1;
}

// ---- Build
// ---------------------------------------------------------------------------------------

static int textIs(MetaFile* doc, MetaMember* key, const char* name) {
    const char* text = nullptr;
    int length = 0;
    MetaFile_GetText(doc, key, &text, &length);
    return length == String_Length(name) && String_EqualNoCase(text, name);
}

// Only a bencoded integer of 1 to 15 decimal digits is accepted. This refuses negative values,
// since '-' is not a digit, and keeps any single length below 10^15, far from the int64 limit.
static int readLength(MetaFile* doc, MetaMember* value, int64_t* out) {
    int type = 0;
    const char* text = nullptr;
    int length = 0;
    MetaFile_GetType(doc, value, &type);
    MetaFile_GetText(doc, value, &text, &length);
    *out = 0;
    if (type != META_INTEGER || length == 0 || length > 15) return 0;
    for (int i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9') return 0;
        *out = *out * 10 + (text[i] - '0');
    }
    return 1;
}

static void logUnknown(MetaFile* doc, const char* format, MetaMember* key) {
    int type = 0;
    const char* text = nullptr;
    int length = 0;
    MetaFile_GetType(doc, key, &type);
    MetaFile_GetText(doc, key, &text, &length);
    Debug_Print(format, type, length, text);
}

// Lengths come from the torrent: their sum, and the piece count it implies,
// must stay far from the integer limits.
static int addLength(FileList* list, int64_t length) {
    if (length > INT64_MAX / 2 - list->total) {
        Debug_Print("Total length overflow (%I64d + %I64d)\n", list->total, length);
        return 0;
    }
    list->total += length;
    if (list->total / list->pieceLength >= MAX_PIECES) {
        Debug_Print("Too many pieces (%I64d / %d)\n", list->total, list->pieceLength);
        return 0;
    }
    return 1;
}

// Joins a "path" list after checking every component.
static int readPath(MetaFile* doc, MetaMember* list, char* buffer, int size) {
    int type = 0;
    MetaFile_GetType(doc, list, &type);
    MetaMember* part = nullptr;
    if (type != META_LIST || !MetaFile_GetChild(doc, list, &part)) {
        Debug_Print("Path is not a list of names\n");
        return 0;
    }
    int depth = 0;
    for (; part; MetaFile_GetNext(doc, part, &part)) {
        if (++depth > FILELIST_MAX_DEPTH) {
            Debug_Print("Path deeper than %d components refused\n", (int)FILELIST_MAX_DEPTH);
            return 0;
        }
        const char* text = nullptr;
        int length = 0;
        MetaFile_GetType(doc, part, &type);
        MetaFile_GetText(doc, part, &text, &length);
        if (type != META_STRING || !validComponent(text, length)) {
            Debug_Print("Path component refused [%s] (%d)\n", type == META_STRING ? text : "",
                        length);
            return 0;
        }
    }
    return MetaFile_GetPath(doc, list, buffer, size);
}

// The letters of a file's "attr": "p" a pad file, "x" executable, "l" a
// link (kept as an ordinary file); others are ignored.
static int readAttributes(MetaFile* doc, MetaMember* value) {
    int type = 0, length = 0;
    const char* text = nullptr;
    MetaFile_GetType(doc, value, &type);
    MetaFile_GetText(doc, value, &text, &length);
    if (type != META_STRING) return 0;
    int attributes = 0;
    for (int i = 0; i < length; i++) {
        if (text[i] == 'p') attributes |= FILELIST_ATTR_PAD;
        if (text[i] == 'x') attributes |= FILELIST_ATTR_EXECUTABLE;
        if (text[i] == 'l') attributes |= FILELIST_ATTR_LINK;
    }
    return attributes;
}

// A dictionary's keys and values are siblings. The value is the key's next member, and after it is
// handled the key becomes the value, so the loop's GetNext reaches the following key. The file
// count is checked before a member is allocated. Both "length" and "path" are required, and the
// member's offset is the total before its own length is added.
static int buildEntry(FileList* list, MetaFile* doc, MetaMember* entry) {
    MetaMember* key = nullptr;
    int type = 0;
    MetaFile_GetType(doc, entry, &type);
    if (type != META_DICTIONARY || !MetaFile_GetChild(doc, entry, &key)) {
        Debug_Print("Unable to get child for file list\n");
        return 0;
    }
    if (list->count >= FILELIST_MAX_FILES) {
        Debug_Print("Too many files (%d)\n", list->count);
        return 0;
    }
    FileMember* m = newMember(list);
    int hasLength = 0, hasPath = 0;
    for (; key; MetaFile_GetNext(doc, key, &key)) {
        MetaMember* value = nullptr;
        if (!MetaFile_GetNext(doc, key, &value)) return 0;
        const char* text = nullptr;
        int length = 0;
        MetaFile_GetText(doc, value, &text, &length);
        if (textIs(doc, key, "length")) {
            Debug_Print("File Length %d:[%s]\n", length, text);
            if (!readLength(doc, value, &m->length)) {
                Debug_Print("File length invalid [%s]\n", text);
                return 0;
            }
            hasLength = 1;
        } else if (textIs(doc, key, "md5sum")) {
            // Per-file md5sum values are only logged and never kept.
            Debug_Print("MD5 Sum %d:[%s]\n", length, text);
        } else if (textIs(doc, key, "attr")) {
            m->attributes = readAttributes(doc, value);
            Debug_Print("Attributes %d:[%s]\n", length, text);
        } else if (textIs(doc, key, "path")) {
            if (!readPath(doc, value, m->path, sizeof m->path)) return 0;
            Debug_Print("Path name [%s]\n", m->path);
            String_Copy(m->name, m->path, sizeof m->name);
            hasPath = 1;
        } else {
            logUnknown(doc, "Unknown files field [T:%d] %d:[%s]\n", key);
        }
        key = value;
    }
    if (!hasLength || !hasPath) {
        Debug_Print("File entry without %s\n", hasLength ? "path" : "length");
        return 0;
    }
    m->offset = list->total;
    if (!addLength(list, m->length)) return 0;
    if (isPad(m)) list->padTotal += m->length;
    setPieceRange(list, m);
    return 1;
}

// A "files" value that is not a list, or is an empty list, fails the whole build.
static int buildFiles(FileList* list, MetaFile* doc, MetaMember* files) {
    int type = 0;
    MetaFile_GetType(doc, files, &type);
    MetaMember* entry = nullptr;
    if (type != META_LIST || !MetaFile_GetChild(doc, files, &entry)) {
        Debug_Print("Unable to get child for file list\n");
        return 0;
    }
    for (; entry; MetaFile_GetNext(doc, entry, &entry))
        if (!buildEntry(list, doc, entry)) return 0;
    return 1;
}

// The keys are walked as key/value sibling pairs, as in buildEntry.
static int buildInfo(FileList* list, MetaFile* doc, MetaMember* info) {
    MetaMember* key = nullptr;
    int type = 0;
    MetaFile_GetType(doc, info, &type);
    if (type != META_DICTIONARY || !MetaFile_GetChild(doc, info, &key)) {
        Debug_Print("Unable to get child for peer list\n");
        return 0;
    }
    for (; key; MetaFile_GetNext(doc, key, &key)) {
        MetaMember* value = nullptr;
        if (!MetaFile_GetNext(doc, key, &value)) return 0;
        const char* text = nullptr;
        int length = 0;
        MetaFile_GetText(doc, value, &text, &length);
        // These keys are read by the content, not by the file list, and are passed over without
        // logging.
        if (textIs(doc, key, "piece length") || textIs(doc, key, "pieces") ||
            textIs(doc, key, "private")) {
        } else if (textIs(doc, key, "length")) {
            Debug_Print("File Length %d:[%s]\n", length, text);
            if (!readLength(doc, value, &list->singleLength)) {
                Debug_Print("File length invalid [%s]\n", text);
                return 0;
            }
        } else if (textIs(doc, key, "md5sum")) {
            Debug_Print("MD5 Sum %d:[%s]\n", length, text);
            // The stored text is cut to MD5_TEXT_SIZE - 1 characters.
            String_Copy(list->md5, text, sizeof list->md5);
        } else if (textIs(doc, key, "name")) {
            Debug_Print("File name %d:[%s]\n", length, text);
            // An empty name is allowed here; a single-file torrent is refused later in
            // finishSingle, and a multi-file one gets an empty folder.
            if (length > 0 && !validComponent(text, length)) {
                Debug_Print("Torrent name refused [%s] (%d)\n", text, length);
                return 0;
            }
            String_Copy(list->torrentName, text, sizeof list->torrentName);
        } else if (textIs(doc, key, "files")) {
            if (!buildFiles(list, doc, value)) return 0;
        } else {
            logUnknown(doc, "Unknown info field [T:%d] %d:[%s]\n", key);
        }
        key = value;
    }
    return 1;
}

// A step of a path: the folder it starts from and the name it takes.
static std::string stepKey(int folder, const char* name, size_t length) {
    std::string key((const char*)&folder, sizeof folder);
    key.append(name, length);
    return key;
}

// Two files with one path, or a file that is also another file's folder,
// would write into each other. Pad files are never written, and their
// makers give the pads of one size the same name. Each path is walked as
// steps from folder to folder, each step looked up once, so time and memory
// stay in proportion to the length of the paths however deep they go.
static int pathsDistinct(FileList* list) {
    enum { FILE_STEP = -1 };
    std::unordered_map<std::string, int> steps; // to a folder's number or FILE_STEP
    int folders = 0;
    for (FileMember* m = list->first; m; m = m->next) {
        if (isPad(m)) continue;
        int folder = 0;
        const char* name = m->path;
        for (const char* slash = strchr(name, '/'); slash; slash = strchr(name, '/')) {
            auto [step, added] =
                steps.try_emplace(stepKey(folder, name, (size_t)(slash - name)), folders + 1);
            if (added) folders++;
            // The step was recorded as a file; for example "a" followed by "a/b" is refused here.
            if (step->second == FILE_STEP) {
                Debug_Print("Path is also a folder [%s]\n",
                            std::string(m->path, (size_t)(slash - m->path)).c_str());
                return 0;
            }
            folder = step->second;
            name = slash + 1;
        }
        // The last component is entered as a file. The insertion fails when the same path already
        // exists, or when this name is already a folder; for example "a/b" followed by "a" is
        // refused.
        if (!steps.try_emplace(stepKey(folder, name, strlen(name)), (int)FILE_STEP).second) {
            Debug_Print("Duplicate path refused [%s]\n", m->path);
            return 0;
        }
    }
    return 1;
}

// A single-file torrent becomes one member at offset 0. Its length is the info "length", which is
// 0 when that key is missing. The name must be a valid non-empty path.
static int finishSingle(FileList* list) {
    if (!validRelativePath(list->torrentName)) {
        Debug_Print("Torrent name refused [%s]\n", list->torrentName);
        return 0;
    }
    FileMember* m = newMember(list);
    String_Copy(m->path, list->torrentName, sizeof m->path);
    String_Copy(m->name, list->torrentName, sizeof m->name);
    m->length = list->singleLength;
    m->offset = 0;
    if (!addLength(list, m->length)) return 0;
    setPieceRange(list, m);
    return 1;
}

// Build appends to the current members and total, so a list is reset before building again.
// Success requires a root dictionary, a valid info dictionary, distinct paths and limits kept. On
// failure the index is not built.
int FileList_Build(FileList* list, MetaFile* document) {
    CHECK_HANDLE(list, FileListTag);
    CHECK_POINTER(document);
    MetaMember* root = nullptr;
    MetaMember* key = nullptr;
    int type = 0;
    if (!MetaFile_GetRoot(document, &root)) {
        Debug_Print("Unable to get first member from buffer\n");
        return 0;
    }
    MetaFile_GetType(document, root, &type);
    if (type != META_DICTIONARY) {
        Debug_Print("Unexpected first member type [%d]\n", type);
        return 0;
    }
    if (!MetaFile_GetChild(document, root, &key)) {
        Debug_Print("Unable to get child\n");
        return 0;
    }
    // Root keys that other parts of the program read; they are skipped without an "unknown" log.
    static const char* const skipped[] = {
        "announce", "creation date", "comment",       "created by",       "announce-list",
        "reliable", "reliable-id",   "reliable-list", "reliable-list-id", "url-list"};
    for (; key; MetaFile_GetNext(document, key, &key)) {
        MetaMember* value = nullptr;
        if (!MetaFile_GetNext(document, key, &value)) return 0;
        int known = 0;
        for (const char* name : skipped)
            if (textIs(document, key, name)) known = 1;
        if (textIs(document, key, "info")) {
            if (!buildInfo(list, document, value)) return 0;
        } else if (!known) {
            logUnknown(document, "Unknown root field [T:%d] %d:[%s]\n", key);
        }
        key = value;
    }
    // A list of files makes the torrent's name the folder, which replaces any folder set earlier
    // and marks it as the list's own. With no "files" entries, the single file is created from the
    // name and the info "length".
    if (list->count > 0) {
        char folder[FILELIST_PATH_SIZE];
        String_Copy(folder, list->torrentName, sizeof folder);
        if (folder[0] && !Path_Normalize(folder, sizeof folder, 1)) return 0;
        String_Copy(list->folder, folder, sizeof list->folder);
        list->ownFolder = 1;
    } else if (!finishSingle(list)) {
        return 0;
    }
    if (!pathsDistinct(list)) return 0;
    buildIndex(list);
    return 1;
}

// ---- Open
// -----------------------------------------------------------------------------------------

static int stopRequested(FileList* list) {
    if (!list->stop) return 0;
    int signalled = 0;
    if (!Event_Wait(list->stop, &signalled, 0, __FILE__, __LINE__)) return 1;
    return signalled;
}

static int isFileOfLength(const char* diskPath, int64_t length) {
    FileInfo info;
    if (!Path_Exists(diskPath, &info) || (info.attributes & FILE_ATTRIBUTE_FOLDER)) return 0;
    return info.size == length;
}

// A symbolic link below the save folder could lead this torrent's writes
// anywhere: each folder of the path, the file and its partial name must be
// real ones. (Links at or above the save folder are the user's choice.)
static int linkInTheWay(FileList* list, const char* path, const char* diskPath) {
    std::vector<std::string> steps;
    for (size_t i = strlen(list->folder); path[i]; i++)
        if (path[i] == '/') steps.emplace_back(path, i);
    steps.emplace_back(path);
    steps.emplace_back(diskPath);
    for (const std::string& step : steps) {
        if (!Platform_PathIsLink(step.c_str())) continue;
        Debug_Print("Symbolic link in the save folder refused [%s]\n", step.c_str());
        return 1;
    }
    return 0;
}

// Creates or completes one member's file; 0 when it could not be made.
static int prepareMember(FileList* list, FileMember* m, const char* path, const char* diskPath) {
    // After the file is allocated to the member's length, a file found larger is cut back to that
    // length. If the cut fails, the member counts as not made.
    if (!Storage_Allocate(list->storage, path, m->length)) {
        Debug_Print("Failure writing to [%s/%s]\n", path, diskPath);
        return 0;
    }
    int64_t size = 0;
    Storage_GetSize(list->storage, path, &size);
    if (size > m->length && !Storage_Truncate(list->storage, path, m->length)) return 0;
    return 1;
}

// Each member is tried even after an earlier one fails, and the result is then 0. progress is the
// piece where the current member starts. A non-empty file already at exactly its length counts as
// existing and is left unchanged. The stop event is polled only before creating a file, and a stop
// returns 0 at once.
int FileList_Open(FileList* list, int* progress, int* existing) {
    CHECK_HANDLE(list, FileListTag);
    CHECK_POINTER(progress);
    CHECK_POINTER(existing);
    checkStorage(list);
    *existing = 0;
    *progress = 0;
    int result = 1;
    int64_t before = 0;
    for (FileMember* m = list->first; m; m = m->next) {
        char path[FILELIST_PATH_SIZE], diskPath[FILELIST_PATH_SIZE];
        *progress = (int)(before / list->pieceLength);
        before += m->length;
        if (isPad(m)) continue;
        if (!logicalPath(list, m, path, sizeof path) ||
            !Storage_MapPath(list->storage, path, diskPath, sizeof diskPath, nullptr)) {
            result = 0;
            continue;
        }
        if (linkInTheWay(list, path, diskPath)) {
            result = 0;
            continue;
        }
        if (m->length > 0 && isFileOfLength(diskPath, m->length)) {
            (*existing)++;
        } else if (stopRequested(list)) {
            Debug_Print("FileList creation aborted\n");
            return 0;
        } else if (!prepareMember(list, m, path, diskPath)) {
            result = 0;
        }
        // The file is registered with the cache even when preparing it failed.
        if (list->cache) Cache_AddFile(list->cache, path, m->length, list->pieceLength);
    }
    return result;
}

// ---- Read and write
// ------------------------------------------------------------------------------

static int transfer(FileList* list, FileMember* m, int64_t offset, void* buffer, int64_t length,
                    int writing) {
    // A pad file's bytes are zeros by definition: never stored, never read.
    if (isPad(m)) {
        if (!writing) memset(buffer, 0, (size_t)length);
        return 1;
    }
    char path[FILELIST_PATH_SIZE];
    if (!logicalPath(list, m, path, sizeof path)) return 0;
    int ok;
    if (list->cache)
        ok = writing ? Cache_Write(list->cache, path, offset, buffer, length)
                     : Cache_Read(list->cache, path, offset, buffer, length);
    else
        ok = writing ? Storage_Write(list->storage, path, offset, buffer, length)
                     : Storage_Read(list->storage, path, offset, buffer, length);
    if (!ok && writing) list->writeFailures++;
    return ok;
}

static int contentIO(FileList* list, uint8_t* buffer, int64_t offset, int64_t length, int writing) {
    checkStorage(list);
    if (length == 0) return 1;
    // The bound is written as offset > total - length, so offset + length is never computed where
    // it could overflow.
    if (offset < 0 || length < 0 || offset > list->total - length) {
        Debug_Print("Location exceeds total size (%I64d > %I64d)\n", offset + length, list->total);
        return 0;
    }
    int index = memberIndexAt(list, offset);
    if (index < 0) {
        Debug_Print("Unable to find member for IO (%I64d:%I64d)\n", offset, length);
        return 0;
    }
    // Each chunk ends at the member's end or at the request's end, whichever comes first. For
    // example, with A [0,100) and B [100,250), 30 bytes at offset 90 become 10 bytes of A at file
    // offset 90 and then 20 bytes of B at file offset 0. An empty member met along the way gives a
    // zero-byte chunk.
    int64_t done = 0;
    for (;;) {
        FileMember* m = list->byOffset[index];
        int64_t at = offset + done;
        int64_t chunk = m->offset + m->length - at;
        if (chunk > length - done) chunk = length - done;
        if (!transfer(list, m, at - m->offset, buffer + done, chunk, writing)) {
            Debug_Print("I/O failed (%s) (%I64d)\n", m->path, chunk);
            return 0;
        }
        done += chunk;
        if (done == length) return 1;
        if (++index >= list->indexed) {
            Debug_Print("Unable to move to next member (%I64d)\n", offset + done);
            return 0;
        }
    }
}

// The buffer must hold length bytes. Bytes inside pad files read back as zeros.
int FileList_Read(FileList* list, void* buffer, int64_t offset, int64_t length) {
    CHECK_HANDLE(list, FileListTag);
    CHECK_POINTER(buffer);
    return contentIO(list, (uint8_t*)buffer, offset, length, 0);
}

int FileList_Write(FileList* list, const void* buffer, int64_t offset, int64_t length) {
    CHECK_HANDLE(list, FileListTag);
    CHECK_POINTER(buffer);
    return contentIO(list, (uint8_t*)buffer, offset, length, 1);
}

// The bounds test avoids computing offset + length. The time of the last read is recorded even for
// a zero-length read.
int FileList_ReadFile(FileList* list, FileMember* member, void* buffer, int64_t offset,
                      int64_t length) {
    CHECK_HANDLE(list, FileListTag);
    checkMember(member);
    CHECK_POINTER(buffer);
    checkStorage(list);
    if (offset < 0 || length < 0 || length > member->length - offset) {
        Debug_Print("Length beyond file size (%I64d > (%I64d - %I64d)\n", length, member->length,
                    offset);
        return 0;
    }
    list->lastRead = Time_Seconds();
    if (length == 0) return 1;
    return transfer(list, member, offset, buffer, length, 0);
}

// ---- Flush and completion
// ---------------------------------------------------------------------------

int FileList_FlushRange(FileList* list, int64_t offset, int64_t length) {
    CHECK_HANDLE(list, FileListTag);
    if (!list->cache || length <= 0) return 1;
    int clean = 1;
    int index = memberIndexAt(list, offset);
    for (; index >= 0 && index < list->indexed; index++) {
        FileMember* m = list->byOffset[index];
        if (m->offset >= offset + length) break;
        if (isPad(m)) continue;
        char path[FILELIST_PATH_SIZE];
        if (!logicalPath(list, m, path, sizeof path)) return 0;
        int64_t start = offset > m->offset ? offset - m->offset : 0;
        int64_t end = offset + length - m->offset;
        if (!Cache_FlushRange(list->cache, path, start, end)) clean = 0;
    }
    return clean;
}

// The last piece may be short. For example, with a total of 250 and a piece length of 100, piece 2
// flushes bytes 200 to 250. An index outside the content returns 0.
int FileList_PieceDone(FileList* list, int index) {
    CHECK_HANDLE(list, FileListTag);
    int64_t start = (int64_t)index * list->pieceLength;
    if (index < 0 || start >= list->total) return 0;
    int64_t length =
        list->total - start < list->pieceLength ? list->total - start : list->pieceLength;
    return FileList_FlushRange(list, start, length);
}

// An empty range counts as had, so an empty file on a piece boundary completes at once. A piece
// beyond the have set's size counts as missing.
static int allPiecesHad(FileMember* m, BitField* have) {
    int size = 0;
    BitField_GetSize(have, &size);
    for (int piece = m->firstPiece; piece <= m->lastPiece; piece++)
        if (piece < 0 || piece >= size || !BitField_Get(have, piece)) return 0;
    return 1;
}

// Lets the owner run a file the torrent marks executable, as far as the
// process's mask allows others to read it.
static void setExecutable(FileList* list, FileMember* m) {
    char diskPath[FILELIST_PATH_SIZE];
    if (!FileList_GetDiskPath(list, m, diskPath, sizeof diskPath) ||
        !File_SetExecutable(list->file, diskPath))
        Debug_Print("Unable to mark [%s] executable\n", m->path);
}

// The steps run in order: cached data is flushed, an empty file that was never written is created,
// the file is closed for good, and then the executable mark is set. Any failure returns with
// completed still 0, so a later MarkCompleted tries the member again.
static void completeMember(FileList* list, FileMember* m) {
    if (isPad(m)) {
        m->completed = 1;
        return;
    }
    char path[FILELIST_PATH_SIZE];
    if (!logicalPath(list, m, path, sizeof path)) return;
    Debug_Print("File [%s] now marked as completed\n", m->path);
    if (list->cache && !Cache_FlushFile(list->cache, path)) return;
    if (m->length == 0 && !Storage_Allocate(list->storage, path, 0)) return;
    if (!Storage_Close(list->storage, path, 1)) return;
    if (m->attributes & FILELIST_ATTR_EXECUTABLE) setExecutable(list, m);
    m->completed = 1;
}

// With onlyOne set, only members whose piece range contains index are examined, which suits a call
// made after one piece arrives. Excluded and already completed members are skipped.
int FileList_MarkCompleted(FileList* list, BitField* have, int onlyOne, int index) {
    CHECK_HANDLE(list, FileListTag);
    CHECK_POINTER(have);
    checkStorage(list);
    for (FileMember* m = list->first; m; m = m->next) {
        if (!m->include || m->completed) continue;
        if (onlyOne && (index < m->firstPiece || index > m->lastPiece)) continue;
        if (allPiecesHad(m, have)) completeMember(list, m);
    }
    return 1;
}

// ---- Erase, lock, close
// -------------------------------------------------------------------------------

static void eraseFolders(FileList* list, FileMember* m, std::set<std::string>* done) {
    std::string relative = m->path;
    for (size_t slash = relative.rfind('/'); slash != std::string::npos && slash > 0;
         slash = relative.rfind('/', slash - 1)) {
        std::string folder = std::string(list->folder) + relative.substr(0, slash);
        if (!done->insert(folder).second) continue;
        Debug_Print("Erase path [%s]\n", folder.c_str());
        File_Erase(list->file, folder.c_str());
    }
}

// Files are released first, keeping their write-failure counts, and only then erased. All folders
// are handled after all files. The top folder is removed only when Build made it from the
// torrent's name.
int FileList_Erase(FileList* list) {
    CHECK_HANDLE(list, FileListTag);
    checkStorage(list);
    for (FileMember* m = list->first; m; m = m->next) {
        char path[FILELIST_PATH_SIZE], diskPath[FILELIST_PATH_SIZE];
        if (isPad(m) || !logicalPath(list, m, path, sizeof path)) continue;
        releaseMemberFiles(list, m, 1);
        if (!Storage_MapPath(list->storage, path, diskPath, sizeof diskPath, nullptr)) continue;
        Debug_Print("Erase file [%s]\n", diskPath);
        if (Path_Exists(diskPath, nullptr)) File_Erase(list->file, diskPath);
    }
    std::set<std::string> done;
    for (FileMember* m = list->first; m; m = m->next)
        if (!isPad(m)) eraseFolders(list, m, &done);
    if (list->ownFolder && list->folder[0]) {
        Debug_Print("Erase directory [%s]\n", list->folder);
        File_Erase(list->file, list->folder);
    }
    return 1;
}

// The value is taken as 0 or 1. Only a change has an effect, and then every stored member is
// flushed from the cache and closed, so its file is opened afresh next time.
int FileList_SetLocked(FileList* list, int locked) {
    CHECK_HANDLE(list, FileListTag);
    locked = locked ? 1 : 0;
    if (locked == list->locked) return 1;
    list->locked = locked;
    if (list->storage) {
        for (FileMember* m = list->first; m; m = m->next) {
            char path[FILELIST_PATH_SIZE];
            if (isPad(m) || !logicalPath(list, m, path, sizeof path)) continue;
            if (list->cache) Cache_FlushFile(list->cache, path);
            Storage_Close(list->storage, path, 0);
        }
    }
    Debug_Print("All files %s\n", locked ? "Locked" : "Unlocked");
    return 1;
}

// Unlike Reset, this keeps the cache's write-failure counts in writeFailures.
int FileList_CloseAll(FileList* list) {
    CHECK_HANDLE(list, FileListTag);
    checkStorage(list);
    for (FileMember* m = list->first; m; m = m->next)
        releaseMemberFiles(list, m, 1);
    return 1;
}

int FileList_FlushAll(FileList* list) {
    CHECK_HANDLE(list, FileListTag);
    return FileList_FlushRange(list, 0, list->total);
}

// The flush comes first, so cached blocks reach storage before each file is synced. A member whose
// path does not fit ends the call with 0, while other failures only make the result 0.
int FileList_SyncAll(FileList* list) {
    CHECK_HANDLE(list, FileListTag);
    checkStorage(list);
    int synced = FileList_FlushAll(list);
    for (FileMember* m = list->first; m; m = m->next) {
        char path[FILELIST_PATH_SIZE];
        if (isPad(m)) continue;
        if (!logicalPath(list, m, path, sizeof path)) return 0;
        if (!Storage_Sync(list->storage, path)) synced = 0;
    }
    return synced;
}

int FileList_ReportCache(FileList* list) {
    CHECK_HANDLE(list, FileListTag);
    if (!list->cache) return 1;
    for (FileMember* m = list->first; m; m = m->next) {
        char path[FILELIST_PATH_SIZE];
        if (!isPad(m) && logicalPath(list, m, path, sizeof path))
            Cache_ReportFile(list->cache, path);
    }
    return 1;
}

int FileList_Dump(FileList* list) {
    CHECK_HANDLE(list, FileListTag);
    if (list->folder[0]) Debug_Print("Active path: %s\n", list->folder);
    Debug_Print("Files:\n");
    int position = 1;
    for (FileMember* m = list->first; m; m = m->next, position++)
        Debug_Print("%3d %d:[%6d - %6d] [%6d] [%I64d] %s%s\n", position, m->include, m->firstPiece,
                    m->lastPiece, m->lastPiece - m->firstPiece + 1, m->length, m->path,
                    isPad(m) ? " (pad)" : "");
    Debug_Print("Total: %I64dM (%d files)\n\n", list->total / 1048576, list->count);
    return 1;
}

// ---- Query
// ------------------------------------------------------------------------------------------------

int FileList_GetCacheStats(FileList* list, double* efficiency, int64_t* bytes) {
    CHECK_HANDLE(list, FileListTag);
    CHECK_POINTER(efficiency);
    CHECK_POINTER(bytes);
    *efficiency = 100.0;
    *bytes = 0;
    if (!list->cache) return 1;
    double weighted = 0;
    for (FileMember* m = list->first; m; m = m->next) {
        char path[FILELIST_PATH_SIZE];
        if (isPad(m) || !logicalPath(list, m, path, sizeof path)) continue;
        double fileEfficiency = 0;
        int64_t capacity = 0;
        Cache_GetFileStats(list->cache, path, &fileEfficiency, &capacity);
        weighted += fileEfficiency * (double)capacity;
        *bytes += capacity;
    }
    if (*bytes > 0) *efficiency = weighted / (double)*bytes;
    return 1;
}

// The count is failures kept from released files plus what the cache currently holds for each open
// member.
int FileList_GetWriteFailures(FileList* list, int* count) {
    CHECK_HANDLE(list, FileListTag);
    CHECK_POINTER(count);
    *count = list->writeFailures;
    if (!list->cache) return 1;
    for (FileMember* m = list->first; m; m = m->next) {
        char path[FILELIST_PATH_SIZE];
        int failures = 0;
        if (isPad(m) || !logicalPath(list, m, path, sizeof path)) continue;
        Cache_GetWriteFailures(list->cache, path, &failures);
        *count += failures;
    }
    return 1;
}

int FileList_GetCount(FileList* list, int* count) {
    CHECK_HANDLE(list, FileListTag);
    CHECK_POINTER(count);
    *count = list->count;
    return 1;
}

int FileList_GetTotalLength(FileList* list, int64_t* length) {
    CHECK_HANDLE(list, FileListTag);
    CHECK_POINTER(length);
    *length = list->total;
    return 1;
}

int FileList_GetPadLength(FileList* list, int64_t* length) {
    CHECK_HANDLE(list, FileListTag);
    CHECK_POINTER(length);
    *length = list->padTotal;
    return 1;
}

// The result is 1 when every member with data in the range is a pad. Empty non-pad members do not
// count, and the result is always 0 when the torrent has no pads or the range is empty or outside
// the content.
int FileList_IsPadding(FileList* list, int64_t offset, int64_t length) {
    CHECK_HANDLE(list, FileListTag);
    if (list->padTotal == 0 || length <= 0 || offset < 0 || offset > list->total - length) return 0;
    for (int index = memberIndexAt(list, offset); index >= 0 && index < list->indexed; index++) {
        FileMember* m = list->byOffset[index];
        if (m->offset >= offset + length) return 1;
        if (m->length > 0 && !isPad(m)) return 0;
    }
    return 1;
}

// Each pad's bytes are split by piece, and a piece's share counts as skipped when the piece is
// unwanted, else as left when it is not had. For example, with a piece length of 100, a pad at
// [150,260) adds 50 bytes for piece 1 and 60 bytes for piece 2. A null wanted set counts every
// piece as wanted.
int FileList_GetPadCounts(FileList* list, BitField* have, BitField* wanted, int64_t* left,
                          int64_t* skipped) {
    CHECK_HANDLE(list, FileListTag);
    CHECK_POINTER(have);
    CHECK_POINTER(left);
    CHECK_POINTER(skipped);
    *left = *skipped = 0;
    if (list->padTotal == 0) return 1;
    int size = 0;
    BitField_GetSize(have, &size);
    int64_t pl = list->pieceLength;
    for (FileMember* m = list->first; m; m = m->next) {
        if (!isPad(m) || m->length == 0) continue;
        for (int piece = std::max(m->firstPiece, 0); piece <= m->lastPiece && piece < size;
             piece++) {
            int64_t start = std::max(m->offset, (int64_t)piece * pl);
            int64_t end = std::min(m->offset + m->length, (int64_t)(piece + 1) * pl);
            if (wanted && !BitField_Get(wanted, piece))
                *skipped += end - start;
            else if (!BitField_Get(have, piece))
                *left += end - start;
        }
    }
    return 1;
}

int FileList_GetTorrentName(FileList* list, char* buffer, int size) {
    CHECK_HANDLE(list, FileListTag);
    CHECK_POINTER(buffer);
    String_Copy(buffer, list->torrentName, size);
    return 1;
}

int FileList_GetMD5(FileList* list, char* buffer, int size) {
    CHECK_HANDLE(list, FileListTag);
    CHECK_POINTER(buffer);
    String_Copy(buffer, list->md5, size);
    return 1;
}

int FileList_GetFirst(FileList* list, FileMember** member) {
    CHECK_HANDLE(list, FileListTag);
    CHECK_POINTER(member);
    *member = list->first;
    return *member ? 1 : 0;
}

int FileList_GetNext(FileList* list, FileMember* member, FileMember** next) {
    CHECK_HANDLE(list, FileListTag);
    checkMember(member);
    CHECK_POINTER(next);
    *next = member->next;
    return *next ? 1 : 0;
}

// The member that holds the piece's first byte, with empty members stepped over.
int FileList_FindByPiece(FileList* list, int index, FileMember** member) {
    CHECK_HANDLE(list, FileListTag);
    CHECK_POINTER(member);
    *member = nullptr;
    if (index < 0 || (int64_t)index * list->pieceLength >= list->total) return 0;
    int at = memberIndexAt(list, (int64_t)index * list->pieceLength);
    if (at < 0) return 0;
    *member = list->byOffset[at];
    return 1;
}

int FileList_FindByOffset(FileList* list, int64_t offset, FileMember** member) {
    CHECK_HANDLE(list, FileListTag);
    CHECK_POINTER(member);
    *member = nullptr;
    if (offset < 0 || offset >= list->total) return 0;
    int at = memberIndexAt(list, offset);
    if (at < 0) return 0;
    *member = list->byOffset[at];
    return 1;
}

// This is a linear, case-sensitive match on the relative path, not on the display name.
int FileList_FindByName(FileList* list, const char* path, FileMember** member) {
    CHECK_HANDLE(list, FileListTag);
    CHECK_POINTER(path);
    CHECK_POINTER(member);
    for (FileMember* m = list->first; m; m = m->next) {
        if (strcmp(m->path, path) == 0) {
            *member = m;
            return 1;
        }
    }
    *member = nullptr;
    return 0;
}

// ---- Members
// ----------------------------------------------------------------------------------------------

int FileList_SetPath(FileList* list, FileMember* member, const char* path) {
    CHECK_HANDLE(list, FileListTag);
    checkMember(member);
    CHECK_POINTER(path);
    if (!validRelativePath(path)) {
        Debug_Print("Path refused [%s]\n", path);
        return 0;
    }
    for (FileMember* m = list->first; m; m = m->next) {
        if (m != member && strcmp(m->path, path) == 0) {
            Debug_Print("Duplicate path refused [%s]\n", path);
            return 0;
        }
    }
    String_Copy(member->path, path, sizeof member->path);
    String_Copy(member->name, path, sizeof member->name);
    return 1;
}

int FileList_GetPath(FileList* list, FileMember* member, char* buffer, int size) {
    CHECK_HANDLE(list, FileListTag);
    checkMember(member);
    CHECK_POINTER(buffer);
    String_Copy(buffer, member->path, size);
    return 1;
}

// Only the display name changes. Storage and the cache go on using the member's path.
int FileList_SetName(FileList* list, FileMember* member, const char* name) {
    CHECK_HANDLE(list, FileListTag);
    checkMember(member);
    CHECK_POINTER(name);
    String_Copy(member->name, name, sizeof member->name);
    return 1;
}

int FileList_GetName(FileList* list, FileMember* member, char* buffer, int size) {
    CHECK_HANDLE(list, FileListTag);
    checkMember(member);
    CHECK_POINTER(buffer);
    String_Copy(buffer, member->name, size);
    return 1;
}

int FileList_GetLength(FileList* list, FileMember* member, int64_t* length) {
    CHECK_HANDLE(list, FileListTag);
    checkMember(member);
    CHECK_POINTER(length);
    *length = member->length;
    return 1;
}

int FileList_GetOffset(FileList* list, FileMember* member, int64_t* offset) {
    CHECK_HANDLE(list, FileListTag);
    checkMember(member);
    CHECK_POINTER(offset);
    *offset = member->offset;
    return 1;
}

int FileList_GetPieceRange(FileList* list, FileMember* member, int* first, int* last) {
    CHECK_HANDLE(list, FileListTag);
    checkMember(member);
    CHECK_POINTER(first);
    CHECK_POINTER(last);
    *first = member->firstPiece;
    *last = member->lastPiece;
    return 1;
}

int FileList_GetAttributes(FileList* list, FileMember* member, int* attributes) {
    CHECK_HANDLE(list, FileListTag);
    checkMember(member);
    CHECK_POINTER(attributes);
    *attributes = member->attributes;
    return 1;
}

int FileList_GetInclude(FileList* list, FileMember* member, int* include) {
    CHECK_HANDLE(list, FileListTag);
    checkMember(member);
    CHECK_POINTER(include);
    *include = member->include;
    return 1;
}

int FileList_GetCompleted(FileList* list, FileMember* member, int* completed) {
    CHECK_HANDLE(list, FileListTag);
    checkMember(member);
    CHECK_POINTER(completed);
    *completed = member->completed;
    return 1;
}

int FileList_GetLogicalPath(FileList* list, FileMember* member, char* buffer, int size) {
    CHECK_HANDLE(list, FileListTag);
    checkMember(member);
    CHECK_POINTER(buffer);
    return logicalPath(list, member, buffer, size);
}

// The logical path (folder plus member path) is translated to a disk path by storage; the result
// is 0 when either step fails.
int FileList_GetDiskPath(FileList* list, FileMember* member, char* buffer, int size) {
    CHECK_HANDLE(list, FileListTag);
    checkMember(member);
    CHECK_POINTER(buffer);
    checkStorage(list);
    char path[FILELIST_PATH_SIZE];
    if (!logicalPath(list, member, path, sizeof path)) return 0;
    return Storage_MapPath(list->storage, path, buffer, size, nullptr);
}
