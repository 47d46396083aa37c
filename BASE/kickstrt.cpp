/*
 * Saves and restores a torrent's download state in an XML file named after its info hash, and
 * writes one engine-wide XML file that lists torrents. Kickstart_SaveBase builds a Base document
 * holding the save folder, each non-pad file's name, size, include flag and disk time, and the
 * have-bitfield and info hash in Base64, then writes it to a temporary file that is renamed into
 * place. Kickstart_LoadBase reads that file back into the same document and checks every part
 * against the content and the files on disk. Only when all parts match does it load the decoded
 * bits into the content's have-field. The save and load calls use the per-torrent document, the
 * shared File and the bit buffer under documentMutex; the engine document has its own engineMutex,
 * so the two kinds of save do not wait on each other.
 */
#include "BASE/kickstrt.h"

#include <cstring>
#include <set>
#include <string>

#include "BASE/content.h"
#include "BASE/filelist.h"
#include "BASE/metafile.h"
#include "platform/file.h"
#include "runtime/base64.h"
#include "runtime/bitfield.h"
#include "runtime/file.h"
#include "runtime/vela-core.h"
#include "runtime/winhelpr.h"
#include "runtime/xml.h"

// Stored in ClassHandle by Kickstart_Create and checked by CHECK_HANDLE in every other public
// call.
static const char KickstartTag[] = "kickstrt.cpp";

enum {
    // Starting size in bytes of the bit buffer; ensureBits grows it when needed and never shrinks
    // it.
    INITIAL_BITS = 10240,
    NUMBER_SIZE = 32,
    // Names and paths read from or written to the files share the path size limit.
    TEXT_SIZE = KICKSTART_PATH_SIZE,
};

struct Kickstart {
    const char* ClassHandle;
    // Only stored and reported in this file.
    int enabled;
    int autoDelete;
    // KICKSTART_TORRENT_FILES gates the per-torrent save and loads; KICKSTART_ENGINE_FILE gates
    // Kickstart_SaveManager.
    int kinds;
    // Prefix of every file name: the hash or "manager.kick" is appended with no separator added.
    char folder[KICKSTART_PATH_SIZE];
    // Scratch document that each per-torrent save rebuilds and each load replaces.
    XML* document;
    Mutex* documentMutex;
    // Shared handle: diskStatus stats a file through it, and the callers then read that file's
    // time and size from it.
    File* file;
    XML* engineDocument;
    Mutex* engineMutex;
    // Holds bitfield bytes between encoding or decoding and the transfer to or from the content.
    uint8_t* bits;
    int bitsSize;
};
CLASS_HANDLE_FIRST(Kickstart);

// Scope guard: the mutex is released on every return of the enclosing function. A failed lock is
// not detected here.
struct Locked {
    Mutex* mutex;
    explicit Locked(Mutex* m) : mutex(m) { MUTEX_LOCK(m); }
    ~Locked() { MUTEX_UNLOCK(mutex); }
};

// ---- Create and delete ---------------------------------------------------------------

int Kickstart_Create(Kickstart** kickstart) {
    // Defaults are auto-delete on and both kinds of file on; each document gets its own mutex and
    // an indent of 4.
    CHECK_POINTER(kickstart);
    Kickstart* k = MEMORY_NEW(Kickstart);
    k->ClassHandle = KickstartTag;
    k->autoDelete = 1;
    k->kinds = KICKSTART_TORRENT_FILES | KICKSTART_ENGINE_FILE;
    XML_Create(&k->document);
    XML_SetIndent(k->document, 4);
    XML_Create(&k->engineDocument);
    XML_SetIndent(k->engineDocument, 4);
    Mutex_Create(&k->documentMutex);
    Mutex_Create(&k->engineMutex);
    File_Create(&k->file);
    File_SetVerbose(k->file, 0);
    k->bitsSize = INITIAL_BITS;
    k->bits = (uint8_t*)MEMORY_ALLOC(k->bitsSize);
    *kickstart = k;
    return 1;
}

