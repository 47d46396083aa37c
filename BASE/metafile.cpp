/*
 * Parses bencoded bytes into a tree of members, lets callers walk, search and read that tree,
 * builds new trees member by member, and writes a tree back out as bencoded bytes. Members link to
 * their parent, their first child and their next sibling; a dictionary's children alternate key
 * and value, and several top-level values form the root and its sibling chain. Members and their
 * texts come from two pools owned by the document, and Reset empties both together with the root.
 * Each container read by the parser keeps the SHA-1 of the exact bytes it was read from. Serialize
 * first sorts every dictionary's pairs in place, then writes the tree depth first.
 */
#include "BASE/metafile.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/file.h"
#include "runtime/pool.h"
#include "runtime/sha1.h"
#include "runtime/vela-core.h"

// Stored in each object's ClassHandle and compared by CHECK_HANDLE on public calls, so a document
// and a member handed over in each other's place are told apart.
static const char MetaFileTag[] = "metafile.cpp";
static const char MetaMemberTag[] = "metafile.cpp:member";

enum {
    MEMBER_GROW = 100,
    TEXT_SLACK = 1024,  // 8-byte slots of slack per text chunk
    SERIAL_MARGIN = 100 // bytes that must remain before each member is written
};

// One node of the tree; `text` and `length` hold a string's bytes or an integer's decimal digits,
// and containers keep the shared empty text.
struct MetaMember {
    const char* ClassHandle;
    MetaMember* parent;
    MetaMember* child;
    MetaMember* next;
    char* text;
    int length;
    int type;
    int digested; // 1 when digest holds the SHA-1 of the parsed bytes
    uint8_t digest[SHA1_DIGEST_SIZE];
};
CLASS_HANDLE_FIRST(MetaMember);

// `file` is reused by every load, `separator` is used only by GetPath, `strict` decides how
// trailing bytes after the top-level values are treated, and `memberCount` counts both parsed and
// built members, though only parsing enforces its limit.
struct MetaFile {
    const char* ClassHandle;
    char name[METAFILE_NAME_SIZE];
    char separator;
    File* file;
    int verbose;
    int strict;
    int memberCount;
    MetaMember* root;
    Pool* members;
    Sha1* sha;
    Pool* texts;
};
CLASS_HANDLE_FIRST(MetaFile);

// Every member starts out pointing here, so `text` is never null; containers and members built
// without bytes read as "" with length 0.
static char emptyText[1] = {0};

// ---- Members ---------------------------------------------------------------------

static MetaMember* newMember(MetaFile* doc, int type) {
    MetaMember* member = (MetaMember*)POOL_ALLOC(doc->members, (int)sizeof(MetaMember));
    // Zeroing leaves the links null, the length 0 and `digested` 0, which GetDigest and the walk
    // functions rely on.
    memset(member, 0, sizeof(MetaMember));
    member->ClassHandle = MetaMemberTag;
    member->type = type;
    member->text = emptyText;
    doc->memberCount++;
    return member;
}

static void setText(MetaFile* doc, MetaMember* member, const void* bytes, int length) {
    // One byte more than the data for a terminator, so a text can be printed as a C string while
    // `length` still covers any embedded zero bytes.
    char* text = (char*)POOL_ALLOC(doc->texts, length + 1);
    if (length > 0) memcpy(text, bytes, (size_t)length);
    text[length] = 0;
    member->text = text;
    member->length = length;
}

static int isContainer(const MetaMember* member) {
    return member->type == META_DICTIONARY || member->type == META_LIST;
}

static void checkMember(MetaMember* member) {
    CHECK_HANDLE(member, MetaMemberTag);
}

// ---- Create and delete -----------------------------------------------------------

int MetaFile_Create(MetaFile** document) {
    CHECK_POINTER(document);
    MetaFile* doc = MEMORY_NEW(MetaFile);
    doc->ClassHandle = MetaFileTag;
    doc->separator = '/';
    doc->verbose = 1;
    File_Create(&doc->file);
    POOL_CREATE(&doc->members);
    Pool_SetMemberSize(doc->members, (int)sizeof(MetaMember));
    Pool_SetGrowCount(doc->members, MEMBER_GROW);
    POOL_CREATE(&doc->texts);
    Pool_SetLinear(doc->texts, 1);
    Pool_SetGrowCount(doc->texts, TEXT_SLACK);
    Sha1_Create(&doc->sha);
    *document = doc;
    return 1;
}

