/*
 * Holds an XML-like document as a tree of nodes and turns it back into indented text. Loading puts
 * the whole text into one document-owned buffer, and nextTag cuts that buffer in place with zero
 * bytes, so parsed names, prefixes, attributes and texts all point into it; parse links the nodes
 * through child and next on an explicit level stack, and measureTexts then records each text's
 * length. Nodes come from a pool and all other bytes from a chain of OwnedBuffer blocks, and
 * releaseAll frees both together, so every node or string pointer handed out is valid only until
 * the next load, clear or delete. Searches compare a CRC of the name, its length and a
 * case-insensitive match. Writing goes through Output, which stops at a boundary, and XML_SaveFile
 * sizes its buffer with XML_EstimateSize.
 */
#include "runtime/xml.h"

#include <cstring>
#include <string>

#include "runtime/crc32.h"
#include "runtime/file.h"
#include "runtime/pool.h"
#include "runtime/vela-core.h"

// Stored in ClassHandle and passed to CHECK_HANDLE by every public function together with the
// document.
static const char XMLTag[] = "xml.cpp";

// Siblings are chained through next and the first child hangs from child, so a list is walked by
// following next until null.
struct XMLNode {
    const char* prefix; // before the first ':' of a parsed name, else null
    const char* name;
    const char* attributes; // the raw attribute text, null when none
    // The CRC of the name as stored; matches compares it and nameLength before comparing the
    // strings.
    uint32_t nameHash;
    int nameLength;
    // One of XMLNODE_ELEMENT, XMLNODE_INSTRUCTION or XMLNODE_DECLARATION; the writer and the
    // searches treat the children of the last two differently.
    int kind;
    // The raw text. textLength > 0 means the text sits in writable document
    // storage of at least textLength bytes that XML_SetText may reuse; a
    // referenced text has 0 and is never written to.
    char* text;
    int textLength;
    XMLNode* child;
    XMLNode* next;
};

// A document-owned buffer: this header, then the bytes (16-byte aligned).
struct OwnedBuffer {
    OwnedBuffer* next;
    // The number of bytes after the header, kept so that freeBuffer can hand MEMORY_FREE the full
    // allocation size.
    int64_t size;
};
// bufferBytes returns buffer + 1, so the bytes start 16 bytes after the start of the allocation.
static_assert(sizeof(OwnedBuffer) == 16, "buffer bytes must stay aligned");

struct XML {
    const char* ClassHandle;
    // 1 writes an element with no text and no children as "<Name />"; 0 writes "<Name></Name>".
    int shortEmpty;
    // The last path given to a load or a save, reported by XML_GetPath and XML_List; a clear keeps
    // it.
    char path[XML_PATH_MAX + 1];
    // It is -1 until XML_SetIndent first runs, so the early return there cannot skip the first
    // setup to 4.
    int indentWidth;
    // indentWidth spaces, terminated; the writer puts one copy per level of depth.
    char indent[XML_INDENT_MAX + 1];
    int nodeCount;
    // The first top-level node. Parsed top-level nodes follow it as siblings, while XML_AddElement
    // with neither parent nor after appends to its children.
    XMLNode* root;
    OwnedBuffer* buffers;
    Pool* nodes; // every node, released together by a clear
    File* file;  // for loading and saving
};
CLASS_HANDLE_FIRST(XML);

// White space is every byte from 1 to 32; bytes above 127 are ordinary text.
static int isSpace(char c) {
    // The zero byte is excluded, so every loop that skips white space stops at a terminator.
    return (unsigned char)c >= 1 && (unsigned char)c <= 32;
}

// Two overloads let a writable cursor stay writable and a const one stay const.
static char* skipSpace(char* p) {
    while (isSpace(*p))
        p++;
    return p;
}

static const char* skipSpace(const char* p) {
    while (isSpace(*p))
        p++;
    return p;
}

static int startsNoCase(const char* text, const char* prefix) {
    return String_StartsWithNoCase(text, prefix);
}

// The CRC is started from 0, and stored names and searched names are hashed by this same function,
// so equal text gives equal hashes.
static uint32_t hashName(const char* name) {
    uint32_t hash = 0;
    Crc32_String(name, 0, &hash);
    return hash;
}

// ---- Storage ------------------------------------------------------------------------

static char* bufferBytes(OwnedBuffer* buffer) {
    return (char*)(buffer + 1);
}

// next is left unset until adoptBuffer links the buffer; a buffer that is never adopted has to go
// back through freeBuffer.
static OwnedBuffer* newBuffer(int64_t size) {
    OwnedBuffer* buffer = (OwnedBuffer*)MEMORY_ALLOC((int64_t)sizeof(OwnedBuffer) + size);
    buffer->size = size;
    return buffer;
}

static void freeBuffer(OwnedBuffer* buffer) {
    MEMORY_FREE(buffer, (int64_t)sizeof(OwnedBuffer) + buffer->size);
}

// Pushes the buffer onto the front of the chain. From then on releaseAll owns it, and nothing
// frees it alone.
static char* adoptBuffer(XML* document, OwnedBuffer* buffer) {
    buffer->next = document->buffers;
    document->buffers = buffer;
    return bufferBytes(buffer);
}

static char* allocBytes(XML* document, int64_t size) {
    return adoptBuffer(document, newBuffer(size));
}

// The copy includes the terminator and lives until the next clear, so callers may drop their own
// text at once.
static char* copyText(XML* document, const char* text) {
    size_t length = strlen(text);
    char* copy = allocBytes(document, (int64_t)length + 1);
    memcpy(copy, text, length + 1);
    return copy;
}

// Zeroing leaves every pointer null, so a new node has no prefix, attributes, text, child or
// sibling.
static XMLNode* newNode(XML* document) {
    XMLNode* node = (XMLNode*)POOL_ALLOC(document->nodes, sizeof(XMLNode));
    memset(node, 0, sizeof(XMLNode));
    document->nodeCount++;
    return node;
}

// The name is referenced, not copied: parsed names live in the document buffer and XML_AddElement
// passes a copy it owns.
static void setName(XMLNode* node, const char* name) {
    node->name = name;
    node->nameLength = (int)strlen(name);
    node->nameHash = hashName(name);
}

// Walks to the end of the child list, so the cost grows with the number of children; the parser
// avoids this through lastCreated.
static void appendChild(XMLNode* parent, XMLNode* node) {
    XMLNode** link = &parent->child;
    while (*link)
        link = &(*link)->next;
    *link = node;
}