void Kickstart_Delete(Kickstart** kickstart) {
    CHECK_POINTER(kickstart);
    Kickstart* k = *kickstart;
    CHECK_HANDLE(k, KickstartTag);
    Kickstart_Stop(k);
    // Taking and releasing each mutex makes deletion wait for a thread still inside a save or load
    // before the documents and mutexes are deleted.
    if (!MUTEX_LOCK(k->engineMutex)) Debug_Print("Unable to lock Kickstart Manager mutex\n");
    MUTEX_UNLOCK(k->engineMutex);
    if (!MUTEX_LOCK(k->documentMutex)) Debug_Print("Unable to lock Kickstart mutex\n");
    MUTEX_UNLOCK(k->documentMutex);
    XML_Delete(&k->document);
    XML_Delete(&k->engineDocument);
    Mutex_Delete(&k->documentMutex);
    Mutex_Delete(&k->engineMutex);
    File_Delete(&k->file);
    MEMORY_FREE(k->bits, k->bitsSize);
    *kickstart = (Kickstart*)MEMORY_FREE(k, sizeof(Kickstart));
}

// ---- Configure ---------------------------------------------------------------------------

int Kickstart_SetFolder(Kickstart* kickstart, const char* folder) {
    CHECK_HANDLE(kickstart, KickstartTag);
    CHECK_POINTER(folder);
    char normal[KICKSTART_PATH_SIZE];
    // The folder must fit with its terminator. For example, with a buffer of 260, a folder of 259
    // characters is the longest accepted.
    if (String_Length(folder) >= (int)sizeof normal) {
        Debug_Print("Accelerator folder too long [%s]\n", folder);
        return 0;
    }
    String_Copy(normal, folder, sizeof normal);
    // An empty folder is not normalized and stays empty.
    if (normal[0] && !Path_Normalize(normal, sizeof normal, 1)) return 0;
    String_Copy(kickstart->folder, normal, sizeof kickstart->folder);
    return 1;
}

int Kickstart_Enable(Kickstart* kickstart, int enabled) {
    CHECK_HANDLE(kickstart, KickstartTag);
    kickstart->enabled = enabled ? 1 : 0;
    return 1;
}

int Kickstart_IsEnabled(Kickstart* kickstart, int* enabled) {
    CHECK_HANDLE(kickstart, KickstartTag);
    CHECK_POINTER(enabled);
    *enabled = kickstart->enabled;
    return 1;
}

int Kickstart_SetKinds(Kickstart* kickstart, int kinds) {
    CHECK_HANDLE(kickstart, KickstartTag);
    kickstart->kinds = kinds;
    return 1;
}

int Kickstart_SetAutoDelete(Kickstart* kickstart, int on) {
    CHECK_HANDLE(kickstart, KickstartTag);
    kickstart->autoDelete = on ? 1 : 0;
    return 1;
}

int Kickstart_Stop(Kickstart* kickstart) {
    CHECK_HANDLE(kickstart, KickstartTag);
    return 1;
}

int Kickstart_GetFileName(Kickstart* kickstart, Content* content, char* buffer, int size) {
    CHECK_HANDLE(kickstart, KickstartTag);
    CHECK_POINTER(buffer);
    char hash[CONTENT_HASH_SIZE * 2 + 1];
    Content_GetInfoHashText(content, hash, sizeof hash);
    // The name is the folder, the hash text and ".kick" (5 characters) plus a terminator. For
    // example, a 10-character folder and a 20-character hash text make 35 characters, so size must
    // be at least 36. On failure the buffer is emptied if it has room.
    if (String_Length(kickstart->folder) + String_Length(hash) + 5 >= size) {
        if (size > 0) buffer[0] = 0;
        return 0;
    }
    String_Format(buffer, size, "%s%s.kick", kickstart->folder, hash);
    return 1;
}

// ---- Writing ------------------------------------------------------------------------------

static XMLNode* addText(XML* doc, XMLNode* parent, const char* name, const char* text) {
    // Adds element `name` under `parent` and sets its text only when text is given. The result is
    // null when the add failed.
    XMLNode* node = nullptr;
    XML_AddElement(doc, parent, nullptr, name, &node);
    if (node && text) XML_SetText(doc, node, text);
    return node;
}

// Clears the document, adds the xml version instruction, and adds the root element `top` at top
// level with the declaration passed as its position. Callers hang their elements on the returned
// root.
static XMLNode* startDocument(XML* doc, const char* top) {
    XMLNode* declaration = nullptr;
    XMLNode* root = nullptr;
    XML_Clear(doc);
    XML_AddElement(doc, nullptr, nullptr, "xml", &declaration);
    XML_SetKind(doc, declaration, XMLNODE_INSTRUCTION);
    XML_SetAttributes(doc, declaration, "version=\"1.0\"");
    XML_AddElement(doc, nullptr, declaration, top, &root);
    return root;
}

