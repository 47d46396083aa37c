/*
 * Reads named entries out of one global container, from an open file or from bytes in memory.
 * Opening empties the container and finds its tag at the start or through a trailer word. It then
 * checks the header's complemented fields, reads a directory of keys and offsets in rising key
 * order, and may check a CRC over everything before the last word. A name becomes a key by CRC;
 * lookups search the directory by halving and check the entry's own header. Data that a registered
 * codec identifies is decoded by that codec, other data is copied as stored, and an empty path
 * bypasses the container for files on disk.
 */
#include "skin/ffscntnr.h"

#include <cstring>

#include "runtime/crc32.h"
#include "runtime/vela-core.h"

static const char FFSTag[] = "ffscntnr.cpp";
CLASS_HANDLE_FIRST(FFS);

static const uint8_t ContainerTag[4] = {'F', 'F', 'S', '!'};
static const int FileModeShared = FILE_MODE_READ | FILE_MODE_SHARE_READ;
static const int ChecksumPiece = 512;
static const int PeekSize = 16;

static FFS* Global = nullptr;

static uint32_t readLe32(const uint8_t* at) {
    return (uint32_t)at[0] | ((uint32_t)at[1] << 8) | ((uint32_t)at[2] << 16) |
           ((uint32_t)at[3] << 24);
}

// ---- The source: an open file or bytes in memory ----

// 1 when all `count` bytes at `offset` were read.
static int readAt(FFS* c, int64_t offset, void* buffer, int64_t count) {
    // The bounds are checked by subtraction so that offset + count cannot overflow; a read either
    // delivers every byte or fails.
    if (offset < 0 || count < 0 || offset > c->SourceSize || count > c->SourceSize - offset)
        return 0;
    if (c->Memory) {
        memcpy(buffer, c->Memory + offset, (size_t)count);
        return 1;
    }
    int64_t done = 0;
    // A zero-byte read succeeds without touching the file.
    return count == 0 || (File_ReadAt(c->Source, offset, buffer, count, &done) && done == count);
}

static int readWordAt(FFS* c, int64_t offset, uint32_t* word) {
    uint8_t bytes[4];
    if (!readAt(c, offset, bytes, 4)) return 0;
    *word = readLe32(bytes);
    return 1;
}

// Closes and deletes a file record, open or not.
static void dropFile(File** file) {
    if (!*file) return;
    if (File_IsOpen(*file)) File_Close(*file);
    File_Delete(file);
}

static void closeSource(FFS* c) {
    dropFile(&c->Source);
    c->Memory = nullptr;
    c->SourceSize = 0;
    // Count must still be the value the directory was allocated with; readHeader sets it before
    // readDirectory allocates.
    if (c->Directory) MEMORY_FREE(c->Directory, (int64_t)c->Count * sizeof(FFSDirectoryEntry));
    c->Directory = nullptr;
    c->Count = c->Length = c->Flags = 0;
    c->Start = c->Position = 0;
    c->Mode = FFS_MODE_CLOSED;
}

static void removeCodecs(FFS* c) {
    while (c->Codecs) {
        FFS_Codec* codec = c->Codecs;
        c->Codecs = codec->Next;
        if (codec->Destroy && codec->State) codec->Destroy(&codec->State);
        MEMORY_FREE(codec, sizeof(FFS_Codec));
    }
}

static FFS* globalContainer(void) {
    if (!Global) {
        Global = MEMORY_NEW(FFS);
        Global->ClassHandle = FFSTag;
    }
    return Global;
}

// Removes what the container held, before an open.
static FFS* emptyContainer(void) {
    // Every open starts from nothing: the source, the directory and every registered codec are
    // removed, so codecs registered before an open are lost and must be registered after it.
    if (Global) {
        closeSource(Global);
        removeCodecs(Global);
        Debug_Print("Flat/Fast File System Removed...\n");
    }
    return globalContainer();
}

// ---- Opening ----