void MetaFile_Delete(MetaFile** document) {
    CHECK_POINTER(document);
    MetaFile* doc = *document;
    CHECK_HANDLE(doc, MetaFileTag);
    MetaFile_Reset(doc);
    Sha1_Delete(&doc->sha);
    Pool_Delete(&doc->texts);
    Pool_Delete(&doc->members);
    File_Delete(&doc->file);
    *document = (MetaFile*)MEMORY_FREE(doc, sizeof(MetaFile));
}

int MetaFile_Reset(MetaFile* document) {
    CHECK_HANDLE(document, MetaFileTag);
    // Both pools are emptied and the root and count are forgotten, so the next parse or build
    // starts from an empty tree; every load begins with this call.
    Pool_Reset(document->members);
    Pool_Reset(document->texts);
    document->root = nullptr;
    document->memberCount = 0;
    return 1;
}

// ---- Configure ---------------------------------------------------------------------

int MetaFile_SetStrict(MetaFile* document, int strict) {
    CHECK_HANDLE(document, MetaFileTag);
    document->strict = strict ? 1 : 0;
    return 1;
}

int MetaFile_SetVerbose(MetaFile* document, int verbose) {
    CHECK_HANDLE(document, MetaFileTag);
    document->verbose = verbose ? 1 : 0;
    return 1;
}

int MetaFile_SetName(MetaFile* document, const char* name) {
    CHECK_HANDLE(document, MetaFileTag);
    CHECK_POINTER(name);
    String_Copy(document->name, name, sizeof document->name);
    return 1;
}

int MetaFile_GetName(MetaFile* document, char* buffer, int size) {
    CHECK_HANDLE(document, MetaFileTag);
    CHECK_POINTER(buffer);
    String_Copy(buffer, document->name, size);
    return 1;
}

// ---- Parsing -------------------------------------------------------------------------

struct Parser {
    MetaFile* doc;
    // `start` is used only to report offsets, `end` points one past the last input byte, and `pos`
    // is the cursor that each parse function moves past what it consumed.
    const uint8_t* start;
    const uint8_t* end;
    const uint8_t* pos;
};

static int isDigit(uint8_t c) {
    return c >= '0' && c <= '9';
}

static char shown(const Parser* p) {
    // Gives '?' at the end of input so error reports never read past the buffer.
    return p->pos < p->end ? (char)*p->pos : '?';
}

template <typename... Values> static void report(MetaFile* doc, const char* format, Values... v) {
    // Reports are printed only while verbose is on, which MetaFile_Create sets by default.
    if (doc->verbose) Debug_Print(format, v...);
}

// Attaches a parsed member after `*last` at its level.
static void attach(Parser* p, MetaMember* parent, MetaMember** last, MetaMember* member) {
    // `*last` is the tail of the level being filled, so each append costs the same however many
    // siblings precede it; with no parent and no tail, the member becomes the root.
    member->parent = parent;
    if (*last)
        (*last)->next = member;
    else if (parent)
        parent->child = member;
    else
        p->doc->root = member;
    *last = member;
}

static int countMember(Parser* p) {
    // Checked before each member the parser creates, so input that is valid but too large stops
    // with a report rather than growing the pools without limit.
    if (p->doc->memberCount < METAFILE_MAX_MEMBERS) return 1;
    report(p->doc, "Too many members (%d)\n", p->doc->memberCount);
    return 0;
}

