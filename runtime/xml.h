// XML documents: a small tolerant reader and writer.
//
// The reader parses one text buffer in place into a tree of nodes: names,
// attribute texts and texts point into the buffer, terminated by overwriting
// delimiters with zero bytes. It never fails on bad syntax (an abandoned tag
// is skipped, an unmatched end tag opens an element, elements left open at the
// end stay open), but it refuses documents that nest deeper than
// XML_MAX_DEPTH, hold more than XML_MAX_NODES nodes or, as files, are larger
// than XML_MAX_FILE bytes: its input comes from files and from devices on the
// network.
//
// Texts are 8-bit strings without character-set conversion. Node texts keep
// their raw form: entities are decoded only when a caller passes a text
// through XML_Decode. XML_SetText stores a caller's plain text in that raw
// form (escaped with XML_Encode), so that any text written out reads back
// unchanged. Names compare without regard to ASCII letter case.
//
// An instruction (<?xml ...?>) or a declaration (<!DOCTYPE ...>) has no end
// tag, so everything after it becomes its children; lookups and the writer
// treat an instruction's children as standing at its own depth. A dotted path
// such as "Application.User.Torrent" names a node by the chain of its names
// from the top, looking through a leading <?xml?>.
//
// The document owns every node and buffer it hands out; XML_Clear, a load
// and XML_Delete release them all. A document has no lock: one thread uses it
// at a time.
#pragma once
#include <cstdint>

enum XMLNodeKind {
    XMLNODE_ELEMENT = 1,
    XMLNODE_INSTRUCTION = 2, // <?name ...?>
    XMLNODE_DECLARATION = 3, // <!name ...>
};

enum {
    XML_PATH_MAX = 319,              // characters of a file path or a path component
    XML_MAX_DEPTH = 256,             // nesting of a parsed document
    XML_MAX_NODES = 1000000,         // nodes of a parsed document
    XML_MAX_FILE = 64 * 1024 * 1024, // bytes of a loaded file
    XML_INDENT_MAX = 80,
    XML_ANY_DEPTH = 0x7FFFFFFF, // XML_Find without a depth limit
};

struct XML;
struct XMLNode;

// ---- Create and delete ----------------------------------------------------------
int XML_Create(XML** document);
void XML_Delete(XML** document);
// Releases every node and buffer; the document is empty afterwards.
int XML_Clear(XML* document);

// ---- Configure --------------------------------------------------------------------
// Spaces per nesting level when writing: a width above 80 becomes 70.
int XML_SetIndent(XML* document, int width);
// 1: an element with neither text nor children is written <Name />, else
// <Name></Name>.
int XML_SetShortEmpty(XML* document, int flag);

// ---- Load and save ----------------------------------------------------------------
// Clears the document and parses the file; 0 when the file cannot be read or
// is refused (too large, too deep, too many nodes; the document stays empty).
int XML_LoadFile(XML* document, const char* path);
// The same for a text in memory; the text is copied.
int XML_LoadString(XML* document, const char* text);
// 0 when the file cannot be written completely.
int XML_SaveFile(XML* document, const char* path);
// Serialises into the buffer and terminates it; *length excludes the
// terminator. 0 when the buffer was too small (the output is cut).
int XML_Write(XML* document, char* buffer, int size, int* length);
// An upper bound of the serialised size, terminator included.
int XML_EstimateSize(XML* document, int* size);
// The path last loaded or saved; 0 and an empty buffer when it does not fit.
int XML_GetPath(XML* document, char* buffer, int size);

// ---- Find and walk ----------------------------------------------------------------
// The node named by a dotted path: its first component is looked for among
// the top-level nodes and their children, each further one among the direct
// children of the node named so far.
int XML_FindPath(XML* document, const char* path, XMLNode** node);
// The first child of the node named by the path.
int XML_FindPathChildren(XML* document, const char* path, XMLNode** node);
// Searches from a start node (null: the root) and its following siblings,
// down to maxDepth levels below them; a shallower match wins. With skipFirst
// the start node itself cannot match (its children still can).
int XML_Find(XML* document, const char* name, int maxDepth, int skipFirst, XMLNode* start,
             XMLNode** node);
// XML_Find from the node's first child.
int XML_FindChild(XML* document, XMLNode* node, const char* name, int maxDepth, XMLNode** found);
int XML_FirstChild(XML* document, XMLNode* node, XMLNode** child);
int XML_NextSibling(XML* document, XMLNode* node, XMLNode** sibling);

// ---- Read nodes ---------------------------------------------------------------------
// Texts point into the document and stay valid until it is cleared, loaded
// again or deleted.
int XML_GetName(XML* document, XMLNode* node, const char** name);
// The raw text, null when the node has none.
int XML_GetText(XML* document, XMLNode* node, const char** text);
int XML_GetKind(XML* document, XMLNode* node, int* kind);
int XML_GetNode(XML* document, XMLNode* node, const char** prefix, const char** name,
                const char** attributes, const char** text);
// The value of the attribute with that whole name (letter case aside), quotes
// removed, raw. 0 and an empty buffer when the node has no such attribute; 0
// and the value cut to the buffer when it does not fit.
int XML_GetAttribute(XML* document, XMLNode* node, const char* name, char* buffer, int size);

// ---- Build ----------------------------------------------------------------------------
// A new element named name: directly after `after` when given, else the last
// child of `parent` when given, else the root of an empty document or the
// last child of the root. 0 for a name that cannot be written as a tag name.
int XML_AddElement(XML* document, XMLNode* parent, XMLNode* after, const char* name,
                   XMLNode** node);
int XML_SetKind(XML* document, XMLNode* node, int kind);
// Copies a raw attribute text such as `version="1.0"`; values that come from
// outside must pass through XML_Encode first.
int XML_SetAttributes(XML* document, XMLNode* node, const char* text);
int XML_SetAttributesRef(XML* document, XMLNode* node, const char* text);
// Stores a plain text, escaped; reuses the node's own text buffer when the
// escaped text fits in it.
int XML_SetText(XML* document, XMLNode* node, const char* text);
// Stores a pointer to a raw text (from XML_Alloc) without copying it.
int XML_SetTextRef(XML* document, XMLNode* node, const char* text);
// A zeroed buffer owned by the document.
int XML_Alloc(XML* document, void** buffer, int size);

// ---- Texts ------------------------------------------------------------------------------
// Decodes entities, <br>, character references and CDATA sections of a raw
// text and drops CR and LF. 1 when the whole text fits; 0 when it does not
// (the buffer holds what fitted).
int XML_Decode(const char* text, char* buffer, int size);
// Escapes a plain text so that it can stand in a text or a quoted attribute
// value and decodes back to itself: & < > " ' become entities, control bytes
// and spaces at either end become character references. 0 and an empty
// buffer when it does not fit.
int XML_Encode(const char* text, char* buffer, int size);

// ---- Diagnostics --------------------------------------------------------------------------
// Writes a listing of every node to the debug log.
int XML_List(XML* document);
