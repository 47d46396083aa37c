/*
 * Routes every file read, write, pre-allocation, truncation and sync through a list of slots, each
 * owning one File object, all under the storage's mutex. takeSlot hands out the slot already open
 * on the logical path, reopening it with write access when a write needs it, or else takes an
 * empty or least recently used slot and opens the file there. mapPath picks the disk name, adding
 * the partial extension while nothing exists under the logical name. A separate File object
 * answers existence, size and time queries and performs the final rename in Storage_Close.
 * openCount follows each successful open and close.
 */
#include "BASE/storage.h"

#include <cstring>

#include "runtime/crc32.h"
#include "runtime/file.h"
#include "runtime/thread.h"
#include "runtime/vela-core.h"

static const char StorageTag[] = "storage.cpp";

// Access levels are ordered so that a plain < tells whether a slot is enough: a slot open for
// writing (2) also serves reads, while one open for reading (1) must be reopened before a write.
enum {
    ACCESS_READ = 1,
    ACCESS_WRITE = 2,
    OPEN_ATTEMPTS = 2,
    RENAME_ATTEMPTS = 6,
    RENAME_WAIT_MS = 10,
};

// One cached open file: path is the logical name used for lookup, diskPath the name actually
// opened, and partial records whether that was the extended name; key is the CRC of path, compared
// before the strings.
struct StorageSlot {
    StorageSlot* next;
    int partial;
    int access; // 0 when the slot holds no file
    char path[STORAGE_PATH_SIZE];
    char diskPath[STORAGE_PATH_SIZE];
    uint32_t key;
    int64_t position; // -1 until a transfer sets it
    int64_t size;     // at opening
    File* file;
    double lastUse;
};

// slots is a singly linked list of slotCount entries, at least one once Storage_Create has run;
// openCount counts those with non-zero access, and failWrites is the number of coming writes to
// fail on purpose.
struct Storage {
    const char* ClassHandle;
    Mutex* mutex;
    File* file; // status queries and renames
    char extension[STORAGE_EXTENSION_SIZE];
    int slotCount;
    int openCount;
    StorageSlot* slots;
    int failWrites;
};
CLASS_HANDLE_FIRST(Storage);

// Holds the storage's mutex for one operation.
struct StorageLock {
    Storage* storage;
    explicit StorageLock(Storage* s) : storage(s) { MUTEX_LOCK(s->mutex); }
    ~StorageLock() { MUTEX_UNLOCK(storage->mutex); }
};

// ---- Slots -----------------------------------------------------------------------

static StorageSlot* newSlot() {
    // Each slot owns its File for its whole life; opening and closing reuse it, and only freeSlot
    // deletes it.
    StorageSlot* slot = MEMORY_NEW(StorageSlot);
    File_Create(&slot->file);
    File_SetAttempts(slot->file, OPEN_ATTEMPTS);
    File_SetVerbose(slot->file, 1);
    slot->position = -1;
    return slot;
}

// Leaves file, next and lastUse alone, so an emptied slot keeps its File and its place in the
// list.
static void clearSlot(StorageSlot* slot) {
    slot->access = 0;
    slot->path[0] = 0;
    slot->diskPath[0] = 0;
    slot->key = 0;
    slot->partial = 0;
    slot->position = -1;
    slot->size = 0;
}

static int closeSlot(Storage* s, StorageSlot* slot) {
    // An empty slot counts as closed. When File_Close fails the slot keeps its path and access, so
    // it is still found as open and openCount is unchanged.
    if (!slot->access) return 1;
    if (!File_Close(slot->file)) {
        Debug_Print("Unable to close member (%s) (%d)\n", slot->path, s->openCount);
        return 0;
    }
    clearSlot(slot);
    s->openCount--;
    return 1;
}

static void freeSlot(Storage* s, StorageSlot* slot) {
    closeSlot(s, slot);
    File_Delete(&slot->file);
    MEMORY_FREE(slot, sizeof(StorageSlot));
}