static int parseString(Parser* p, MetaMember** out) {
    // For "4:spam" the digits "4" give length 4, the colon is skipped and the text becomes "spam",
    // leaving pos just after the 'm'.
    const uint8_t* digits = p->pos;
    while (p->pos < p->end && isDigit(*p->pos) && p->pos - digits <= METAFILE_NUMBER_MAX)
        p->pos++;
    int count = (int)(p->pos - digits);
    // The digit loop may step one past METAFILE_NUMBER_MAX digits, so that case is caught here
    // together with a missing colon or input that ends after the digits.
    if (count > METAFILE_NUMBER_MAX || p->pos >= p->end || *p->pos != ':') {
        report(p->doc, "Failed on string read [%d:%c]\n", count, shown(p));
        return 0;
    }
    int64_t length = 0;
    for (const uint8_t* d = digits; d < p->pos; d++)
        length = length * 10 + (*d - '0');
    p->pos++; // the colon
    // The declared length is compared against the bytes left after the colon, so the copy below
    // stays inside the input and fits the int it is cast to.
    if (length > p->end - p->pos) {
        report(p->doc, "Field length invalid [%I64d:%I64d]\n", length, (int64_t)(p->end - p->pos));
        return 0;
    }
    if (!countMember(p)) return 0;
    MetaMember* member = newMember(p->doc, META_STRING);
    setText(p->doc, member, p->pos, (int)length);
    p->pos += length;
    *out = member;
    return 1;
}

static int parseInteger(Parser* p, MetaMember** out) {
    // For "i-42e" the text becomes "-42" with count 3; the letters i and e are not stored, and the
    // minus sign counts toward the digit limit.
    p->pos++; // the "i"
    const uint8_t* first = p->pos;
    if (p->pos < p->end && *p->pos == '-') p->pos++;
    while (p->pos < p->end && isDigit(*p->pos) && p->pos - first <= METAFILE_NUMBER_MAX)
        p->pos++;
    int count = (int)(p->pos - first);
    if (count > METAFILE_NUMBER_MAX || p->pos >= p->end || *p->pos != 'e') {
        report(p->doc, "Failed on integer read [%d:%c]\n", count, shown(p));
        return 0;
    }
    if (!countMember(p)) return 0;
    MetaMember* member = newMember(p->doc, META_INTEGER);
    setText(p->doc, member, first, count);
    p->pos++; // the "e"
    *out = member;
    return 1;
}

static int parseMember(Parser* p, int depth, MetaMember** out);

// Parses a container's children up to and including its closing "e".
static int parseChildren(Parser* p, MetaMember* container, int depth) {
    // `index` counts the children read so far; in a dictionary even positions are keys, so meeting
    // 'e' at an odd index means the last key has no value, as in "d3:fooe".
    MetaMember* last = nullptr;
    int index = 0;
    for (;;) {
        if (p->pos >= p->end) {
            report(p->doc, "Container not closed at end of input [%d]\n", depth);
            return 0;
        }
        if (*p->pos == 'e') {
            if (container->type == META_DICTIONARY && index % 2) {
                report(p->doc, "Dictionary key without value at %d\n", (int)(p->pos - p->start));
                return 0;
            }
            p->pos++;
            return 1;
        }
        MetaMember* member = nullptr;
        if (!parseMember(p, depth, &member)) return 0;
        // Only key positions are checked; a value may be of any type.
        if (container->type == META_DICTIONARY && index % 2 == 0 && member->type != META_STRING) {
            report(p->doc, "Dictionary key is not a string [%d]\n", member->type);
            return 0;
        }
        attach(p, container, &last, member);
        index++;
    }
}

static int parseContainer(Parser* p, int type, int depth, MetaMember** out) {
    // Top-level containers start at depth 0 and each level adds 1, so input nested to
    // METAFILE_MAX_DEPTH levels is refused before recursion goes deeper.
    if (depth >= METAFILE_MAX_DEPTH) {
        report(p->doc, "Nesting too deep (%d)\n", depth);
        return 0;
    }
    if (!countMember(p)) return 0;
    // The digest spans from the opening letter through the closing 'e', so for "d3:fooi1ee" it
    // covers all ten input bytes exactly as read, not a re-encoding of them.
    const uint8_t* first = p->pos;
    MetaMember* member = newMember(p->doc, type);
    p->pos++; // the "l" or "d"
    if (!parseChildren(p, member, depth + 1)) return 0;
    // The document's single SHA-1 context is reset for each container; inner containers finish
    // first, so their hashes are complete before the outer one is started.
    Sha1_Reset(p->doc->sha);
    Sha1_Update(p->doc->sha, first, p->pos - first);
    Sha1_Final(p->doc->sha);
    Sha1_GetDigest(p->doc->sha, member->digest, sizeof member->digest);
    member->digested = 1;
    *out = member;
    return 1;
}