static int locate(FFS* c, int64_t* start) {
    uint8_t first[4] = {};
    if (readAt(c, 0, first, 4) && memcmp(first, ContainerTag, 4) == 0) {
        *start = 0;
        return 1;
    }
    uint32_t trailer = 0;
    if (c->SourceSize < FFS_TRAILER_SIZE ||
        !readWordAt(c, c->SourceSize - FFS_TRAILER_SIZE, &trailer) || trailer == 0 ||
        trailer >= c->SourceSize) {
        Debug_Print("File '%s' doesn't contain FFS data!\n", c->Path);
        return 0;
    }
    uint8_t tag[4] = {};
    if (!readAt(c, trailer, tag, 4) || memcmp(tag, ContainerTag, 4) != 0) {
        Debug_Print("FFS Does not contain proper tag (Read %d from %d)!!!\n", trailer,
                    c->SourceSize - 4);
        return 0;
    }
    *start = trailer;
    return 1;
}

static int readHeader(FFS* c) {
    uint8_t header[FFS_HEADER_SIZE];
    if (!readAt(c, c->Start, header, FFS_HEADER_SIZE)) {
        Debug_Print("FFS: Header cut short in '%s'\n", c->Path);
        return 0;
    }
    // The header words read here are the count at 4, its complement at 8, the length at 12, its
    // complement at 16 and the flags at 20; count and length must each equal the complement of its
    // partner.
    uint32_t count = readLe32(header + 4), length = readLe32(header + 12);
    if (count != ~readLe32(header + 8)) {
        Debug_Print("FFS: CMatch Fail %d != %d\n", count, ~readLe32(header + 8));
        return 0;
    }
    if (length != ~readLe32(header + 16)) {
        Debug_Print("FFS: SMatch Fail %d != %d\n", length, ~readLe32(header + 16));
        return 0;
    }
    // Header, directory and checksum must fit the length, and the length the
    // file, before anything is allocated for them.
    int64_t least = FFS_HEADER_SIZE + 8 * (int64_t)count + 4;
    // With 2 entries, at least FFS_HEADER_SIZE + 20 bytes are needed: 16 bytes of directory and 4
    // of checksum.
    if (length < least || c->Start + length > c->SourceSize) {
        Debug_Print("FFS: %u entries in %u bytes do not fit (%I64d bytes from %I64d)\n", count,
                    length, c->SourceSize - c->Start, c->Start);
        return 0;
    }
    c->Count = count;
    c->Length = length;
    c->Flags = readLe32(header + 20);
    return 1;
}

static int readDirectory(FFS* c) {
    if (c->Count == 0) return 1;
    int64_t bytes = (int64_t)c->Count * 8;
    uint8_t* raw = (uint8_t*)MEMORY_ALLOC(bytes + 1);
    int done = readAt(c, c->Start + FFS_HEADER_SIZE, raw, bytes);
    // The directory is allocated before its read is known to succeed; on failure it stays in place
    // for closeSource to free using Count.
    c->Directory = (FFSDirectoryEntry*)MEMORY_ALLOC((int64_t)c->Count * sizeof(FFSDirectoryEntry));
    // Each directory entry is 8 bytes: the key, then the entry's offset, both little-endian.
    for (uint32_t i = 0; done && i < c->Count; i++) {
        c->Directory[i].Key = readLe32(raw + 8 * i);
        c->Directory[i].Offset = readLe32(raw + 8 * i + 4);
        // The search by halving needs strictly rising keys.
        if (i > 0 && c->Directory[i].Key <= c->Directory[i - 1].Key) {
            Debug_Print("FFS: Directory out of order at entry %u\n", i);
            done = 0;
        }
    }
    MEMORY_FREE(raw, bytes + 1);
    if (!done) Debug_Print("FFS: Unable to read the directory of '%s'\n", c->Path);
    return done;
}

