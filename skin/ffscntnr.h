// The resource container ("Flat/Fast File System"): one read-only archive
// appended to the program file that holds the skin's document, images and
// icon. Entries are found by the CRC-32 of their name through a directory
// sorted by that key; an entry whose data starts with a registered method's
// tag is decoded by that method ("Comp2", skin/ffs-cmp2.h).
//
// Layout (32-bit little-endian words; S is the container's start in its
// file): "FFS!", the entry count N and its complement, the length L (from the
// tag up to and including the checksum) and its complement, the flags, then N
// pairs (key, entry offset) in ascending order of key, the entries, and the
// CRC-32 of the L - 4 bytes before it. An entry, at an offset counted from
// the start of the file, is its key, its stored size Z and Z bytes. A file
// that starts with "FFS!" holds a container at S = 0; otherwise the first
// word of the file's last eight bytes gives S.
//
// Flag bit 0 says that entries lie in the order they are read, so a lookup
// that finds the next entry right at the current position needs no search;
// the first lookup out of that order drops the hint. Flag bit 1 says that
// names were upper-cased before hashing; "/" and "\" always hash alike.
//
// Nothing read from the container is trusted: the directory must fit the
// file's real size before anything is allocated, every entry must lie inside
// the container, and entries and decoded sizes are capped. Damage found on
// opening fails the open; damage found by a lookup fails that lookup with a
// logged line and leaves the container usable.
//
// One container exists per process (FFS_GetGlobal). After FFS_Open with an
// empty path it is in plain-file mode: the same calls read files of that
// name relative to the working folder. It has one read position and no lock:
// one thread at a time.
#pragma once
#include <cstdint>

#include "runtime/file.h"

enum {
    FFS_NAME_SIZE = 320, // names up to 319 characters
    FFS_CODEC_NAME_SIZE = 80,
    FFS_HEADER_SIZE = 24,
    FFS_TRAILER_SIZE = 8, // the start S and four bytes of the packer's choice
    FFS_ENTRY_HEADER_SIZE = 8,
    FFS_FLAG_READ_ORDER = 0x01,
    FFS_FLAG_FOLD_CASE = 0x02,
};
const int64_t FFS_MAX_ENTRY_SIZE = 256ll << 20; // stored and decoded bytes

// A method's routines. Identify and get size see the entry's first bytes
// (at most 16 when only the size is wanted); decode sees all of them.
typedef int (*FFSCreateRoutine)(void** state);
typedef void (*FFSDestroyRoutine)(void** state);
typedef int (*FFSDecodeRoutine)(void* state, const uint8_t* data, int64_t length, uint8_t* output,
                                int64_t size);
typedef int (*FFSGetSizeRoutine)(const uint8_t* data, int64_t length, int64_t* size);
typedef int (*FFSIdentifyRoutine)(const uint8_t* data, int64_t length);

struct FFS_Codec {
    char Name[FFS_CODEC_NAME_SIZE];
    char Version[FFS_CODEC_NAME_SIZE];
    FFSCreateRoutine Create;
    FFSDestroyRoutine Destroy;
    FFSDecodeRoutine Decode;
    FFSGetSizeRoutine GetSize;
    FFSIdentifyRoutine Identify;
    void* State;
    FFS_Codec* Next;
};

struct FFSDirectoryEntry {
    uint32_t Key;
    uint32_t Offset; // from the start of the file
};

enum FFSMode {
    FFS_MODE_CLOSED,
    FFS_MODE_OPEN,
    FFS_MODE_PLAIN, // no container: names are plain files
};

struct FFS {
    const char* ClassHandle;
    FFSMode Mode;
    File* Source;          // the open file, or null for a container in memory
    const uint8_t* Memory; // the caller's bytes of a container in memory
    int64_t SourceSize;
    int64_t Position; // where the next in-order entry would start
    uint32_t Flags;
    uint32_t Count;
    uint32_t Length;
    int64_t Start;
    FFSDirectoryEntry* Directory; // Count pairs
    FFS_Codec* Codecs;            // in registration order
    char Path[FFS_NAME_SIZE];
};

// What one directory entry holds.
struct FFSEntryInfo {
    uint32_t Key;
    int64_t Offset;
    int64_t StoredSize;
    int64_t Size;                     // decoded size of an encoded entry
    char Method[FFS_CODEC_NAME_SIZE]; // the decoding method, "" when stored as is
};

// ---- Create and delete ------------------------------------------------------------------
// Opens the container of the file: `start` is where the caller expects it
// (see FFS_FindStart); with `verify` its checksum must match. An empty path
// gives plain-file mode. Every registered method is removed first.
int FFS_Open(const char* path, int64_t start, int verify);
// The same over bytes in memory, which the caller keeps until FFS_Close or
// the next open: the whole parsing path on one buffer.
int FFS_OpenMemory(const uint8_t* bytes, int64_t length, int verify);
// Closes the file, destroys every method's state and frees the container.
void FFS_Close(void);

// ---- Configure --------------------------------------------------------------------------
// Appends a method and creates its state at once.
int FFS_RegisterCodec(const char* name, const char* version, FFSCreateRoutine create,
                      FFSDestroyRoutine destroy, FFSDecodeRoutine decode, FFSGetSizeRoutine getSize,
                      FFSIdentifyRoutine identify);

// ---- Operate ----------------------------------------------------------------------------
// The size of the entry's content (decoded size for encoded entries).
int FFS_GetSize(FFS* container, const char* name, int64_t* size);
// 1 when exactly `size` bytes of the entry's content were delivered.
int FFS_Read(FFS* container, const char* name, void* buffer, int64_t size);
// The same for the entry at a place of the directory.
int FFS_ReadEntry(FFS* container, int index, void* buffer, int64_t size);

// ---- Query ------------------------------------------------------------------------------
int FFS_GetGlobal(FFS** container);
int FFS_GetEntryCount(FFS* container, int* count);
int FFS_GetEntryInfo(FFS* container, int index, FFSEntryInfo* info);
// The key of a name: CRC-32 of the name with "/" turned into "\", letters
// upper-cased when `foldCase`; 0 for a name longer than 319 characters.
int FFS_NameKey(const char* name, int foldCase, uint32_t* key);
// Where the container of a program file starts: 0 when the file starts with
// "FFS!", else the start its trailer names, when "FFS!" is found there.
int FFS_FindStart(const char* path, int64_t* start);