static uint32_t keyOf(const char* path) {
    uint32_t key = 0;
    Crc32_String(path, 1, &key);
    return key;
}

// The CRC rules out most slots cheaply and strcmp settles the rest, so two paths with equal CRCs
// still get separate slots.
static StorageSlot* findOpen(Storage* s, const char* path) {
    uint32_t key = keyOf(path);
    for (StorageSlot* slot = s->slots; slot; slot = slot->next)
        if (slot->access && slot->key == key && strcmp(slot->path, path) == 0) return slot;
    return nullptr;
}

// An empty slot first, else the one used least recently.
static StorageSlot* pickReusable(Storage* s) {
    // lastUse is stamped by takeSlot each time a slot is handed out; with at least one slot in the
    // list a candidate is always found.
    StorageSlot* candidate = nullptr;
    for (StorageSlot* slot = s->slots; slot; slot = slot->next) {
        if (!slot->access) return slot;
        if (!candidate || slot->lastUse < candidate->lastUse) candidate = slot;
    }
    return candidate;
}

// ---- Paths -------------------------------------------------------------------------

static int mapPath(Storage* s, const char* path, char* diskPath, int size, int* partial) {
    *partial = 0;
    // diskPath is emptied first, so a refused path leaves an empty string rather than a stale or
    // cut name.
    if (diskPath && size > 0) diskPath[0] = 0;
    int length = String_Length(path);
    if (length == 0 || length >= STORAGE_PATH_SIZE) {
        Debug_Print("Storage path refused (%d) [%s]\n", length, path);
        return 0;
    }
    // The partial name is used only when an extension is set and nothing exists under the logical
    // path; an existing file is opened under its own name. File_Exists here also refreshes
    // s->file's record.
    int usePartial = s->extension[0] && !File_Exists(s->file, path);
    int needed = length + (usePartial ? String_Length(s->extension) : 0);
    // needed excludes the terminator, hence >=: 300 characters plus a 4-character extension fit a
    // 320-byte buffer, while 316 plus 4 are refused.
    if (needed >= size) {
        Debug_Print("Storage path too long (%d) [%s%s]\n", needed, path,
                    usePartial ? s->extension : "");
        return 0;
    }
    String_Copy(diskPath, path, size);
    if (usePartial) String_AppendBounded(diskPath, s->extension, size);
    *partial = usePartial;
    return 1;
}

static int openSlot(Storage* s, StorageSlot* slot, const char* path, int access) {
    char diskPath[STORAGE_PATH_SIZE];
    int partial = 0;
    if (!mapPath(s, path, diskPath, sizeof diskPath, &partial)) return 0;
    // A write slot opens read-write; a read slot opens read-only and lets others read the file
    // too.
    int mode = access == ACCESS_WRITE ? FILE_MODE_READ | FILE_MODE_WRITE
                                      : FILE_MODE_READ | FILE_MODE_SHARE_READ;
    if (!File_Open(slot->file, diskPath, mode)) {
        Debug_Print("Unable to open (%d) member (%s [%s]) (%.8X)\n", s->openCount, path, diskPath,
                    mode);
        return 0;
    }
    String_Copy(slot->path, path, sizeof slot->path);
    String_Copy(slot->diskPath, diskPath, sizeof slot->diskPath);
    slot->key = keyOf(path);
    slot->partial = partial;
    slot->access = access;
    slot->position = -1;
    File_GetSize(slot->file, &slot->size);
    s->openCount++;
    return 1;
}

static StorageSlot* takeSlot(Storage* s, const char* path, int access) {
    StorageSlot* slot = findOpen(s, path);
    // Three cases: open with enough access (reuse it), open with too little (close and reopen in
    // place), or not open (close the reusable slot's file, if any, and open there). A read then a
    // write of one path reopens its slot for writing; a later read reuses that write slot.
    if (slot && slot->access < access) {
        if (!closeSlot(s, slot)) return nullptr;
    } else if (slot) {
        slot->lastUse = Time_Seconds();
        return slot;
    } else {
        slot = pickReusable(s);
        if (!closeSlot(s, slot)) return nullptr;
    }
    // A failed open leaves the slot empty, since closeSlot has already cleared it.
    if (!openSlot(s, slot, path, access)) return nullptr;
    slot->lastUse = Time_Seconds();
    return slot;
}