static int verifyChecksum(FFS* c) {
    uint8_t piece[ChecksumPiece];
    uint32_t computed = 0;
    // The CRC covers all Length - 4 bytes from Start, read 512 at a time, and must equal the word
    // that ends the container.
    int64_t left = (int64_t)c->Length - 4;
    for (int64_t at = c->Start; left > 0;) {
        int64_t count = left < ChecksumPiece ? left : ChecksumPiece;
        if (!readAt(c, at, piece, count)) break;
        computed = Crc32_Continue(computed, piece, count);
        at += count;
        left -= count;
    }
    uint32_t stored = 0;
    // A failed read leaves left above zero, which fails the check as a mismatch.
    if (left != 0 || !readWordAt(c, c->Start + c->Length - 4, &stored) || computed != stored) {
        Debug_Print("FFS: CMatch2 Fail %d != %d\n", computed, stored);
        return 0;
    }
    return 1;
}

// Steps shared by files and memory, from the located start to the checksum.
static int parse(FFS* c, int64_t expectedStart, int verify) {
    // expectedStart is only checked against the source size; the start itself comes from locate.
    if (c->SourceSize < expectedStart) {
        Debug_Print("Offset too large for flat file '%s' (%d < %d)!\n", c->Path, c->SourceSize,
                    expectedStart);
        return 0;
    }
    if (!locate(c, &c->Start) || !readHeader(c) || !readDirectory(c)) return 0;
    // Position begins at the first byte after the directory.
    c->Position = c->Start + FFS_HEADER_SIZE + 8 * (int64_t)c->Count;
    return !verify || verifyChecksum(c);
}

static int finishOpen(FFS* c, int64_t expectedStart, int verify) {
    if (parse(c, expectedStart, verify)) {
        c->Mode = FFS_MODE_OPEN;
        return 1;
    }
    // A failed open closes the source, so Mode is left closed and lookups refuse until a later
    // open succeeds.
    closeSource(c);
    return 0;
}

int FFS_Open(const char* path, int64_t start, int verify) {
    CHECK_POINTER(path);
    FFS* c = emptyContainer();
    // An empty path opens nothing and lets lookups read files from disk by name.
    if (path[0] == 0) {
        c->Mode = FFS_MODE_PLAIN;
        c->Path[0] = 0;
        Debug_Print("Flat/Fast File System Bypassed...\n");
        return 1;
    }
    String_Copy(c->Path, path, sizeof(c->Path));
    File_Create(&c->Source);
    if (!File_Open(c->Source, path, FileModeShared) || !File_GetSize(c->Source, &c->SourceSize)) {
        Debug_Print("Couldn't open flat file '%s'!\n", path);
        closeSource(c);
        return 0;
    }
    return finishOpen(c, start, verify);
}

int FFS_OpenMemory(const uint8_t* bytes, int64_t length, int verify) {
    FFS* c = emptyContainer();
    String_Copy(c->Path, "(memory)", sizeof(c->Path));
    if (!bytes || length < 0) {
        Debug_Print("File '%s' doesn't contain FFS data!\n", c->Path);
        return 0;
    }
    // The container keeps the caller's pointer, so those bytes must stay valid until the next open
    // or FFS_Close.
    c->Memory = bytes;
    c->SourceSize = length;
    return finishOpen(c, 0, verify);
}

void FFS_Close(void) {
    if (!Global) return;
    closeSource(Global);
    removeCodecs(Global);
    MEMORY_FREE(Global, sizeof(FFS));
    Global = nullptr;
    Debug_Print("Flat/Fast File System Removed...\n");
}

int FFS_FindStart(const char* path, int64_t* start) {
    CHECK_POINTER(path);
    CHECK_POINTER(start);
    // A local container is enough for locate, so the global one is left untouched and only the
    // file record is released afterwards.
    FFS probe = {};
    probe.ClassHandle = FFSTag;
    String_Copy(probe.Path, path, sizeof(probe.Path));
    File_Create(&probe.Source);
    int found = File_Open(probe.Source, path, FileModeShared) &&
                File_GetSize(probe.Source, &probe.SourceSize) && locate(&probe, start);
    dropFile(&probe.Source);
    return found;
}

// ---- Methods ----