static void insertAfter(XMLNode* previous, XMLNode* node) {
    node->next = previous->next;
    previous->next = node;
}

// After this every node, name and text taken from the document is gone. root is reset so that the
// next placement starts a new tree.
static void releaseAll(XML* document) {
    Pool_Reset(document->nodes);
    while (document->buffers) {
        OwnedBuffer* next = document->buffers->next;
        freeBuffer(document->buffers);
        document->buffers = next;
    }
    document->root = nullptr;
    document->nodeCount = 0;
}

// ---- Create, delete, configure ----------------------------------------------------

int XML_Create(XML** document) {
    CHECK_POINTER(document);
    XML* created = MEMORY_NEW(XML);
    created->ClassHandle = XMLTag;
    // XML_SetIndent at the end sees -1 differ from 4 and builds the indent string; it runs after
    // ClassHandle is set, so its handle check passes.
    created->shortEmpty = 1;
    created->indentWidth = -1;
    POOL_CREATE(&created->nodes);
    // Pool members are exactly one XMLNode, and the pool grows by 100 nodes at a time.
    Pool_SetMemberSize(created->nodes, sizeof(XMLNode));
    Pool_SetGrowCount(created->nodes, 100);
    File_Create(&created->file);
    *document = created;
    XML_SetIndent(created, 4);
    return 1;
}

void XML_Delete(XML** document) {
    CHECK_POINTER(document);
    CHECK_HANDLE(*document, XMLTag);
    // The buffers and nodes go first, then the pool and the file; *document takes the result of
    // MEMORY_FREE.
    releaseAll(*document);
    Pool_Delete(&(*document)->nodes);
    File_Delete(&(*document)->file);
    *document = (XML*)MEMORY_FREE(*document, sizeof(XML));
}

int XML_Clear(XML* document) {
    CHECK_HANDLE(document, XMLTag);
    // Only the tree and its bytes go; the indent, the short-empty setting and the path stay.
    releaseAll(document);
    return 1;
}

int XML_SetIndent(XML* document, int width) {
    CHECK_HANDLE(document, XMLTag);
    // An unchanged width returns before the string is rebuilt.
    if (width == document->indentWidth) return 1;
    if (width > XML_INDENT_MAX) width = 70;
    // A negative width becomes 0, which gives an empty indent and output with no indentation.
    if (width < 0) width = 0;
    document->indentWidth = width;
    memset(document->indent, ' ', (size_t)width);
    document->indent[width] = 0;
    return 1;
}

int XML_SetShortEmpty(XML* document, int flag) {
    CHECK_HANDLE(document, XMLTag);
    // Any flag other than 1 counts as 0; for example, 2 selects the long "<Name></Name>" form.
    document->shortEmpty = flag == 1 ? 1 : 0;
    return 1;
}

// ---- Parsing ------------------------------------------------------------------------

// Finds the next tag from the cursor and returns its content, or null when the
// next '<' starts no tag (CDATA, a line break, an abandoned tag, the end).
// The '<' of a tag ends the text before it; the white space after its '>' is
// cleared and the cursor moves to the first byte after it.
static char* nextTag(char** cursor) {
    char* p = *cursor;
    // The bytes skipped here belong to the text of the node created last, which this tag's '<'
    // ends.
    while (*p && *p != '<')
        p++;
    if (!*p) {
        *cursor = p;
        return nullptr;
    }
    char* open = p;
    p = skipSpace(p + 1);
    // A CDATA section makes no node and its '<' is not cut, so the section stays inside the
    // surrounding text for XML_Decode to unpack. An unterminated one runs to the end.
    if (startsNoCase(p, "![CDATA[")) {
        char* end = strstr(p, "]]>");
        *cursor = end ? end + 3 : p + strlen(p);
        return nullptr;
    }
    // "<BR>" also stays in the text, where XML_Decode turns it into a line break.
    if (startsNoCase(p, "BR>")) {
        *cursor = p + 3;
        return nullptr;
    }
    char* content = p;
    while (*p && *p != '>' && *p != '<')
        p++;
    // A '<' before any '>' abandons the tag; the cursor stops on that '<' so that it is tried as a
    // tag next.
    if (*p != '>') {
        *cursor = p;
        return nullptr;
    }
    char* close = p;
    *open = 0;
    // Trailing space before '>' goes, so "< Name  >" gives "Name".
    while (close > content && isSpace(close[-1]))
        close--;
    *close = 0;
    *p++ = 0;
    // Zeroing the spaces after '>' means a node's text starts at its first non-space byte; "<a>
    // </a>" leaves an empty text.
    while (isSpace(*p))
        *p++ = 0;
    *cursor = p;
    return content;
}

struct Tag {
    char* prefix;
    char* name;
    char* attributes;
    int isEnd;
    int isEmpty; // an empty-element tag: <Name/>
};

// Removes trailing white space and any byte found in characters, and raises *trimmedSlash when a
// '/' went. For example, "x='1' /" becomes "x='1'" with the flag set.
static void trimEnd(char* text, const char* characters, int* trimmedSlash) {
    size_t length = strlen(text);
    while (length > 0 && (isSpace(text[length - 1]) || strchr(characters, text[length - 1]))) {
        if (trimmedSlash && text[length - 1] == '/') *trimmedSlash = 1;
        text[--length] = 0;
    }
}

// "/ns:Item" gives isEnd, prefix "ns" and name "Item"; "Item a='1'/" gives name "Item", attributes
// "a='1'" and isEmpty; "Item/" comes out the same through the last check.
static void splitTag(char* content, Tag* tag) {
    *tag = Tag{};
    if (*content == '/') {
        tag->isEnd = 1;
        content++;
    }
    char* p = content;
    while (*p && !isSpace(*p))
        p++;
    if (*p) {
        *p = 0;
        tag->attributes = skipSpace(p + 1);
        trimEnd(tag->attributes, "/", &tag->isEmpty);
        // Attributes that were nothing but '/' and spaces become null.
        if (!*tag->attributes) tag->attributes = nullptr;
    }
    tag->name = content;
    // Only the first ':' splits, so "a:b:c" gives prefix "a" and name "b:c".
    char* colon = strchr(content, ':');
    if (colon) {
        *colon = 0;
        tag->prefix = content;
        tag->name = colon + 1;
    }
    size_t length = strlen(tag->name);
    if (!tag->attributes && length > 0 && tag->name[length - 1] == '/') {
        tag->name[length - 1] = 0;
        tag->isEmpty = 1;
    }
}