// The resume folder holds per-user state: made private to the user.
static int makeFolder(Kickstart* k) {
    // An empty or existing folder needs no work. The last character is dropped so that a folder
    // text ending in a separator names the folder itself. Parent folders are created first, and
    // any result of Platform_FolderCreate other than failure counts as success.
    if (!k->folder[0] || Path_Exists(k->folder, nullptr)) return 1;
    char folder[KICKSTART_PATH_SIZE];
    String_Copy(folder, k->folder, sizeof folder);
    int length = String_Length(folder);
    if (length > 1) folder[length - 1] = 0;
    if (!Path_CreateFolders(folder, 1, 0)) return 0;
    int error = 0;
    if (Platform_FolderCreate(folder, 0700, &error) != PLATFORM_FOLDER_FAILED) return 1;
    Debug_Print("Unable to create accelerator folder [%s] (%d)\n", k->folder, error);
    return 0;
}

// Returns 0 when the member has no disk path, is missing or is a folder. Otherwise it reports
// File_Exists on the shared k->file, whose time and size the caller reads next, so no other use of
// k->file may come in between.
static int diskStatus(Kickstart* k, FileList* files, FileMember* m, char* diskPath, int size) {
    if (!FileList_GetDiskPath(files, m, diskPath, size)) return 0;
    FileInfo info;
    if (!Path_Exists(diskPath, &info) || (info.attributes & FILE_ATTRIBUTE_FOLDER)) return 0;
    return File_Exists(k->file, diskPath);
}

// Pad files are not on disk: the resume file does not list them.
static int isPad(FileList* files, FileMember* m) {
    int attributes = 0;
    FileList_GetAttributes(files, m, &attributes);
    return (attributes & FILELIST_ATTR_PAD) != 0;
}

// Counts the non-pad members, which is the number of distinct File entries a complete resume file
// must match.
static int countFiles(FileList* files) {
    int count = 0;
    FileMember* m = nullptr;
    for (FileList_GetFirst(files, &m); m; FileList_GetNext(files, m, &m))
        count += !isPad(files, m);
    return count;
}

// Modified is written only for a regular file found on disk, as 8 hex digits; for example, stamp
// 123456 becomes "0x0001E240". Size comes from the list length, not from the disk, and a mismatch
// between the two is only logged.
static void addFile(Kickstart* k, XMLNode* base, FileList* files, FileMember* m) {
    XML* doc = k->document;
    char name[TEXT_SIZE], diskPath[TEXT_SIZE], number[NUMBER_SIZE], where[TEXT_SIZE];
    int64_t length = 0;
    int include = 0;
    FileList_GetName(files, m, name, sizeof name);
    FileList_GetLength(files, m, &length);
    FileList_GetInclude(files, m, &include);
    XMLNode* node = addText(doc, base, "File", nullptr);
    addText(doc, node, "Name", name);
    XML_GetPath(doc, where, sizeof where);
    Debug_Print("Add '%s' to '%s'\n", name, where);
    if (diskStatus(k, files, m, diskPath, sizeof diskPath)) {
        int stamp = 0;
        int64_t size = 0;
        File_GetTime(k->file, &stamp);
        File_GetSize(k->file, &size);
        String_Format(number, sizeof number, "0x%.8X", (uint32_t)stamp);
        addText(doc, node, "Modified", number);
        if (size != length) Debug_Print("Filesizes do NOT match (%I64d != %I64d)\n", size, length);
    } else {
        Debug_Print("Unable to stat [%s]\n", diskPath);
    }
    String_Format(number, sizeof number, "%I64d", length);
    addText(doc, node, "Size", number);
    addText(doc, node, "Include", include ? "TRUE" : "FALSE");
}

// Grows the buffer by freeing it and allocating anew, so the old contents are lost; every caller
// fills the buffer afterwards.
static int ensureBits(Kickstart* k, int size) {
    if (size <= k->bitsSize) return 1;
    MEMORY_FREE(k->bits, k->bitsSize);
    k->bitsSize = size;
    k->bits = (uint8_t*)MEMORY_ALLOC(size);
    return 1;
}

// Allows 10 spare characters over the encoded size. On failure *node is left untouched and no
// element is added.
static int addBase64(XML* doc, XMLNode* parent, const char* name, const void* bytes, int count,
                     XMLNode** node) {
    int size = 0;
    Base64_EncodedSize(count, &size);
    size += 10;
    char* text = (char*)MEMORY_ALLOC(size);
    int length = 0;
    int ok = Base64_Encode(bytes, count, text, size, &length);
    if (ok) *node = addText(doc, parent, name, text);
    MEMORY_FREE(text, size);
    if (!ok) Debug_Print("Unable to encode bitfield (%d / %d / %d)\n", count, size, length);
    return ok;
}