static int parseMember(Parser* p, int depth, MetaMember** out) {
    // Both callers have already checked that pos is before end, so reading this byte stays inside
    // the input.
    uint8_t c = *p->pos;
    if (isDigit(c)) return parseString(p, out);
    if (c == 'i') return parseInteger(p, out);
    if (c == 'l') return parseContainer(p, META_LIST, depth, out);
    if (c == 'd') return parseContainer(p, META_DICTIONARY, depth, out);
    report(p->doc, "Unknown field type at %d [%d:%c]\n", (int)(p->pos - p->start), (int)c, (char)c);
    return 0;
}

static int startsMember(uint8_t c) {
    return isDigit(c) || c == 'i' || c == 'l' || c == 'd';
}

// The top level: complete values one after another; anything else after a
// complete value ends the parse (lenient) or fails it (strict).
static int parseTop(Parser* p) {
    // The first failing member ends the parse; the values completed before it stay attached to the
    // root chain.
    MetaMember* last = nullptr;
    while (p->pos < p->end) {
        if (!startsMember(*p->pos)) {
            uint8_t c = *p->pos;
            report(p->doc, "Unknown field type at %d [%d:%c]\n", (int)(p->pos - p->start), (int)c,
                   (char)c);
            report(p->doc, "%d bytes from end of file\n", (int)(p->end - p->pos));
            // Lenient mode returns success with the values parsed so far and ignores the rest of
            // the input.
            return p->doc->strict ? 0 : 1;
        }
        MetaMember* member = nullptr;
        if (!parseMember(p, 0, &member)) return 0;
        attach(p, nullptr, &last, member);
    }
    return 1;
}

int MetaFile_LoadBuffer(MetaFile* document, const void* bytes, int64_t length) {
    CHECK_HANDLE(document, MetaFileTag);
    CHECK_POINTER(bytes);
    // Reset comes before the size checks, so a refused buffer still leaves an empty document,
    // while a failure during parsing leaves the top-level values finished before it.
    MetaFile_Reset(document);
    if (length <= 0 || length > METAFILE_MAX_INPUT) {
        report(document, "Metafile size invalid [%I64d]\n", length);
        return 0;
    }
    const uint8_t* data = (const uint8_t*)bytes;
    // A first byte that cannot start a string, integer, list or dictionary is refused at once.
    if (!startsMember(data[0])) {
        report(document, "Metafile appears to be corrupt [%d]\n", (int)data[0]);
        return 0;
    }
    Parser parser = {document, data, data + length, data};
    return parseTop(&parser);
}

static int readWholeFile(MetaFile* doc, const char* path, uint8_t** bytes, int64_t* length) {
    // The file is read whole into one buffer with an extra byte, so the caller frees it with
    // length + 1.
    if (!File_Open(doc->file, path, FILE_MODE_READ | FILE_MODE_SHARE_READ)) {
        report(doc, "Unable to open datafile [%s]\n", path);
        return 0;
    }
    int64_t size = 0;
    File_GetSize(doc->file, &size);
    if (size <= 0 || size > METAFILE_MAX_INPUT) {
        report(doc, "Datafile size refused [%s] (%I64d)\n", path, size);
        File_Close(doc->file);
        return 0;
    }
    uint8_t* buffer = (uint8_t*)MEMORY_ALLOC(size + 1);
    int64_t done = 0;
    // Reads repeat until the size is reached, because a read may return fewer bytes; a failed or
    // empty read stops the loop and the count check below refuses the load.
    while (done < size) {
        int count = 0;
        if (!File_Read(doc->file, buffer + done, (int)(size - done), &count) || count <= 0) break;
        done += count;
    }
    File_Close(doc->file);
    if (done != size) {
        report(doc, "Unable to read datafile [%s] (%I64d / %I64d)\n", path, done, size);
        MEMORY_FREE(buffer, size + 1);
        return 0;
    }
    *bytes = buffer;
    *length = size;
    return 1;
}