// The kind from the name's first byte; instruction and declaration marks are
// removed, and an instruction loses its closing '?'.
static int takeKind(Tag* tag) {
    // "?xml version='1.0'?" arrives as name "?xml" with attributes "version='1.0'?" and leaves as
    // name "xml" with attributes "version='1.0'".
    if (tag->name[0] == '?') {
        tag->name = skipSpace(tag->name + 1);
        trimEnd(tag->attributes ? tag->attributes : tag->name, "?", nullptr);
        if (tag->attributes && !*tag->attributes) tag->attributes = nullptr;
        return XMLNODE_INSTRUCTION;
    }
    if (tag->name[0] == '!') {
        // "!DOCTYPE html" gives name "DOCTYPE" with attributes "html"; a declaration has no
        // closing mark to drop.
        tag->name = skipSpace(tag->name + 1);
        return XMLNODE_DECLARATION;
    }
    return XMLNODE_ELEMENT;
}

// The prefix plays no part, so "</x:Item>" closes an open "Item".
static int sameName(const XMLNode* node, const char* name) {
    return node->nameLength == (int)strlen(name) && String_EqualNoCase(node->name, name);
}

struct ParseLevel {
    XMLNode* open;        // the element whose content this level is, null at the top
    XMLNode* lastCreated; // the node created last at this level
};

// Level 0 stands for the top of the document, where open is null; depth goes up when an element
// opens and down when its end tag arrives.
struct Parser {
    XML* document;
    char* cursor;
    ParseLevel levels[XML_MAX_DEPTH + 1];
    int depth; // index of the innermost level
    int nodes;
};

// The text runs from after the start tag to the '<' cut by the next tag, so for an element with
// children it is the text before the first child. Leading and trailing space are both removed: "
// hi " becomes "hi".
static void closeElement(XMLNode* element) {
    element->text = skipSpace(element->text);
    element->textLength = (int)strlen(element->text);
    char* end = element->text + element->textLength;
    while (end > element->text && isSpace(end[-1]))
        *--end = 0;
}

// lastCreated appends a sibling in constant time; the other cases place the first node of a level,
// either under the open element or as the root.
static void placeNode(Parser* parser, XMLNode* node) {
    ParseLevel* level = &parser->levels[parser->depth];
    XML* document = parser->document;
    if (level->lastCreated)
        insertAfter(level->lastCreated, node);
    else if (level->open)
        appendChild(level->open, node);
    else if (!document->root)
        document->root = node;
    else
        appendChild(document->root, node);
    level->lastCreated = node;
}

// Creates the node that a start tag (or an unmatched end tag) opens; 0 when
// the document breaks a bound.
static int openNode(Parser* parser, Tag* tag, char* text) {
    // The count takes in every node made, including instructions, declarations and unmatched end
    // tags, and it is taken before the node is created.
    if (++parser->nodes > XML_MAX_NODES) {
        Debug_Print("XML document has more than %d nodes - refused\n", (int)XML_MAX_NODES);
        return 0;
    }
    int kind = takeKind(tag);
    XMLNode* node = newNode(parser->document);
    node->kind = kind;
    node->prefix = tag->prefix;
    setName(node, tag->name);
    node->attributes = tag->attributes;
    // The text starts at the cursor, which is just past this tag, and ends at the next tag's '<'.
    node->text = text;
    placeNode(parser, node);
    // An empty-element tag has no content, so it opens no level.
    if (tag->isEmpty) return 1;
    // The node is already placed when the depth bound refuses; parseOwned then clears the whole
    // document.
    if (parser->depth == XML_MAX_DEPTH) {
        Debug_Print("XML nesting deeper than %d levels - refused\n", (int)XML_MAX_DEPTH);
        return 0;
    }
    parser->levels[++parser->depth] = ParseLevel{node, nullptr};
    return 1;
}

// One pass over the text. Levels are kept on an explicit stack, so hostile
// nesting meets the depth bound instead of the end of the call stack.
static int parse(XML* document, char* text) {
    // The level stack lives on the heap, not on the call stack.
    Parser* parser = (Parser*)MEMORY_ALLOC(sizeof(Parser));
    parser->document = document;
    parser->cursor = text;
    int ok = 1;
    while (ok && *parser->cursor) {
        char* content = nextTag(&parser->cursor);
        // A comment makes no node, but nextTag has already cut its '<', so the text before the
        // comment ends there.
        if (!content || strncmp(content, "!--", 3) == 0) continue;
        Tag tag;
        splitTag(content, &tag);
        XMLNode* open = parser->levels[parser->depth].open;
        // Only the innermost open element can be closed. An end tag naming anything else becomes a
        // node of its own and opens a level, so in "<a></b></a>" the "</a>" lands under "b".
        if (tag.isEnd && open && sameName(open, tag.name)) {
            closeElement(open);
            parser->depth--;
            continue;
        }
        ok = openNode(parser, &tag, parser->cursor);
    }
    MEMORY_FREE(parser, sizeof(Parser));
    return ok;
}

// Parsed trees are at most XML_MAX_DEPTH deep, so recursion is bounded.
static void measureTexts(XMLNode* first) {
    // Fills in the length of every text, including those of elements that were never closed. A
    // positive textLength is what allows XML_SetText to reuse the bytes.
    for (XMLNode* node = first; node; node = node->next) {
        node->textLength = node->text ? (int)strlen(node->text) : 0;
        measureTexts(node->child);
    }
}

// Parses text that already sits in a document buffer; a refused document
// leaves the document empty.
static int parseOwned(XML* document, char* text) {
    if (!parse(document, text)) {
        releaseAll(document);
        return 0;
    }
    measureTexts(document->root);
    return 1;
}

int XML_LoadString(XML* document, const char* text) {
    CHECK_HANDLE(document, XMLTag);
    CHECK_POINTER(text);
    size_t length = strlen(text);
    // The text is refused before anything is copied, and the document is left empty.
    if (length > XML_MAX_FILE) {
        releaseAll(document);
        Debug_Print("XML text too large (%I64d > %d bytes) - refused\n", (int64_t)length,
                    (int)XML_MAX_FILE);
        return 0;
    }
    // Copied before the clear: the text may be one of this document's own.
    OwnedBuffer* copy = newBuffer((int64_t)length + 10);
    memcpy(bufferBytes(copy), text, length);
    releaseAll(document);
    // Adopting after releaseAll keeps the copy from being freed along with the old buffers.
    return parseOwned(document, adoptBuffer(document, copy));
}