// The document is cleared first. Returns 0 when the list has no files or the bitfield fails to
// encode, and the partial document is then not saved. A failed InfoHash encode is only logged;
// that file is saved without InfoHash, and LoadBase later rejects it as incomplete.
static int buildBase(Kickstart* k, Content* content) {
    XML* doc = k->document;
    FileList* files = nullptr;
    BitField* have = nullptr;
    char folder[TEXT_SIZE];
    Content_GetFileList(content, &files);
    Content_GetHave(content, &have);
    Content_GetSaveFolder(content, folder, sizeof folder);
    XMLNode* base = startDocument(doc, "Base");
    addText(doc, base, "OutputPath", folder);
    FileMember* m = nullptr;
    if (!FileList_GetFirst(files, &m)) {
        Debug_Print("Unable to find any files\n");
        return 0;
    }
    for (; m; FileList_GetNext(files, m, &m))
        if (!isPad(files, m)) addFile(k, base, files, m);
    int byteLength = 0;
    BitField_GetByteLength(have, &byteLength);
    // The buffer must hold the whole bitfield before BitField_Save copies it out.
    ensureBits(k, byteLength);
    BitField_Save(have, k->bits, byteLength);
    XMLNode* bitNode = nullptr;
    if (!addBase64(doc, base, "BitField", k->bits, byteLength, &bitNode)) return 0;
    char attribute[NUMBER_SIZE];
    String_Format(attribute, sizeof attribute, "Size=\"%d\"", byteLength);
    XML_SetAttributes(doc, bitNode, attribute);
    uint8_t hash[CONTENT_HASH_SIZE];
    XMLNode* hashNode = nullptr;
    Content_GetInfoHash(content, hash, sizeof hash);
    if (!addBase64(doc, base, "InfoHash", hash, CONTENT_HASH_SIZE, &hashNode))
        Debug_Print("Unable to encode InfoHash\n");
    return 1;
}

// Close is evaluated before `ok` in the final test, so it runs on every path, and a failed close
// also fails the write.
static int writeSynced(const char* path, const char* text, int length) {
    File* file = nullptr;
    File_Create(&file);
    File_SetVerbose(file, 0);
    int done = 0;
    int ok = File_Open(file, path, FILE_MODE_WRITE) && File_Write(file, text, length, &done) &&
             File_Flush(file);
    ok = File_Close(file) && ok;
    File_Delete(&file);
    return ok;
}

// Writes the document beside the old file, syncs it and renames it over the
// old one, so a crash during the save leaves the old file or the new one
// whole, never an empty or cut one.
static int saveDocument(XML* doc, const char* path) {
    // The 8 extra bytes hold ".new" and the terminator for any path that fits KICKSTART_PATH_SIZE.
    char temporary[KICKSTART_PATH_SIZE + 8];
    String_Format(temporary, sizeof temporary, "%s.new", path);
    int size = 0, length = 0;
    // A zero size estimate fails before anything is allocated or written.
    if (!XML_EstimateSize(doc, &size) || size == 0) return 0;
    char* text = (char*)MEMORY_ALLOC(size);
    int ok = XML_Write(doc, text, size, &length) && writeSynced(temporary, text, length);
    MEMORY_FREE(text, size);
    int error = 0;
    if (ok && Platform_PathReplace(temporary, path, &error)) return 1;
    Debug_Print("Unable to replace %s (%d)\n", path, error);
    // On any failure the temporary file is removed and the old file stays as it was.
    Platform_FileDelete(temporary, &error);
    return 0;
}

int Kickstart_SaveBase(Kickstart* kickstart, Content* content) {
    CHECK_HANDLE(kickstart, KickstartTag);
    CHECK_POINTER(content);
    // With per-torrent files off, the call succeeds without writing anything.
    if (!(kickstart->kinds & KICKSTART_TORRENT_FILES)) return 1;
    Locked lock(kickstart->documentMutex);
    char path[KICKSTART_PATH_SIZE];
    if (!Kickstart_GetFileName(kickstart, content, path, sizeof path)) {
        Debug_Print("Accelerator path too long\n");
        return 0;
    }
    if (!buildBase(kickstart, content)) return 0;
    Debug_Print("Save '%s'\n", path);
    if (makeFolder(kickstart) && saveDocument(kickstart->document, path)) {
        Debug_Print("Base accelerator saved\n");
        return 1;
    }
    Debug_Print("Unable to save base file %s\n", path);
    return 0;
}