int MetaFile_LoadFile(MetaFile* document, const char* path) {
    CHECK_HANDLE(document, MetaFileTag);
    CHECK_POINTER(path);
    double started = Time_PreciseSeconds();
    MetaFile_Reset(document);
    // The name is set before reading, so listings and reports carry the path even when the read
    // fails.
    MetaFile_SetName(document, path);
    uint8_t* bytes = nullptr;
    int64_t length = 0;
    if (!readWholeFile(document, path, &bytes, &length)) return 0;
    int result = MetaFile_LoadBuffer(document, bytes, length);
    MEMORY_FREE(bytes, length + 1);
    // This timing line is printed whether or not verbose is set.
    Debug_Print("MetaFile-overall [%.4f secs]\n", Time_PreciseSeconds() - started);
    return result;
}

// ---- Walk and read --------------------------------------------------------------------

int MetaFile_GetRoot(MetaFile* document, MetaMember** member) {
    // A tree is walked with GetRoot, then GetChild and GetNext, each answering 0 when the link is
    // null.
    CHECK_HANDLE(document, MetaFileTag);
    CHECK_POINTER(member);
    *member = document->root;
    return *member ? 1 : 0;
}

int MetaFile_GetChild(MetaFile* document, MetaMember* member, MetaMember** child) {
    CHECK_HANDLE(document, MetaFileTag);
    checkMember(member);
    CHECK_POINTER(child);
    *child = member->child;
    return *child ? 1 : 0;
}

int MetaFile_GetNext(MetaFile* document, MetaMember* member, MetaMember** next) {
    CHECK_HANDLE(document, MetaFileTag);
    checkMember(member);
    CHECK_POINTER(next);
    *next = member->next;
    return *next ? 1 : 0;
}

int MetaFile_GetType(MetaFile* document, MetaMember* member, int* type) {
    CHECK_HANDLE(document, MetaFileTag);
    checkMember(member);
    CHECK_POINTER(type);
    *type = member->type;
    return 1;
}

int MetaFile_GetText(MetaFile* document, MetaMember* member, const char** text, int* length) {
    CHECK_HANDLE(document, MetaFileTag);
    checkMember(member);
    CHECK_POINTER(text);
    CHECK_POINTER(length);
    *text = member->text;
    *length = member->length;
    return 1;
}

int MetaFile_GetDigest(MetaFile* document, MetaMember* member, void* buffer, int size) {
    CHECK_HANDLE(document, MetaFileTag);
    checkMember(member);
    CHECK_POINTER(buffer);
    // Only containers made by the parser carry a digest; built containers and non-containers
    // answer 0.
    if (size < SHA1_DIGEST_SIZE || !member->digested) return 0;
    memcpy(buffer, member->digest, SHA1_DIGEST_SIZE);
    return 1;
}

// ---- Find --------------------------------------------------------------------------------

struct FindState {
    const char* key;
    int keyLength;
    MetaMember* skip;
    int best; // a match must lie above this depth
    MetaMember* found;
};