// ---- Create and delete ---------------------------------------------------------------

int Storage_Create(Storage** storage) {
    CHECK_POINTER(storage);
    Storage* s = MEMORY_NEW(Storage);
    s->ClassHandle = StorageTag;
    Mutex_Create(&s->mutex);
    File_Create(&s->file);
    File_SetVerbose(s->file, 0);
    *storage = s;
    // Slots are added after the mutex exists, because Storage_SetSlots takes it.
    Storage_SetSlots(s, STORAGE_DEFAULT_SLOTS);
    return 1;
}

void Storage_Delete(Storage** storage) {
    CHECK_POINTER(storage);
    Storage* s = *storage;
    CHECK_HANDLE(s, StorageTag);
    while (s->slots) {
        StorageSlot* slot = s->slots;
        s->slots = slot->next;
        freeSlot(s, slot);
    }
    File_Delete(&s->file);
    Mutex_Delete(&s->mutex);
    *storage = (Storage*)MEMORY_FREE(s, sizeof(Storage));
}

// ---- Configure -------------------------------------------------------------------------

int Storage_SetSlots(Storage* storage, int count) {
    CHECK_HANDLE(storage, StorageTag);
    // Counts are clamped, not refused: 0 gives one slot and 1000 gives STORAGE_MAX_SLOTS.
    if (count < 1) count = 1;
    if (count > STORAGE_MAX_SLOTS) count = STORAGE_MAX_SLOTS;
    StorageLock lock(storage);
    // Growing pushes empty slots at the head; shrinking frees from the head, closing any file open
    // there whatever its last use.
    while (storage->slotCount < count) {
        StorageSlot* slot = newSlot();
        slot->next = storage->slots;
        storage->slots = slot;
        storage->slotCount++;
    }
    while (storage->slotCount > count) {
        StorageSlot* slot = storage->slots;
        storage->slots = slot->next;
        freeSlot(storage, slot);
        storage->slotCount--;
    }
    return 1;
}

int Storage_SetPartialExtension(Storage* storage, const char* extension) {
    CHECK_HANDLE(storage, StorageTag);
    CHECK_POINTER(extension);
    StorageLock lock(storage);
    char text[STORAGE_EXTENSION_SIZE];
    // "part" becomes ".part", ".part" stays as it is, and "" stays empty, turning partial names
    // off; the added dot counts toward the size limit.
    const char* dot = extension[0] && extension[0] != '.' ? "." : "";
    if (String_Length(dot) + String_Length(extension) >= (int)sizeof text ||
        String_HasChar(extension, '/')) {
        Debug_Print("Partial extension refused [%s]\n", extension);
        return 0;
    }
    String_Format(text, sizeof text, "%s%s", dot, extension);
    String_Copy(storage->extension, text, sizeof storage->extension);
    return 1;
}

int Storage_GetPartialExtension(Storage* storage, char* buffer, int size) {
    CHECK_HANDLE(storage, StorageTag);
    CHECK_POINTER(buffer);
    StorageLock lock(storage);
    String_Copy(buffer, storage->extension, size);
    return 1;
}

// ---- Operate -----------------------------------------------------------------------------

int Storage_MapPath(Storage* storage, const char* path, char* diskPath, int size, int* partial) {
    CHECK_HANDLE(storage, StorageTag);
    CHECK_POINTER(path);
    CHECK_POINTER(diskPath);
    int ignored = 0;
    StorageLock lock(storage);
    return mapPath(storage, path, diskPath, size, partial ? partial : &ignored);
}