// ---- Files ----------------------------------------------------------------------------

static int rememberPath(XML* document, const char* path) {
    size_t length = strlen(path);
    // The path is refused without changing the stored one.
    if (length > XML_PATH_MAX) {
        Debug_Print("Path too long (%d > %d) [%s]\n", (int)length, (int)XML_PATH_MAX, path);
        return 0;
    }
    memcpy(document->path, path, length + 1);
    return 1;
}

// Reads a whole file into a buffer of its own, terminated; null when it cannot
// be read or is larger than the bound. The file layer logs its own failures.
static OwnedBuffer* readFile(File* file, const char* path) {
    if (!File_Open(file, path, FILE_MODE_READ | FILE_MODE_TEXT | FILE_MODE_SHARE_READ))
        return nullptr;
    int64_t size = 0;
    File_GetSize(file, &size);
    // Too large a file is closed again before any memory is taken.
    if (size > XML_MAX_FILE) {
        Debug_Print("XML file too large (%I64d > %d bytes) - refused [%s]\n", size,
                    (int)XML_MAX_FILE, path);
        File_Close(file);
        return nullptr;
    }
    // One byte more than the size, for the terminator.
    OwnedBuffer* buffer = newBuffer(size + 1);
    int done = 0;
    File_Read(file, bufferBytes(buffer), (int)size, &done);
    File_Close(file);
    // done may fall short of size, so the text ends at the bytes actually read.
    bufferBytes(buffer)[done] = 0;
    return buffer;
}

// Files written on other systems arrive with CR LF line breaks; the text
// itself only ever sees LF.
static void dropCarriageReturns(char* text) {
    // Works in place, since the output never gets ahead of the input: "a\r\nb" becomes "a\nb", and
    // a lone '\r' stays.
    char* out = text;
    for (const char* in = text; *in; in++)
        if (!(in[0] == '\r' && in[1] == '\n')) *out++ = *in;
    *out = 0;
}

int XML_LoadFile(XML* document, const char* path) {
    CHECK_HANDLE(document, XMLTag);
    CHECK_POINTER(path);
    double start = Time_PreciseSeconds();
    // The document is emptied first, so every failure below leaves it empty.
    releaseAll(document);
    if (!rememberPath(document, path)) return 0;
    OwnedBuffer* buffer = readFile(document->file, path);
    if (!buffer) return 0;
    char* text = adoptBuffer(document, buffer);
    dropCarriageReturns(text);
    if (!parseOwned(document, text)) return 0;
    Debug_Print("XML-overall [%.4f secs]\n", Time_PreciseSeconds() - start);
    return 1;
}

// The flush, truncate and close run even after an earlier step has failed, so an opened file is
// always closed. The result is 1 only when all of them succeeded.
static int writeWholeFile(File* file, const char* path, const char* bytes, int length) {
    if (!File_Open(file, path, FILE_MODE_WRITE | FILE_MODE_TEXT)) return 0;
    int done = 0;
    // Empty text skips the write and counts as written.
    int ok = length == 0 || (File_Write(file, bytes, length, &done) && done == length);
    ok = File_Flush(file) && ok;
    ok = File_Truncate(file) && ok;
    ok = File_Close(file) && ok;
    return ok;
}

int XML_SaveFile(XML* document, const char* path) {
    CHECK_HANDLE(document, XMLTag);
    CHECK_POINTER(path);
    int size = 0;
    // The estimate is never below 10, so a size of 0 can only mean a failure.
    if (!XML_EstimateSize(document, &size) || size == 0) {
        Debug_Print("Unable to estimate buffer size!\n");
        return 0;
    }
    if (!rememberPath(document, path)) return 0;
    // The text is complete before the file is touched.
    char* text = (char*)MEMORY_ALLOC(size);
    int length = 0;
    // XML_Write refuses cut text, and the file is then not opened, so the file on disk stays as it
    // was.
    int ok = XML_Write(document, text, size, &length) &&
             writeWholeFile(document->file, path, text, length);
    MEMORY_FREE(text, size);
    return ok;
}

int XML_GetPath(XML* document, char* buffer, int size) {
    CHECK_HANDLE(document, XMLTag);
    CHECK_POINTER(buffer);
    if (size < 1) return 0;
    // The buffer is emptied first, so a refusal leaves "" for the caller.
    buffer[0] = 0;
    size_t length = strlen(document->path);
    if (length >= (size_t)size) return 0;
    memcpy(buffer, document->path, length + 1);
    return 1;
}

// ---- Writing --------------------------------------------------------------------------

struct Output {
    char* buffer;
    int64_t size;
    int64_t length;
    // Set 10 bytes short of the size, so a node may start only with that slack still free.
    int64_t boundary; // no node starts beyond this many bytes
    int stopped;
    // stopped ends all copying; cut records that anything was left out, and it is the value
    // XML_Write reports.
    int cut; // something was left out
};

static void put(Output* out, const char* text) {
    size_t count = strlen(text);
    if (count == 0) return;
    if (out->stopped) {
        out->cut = 1;
        return;
    }
    // One byte is kept back for the terminator. With size 8 and length 5 the room is 2: "abc"
    // copies "ab" and sets both flags.
    int64_t room = out->size - 1 - out->length;
    if ((int64_t)count > room) {
        count = (size_t)room;
        out->stopped = out->cut = 1;
    }
    memcpy(out->buffer + out->length, text, count);
    out->length += (int64_t)count;
}

static void putIndent(Output* out, const XML* document, int depth) {
    for (int i = 0; i < depth; i++)
        put(out, document->indent);
}

static void putName(Output* out, const XMLNode* node) {
    if (node->prefix) {
        put(out, node->prefix);
        put(out, ":");
    }
    put(out, node->name);
}

static void putAttributes(Output* out, const XMLNode* node) {
    if (node->attributes && *node->attributes) {
        put(out, " ");
        put(out, node->attributes);
    }
}

static void putEndTag(Output* out, const XMLNode* node) {
    put(out, "</");
    putName(out, node);
    put(out, ">\n");
}