// ASCII-only case folding: only 'A' to 'Z' are changed, so other bytes must match exactly.
static int lower(int c) {
    return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

static int sameKey(const MetaMember* member, const char* key, int keyLength) {
    // An empty key never matches, and the key is compared as a counted length, so embedded zero
    // bytes in a member's text take part.
    if (member->type != META_STRING || member->length != keyLength || keyLength == 0) return 0;
    for (int i = 0; i < keyLength; i++)
        if (lower((uint8_t)member->text[i]) != lower((uint8_t)key[i])) return 0;
    return 1;
}

// A member can be a key only inside a dictionary at an even position; top-level members have no
// parent and are never keys.
static int isKey(const MetaMember* member, int index) {
    return member->parent && member->parent->type == META_DICTIONARY && index % 2 == 0;
}

// Walks one level from `first` (at position `index` among its siblings).
static void findInLevel(FindState* s, MetaMember* first, int index, int depth) {
    // A match counts only when shallower than `best`; finding one sets `best` to its depth and
    // ends this level, and outer levels keep searching only for shallower matches, so the result
    // is the shallowest match and, among equal depths, the first in walk order.
    for (MetaMember* m = first; m; m = m->next, index++) {
        if (m != s->skip && depth < s->best && isKey(m, index) &&
            sameKey(m, s->key, s->keyLength)) {
            s->best = depth;
            s->found = m;
            return;
        }
        // Descent stops once the next level could no longer beat `best`.
        if (m->child && depth + 1 < s->best) findInLevel(s, m->child, 0, depth + 1);
    }
}

// Counts from the first sibling, so the parity test in isKey is right when a search starts in the
// middle of a dictionary.
static int indexAmongSiblings(MetaFile* doc, MetaMember* member) {
    MetaMember* m = member->parent ? member->parent->child : doc->root;
    int index = 0;
    for (; m && m != member; m = m->next)
        index++;
    return index;
}

int MetaFile_Find(MetaFile* document, const char* key, int depthLimit, int skipFirst,
                  MetaMember* start, MetaMember** found) {
    CHECK_HANDLE(document, MetaFileTag);
    CHECK_POINTER(key);
    CHECK_POINTER(found);
    *found = nullptr;
    if (start) checkMember(start);
    MetaMember* first = start ? start : document->root;
    if (!first || depthLimit < 0) return 0;
    // `best` is one more than the deepest allowed level: depthLimit 0 gives best 1, so only
    // `first` and its following siblings are tested and nothing is descended. Any limit at or
    // above METAFILE_ANY_DEPTH is treated as METAFILE_ANY_DEPTH.
    FindState state = {key, String_Length(key), skipFirst ? first : nullptr,
                       depthLimit >= METAFILE_ANY_DEPTH ? METAFILE_ANY_DEPTH + 1 : depthLimit + 1,
                       nullptr};
    // The walk covers the siblings after `first` and their subtrees as well as `first` itself; the
    // value of a found key is the found member's next sibling.
    findInLevel(&state, first, indexAmongSiblings(document, first), 0);
    *found = state.found;
    return *found ? 1 : 0;
}

// ---- Paths and listing ------------------------------------------------------------------

int MetaFile_GetPath(MetaFile* document, MetaMember* list, char* buffer, int size) {
    CHECK_HANDLE(document, MetaFileTag);
    checkMember(list);
    CHECK_POINTER(buffer);
    if (size > 0) buffer[0] = 0;
    if (list->type != META_LIST) {
        Debug_Print("Member is not a list\n");
        return 0;
    }
    int used = 0;
    for (MetaMember* m = list->child; m; m = m->next) {
        // Texts holding a zero byte are refused, since the joined path is read as a C string.
        if (m->type != META_STRING || (int)strlen(m->text) != m->length) {
            Debug_Print("Invalid member type in path [%d]\n", m->type);
            if (size > 0) buffer[0] = 0;
            return 0;
        }
        int needed = m->length + (m == list->child ? 0 : 1);
        // Room is kept for the terminator: the list ["a", "bc"] needs 1 byte and then 3, filling
        // "a/bc" plus the terminator in a 5-byte buffer, while a 4-byte buffer fails on "bc"
        // because 3 >= 4 - 1.
        if (needed >= size - used) {
            Debug_Print("Out of path space\n");
            if (size > 0) buffer[0] = 0;
            return 0;
        }
        if (m != list->child) buffer[used++] = document->separator;
        memcpy(buffer + used, m->text, (size_t)m->length);
        used += m->length;
        buffer[used] = 0;
    }
    return 1;
}

// Containers print their stored digest, which stays zero for built ones, and recurse one indent
// deeper; texts over 999 bytes show only their length.
static void listMember(MetaMember* m, int depth) {
    char hex[SHA1_DIGEST_SIZE * 2 + 1];
    for (; m; m = m->next) {
        if (isContainer(m)) {
            String_BytesToHex(m->digest, SHA1_DIGEST_SIZE, hex, sizeof hex);
            Debug_PrintIndented(depth, "[%.8X] %d:%7d SHA1:%s\n", (const void*)m, m->type,
                                m->length, hex);
            listMember(m->child, depth + 1);
        } else if (m->length <= 999) {
            Debug_PrintIndented(depth, "[%.8X] %d:%7d[%s]\n", (const void*)m, m->type, m->length,
                                m->text);
        } else {
            Debug_PrintIndented(depth, "[%.8X] %d:%7d\n", (const void*)m, m->type, m->length);
        }
    }
}

int MetaFile_List(MetaFile* document) {
    CHECK_HANDLE(document, MetaFileTag);
    Debug_Print("\nListing of [%s] ----\n", document->name);
    if (!document->root) {
        Debug_Print("MetaFile is empty\n");
        return 0;
    }
    listMember(document->root, 0);
    return 1;
}

// ---- Build --------------------------------------------------------------------------------

static MetaMember* lastOf(MetaMember* first) {
    // A linear walk, so each append to a parent costs the length of its child chain.
    while (first && first->next)
        first = first->next;
    return first;
}

static void insert(MetaFile* doc, MetaMember* parent, MetaMember* previous, MetaMember* member) {
    // With `previous` given, the new member goes right after it and takes its parent; the `parent`
    // argument is then ignored.
    if (previous) {
        checkMember(previous);
        member->parent = previous->parent;
        member->next = previous->next;
        previous->next = member;
        return;
    }
    // Without a parent, the first member becomes the root and later ones are appended as children
    // of the root, which must then be a container, not added as siblings of it.
    if (!parent) {
        if (!doc->root) {
            doc->root = member;
            return;
        }
        parent = doc->root;
    }
    checkMember(parent);
    if (!isContainer(parent)) FATAL("Parent member is not a container [%d]\n", parent->type);
    member->parent = parent;
    MetaMember* last = lastOf(parent->child);
    if (last)
        last->next = member;
    else
        parent->child = member;
}

static int add(MetaFile* doc, MetaMember* parent, MetaMember* previous, int type, const void* bytes,
               int length, MetaMember** member) {
    CHECK_HANDLE(doc, MetaFileTag);
    CHECK_POINTER(member);
    // A negative length is fatal; a null `bytes` leaves the shared empty text, which is how
    // containers are made.
    if (length < 0) FATAL("Invalid member length (%d)\n", length);
    MetaMember* created = newMember(doc, type);
    if (bytes) setText(doc, created, bytes, length);
    insert(doc, parent, previous, created);
    *member = created;
    return 1;
}

int MetaFile_AddDictionary(MetaFile* document, MetaMember* parent, MetaMember* previous,
                           MetaMember** member) {
    return add(document, parent, previous, META_DICTIONARY, nullptr, 0, member);
}

int MetaFile_AddList(MetaFile* document, MetaMember* parent, MetaMember* previous,
                     MetaMember** member) {
    return add(document, parent, previous, META_LIST, nullptr, 0, member);
}

int MetaFile_AddString(MetaFile* document, MetaMember* parent, MetaMember* previous,
                       const char* text, MetaMember** member) {
    CHECK_POINTER(text);
    return add(document, parent, previous, META_STRING, text, String_Length(text), member);
}

int MetaFile_AddBytes(MetaFile* document, MetaMember* parent, MetaMember* previous,
                      const void* bytes, int length, MetaMember** member) {
    CHECK_POINTER(bytes);
    return add(document, parent, previous, META_STRING, bytes, length, member);
}

int MetaFile_AddInteger(MetaFile* document, MetaMember* parent, MetaMember* previous, int64_t value,
                        MetaMember** member) {
    // The value is stored as decimal digits, so -7 becomes the integer text "-7", written back as
    // "i-7e".
    char digits[32];
    String_Format(digits, sizeof digits, "%I64d", value);
    return add(document, parent, previous, META_INTEGER, digits, String_Length(digits), member);
}

// ---- Serialise ------------------------------------------------------------------------------

static int keyBefore(const MetaMember* a, const MetaMember* b) {
    // Raw byte order, with the shorter key first on a common prefix: "ab" sorts before "abc", and
    // "B" before "a".
    int common = a->length < b->length ? a->length : b->length;
    int order = memcmp(a->text, b->text, (size_t)common);
    return order != 0 ? order < 0 : a->length < b->length;
}

// Sorts the key/value pairs of every dictionary, stably, by raw key bytes.
static int sortDictionaries(MetaMember* first) {
    // Children are sorted before their parent, so every nested dictionary is ordered too, and a
    // failure anywhere stops the whole sort.
    for (MetaMember* m = first; m; m = m->next) {
        if (!isContainer(m)) continue;
        if (!sortDictionaries(m->child)) return 0;
        if (m->type != META_DICTIONARY || !m->child) continue;
        std::vector<MetaMember*> keys;
        // Keys are gathered two links apart; a dictionary with an odd number of children has a key
        // with no value and fails here.
        for (MetaMember* k = m->child; k; k = k->next->next) {
            if (!k->next) {
                Debug_Print("NULL pairing\n");
                return 0;
            }
            keys.push_back(k);
        }
        std::stable_sort(keys.begin(), keys.end(), keyBefore);
        // Pairs are relinked through each value's next link: [b, 1, a, 2] sorts keys to [a, b], so
        // the child becomes a, 2 then links to b, and 1 ends the chain; stable sorting keeps
        // duplicate keys in their first order.
        MetaMember** link = &m->child;
        for (MetaMember* k : keys) {
            *link = k;
            link = &k->next->next;
        }
        *link = nullptr;
    }
    return 1;
}

struct Writer {
    uint8_t* buffer;
    int size;
    int used;
};

// Copies without checking space; writeMembers checks room before each call.
static int put(Writer* w, const void* bytes, int length) {
    memcpy(w->buffer + w->used, bytes, (size_t)length);
    w->used += length;
    return 1;
}

static int writeMembers(Writer* w, const MetaMember* m) {
    for (; m; m = m->next) {
        int remaining = w->size - w->used;
        // At least SERIAL_MARGIN + 1 bytes must remain before any member is started: with size 200
        // and 150 used, 50 remain and the write fails even for a tiny member, and the margin also
        // covers the prefixes and single letters.
        if (remaining <= SERIAL_MARGIN) {
            Debug_Print("Out of buffer space (%d <= %d)\n", remaining, (int)SERIAL_MARGIN);
            return 0;
        }
        char prefix[40];
        if (m->type == META_STRING) {
            String_Format(prefix, sizeof prefix, "%d:", m->length);
            int prefixLength = String_Length(prefix);
            // The prefix is not counted twice: a 5-byte text with the prefix "5:" needs remaining
            // minus 2 to be at least 5.
            if (m->length > remaining - prefixLength) {
                Debug_Print("Out of buffer space (%d <= %d)\n", remaining, m->length);
                return 0;
            }
            put(w, prefix, prefixLength);
            put(w, m->text, m->length);
        } else if (m->type == META_INTEGER) {
            if (m->length + 2 > remaining) {
                Debug_Print("Out of buffer space (%d <= %d)\n", remaining, m->length);
                return 0;
            }
            put(w, "i", 1);
            put(w, m->text, m->length);
            put(w, "e", 1);
        } else {
            put(w, m->type == META_DICTIONARY ? "d" : "l", 1);
            if (!writeMembers(w, m->child)) return 0;
            // Children may use the buffer up to its end, so one byte is checked again for the
            // closing 'e'.
            if (w->used >= w->size) {
                Debug_Print("Out of buffer space (%d <= %d)\n", 0, 1);
                return 0;
            }
            put(w, "e", 1);
        }
    }
    return 1;
}

int MetaFile_Serialize(MetaFile* document, void* buffer, int size, int* length) {
    CHECK_HANDLE(document, MetaFileTag);
    CHECK_POINTER(buffer);
    CHECK_POINTER(length);
    *length = 0;
    if (!document->root) {
        Debug_Print("MetaFile is empty\n");
        return 0;
    }
    // Sorting changes the tree itself, so after this call the walk order of dictionary pairs is
    // the sorted order, whether or not writing then succeeds.
    if (!sortDictionaries(document->root)) return 0;
    Writer writer = {(uint8_t*)buffer, size, 0};
    // On failure `*length` stays 0, though the buffer may already hold the bytes written before
    // the failure.
    if (!writeMembers(&writer, document->root)) return 0;
    *length = writer.used;
    return 1;
}