// ---- Reading --------------------------------------------------------------------------------

static XMLNode* firstChild(XML* doc, XMLNode* node) {
    XMLNode* child = nullptr;
    return XML_FirstChild(doc, node, &child) ? child : nullptr;
}

// Both helpers return null at the end of the children or on failure, which ends the loops that use
// them.
static XMLNode* nextSibling(XML* doc, XMLNode* node) {
    XMLNode* next = nullptr;
    return XML_NextSibling(doc, node, &next) ? next : nullptr;
}

// Returns "" when the node has no text, so callers never receive null.
static const char* rawText(XML* doc, XMLNode* node) {
    const char* text = nullptr;
    XML_GetText(doc, node, &text);
    return text ? text : "";
}

// Decodes XML escapes into the buffer; callers treat a 0 result as the text not fitting.
static int plainText(XML* doc, XMLNode* node, char* buffer, int size) {
    return XML_Decode(rawText(doc, node), buffer, size);
}

// The name comparison ignores case.
static int nameIs(XML* doc, XMLNode* node, const char* name) {
    const char* found = nullptr;
    XML_GetName(doc, node, &found);
    return found && String_EqualNoCase(found, name);
}

// Decimal digits only, at most `digits` of them.
static int readDecimal(const char* text, int digits, int64_t* value) {
    *value = 0;
    // Leading zeros count toward the digit limit; for example, "0042" with 4 digits gives 42, and
    // "12a" is rejected. With 18 digits the largest value is below 10^18, so it fits in int64_t.
    int length = String_Length(text);
    if (length == 0 || length > digits) return 0;
    for (int i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9') return 0;
        *value = *value * 10 + (text[i] - '0');
    }
    return 1;
}