static void writeList(Output* out, const XML* document, const XMLNode* first, int depth);

// A text sits right after '>' ("<Port>80</Port>"); without one the children follow on new lines
// one level deeper, and the end tag is indented to match the start tag.
static void writeNode(Output* out, const XML* document, const XMLNode* node, int depth) {
    putIndent(out, document, depth);
    if (node->kind == XMLNODE_INSTRUCTION || node->kind == XMLNODE_DECLARATION) {
        int instruction = node->kind == XMLNODE_INSTRUCTION;
        put(out, instruction ? "<?" : "<!");
        putName(out, node);
        putAttributes(out, node);
        put(out, instruction ? "?>\n" : ">\n");
        // Children of instructions and declarations are written at the node's own depth, so they
        // come out as the siblings they were in the source.
        writeList(out, document, node->child, depth);
        return;
    }
    put(out, "<");
    putName(out, node);
    putAttributes(out, node);
    int hasText = node->text && *node->text;
    if (!hasText && !node->child) {
        if (document->shortEmpty)
            put(out, " />\n");
        else {
            put(out, ">");
            putEndTag(out, node);
        }
        return;
    }
    put(out, ">");
    put(out, hasText ? node->text : "\n");
    writeList(out, document, node->child, depth + 1);
    // After a text the end tag follows the children with no indent.
    if (!hasText) putIndent(out, document, depth);
    putEndTag(out, node);
}

static void writeList(Output* out, const XML* document, const XMLNode* first, int depth) {
    for (const XMLNode* node = first; node; node = node->next) {
        if (out->stopped) {
            out->cut = 1;
            return;
        }
        // A node may not start past the boundary; stopping here marks the text as cut.
        if (out->length > out->boundary) {
            Debug_Print("Buffer boundary hit 1 (%d vs %d)\n", (int)out->length, (int)out->boundary);
            out->stopped = out->cut = 1;
            return;
        }
        writeNode(out, document, node, depth);
        // A node that crosses the boundary was written whole, so it only stops the output; cut is
        // raised only if another node follows.
        if (!out->stopped && out->length > out->boundary) {
            Debug_Print("Buffer boundary hit 2 (%d vs %d)\n", (int)out->length, (int)out->boundary);
            out->stopped = 1;
        }
    }
}

int XML_Write(XML* document, char* buffer, int size, int* length) {
    CHECK_HANDLE(document, XMLTag);
    CHECK_POINTER(buffer);
    CHECK_POINTER(length);
    *length = 0;
    if (size < 1) return 0;
    Output out = {buffer, size, 0, (int64_t)size - 10, 0, 0};
    writeList(&out, document, document->root, 0);
    // put always keeps one byte free, so the terminator fits.
    buffer[out.length] = 0;
    *length = (int)out.length;
    // The buffer holds the partial text even when the result is 0.
    return !out.cut;
}

static int64_t estimateList(const XML* document, const XMLNode* first, int depth) {
    int64_t total = 0;
    for (const XMLNode* node = first; node; node = node->next) {
        // Twice the tag length covers the start tag and the end tag with their indents and marks.
        // For "Port" at depth 1 with indent 4 and text "80": 2 * (6 + 4 + 4) + 2 = 30, against the
        // 20 bytes actually written.
        int64_t tag = node->prefix ? (int64_t)strlen(node->prefix) + 7 : 6;
        tag += (int64_t)depth * document->indentWidth + node->nameLength;
        total += 2 * tag;
        if (node->attributes && *node->attributes) total += (int64_t)strlen(node->attributes) + 1;
        if (node->text && *node->text) total += (int64_t)strlen(node->text);
        // Matches the writer: children of an instruction or declaration stay at its depth.
        int childDepth = node->kind == XMLNODE_ELEMENT ? depth + 1 : depth;
        total += estimateList(document, node->child, childDepth);
    }
    return total;
}

int XML_EstimateSize(XML* document, int* size) {
    CHECK_HANDLE(document, XMLTag);
    CHECK_POINTER(size);
    // The 10 extra bytes match the slack that XML_Write keeps below its boundary.
    int64_t estimate = 10 + estimateList(document, document->root, 0);
    *size = 0;
    // The size has to fit an int, both for XML_Write and for the file write.
    if (estimate > 0x7FFFFFFF) {
        Debug_Print("XML document too large to write (%I64d bytes)\n", estimate);
        return 0;
    }
    *size = (int)estimate;
    return 1;
}

// ---- Finding --------------------------------------------------------------------------

struct Search {
    const char* name;
    uint32_t hash;
    int length;
    // Starts as the caller's maxDepth and drops to the depth of each match found, so later matches
    // must be as shallow or shallower.
    int bestDepth;
    XMLNode* result;
};

static int matches(const XMLNode* node, const Search* search) {
    // The hash and the length are cheap ways to reject a node before the strings are compared.
    return node->nameHash == search->hash && node->nameLength == search->length &&
           String_EqualNoCase(node->name, search->name);
}

// A shallower match wins; within one list the first match; among equal-depth
// matches in different lists the one visited last. An instruction's children
// stand at its own depth.
static void searchList(Search* search, XMLNode* first, int depth, int skipFirst) {
    for (XMLNode* node = first; node; node = node->next) {
        int skipped = skipFirst && node == first;
        // A match ends this list at once, but lists the callers still have to visit may replace it
        // with a match at the same depth or above.
        if (!skipped && matches(node, search) && depth <= search->bestDepth) {
            search->result = node;
            search->bestDepth = depth;
            return;
        }
        int instruction = node->kind == XMLNODE_INSTRUCTION;
        // Descends only while a shallower match is still possible; with maxDepth 0 only the
        // starting list, and the children of its instructions, are searched.
        if (node->child && (depth < search->bestDepth || instruction))
            searchList(search, node->child, instruction ? depth : depth + 1, 0);
    }
}

static XMLNode* find(XMLNode* start, const char* name, int maxDepth, int skipFirst) {
    Search search = {name, hashName(name), (int)strlen(name), maxDepth, nullptr};
    searchList(&search, start, 0, skipFirst);
    return search.result;
}