int Storage_Read(Storage* storage, const char* path, int64_t offset, void* buffer, int64_t length) {
    CHECK_HANDLE(storage, StorageTag);
    CHECK_POINTER(path);
    CHECK_POINTER(buffer);
    // Negative values fail before any slot is taken; a zero length still opens the file and
    // returns 1.
    if (offset < 0 || length < 0) return 0;
    StorageLock lock(storage);
    StorageSlot* slot = takeSlot(storage, path, ACCESS_READ);
    if (!slot) return 0;
    int64_t done = 0;
    // File_ReadAt may move fewer bytes than asked, so reading resumes at offset + done; a failed
    // call ends the loop and the short count decides the result.
    while (done < length) {
        int64_t moved = 0;
        if (!File_ReadAt(slot->file, offset + done, (uint8_t*)buffer + done, length - done, &moved))
            break;
        done += moved;
    }
    slot->position = offset + done;
    if (done == length) return 1;
    Debug_Print("Read failed (%s) (%I64d / %I64d)\n", path, length, done);
    return 0;
}

int Storage_Write(Storage* storage, const char* path, int64_t offset, const void* buffer,
                  int64_t length) {
    CHECK_HANDLE(storage, StorageTag);
    CHECK_POINTER(path);
    CHECK_POINTER(buffer);
    if (offset < 0 || length < 0) return 0;
    StorageLock lock(storage);
    StorageSlot* slot = takeSlot(storage, path, ACCESS_WRITE);
    if (!slot) return 0;
    // The injected failure comes after the slot is taken, so the file is opened as for a real
    // write, and each failure uses up one of the count.
    if (storage->failWrites > 0) {
        storage->failWrites--;
        Debug_Print("Write failed (%s) (%I64d / %d) [injected]\n", path, length, 0);
        return 0;
    }
    int64_t moved = 0;
    int error = 0;
    int ok = File_WriteAt(slot->file, offset, buffer, length, &moved, &error);
    slot->position = offset + moved;
    if (ok) return 1;
    Debug_Print("Write failed (%s) (%I64d / %I64d) [%d]\n", path, length, (int64_t)moved, error);
    return 0;
}

int Storage_Allocate(Storage* storage, const char* path, int64_t length) {
    CHECK_HANDLE(storage, StorageTag);
    CHECK_POINTER(path);
    if (length < 0) return 0;
    StorageLock lock(storage);
    StorageSlot* slot = takeSlot(storage, path, ACCESS_WRITE);
    if (!slot) return 0;
    int error = 0;
    if (File_Reserve(slot->file, length, &error)) return 1;
    Debug_Print("Unable to allocate member (%s) (%I64d) [%d]\n", path, length, error);
    return 0;
}

int Storage_Truncate(Storage* storage, const char* path, int64_t length) {
    CHECK_HANDLE(storage, StorageTag);
    CHECK_POINTER(path);
    if (length < 0) return 0;
    StorageLock lock(storage);
    StorageSlot* slot = takeSlot(storage, path, ACCESS_WRITE);
    if (!slot) {
        Debug_Print("Unable to open member (%s) (%I64d)\n", path, length);
        return 0;
    }
    int error = 0;
    if (File_SetLength(slot->file, length, &error)) return 1;
    Debug_Print("Unable to seek to position for truncation (%s) (%I64d)\n", path, length);
    return 0;
}

int Storage_Sync(Storage* storage, const char* path) {
    CHECK_HANDLE(storage, StorageTag);
    CHECK_POINTER(path);
    StorageLock lock(storage);
    // Sync needs only read access: a slot already open for writing is reused as is, and an
    // unopened file is opened read-only to be flushed.
    StorageSlot* slot = takeSlot(storage, path, ACCESS_READ);
    if (!slot) return 0;
    if (File_Flush(slot->file)) return 1;
    Debug_Print("Unable to sync member (%s)\n", path);
    return 0;
}