int FFS_RegisterCodec(const char* name, const char* version, FFSCreateRoutine create,
                      FFSDestroyRoutine destroy, FFSDecodeRoutine decode, FFSGetSizeRoutine getSize,
                      FFSIdentifyRoutine identify) {
    CHECK_POINTER(name);
    CHECK_POINTER(version);
    CHECK_POINTER(decode);
    CHECK_POINTER(getSize);
    CHECK_POINTER(identify);
    FFS* c = globalContainer();
    FFS_Codec* codec = (FFS_Codec*)MEMORY_ALLOC(sizeof(FFS_Codec));
    String_Copy(codec->Name, name, sizeof(codec->Name));
    String_Copy(codec->Version, version, sizeof(codec->Version));
    codec->Create = create;
    codec->Destroy = destroy;
    codec->Decode = decode;
    codec->GetSize = getSize;
    codec->Identify = identify;
    // Codecs are appended, so identification tries them in the order they were registered and the
    // first that accepts wins.
    FFS_Codec** last = &c->Codecs;
    while (*last)
        last = &(*last)->Next;
    *last = codec;
    // A codec's state is made once at registration and shared by every entry that codec decodes.
    if (create) create(&codec->State);
    return 1;
}

static FFS_Codec* codecFor(FFS* c, const uint8_t* data, int64_t length) {
    for (FFS_Codec* codec = c->Codecs; codec; codec = codec->Next)
        if (codec->Identify(data, length)) return codec;
    return nullptr;
}

// ---- Names and entries ----

int FFS_NameKey(const char* name, int foldCase, uint32_t* key) {
    CHECK_POINTER(name);
    CHECK_POINTER(key);
    size_t length = strlen(name);
    if (length >= FFS_NAME_SIZE) {
        Debug_Print("FFS: Name longer than %d characters\n", FFS_NAME_SIZE - 1);
        return 0;
    }
    char hashed[FFS_NAME_SIZE];
    // The copy includes the terminator, and turning '/' into '\' gives both spellings of a path
    // the same key. The fold-case flag reaches Crc32_String inverted.
    for (size_t i = 0; i <= length; i++)
        hashed[i] = name[i] == '/' ? '\\' : name[i];
    return Crc32_String(hashed, !foldCase, key);
}

// A binary search over keys that readDirectory made sure rise strictly; it returns -1 when the key
// is absent, including when Count is 0.
static int findIndex(const FFS* c, uint32_t key) {
    int64_t low = 0, high = (int64_t)c->Count - 1;
    while (low <= high) {
        int64_t middle = (low + high) / 2;
        uint32_t found = c->Directory[middle].Key;
        if (found == key) return (int)middle;
        if (found < key)
            low = middle + 1;
        else
            high = middle - 1;
    }
    return -1;
}

// Checks the entry at a place of the directory: it must carry its key and
// lie, header and data, between the directory and the checksum.
static int openEntry(FFS* c, int index, int64_t* dataAt, int64_t* stored) {
    const FFSDirectoryEntry* entry = &c->Directory[index];
    uint32_t found = 0, size = 0;
    // The entry's own header repeats its key; a mismatch means the offset does not point at that
    // entry.
    if (!readWordAt(c, entry->Offset, &found) || found != entry->Key) {
        Debug_Print("FFS: Pos Fail %x != %x\n", entry->Key, found);
        return 0;
    }
    int64_t first = c->Start + FFS_HEADER_SIZE + 8 * (int64_t)c->Count;
    int64_t end = c->Start + c->Length - 4;
    int64_t data = (int64_t)entry->Offset + FFS_ENTRY_HEADER_SIZE;
    // With Start 0 and Length 1000, end is 996, so an entry whose data starts at 990 may hold at
    // most 6 bytes.
    if (entry->Offset < first || data > end || !readWordAt(c, entry->Offset + 4, &size) ||
        size > end - data || size > FFS_MAX_ENTRY_SIZE) {
        Debug_Print("FFS: Entry [%.8X] lies outside the container\n", entry->Key);
        return 0;
    }
    // An empty entry fails without a logged line.
    if (size == 0) return 0;
    *dataAt = data;
    *stored = size;
    return 1;
}

