// Bencoded documents: torrent files, tracker replies and DHT messages.
//
// A load parses the bytes into a tree of members (byte strings, integers,
// lists and dictionaries). While it parses, it keeps the SHA-1 digest of the
// raw bytes of every list and dictionary, from its "l" or "d" to its closing
// "e", so a torrent's info hash is simply the digest of its "info" member and
// nothing is ever re-encoded to be hashed.
//
// The input comes from outside, so the parser is strict inside containers: a
// container left open, a byte that cannot start a member, a dictionary key
// that is not a byte string, a key without a value and nesting deeper than
// METAFILE_MAX_DEPTH all fail the load. Only after a complete top-level value
// may trailing bytes end the parse with success (a torrent file followed by a
// line break), and only outside strict mode. Lengths are checked against the
// bytes that remain; inputs, members and nesting are bounded.
//
// Members and their texts live in two pools owned by the document and die
// together at a reset, a load or the deletion: callers never free them and
// keep no member across a reload. Byte strings may hold NUL bytes; their
// texts are always followed by a terminating zero that the length excludes.
//
// The writer builds a tree with the add operations and serialises it with
// dictionary keys sorted as raw byte strings.
//
// A document has no lock: its owner serialises every call.
#pragma once
#include <cstdint>

enum MetaType {
    META_STRING = 1,
    META_INTEGER = 2,
    META_DICTIONARY = 3,
    META_LIST = 4,
};

enum {
    METAFILE_NAME_SIZE = 320,              // the document name, terminator included
    METAFILE_MAX_DEPTH = 64,               // nesting of containers in a parsed input
    METAFILE_MAX_INPUT = 64 * 1024 * 1024, // bytes of an input (file or buffer)
    METAFILE_MAX_MEMBERS = 2000000,        // members of a parsed input
    METAFILE_ANY_DEPTH = 268435455,        // MetaFile_Find without a depth limit
    METAFILE_NUMBER_MAX = 16,              // characters of a length or an integer
};

struct MetaFile;
struct MetaMember;

// ---- Create and delete -------------------------------------------------------
// An empty document: verbose, not strict, path separator "/".
int MetaFile_Create(MetaFile** document);
void MetaFile_Delete(MetaFile** document);
// Drops every member.
int MetaFile_Reset(MetaFile* document);

// ---- Configure ---------------------------------------------------------------
// 1: bytes after a complete top-level value fail the parse instead of ending it.
int MetaFile_SetStrict(MetaFile* document, int strict);
// 1: load failures are logged.
int MetaFile_SetVerbose(MetaFile* document, int verbose);
int MetaFile_SetName(MetaFile* document, const char* name);
int MetaFile_GetName(MetaFile* document, char* buffer, int size);

// ---- Load ----------------------------------------------------------------------
// 1 when the whole file parsed; files above METAFILE_MAX_INPUT are refused.
int MetaFile_LoadFile(MetaFile* document, const char* path);
// 1 when the bytes parsed.
int MetaFile_LoadBuffer(MetaFile* document, const void* bytes, int64_t length);

// ---- Walk and read -------------------------------------------------------------
// Each returns 0 and a null member when there is none.
int MetaFile_GetRoot(MetaFile* document, MetaMember** member);
int MetaFile_GetChild(MetaFile* document, MetaMember* member, MetaMember** child);
int MetaFile_GetNext(MetaFile* document, MetaMember* member, MetaMember** next);
int MetaFile_GetType(MetaFile* document, MetaMember* member, int* type);
// Byte strings: the bytes; integers: the digits as written. Containers give
// an empty text and length 0.
int MetaFile_GetText(MetaFile* document, MetaMember* member, const char** text, int* length);
// The digest of a container's raw bytes; 0 for a buffer below 20 bytes or a
// member that is not a parsed container.
int MetaFile_GetDigest(MetaFile* document, MetaMember* member, void* buffer, int size);
// Finds the dictionary key equal to `key` (ASCII letter case aside, lengths
// equal) at most depthLimit levels below the start member's level (the root
// chain when start is null); the shallowest key wins, the first in input
// order among equals. With skipFirst the start member itself cannot match.
// The value is the key's next sibling.
int MetaFile_Find(MetaFile* document, const char* key, int depthLimit, int skipFirst,
                  MetaMember* start, MetaMember** found);
// Joins a list of byte strings with the path separator. 0 for a member that is
// not a list, a child that is not a byte string or holds a NUL byte, and a
// result that does not fit (never cut).
int MetaFile_GetPath(MetaFile* document, MetaMember* list, char* buffer, int size);
// Writes the tree to the debug log.
int MetaFile_List(MetaFile* document);

// ---- Build and write -------------------------------------------------------------
// A new member goes directly after `previous` when given, else as the last
// child of `parent` when given, else as the root of an empty document or the
// last child of the root.
int MetaFile_AddDictionary(MetaFile* document, MetaMember* parent, MetaMember* previous,
                           MetaMember** member);
int MetaFile_AddList(MetaFile* document, MetaMember* parent, MetaMember* previous,
                     MetaMember** member);
int MetaFile_AddString(MetaFile* document, MetaMember* parent, MetaMember* previous,
                       const char* text, MetaMember** member);
int MetaFile_AddBytes(MetaFile* document, MetaMember* parent, MetaMember* previous,
                      const void* bytes, int length, MetaMember** member);
int MetaFile_AddInteger(MetaFile* document, MetaMember* parent, MetaMember* previous, int64_t value,
                        MetaMember** member);
// Sorts every dictionary's keys and writes the bencoded text of the whole
// tree. 0 when the document is empty, a key has no value or the buffer is
// too small.
int MetaFile_Serialize(MetaFile* document, void* buffer, int size, int* length);