int XML_Find(XML* document, const char* name, int maxDepth, int skipFirst, XMLNode* start,
             XMLNode** node) {
    CHECK_HANDLE(document, XMLTag);
    CHECK_POINTER(name);
    CHECK_POINTER(node);
    // A null start searches from the root. skipFirst keeps start itself from matching but still
    // searches its children, so a search can continue past a node found earlier.
    XMLNode* found = find(start ? start : document->root, name, maxDepth, skipFirst);
    if (!found) return 0;
    *node = found;
    return 1;
}

int XML_FindChild(XML* document, XMLNode* node, const char* name, int maxDepth, XMLNode** found) {
    CHECK_HANDLE(document, XMLTag);
    CHECK_POINTER(node);
    CHECK_POINTER(name);
    CHECK_POINTER(found);
    // The children form depth 0 here, so maxDepth 0 searches only the direct children.
    XMLNode* match = find(node->child, name, maxDepth, 0);
    if (!match) return 0;
    *found = match;
    return 1;
}

// Follows a dotted path. The first component is searched from the root one
// level deep; each further one among the direct children of the node found
// so far, so that "User.Port" never answers the Port of a sibling of User.
static XMLNode* followPath(XML* document, const char* path) {
    XMLNode* current = nullptr;
    const char* component = path;
    for (;;) {
        const char* dot = strchr(component, '.');
        size_t length = dot ? (size_t)(dot - component) : strlen(component);
        // The component has to fit the name buffer below.
        if (length > XML_PATH_MAX) {
            Debug_Print("Path component too long (%d > %d)\n", (int)length, (int)XML_PATH_MAX);
            return nullptr;
        }
        char name[XML_PATH_MAX + 1];
        memcpy(name, component, length);
        name[length] = 0;
        // Later components use depth 0, which still looks into the children of an instruction
        // among them, since those stand at its own depth.
        current = current ? find(current->child, name, 0, 0) : find(document->root, name, 1, 0);
        if (!current || !dot) return current;
        component = dot + 1;
    }
}

int XML_FindPath(XML* document, const char* path, XMLNode** node) {
    CHECK_HANDLE(document, XMLTag);
    CHECK_POINTER(path);
    CHECK_POINTER(node);
    XMLNode* found = followPath(document, path);
    if (!found) return 0;
    *node = found;
    return 1;
}

int XML_FindPathChildren(XML* document, const char* path, XMLNode** node) {
    CHECK_HANDLE(document, XMLTag);
    CHECK_POINTER(path);
    CHECK_POINTER(node);
    XMLNode* found = followPath(document, path);
    // Also 0 when the path is found but the node has no children; the first child is returned for
    // walking on with XML_NextSibling.
    if (!found || !found->child) return 0;
    *node = found->child;
    return 1;
}

int XML_FirstChild(XML* document, XMLNode* node, XMLNode** child) {
    CHECK_HANDLE(document, XMLTag);
    CHECK_POINTER(node);
    CHECK_POINTER(child);
    if (!node->child) return 0;
    *child = node->child;
    return 1;
}

int XML_NextSibling(XML* document, XMLNode* node, XMLNode** sibling) {
    CHECK_HANDLE(document, XMLTag);
    CHECK_POINTER(node);
    CHECK_POINTER(sibling);
    if (!node->next) return 0;
    *sibling = node->next;
    return 1;
}

// ---- Reading nodes -----------------------------------------------------------------

int XML_GetName(XML* document, XMLNode* node, const char** name) {
    CHECK_HANDLE(document, XMLTag);
    CHECK_POINTER(node);
    CHECK_POINTER(name);
    *name = node->name;
    return 1;
}

int XML_GetText(XML* document, XMLNode* node, const char** text) {
    CHECK_HANDLE(document, XMLTag);
    CHECK_POINTER(node);
    CHECK_POINTER(text);
    *text = node->text;
    return 1;
}

int XML_GetKind(XML* document, XMLNode* node, int* kind) {
    CHECK_HANDLE(document, XMLTag);
    CHECK_POINTER(node);
    CHECK_POINTER(kind);
    *kind = node->kind;
    return 1;
}

int XML_GetNode(XML* document, XMLNode* node, const char** prefix, const char** name,
                const char** attributes, const char** text) {
    CHECK_HANDLE(document, XMLTag);
    CHECK_POINTER(node);
    CHECK_POINTER(prefix);
    CHECK_POINTER(name);
    CHECK_POINTER(attributes);
    CHECK_POINTER(text);
    *prefix = node->prefix;
    *name = node->name;
    *attributes = node->attributes;
    *text = node->text;
    return 1;
}

// Walks one attribute value from its first byte: a '"' toggles quoting and is
// dropped, a value that opens with '\'' is quoted up to the next '\'', white
// space outside quotes ends it, a backslash keeps the byte after it. Copies
// into the buffer when one is given; *cut tells whether it did not fit.
static const char* walkValue(const char* p, char* buffer, int size, int* cut) {
    int used = 0;
    char quote = 0;
    if (*p == '\'') {
        quote = '\'';
        p++;
    }
    // Copies only while a byte is left for the terminator. Once the buffer is full the walk goes
    // on, setting cut, so the returned pointer still lands after the value.
    auto copy = [&](char c) {
        if (!buffer) return;
        if (used < size - 1)
            buffer[used++] = c;
        else
            *cut = 1;
    };
    while (*p) {
        char c = *p;
        if (quote && c == quote) {
            quote = 0;
            p++;
            continue;
        }
        if (!quote && c == '"') {
            quote = '"';
            p++;
            continue;
        }
        if (!quote && isSpace(c)) break;
        copy(c);
        p++;
        // For the value "a\"b" in double quotes, the backslash and the quote after it are both
        // copied, giving a\"b.
        if (c == '\\' && *p) copy(*p++);
    }
    if (buffer) buffer[used] = 0;
    return p;
}