static int readHex(const char* text, uint32_t* value) {
    *value = 0;
    // Requires a "0x" or "0X" prefix and 1 to 8 hex digits, so the value fits in uint32_t; for
    // example, "0x1A" gives 26, and "1A" is rejected.
    if (text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return 0;
    int length = String_Length(text + 2);
    if (length == 0 || length > 8) return 0;
    for (const char* p = text + 2; *p; p++) {
        int digit = *p >= '0' && *p <= '9'   ? *p - '0'
                    : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10
                    : *p >= 'A' && *p <= 'F' ? *p - 'A' + 10
                                             : -1;
        if (digit < 0) return 0;
        *value = *value * 16 + (uint32_t)digit;
    }
    return 1;
}

// One File entry as read from the resume file.
struct SavedFile {
    char name[TEXT_SIZE];
    uint32_t modified;
    int64_t size;
    int include;
};

static int readSavedFile(XML* doc, XMLNode* file, SavedFile* saved) {
    memset(saved, 0, sizeof *saved);
    // These defaults apply when a member is absent: a missing or malformed Size stays -1. A
    // malformed Modified stays 0, because readHex zeroes the value before parsing.
    saved->include = 1;
    saved->size = -1;
    XMLNode* child = firstChild(doc, file);
    if (!child) {
        Debug_Print("Unable to child for file\n");
        return 0;
    }
    for (; child; child = nextSibling(doc, child)) {
        char text[TEXT_SIZE];
        const char* name = nullptr;
        XML_GetName(doc, child, &name);
        int fits = plainText(doc, child, text, sizeof text);
        int64_t size = 0;
        if (nameIs(doc, child, "Name")) {
            // A Name that does not fit fails the entry. checkBase then skips the entry, so the
            // matched count falls short.
            if (!fits) return 0;
            String_Copy(saved->name, text, sizeof saved->name);
        } else if (nameIs(doc, child, "Modified")) {
            readHex(text, &saved->modified);
        } else if (nameIs(doc, child, "Size")) {
            if (readDecimal(text, 18, &size)) saved->size = size;
        } else if (nameIs(doc, child, "Include")) {
            String_ToBool(text, &saved->include, 1);
        } else {
            Debug_Print("Unknown base accelerator member [%s]\n", name ? name : "");
        }
    }
    return 1;
}

static int64_t distance(uint32_t a, uint32_t b) {
    // Computed in 64 bits, so there is no wraparound; for example, distance(0, 0xFFFFFFFF) is
    // 4294967295.
    return a > b ? (int64_t)a - b : (int64_t)b - a;
}

// A saved file must still be on disk exactly as it was saved.
static int fileMatches(Kickstart* k, FileList* files, const SavedFile& saved,
                       std::set<FileMember*>* matched) {
    FileMember* m = nullptr;
    // The set rejects a second entry that names a member already matched.
    if (!FileList_FindByName(files, saved.name, &m) || !matched->insert(m).second) {
        Debug_Print("Unable to find list member for [%s]\n", saved.name);
        return 0;
    }
    int include = 0;
    int64_t length = 0;
    FileList_GetInclude(files, m, &include);
    FileList_GetLength(files, m, &length);
    if (include != saved.include) {
        Debug_Print("Include does not match on [%s] [%d != %d]\n", saved.name, include,
                    saved.include);
        return 0;
    }
    // An excluded file is accepted without size or disk checks.
    if (!include) return 1;
    if (length != saved.size) {
        Debug_Print("Filesizes do not match [%s] (%I64d != %I64d)\n", saved.name, length,
                    saved.size);
        return 0;
    }
    char diskPath[TEXT_SIZE];
    if (!diskStatus(k, files, m, diskPath, sizeof diskPath)) {
        Debug_Print("Unable to stat [%s]\n", diskPath);
        return 0;
    }
    int stamp = 0;
    int64_t size = 0;
    File_GetTime(k->file, &stamp);
    File_GetSize(k->file, &size);
    // For example, stamps 0x100 and 0x10A differ by 10 and pass only when KICKSTART_TIME_SLACK is
    // at least 10.
    if (distance((uint32_t)stamp, saved.modified) > KICKSTART_TIME_SLACK) {
        Debug_Print("Last modified does not match on [%s] [%.8X != %.8X]\n", saved.name,
                    (uint32_t)stamp, saved.modified);
        return 0;
    }
    if (size != saved.size) {
        Debug_Print("Actual filesizes don't match [%s] (%I64d != %I64d)\n", saved.name, size,
                    saved.size);
        return 0;
    }
    return 1;
}

// The Size attribute (up to 9 digits) must equal the content's current byte length, and the text
// may exceed the expected Base64 length by at most 2. The text is decoded into k->bits with 10
// spare bytes and must yield exactly byteLength bytes. The bytes stay in k->bits for LoadBase to
// apply.
static int readBitField(Kickstart* k, XMLNode* node, int byteLength) {
    XML* doc = k->document;
    char attribute[NUMBER_SIZE];
    int64_t stored = 0;
    if (!XML_GetAttribute(doc, node, "Size", attribute, sizeof attribute)) {
        Debug_Print("Unable to locate BitField size\n");
        return 0;
    }
    if (!readDecimal(attribute, 9, &stored) || stored != byteLength) {
        Debug_Print("Bit sizes do not match (%d != %s)\n", byteLength, attribute);
        return 0;
    }
    const char* text = rawText(doc, node);
    int expected = 0;
    Base64_EncodedSize(byteLength, &expected);
    int textLength = String_Length(text);
    ensureBits(k, byteLength + 10);
    int decoded = 0;
    if (textLength > expected + 2 || !Base64_Decode(text, k->bits, k->bitsSize, &decoded)) {
        Debug_Print("Unable to decode bitfield (%d / %d)\n", textLength, expected);
        return 0;
    }
    if (decoded != byteLength) {
        Debug_Print("Unable to read bitfield\n");
        return 0;
    }
    return 1;
}

static int readInfoHash(Kickstart* k, Content* content, XMLNode* node) {
    uint8_t saved[CONTENT_HASH_SIZE + 10], hash[CONTENT_HASH_SIZE];
    int decoded = 0;
    const char* text = rawText(k->document, node);
    // The text is capped at 40 characters and decoded into a buffer with 10 spare bytes. It must
    // give exactly CONTENT_HASH_SIZE bytes equal to the content's hash.
    if (String_Length(text) > 40 || !Base64_Decode(text, saved, sizeof saved, &decoded)) {
        Debug_Print("Unable to decode hash - skipping accelerator\n");
        return 0;
    }
    Content_GetInfoHash(content, hash, sizeof hash);
    if (decoded != CONTENT_HASH_SIZE || memcmp(saved, hash, CONTENT_HASH_SIZE) != 0) {
        Debug_Print("Info hash mismatch - skipping accelerator\n");
        return 0;
    }
    Debug_Print("Hash check passed on accelerator\n");
    return 1;
}

static int outputPathMatches(Kickstart* k, Content* content, XMLNode* node) {
    char saved[TEXT_SIZE], folder[TEXT_SIZE];
    if (!plainText(k->document, node, saved, sizeof saved)) return 0;
    Content_GetSaveFolder(content, folder, sizeof folder);
    Debug_Print("Accelerator Save Path [%s]\n", saved);
    // The comparison is exact and case-sensitive.
    if (strcmp(saved, folder) == 0) return 1;
    Debug_Print("Save path mismatch [%s != %s] - skipping accelerator\n", saved, folder);
    return 0;
}

// One bit for each part that must appear in Base.
enum Found { FOUND_PATH = 1, FOUND_BITS = 2, FOUND_HASH = 4 };

// Checks every child of Base; every part must be there and match.
static int checkBase(Kickstart* k, Content* content, XMLNode* base, int byteLength) {
    // Any mismatch returns 0 at once. Unknown children are logged and ignored, and a File entry
    // that cannot be read is skipped. At the end, all three Found bits must be set and the matched
    // members must equal the non-pad count; a repeated part is simply checked again.
    XML* doc = k->document;
    FileList* files = nullptr;
    Content_GetFileList(content, &files);
    std::set<FileMember*> matched;
    int found = 0;
    for (XMLNode* child = firstChild(doc, base); child; child = nextSibling(doc, child)) {
        SavedFile saved;
        if (nameIs(doc, child, "OutputPath")) {
            if (!outputPathMatches(k, content, child)) return 0;
            found |= FOUND_PATH;
        } else if (nameIs(doc, child, "File")) {
            if (readSavedFile(doc, child, &saved) && !fileMatches(k, files, saved, &matched))
                return 0;
        } else if (nameIs(doc, child, "BitField")) {
            if (!readBitField(k, child, byteLength)) return 0;
            found |= FOUND_BITS;
        } else if (nameIs(doc, child, "InfoHash")) {
            if (!readInfoHash(k, content, child)) return 0;
            found |= FOUND_HASH;
        } else {
            const char* name = nullptr;
            XML_GetName(doc, child, &name);
            Debug_Print("Unknown base accelerator member [%s]\n", name ? name : "");
        }
    }
    int count = countFiles(files);
    if (found != (FOUND_PATH | FOUND_BITS | FOUND_HASH) || (int)matched.size() != count) {
        Debug_Print("Accelerator incomplete (%d:%d/%d) - skipping accelerator\n", found,
                    (int)matched.size(), count);
        return 0;
    }
    return 1;
}

// With auto-delete on, the resume file is erased when pieces are still missing after the recount
// (for example, 3 missing) and kept when the content is complete. It uses the shared k->file under
// the caller's lock.
static void afterUse(Kickstart* k, BitField* have, const char* path) {
    int missing = 0;
    BitField_GetMissing(have, &missing);
    if (!k->autoDelete) return;
    if (missing > 0) {
        File_Erase(k->file, path);
        Debug_Print("Base accelerator cleared (%d pieces remaining)\n", missing);
    } else {
        Debug_Print("Autodeletion skipped due to completed content\n");
    }
}

int Kickstart_LoadBase(Kickstart* kickstart, Content* content) {
    CHECK_HANDLE(kickstart, KickstartTag);
    CHECK_POINTER(content);
    // Nothing is taken when per-torrent files are off, so the caller scans.
    if (!(kickstart->kinds & KICKSTART_TORRENT_FILES)) return 0;
    char path[KICKSTART_PATH_SIZE];
    if (!Kickstart_GetFileName(kickstart, content, path, sizeof path)) return 0;
    Debug_Print("Load accelerator '%s'\n", path);
    Locked lock(kickstart->documentMutex);
    // Loading replaces the scratch document that saves also build in.
    if (!Path_Exists(path, nullptr) || !XML_LoadFile(kickstart->document, path)) {
        Debug_Print("Unable to load base file %s - skipping accelerator\n", path);
        return 0;
    }
    XMLNode* base = nullptr;
    if (!XML_FindPath(kickstart->document, "Base", &base)) {
        Debug_Print("Unable to locate base member\n");
        return 0;
    }
    BitField* have = nullptr;
    int byteLength = 0;
    Content_GetHave(content, &have);
    BitField_GetByteLength(have, &byteLength);
    if (!checkBase(kickstart, content, base, byteLength)) return 0;
    // The bits reach the content only after every check has passed, so a failed load leaves the
    // have-field untouched.
    BitField_Load(have, kickstart->bits, byteLength);
    // The recount comes before afterUse reads the missing count.
    Content_Recount(content);
    Debug_Print("Base accelerator used\n");
    afterUse(kickstart, have, path);
    return 1;
}

int Kickstart_LoadOutputPath(Kickstart* kickstart, Content* content, char* buffer, int size) {
    CHECK_HANDLE(kickstart, KickstartTag);
    CHECK_POINTER(content);
    CHECK_POINTER(buffer);
    // The buffer is emptied first, so every return leaves it holding a string. With per-torrent
    // files off the result is 1 with an empty buffer.
    if (size > 0) buffer[0] = 0;
    if (!(kickstart->kinds & KICKSTART_TORRENT_FILES)) return 1;
    char path[KICKSTART_PATH_SIZE];
    if (!Kickstart_GetFileName(kickstart, content, path, sizeof path)) return 0;
    Debug_Print("Load accelerator output path'%s'\n", path);
    Locked lock(kickstart->documentMutex);
    if (!Path_Exists(path, nullptr) || !XML_LoadFile(kickstart->document, path)) {
        Debug_Print("Unable to load base file %s - skipping accelerator\n", path);
        return 0;
    }
    XMLNode* node = nullptr;
    if (!XML_FindPath(kickstart->document, "Base.OutputPath", &node)) {
        Debug_Print("Unable to locate base member\n");
        return 0;
    }
    // The result is the decode result, which is 0 when the saved path does not fit the buffer.
    return plainText(kickstart->document, node, buffer, size);
}

// ---- Engine-wide file ---------------------------------------------------------------------------

static void addManagerBase(XML* doc, XMLNode* objects, Content* content, int active) {
    // Pad members are skipped. Name is written only when it differs from the list path stored as
    // OriginalName.
    char text[TEXT_SIZE], name[TEXT_SIZE];
    MetaFile* meta = nullptr;
    FileList* files = nullptr;
    Content_GetMetaFile(content, &meta);
    Content_GetFileList(content, &files);
    XMLNode* base = addText(doc, objects, "Base", nullptr);
    MetaFile_GetName(meta, text, sizeof text);
    addText(doc, base, "MetaFile", text);
    Content_GetSaveFolder(content, text, sizeof text);
    addText(doc, base, "Path", text);
    FileMember* m = nullptr;
    for (FileList_GetFirst(files, &m); m; FileList_GetNext(files, m, &m)) {
        if (isPad(files, m)) continue;
        int include = 0;
        XMLNode* file = addText(doc, base, "File", nullptr);
        FileList_GetPath(files, m, text, sizeof text);
        FileList_GetName(files, m, name, sizeof name);
        FileList_GetInclude(files, m, &include);
        addText(doc, file, "OriginalName", text);
        if (strcmp(text, name) != 0) addText(doc, file, "Name", name);
        addText(doc, file, "Include", include ? "TRUE" : "FALSE");
    }
    addText(doc, base, "Active", active ? "TRUE" : "FALSE");
}

int Kickstart_SaveManager(Kickstart* kickstart, Content* const* contents, const int* active,
                          int count) {
    CHECK_HANDLE(kickstart, KickstartTag);
    // The arrays are checked only when count is positive, so a count of 0 writes an empty Objects
    // element.
    if (count > 0) {
        CHECK_POINTER(contents);
        CHECK_POINTER(active);
    }
    if (!(kickstart->kinds & KICKSTART_ENGINE_FILE)) return 1;
    Locked lock(kickstart->engineMutex);
    XML* doc = kickstart->engineDocument;
    XMLNode* manager = startDocument(doc, "Manager");
    XMLNode* objects = addText(doc, manager, "Objects", nullptr);
    for (int i = 0; i < count; i++)
        addManagerBase(doc, objects, contents[i], active[i]);
    char path[KICKSTART_PATH_SIZE];
    // "manager.kick" has 12 characters; for example, a 20-character folder makes 32 characters and
    // needs a path size of at least 33. The document is built before this test.
    if (String_Length(kickstart->folder) + 12 >= (int)sizeof path) return 0;
    String_Format(path, sizeof path, "%smanager.kick", kickstart->folder);
    if (makeFolder(kickstart) && saveDocument(doc, path)) {
        Debug_Print("Manager accelerator saved\n");
        return 1;
    }
    Debug_Print("Unable to save manager file %s\n", path);
    return 0;
}