// mapPath is asked again: when a file now exists under the logical name it reports partial 0 and
// nothing is renamed, and a missing partial file also counts as done.
static int renameToFinal(Storage* s, const char* path) {
    char diskPath[STORAGE_PATH_SIZE];
    int partial = 0;
    if (!mapPath(s, path, diskPath, sizeof diskPath, &partial)) return 0;
    if (!partial || !File_Exists(s->file, diskPath)) return 1;
    // Up to six tries 10 ms apart; the loop stops early, failing, once a file appears under the
    // final name.
    for (int attempt = 0; attempt < RENAME_ATTEMPTS; attempt++) {
        if (File_Rename(s->file, diskPath, path)) return 1;
        Debug_Print("Rename %s to %s failed, retrying [%d:%d]\n", diskPath, path, attempt,
                    RENAME_ATTEMPTS - 1);
        Thread_Sleep(RENAME_WAIT_MS);
        if (File_Exists(s->file, path)) break; // never replace a file that appeared meanwhile
    }
    return 0;
}

int Storage_Close(Storage* storage, const char* path, int finalise) {
    CHECK_HANDLE(storage, StorageTag);
    CHECK_POINTER(path);
    StorageLock lock(storage);
    // The slot is closed before the rename so this storage holds no handle on the partial file; a
    // failed close skips the rename. A path that is not open is still finalised.
    StorageSlot* slot = findOpen(storage, path);
    if (slot && !closeSlot(storage, slot)) return 0;
    if (!finalise || !storage->extension[0]) return 1;
    return renameToFinal(storage, path);
}

int Storage_Dump(Storage* storage) {
    CHECK_HANDLE(storage, StorageTag);
    StorageLock lock(storage);
    Debug_Print("Storage active (%d/%d):\n", storage->openCount, storage->slotCount);
    double now = Time_Seconds();
    for (StorageSlot* slot = storage->slots; slot; slot = slot->next) {
        if (slot->access)
            Debug_Print(" -- Member [%c:%c] (%.8X:%s) %I64d (%.2f)\n", 'O',
                        slot->access == ACCESS_WRITE ? 'W' : 'R', slot->key, slot->path,
                        slot->position, now - slot->lastUse);
        else
            Debug_Print(" -- Member Unused\n");
    }
    return 1;
}

int Storage_InjectWriteFailures(Storage* storage, int count) {
    CHECK_HANDLE(storage, StorageTag);
    StorageLock lock(storage);
    // Negative counts mean none.
    storage->failWrites = count > 0 ? count : 0;
    return 1;
}

// ---- Query ---------------------------------------------------------------------------------

// Refreshes the storage's file record with the mapped file's status.
static int statMapped(Storage* s, const char* path) {
    char diskPath[STORAGE_PATH_SIZE];
    int partial = 0;
    // Mapping picks the name a transfer would use, so size and time describe the partial file
    // while it exists.
    if (!mapPath(s, path, diskPath, sizeof diskPath, &partial)) return 0;
    return File_Exists(s->file, diskPath);
}

int Storage_GetSize(Storage* storage, const char* path, int64_t* size) {
    CHECK_HANDLE(storage, StorageTag);
    CHECK_POINTER(path);
    CHECK_POINTER(size);
    *size = 0;
    StorageLock lock(storage);
    // File_GetSize reads the record File_Exists just refreshed in statMapped; the held lock keeps
    // other calls off s->file in between, and a missing file leaves *size at 0.
    if (!statMapped(storage, path)) return 0;
    return File_GetSize(storage->file, size);
}

int Storage_GetTime(Storage* storage, const char* path, int* stamp) {
    CHECK_HANDLE(storage, StorageTag);
    CHECK_POINTER(path);
    CHECK_POINTER(stamp);
    *stamp = 0;
    StorageLock lock(storage);
    if (!statMapped(storage, path)) return 0;
    return File_GetTime(storage->file, stamp);
}

int Storage_GetOpenCount(Storage* storage, int* count) {
    CHECK_HANDLE(storage, StorageTag);
    CHECK_POINTER(count);
    StorageLock lock(storage);
    *count = storage->openCount;
    return 1;
}