// The lookup by name. Entries read in stored order need no search while
// the hint holds; the first lookup out of order drops it.
static int findEntry(FFS* c, uint32_t key, int* index) {
    *index = findIndex(c, key);
    // The read-order flag is cleared when a lookup misses or finds an entry that does not start at
    // Position; nothing here sets it again until the next open reads the flags.
    if ((c->Flags & FFS_FLAG_READ_ORDER) &&
        (*index < 0 || c->Directory[*index].Offset != c->Position))
        c->Flags &= ~(uint32_t)FFS_FLAG_READ_ORDER;
    return *index >= 0;
}

static int lookUp(FFS* c, const char* name, const char* verb, int* index) {
    uint32_t key = 0;
    if (!FFS_NameKey(name, (c->Flags & FFS_FLAG_FOLD_CASE) != 0, &key)) return 0;
    Debug_Print("%s [%.8X] [%s]\n", verb, key, name);
    return findEntry(c, key, index);
}

// The content's size from the entry's first bytes: the method that knows
// the data tells it, else it is the stored size.
static int sizeOfEntry(FFS* c, int index, int64_t* stored, int64_t* size, FFS_Codec** method) {
    int64_t dataAt = 0;
    if (!openEntry(c, index, &dataAt, stored)) return 0;
    uint8_t peek[PeekSize];
    // Only the first 16 bytes, or fewer for a shorter entry, are read to choose a codec and ask it
    // the size.
    int64_t peeked = *stored < PeekSize ? *stored : PeekSize;
    if (!readAt(c, dataAt, peek, peeked)) {
        Debug_Print("Unable to peek into compressed data\n");
        return 0;
    }
    *method = codecFor(c, peek, peeked);
    if (!*method) {
        *size = *stored;
        return 1;
    }
    if (!(*method)->GetSize(peek, peeked, size)) {
        Debug_Print("[%s] Unable to get size\n", (*method)->Name);
        return 0;
    }
    return 1;
}

static int decodeInto(FFS_Codec* codec, const uint8_t* data, int64_t stored, void* buffer,
                      int64_t size) {
    int64_t decoded = 0;
    // The size is asked again of the full stored data and must equal the size the caller passes.
    if (!codec->GetSize(data, stored, &decoded)) {
        Debug_Print("[%s] Unable to get size\n", codec->Name);
        return 0;
    }
    if (decoded != size) {
        Debug_Print("[%s] Memory size not same (%d != %d)\n", codec->Name, decoded, size);
        return 0;
    }
    if (!codec->Decode(codec->State, data, stored, (uint8_t*)buffer, size)) {
        Debug_Print("[%s] Failed to decompress\n", codec->Name);
        return 0;
    }
    return 1;
}

static int readEntry(FFS* c, int index, void* buffer, int64_t size) {
    int64_t dataAt = 0, stored = 0;
    if (!openEntry(c, index, &dataAt, &stored)) return 0;
    // The stored bytes are read whole, and the codec is chosen from them rather than from a peek.
    uint8_t* data = (uint8_t*)MEMORY_ALLOC(stored);
    int done = readAt(c, dataAt, data, stored);
    if (!done) Debug_Print("FFS: Unable to read entry [%.8X]\n", c->Directory[index].Key);
    FFS_Codec* codec = done ? codecFor(c, data, stored) : nullptr;
    if (codec) {
        done = decodeInto(codec, data, stored, buffer, size);
    } else if (done && stored != size) {
        Debug_Print("Incompatible sizes (%d != %d)\n", stored, size);
        done = 0;
    } else if (done) {
        memcpy(buffer, data, (size_t)size);
    }
    MEMORY_FREE(data, stored);
    // After a good read Position moves past the data, so an entry stored right after this one
    // keeps the read-order flag.
    if (done) c->Position = dataAt + stored;
    return done;
}

// ---- Plain files ----

// Names from the skin may use "\"; files on disk use "/".
static void plainPath(const char* name, char* path) {
    String_Copy(path, name, FFS_NAME_SIZE);
    for (char* p = path; *p; p++)
        if (*p == '\\') *p = '/';
}