// Attribute names are matched whole: "ID" is not found inside "Bandwidth".
// Quoted values are stepped over, so a name inside a value is not seen
// either.
int XML_GetAttribute(XML* document, XMLNode* node, const char* name, char* buffer, int size) {
    CHECK_HANDLE(document, XMLTag);
    CHECK_POINTER(node);
    CHECK_POINTER(name);
    CHECK_POINTER(buffer);
    if (size < 1) return 0;
    buffer[0] = 0;
    if (!node->attributes) return 0;
    size_t nameLength = strlen(name);
    const char* p = node->attributes;
    // Each pass reads one word; on a match its value is copied, otherwise the value is stepped
    // over.
    while (*(p = skipSpace(p))) {
        const char* start = p;
        while (*p && !isSpace(*p) && *p != '=')
            p++;
        size_t length = (size_t)(p - start);
        p = skipSpace(p);
        // "checked id=4" skips "checked", and the next pass starts at "id".
        if (*p != '=') continue; // a word without a value
        p = skipSpace(p + 1);
        // The length check makes the comparison whole: "ID" does not match "IDX".
        if (length == nameLength && String_EqualCountNoCase(start, name, (int)length)) {
            int cut = 0;
            walkValue(p, buffer, size, &cut);
            if (cut) Debug_Print("Attribute value too long for its buffer [%s]\n", name);
            // 0 when the value was cut, with the buffer still holding the part that fitted.
            return !cut;
        }
        int ignored = 0;
        p = walkValue(p, nullptr, 0, &ignored);
    }
    return 0;
}

// ---- Building -----------------------------------------------------------------------

// A name that a reader would split or take for another kind of tag cannot
// be written.
static int isWritableName(const char* name) {
    // Names starting with '?' or '!' would read back as instructions or declarations, and the
    // listed bytes would end or split the tag.
    if (!*name || name[0] == '?' || name[0] == '!') return 0;
    for (const char* p = name; *p; p++)
        if (isSpace(*p) || strchr("<>/\"'=&", *p)) return 0;
    return 1;
}

// after wins over parent. With neither given, the first element becomes the root and later ones
// become its children. The name is copied, and the node starts with no text or attributes.
int XML_AddElement(XML* document, XMLNode* parent, XMLNode* after, const char* name,
                   XMLNode** node) {
    CHECK_HANDLE(document, XMLTag);
    CHECK_POINTER(name);
    CHECK_POINTER(node);
    if (!isWritableName(name)) {
        Debug_Print("Invalid element name [%s]\n", name);
        return 0;
    }
    XMLNode* created = newNode(document);
    created->kind = XMLNODE_ELEMENT;
    setName(created, copyText(document, name));
    if (after)
        insertAfter(after, created);
    else if (parent)
        appendChild(parent, created);
    else if (!document->root)
        document->root = created;
    else
        appendChild(document->root, created);
    *node = created;
    return 1;
}

int XML_SetKind(XML* document, XMLNode* node, int kind) {
    CHECK_HANDLE(document, XMLTag);
    CHECK_POINTER(node);
    // Any kind outside the range from XMLNODE_ELEMENT to XMLNODE_DECLARATION is fatal.
    if (kind < XMLNODE_ELEMENT || kind > XMLNODE_DECLARATION)
        FATAL("Invalid node kind (%d)\n", kind);
    node->kind = kind;
    return 1;
}

int XML_SetAttributes(XML* document, XMLNode* node, const char* text) {
    CHECK_HANDLE(document, XMLTag);
    CHECK_POINTER(node);
    CHECK_POINTER(text);
    // The copy lives until the next clear; an earlier attributes text stays in its buffer until
    // then.
    node->attributes = copyText(document, text);
    return 1;
}

int XML_SetAttributesRef(XML* document, XMLNode* node, const char* text) {
    CHECK_HANDLE(document, XMLTag);
    CHECK_POINTER(node);
    CHECK_POINTER(text);
    // The caller's text is used as it is and must stay valid while the node is read or written.
    node->attributes = text;
    return 1;
}

// ---- Texts ----------------------------------------------------------------------------

// The escaped form of one byte, or null when it stands as is. Spaces at
// either end would be trimmed by a reader and control bytes dropped or
// trimmed, so they travel as character references.
static const char* escapeOf(const char* p, const char* firstKept, const char* lastKept,
                            char* scratch) {
    switch (*p) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return "&quot;";
    case '\'':
        return "&apos;";
    default:
        break;
    }
    unsigned char c = (unsigned char)*p;
    // For "  a b " the two leading spaces and the trailing one become "&#32;", and the inner space
    // stays.
    int edgeSpace = c == ' ' && (p < firstKept || p > lastKept);
    if (c > 32 || (c == ' ' && !edgeSpace)) return nullptr;
    // The longest reference, "&#32;", fits the 8 bytes of scratch.
    String_Format(scratch, 8, "&#%d;", (int)c);
    return scratch;
}

// Escapes into the buffer when one is given; returns the escaped length.
static int64_t encode(const char* text, char* buffer, int64_t size) {
    // firstKept is the first non-space byte and lastKept the last one; in an all-space text every
    // space falls outside them and is escaped.
    const char* firstKept = text + strspn(text, " ");
    const char* lastKept = text - 1;
    for (const char* p = firstKept; *p; p++)
        if (*p != ' ') lastKept = p;
    int64_t length = 0;
    char scratch[8];
    for (const char* p = text; *p; p++) {
        const char* escaped = escapeOf(p, firstKept, lastKept, scratch);
        char single[2] = {*p, 0};
        const char* piece = escaped ? escaped : single;
        size_t count = strlen(piece);
        // A piece that does not fit is skipped, but length still counts it, so a call with a null
        // buffer measures the escaped text.
        if (buffer && length + (int64_t)count < size) memcpy(buffer + length, piece, count);
        length += (int64_t)count;
    }
    if (buffer && length < size) buffer[length] = 0;
    return length;
}

int XML_Encode(const char* text, char* buffer, int size) {
    CHECK_POINTER(text);
    CHECK_POINTER(buffer);
    if (size < 1) return 0;
    buffer[0] = 0;
    // Measuring first leaves a buffer that is too small empty instead of half filled; the length
    // must stay below size for the terminator.
    if (encode(text, nullptr, 0) >= size) return 0;
    encode(text, buffer, size);
    return 1;
}

// Stores the text escaped. When it fits the node's writable storage it goes in place, and
// textLength keeps the capacity. Otherwise a new buffer is taken, and the old one stays in the
// chain until a clear.
int XML_SetText(XML* document, XMLNode* node, const char* text) {
    CHECK_HANDLE(document, XMLTag);
    CHECK_POINTER(node);
    CHECK_POINTER(text);
    int64_t needed = encode(text, nullptr, 0) + 1;
    // A text taken from this very buffer must not be overwritten while read.
    uintptr_t at = (uintptr_t)text, start = (uintptr_t)node->text;
    int overlaps = at >= start && at < start + (uintptr_t)node->textLength;
    // For example, with 20 bytes of storage, a text needing 12 is written in place and one needing
    // 30 gets new storage.
    if (needed > node->textLength || overlaps) {
        if (needed > 0x7FFFFFFF) FATAL("Text too large (%I64d bytes)\n", needed);
        node->text = allocBytes(document, needed);
        node->textLength = (int)needed;
    }
    encode(text, node->text, needed);
    return 1;
}