static int plainSize(const char* name, int64_t* size) {
    char path[FFS_NAME_SIZE];
    plainPath(name, path);
    File* file = nullptr;
    File_Create(&file);
    int done = File_Open(file, path, FileModeShared) && File_GetSize(file, size);
    dropFile(&file);
    return done;
}

static int plainRead(const char* name, void* buffer, int64_t size) {
    char path[FFS_NAME_SIZE];
    plainPath(name, path);
    File* file = nullptr;
    File_Create(&file);
    int64_t done = 0;
    int opened = File_Open(file, path, FileModeShared);
    // A size of 0 reads nothing and succeeds once the file opens.
    if (opened && size > 0) File_ReadAt(file, 0, buffer, size, &done);
    dropFile(&file);
    if (!opened || done != size) {
        Debug_Print("Unable to read from file '%s'\n", name);
        return 0;
    }
    return 1;
}

// ---- Public lookups ----

static int usable(FFS* c) {
    // Both an open container and the bypass count as usable.
    if (c->Mode != FFS_MODE_CLOSED) return 1;
    Debug_Print("FFS: Flat/Fast File System is not open\n");
    return 0;
}

int FFS_GetSize(FFS* container, const char* name, int64_t* size) {
    CHECK_HANDLE(container, FFSTag);
    CHECK_POINTER(name);
    CHECK_POINTER(size);
    if (!usable(container)) return 0;
    if (container->Mode == FFS_MODE_PLAIN) return plainSize(name, size);
    int index = -1;
    int64_t stored = 0;
    FFS_Codec* method = nullptr;
    if (!lookUp(container, name, "Size", &index) ||
        !sizeOfEntry(container, index, &stored, size, &method))
        return 0;
    // A read of this entry follows, most of the time: it stays in order.
    container->Position = container->Directory[index].Offset;
    return 1;
}

int FFS_Read(FFS* container, const char* name, void* buffer, int64_t size) {
    CHECK_HANDLE(container, FFSTag);
    CHECK_POINTER(name);
    CHECK_POINTER(buffer);
    if (!usable(container)) return 0;
    if (container->Mode == FFS_MODE_PLAIN) return plainRead(name, buffer, size);
    int index = -1;
    return lookUp(container, name, "Load", &index) && readEntry(container, index, buffer, size);
}

int FFS_ReadEntry(FFS* container, int index, void* buffer, int64_t size) {
    CHECK_HANDLE(container, FFSTag);
    CHECK_POINTER(buffer);
    // Reading by index needs the container itself, so the bypass mode refuses it; the key is
    // checked only against the entry header, in openEntry.
    if (container->Mode != FFS_MODE_OPEN || index < 0 || index >= (int64_t)container->Count)
        return 0;
    return readEntry(container, index, buffer, size);
}

int FFS_GetGlobal(FFS** container) {
    CHECK_POINTER(container);
    *container = Global;
    return Global != nullptr;
}

int FFS_GetEntryCount(FFS* container, int* count) {
    CHECK_HANDLE(container, FFSTag);
    CHECK_POINTER(count);
    *count = container->Mode == FFS_MODE_OPEN ? (int)container->Count : 0;
    return 1;
}

int FFS_GetEntryInfo(FFS* container, int index, FFSEntryInfo* info) {
    CHECK_HANDLE(container, FFSTag);
    CHECK_POINTER(info);
    if (container->Mode != FFS_MODE_OPEN || index < 0 || index >= (int64_t)container->Count)
        return 0;
    memset(info, 0, sizeof(*info));
    FFS_Codec* method = nullptr;
    if (!sizeOfEntry(container, index, &info->StoredSize, &info->Size, &method)) return 0;
    info->Key = container->Directory[index].Key;
    info->Offset = container->Directory[index].Offset;
    // Method stays empty, as the memset left it, for an entry that no codec claims.
    if (method) String_Copy(info->Method, method->Name, sizeof(info->Method));
    return 1;
}