// A referenced text belongs to the caller's buffer, whose size is unknown
// here, so a later XML_SetText never writes into it.
int XML_SetTextRef(XML* document, XMLNode* node, const char* text) {
    CHECK_HANDLE(document, XMLTag);
    CHECK_POINTER(node);
    CHECK_POINTER(text);
    node->text = (char*)text;
    node->textLength = 0;
    return 1;
}

// The bytes belong to the document and are freed only by a clear or a delete.
int XML_Alloc(XML* document, void** buffer, int size) {
    CHECK_HANDLE(document, XMLTag);
    CHECK_POINTER(buffer);
    if (size < 1) FATAL("Invalid buffer size (%d)\n", size);
    *buffer = allocBytes(document, size);
    return 1;
}

// ---- Decoding -------------------------------------------------------------------------

struct Entity {
    const char* name; // after the '&'
    char value;
};
// Names include the closing ';' and are compared without regard to case; "&nbsp;" becomes a plain
// space.
static const Entity Entities[] = {
    {"gt;", '>'},   {"lt;", '<'},         {"amp;", '&'},   {"quot;", '"'},
    {"nbsp;", ' '}, {"copy;", (char)169}, {"apos;", '\''},
};

// Logs the byte and up to three bytes after it, with spaces past the end of the text.
static void logUnknown(const char* p) {
    char next[3];
    for (int i = 0, ended = 0; i < 3; i++) {
        ended = ended || !p[i + 1];
        next[i] = ended ? ' ' : p[i + 1];
    }
    Debug_Print("Unknown escape character (%c)[%c%c%c]\n", p[0], next[0], next[1], next[2]);
}

// "&#" with one to three digits and ';': the byte, and the bytes taken.
static int characterReference(const char* p, unsigned char* value) {
    // Checked first: after a '&' that ends the text, p[2] lies past it.
    if (p[1] != '#') return 0;
    // "&#65;" gives 65 and takes 5 bytes. "&#1234;" is refused, because the fourth digit is not
    // ';'. "&#300;" gives 44.
    int digits = 0, number = 0;
    while (digits < 3 && p[2 + digits] >= '0' && p[2 + digits] <= '9')
        number = number * 10 + (p[2 + digits++] - '0');
    if (digits == 0 || p[2 + digits] != ';') return 0;
    *value = (unsigned char)(number % 256);
    return 3 + digits;
}

struct Decoder {
    char* buffer;
    int size;
    int length;
    int full;
};

// The last byte is kept for the terminator; at that point full is set and the byte is dropped,
// which ends the loop in XML_Decode.
static int emit(Decoder* decoder, char c) {
    if (decoder->length == decoder->size - 1) {
        decoder->full = 1;
        return 0;
    }
    decoder->buffer[decoder->length++] = c;
    return 1;
}

// Decodes one '&' or '<' sequence; returns the bytes taken.
static int decodeMarkup(Decoder* decoder, const char* p) {
    // A sequence that is not known is logged, and only its first byte is kept: "<b>" gives '<',
    // and "b>" follows as plain text.
    if (*p == '&') {
        for (const Entity& entity : Entities)
            if (startsNoCase(p + 1, entity.name)) {
                emit(decoder, entity.value);
                return 1 + (int)strlen(entity.name);
            }
        unsigned char value = 0;
        if (int taken = characterReference(p, &value)) {
            // A zero byte would silently end the text here.
            if (value) emit(decoder, (char)value);
            return taken;
        }
    } else if (startsNoCase(p + 1, "br>")) {
        emit(decoder, '\n');
        return 4;
    } else if (startsNoCase(p + 1, "![CDATA[")) {
        const char* start = p + 9;
        const char* end = strstr(start, "]]>");
        const char* stop = end ? end : start + strlen(start);
        for (const char* q = start; q < stop && emit(decoder, *q); q++) {
        }
        // The bytes taken include "]]>" when it was found. The content is copied raw, line breaks
        // and entities included.
        return (int)(stop - p) + (end ? 3 : 0);
    }
    logUnknown(p);
    emit(decoder, *p);
    return 1;
}

int XML_Decode(const char* text, char* buffer, int size) {
    CHECK_POINTER(text);
    CHECK_POINTER(buffer);
    if (size < 1) return 0;
    Decoder decoder = {buffer, size, 0, 0};
    const char* p = text;
    // Line breaks are dropped outside CDATA, and only "<br>" yields '\n': "a\nb&lt;c" gives
    // "ab<c".
    while (*p && !decoder.full) {
        if (*p == '\r' || *p == '\n')
            p++;
        else if (*p == '&' || *p == '<')
            p += decodeMarkup(&decoder, p);
        else
            emit(&decoder, *p++);
    }
    buffer[decoder.length] = 0;
    // 0 when the buffer filled up; the part that fitted stays in it, terminated.
    return !decoder.full;
}

// ---- Listing --------------------------------------------------------------------------

static void listNodes(const XML* document, const XMLNode* first, int depth) {
    for (const XMLNode* node = first; node; node = node->next) {
        char head[24];
        String_Format(head, sizeof head, "%.8X:%.2d  ", node, depth);
        std::string line = head;
        for (int i = 0; i < depth; i++)
            line += document->indent;
        Debug_Print("%s(%s) %s (%d): (V:%s) [%3d] \"%s\"\n", line.c_str(),
                    node->prefix ? node->prefix : "", node->name, node->kind,
                    node->attributes ? node->attributes : "NULL", node->textLength,
                    node->text ? node->text : "NULL");
        int instruction = node->kind == XMLNODE_INSTRUCTION;
        // Children of an instruction are listed at its depth, as the searches see them.
        listNodes(document, node->child, instruction ? depth : depth + 1);
    }
}

int XML_List(XML* document) {
    CHECK_HANDLE(document, XMLTag);
    // Writes each node with its depth, indented, then its prefix, name, kind, attributes, text
    // length and text.
    Debug_Print("\nListing of [%s] ----\n", document->path);
    listNodes(document, document->root, 0);
    return 1;
}
