#include "BASE/slice.h"

#include "BASE/base.h"
#include "BASE/content.h"
#include "runtime/pool.h"
#include "runtime/vela-core.h"

static const char SliceQueueTag[] = "slice.cpp";

// Entries come from the queue's pool in chunks of this many.
static const int ENTRY_GROWTH = 10;

struct SliceQueueEntry {
    int Sent;
    int Index;
    int Offset;
    int Length;
    SliceQueueEntry* Next;
};

struct SliceQueue {
    const char* ClassHandle;
    Mutex* Lock;
    SliceQueueEntry* Head;
    int Count;
    int SentCount;
    Base* Parent;
    Pool* Entries;
};
CLASS_HANDLE_FIRST(SliceQueue);

// ---- Helpers -------------------------------------------------------------------------

static void lock(SliceQueue* queue) {
    MUTEX_LOCK(queue->Lock);
}

static void unlock(SliceQueue* queue) {
    MUTEX_UNLOCK(queue->Lock);
}

static SliceQueueEntry* findExact(SliceQueue* queue, int index, int offset, int length,
                                  SliceQueueEntry** previous) {
    SliceQueueEntry* before = nullptr;
    for (SliceQueueEntry* entry = queue->Head; entry; before = entry, entry = entry->Next) {
        if (entry->Index == index && entry->Offset == offset && entry->Length == length) {
            if (previous) *previous = before;
            return entry;
        }
    }
    return nullptr;
}

static SliceQueueEntry* findPiece(SliceQueue* queue, int index) {
    for (SliceQueueEntry* entry = queue->Head; entry; entry = entry->Next)
        if (entry->Index == index) return entry;
    return nullptr;
}

// The entry before `target`, or null when it is the head; *found tells whether
// the target is in the chain at all.
static SliceQueueEntry* predecessor(SliceQueue* queue, SliceQueueEntry* target, int* found) {
    SliceQueueEntry* before = nullptr;
    for (SliceQueueEntry* entry = queue->Head; entry; before = entry, entry = entry->Next) {
        if (entry == target) {
            *found = 1;
            return before;
        }
    }
    *found = 0;
    return nullptr;
}

static int contains(SliceQueue* queue, SliceQueueEntry* target) {
    int found;
    predecessor(queue, target, &found);
    return found;
}

// After the last entry of the same piece with a smaller offset, else at the end.
static void insert(SliceQueue* queue, SliceQueueEntry* fresh) {
    SliceQueueEntry* after = nullptr;
    SliceQueueEntry* last = nullptr;
    for (SliceQueueEntry* entry = queue->Head; entry; entry = entry->Next) {
        if (entry->Index == fresh->Index && entry->Offset < fresh->Offset) after = entry;
        last = entry;
    }
    if (!after) after = last;
    if (after) {
        fresh->Next = after->Next;
        after->Next = fresh;
    } else {
        fresh->Next = nullptr;
        queue->Head = fresh;
    }
    queue->Count++;
}

static int addLocked(SliceQueue* queue, int index, int offset, int length, int reportDuplicate) {
    if (findExact(queue, index, offset, length, nullptr)) {
        if (reportDuplicate)
            Debug_Print("Duplicate request made [%d:%d:%d]\n", index, offset, length);
        return 0;
    }
    SliceQueueEntry* fresh =
        (SliceQueueEntry*)POOL_ALLOC(queue->Entries, (int)sizeof(SliceQueueEntry));
    fresh->Sent = 0;
    fresh->Index = index;
    fresh->Offset = offset;
    fresh->Length = length;
    insert(queue, fresh);
    return 1;
}

static void unlink(SliceQueue* queue, SliceQueueEntry* entry, SliceQueueEntry* previous) {
    if (previous)
        previous->Next = entry->Next;
    else
        queue->Head = entry->Next;
    queue->Count--;
    if (entry->Sent) queue->SentCount--;
    POOL_FREE(queue->Entries, &entry, (int)sizeof(SliceQueueEntry));
}

static void clearLocked(SliceQueue* queue) {
    while (queue->Head)
        unlink(queue, queue->Head, nullptr);
}

// The torrent's content, when the queue knows its torrent.
static Content* contentOf(SliceQueue* queue) {
    if (!queue->Parent) return nullptr;
    return Base_GetContent(queue->Parent);
}

// ---- Create and delete ---------------------------------------------------------------

int SliceQueue_Create(SliceQueue** queue) {
    CHECK_POINTER(queue);
    SliceQueue* created = MEMORY_NEW(SliceQueue);
    created->ClassHandle = SliceQueueTag;
    Mutex_Create(&created->Lock);
    POOL_CREATE(&created->Entries);
    Pool_SetMemberSize(created->Entries, (int)sizeof(SliceQueueEntry));
    Pool_SetGrowCount(created->Entries, ENTRY_GROWTH);
    *queue = created;
    return 1;
}

void SliceQueue_Destroy(SliceQueue** queue) {
    CHECK_POINTER(queue);
    CHECK_HANDLE(*queue, SliceQueueTag);
    SliceQueue* doomed = *queue;
    if (doomed->Count) Debug_Print("Member list count not empty (%d)\n", doomed->Count);
    clearLocked(doomed);
    Pool_Delete(&doomed->Entries);
    Mutex_Delete(&doomed->Lock);
    *queue = (SliceQueue*)MEMORY_FREE(doomed, sizeof(SliceQueue));
}

// ---- Configure -----------------------------------------------------------------------

int SliceQueue_SetParent(SliceQueue* queue, Base* base) {
    CHECK_HANDLE(queue, SliceQueueTag);
    CHECK_POINTER(base);
    if (queue->Parent) FATAL("Parent handle already set\n");
    queue->Parent = base;
    return 1;
}

// ---- Operate -------------------------------------------------------------------------

int SliceQueue_Add(SliceQueue* queue, int index, int offset, int length) {
    CHECK_HANDLE(queue, SliceQueueTag);
    lock(queue);
    int added = addLocked(queue, index, offset, length, 1);
    unlock(queue);
    return added;
}

int SliceQueue_AddPiece(SliceQueue* queue, int index) {
    CHECK_HANDLE(queue, SliceQueueTag);
    Content* content = contentOf(queue);
    int pieceSize = 0, sliceSize = 0;
    if (!content || !Content_GetPieceSize(content, index, &pieceSize) ||
        !Content_GetSliceSize(content, &sliceSize) || sliceSize <= 0 || pieceSize <= 0)
        return 0;
    int slices = (pieceSize + sliceSize - 1) / sliceSize;
    lock(queue);
    for (int i = 0; i < slices; i++) {
        int offset = i * sliceSize;
        int length = i == slices - 1 ? pieceSize - offset : sliceSize;
        addLocked(queue, index, offset, length, 0);
    }
    unlock(queue);
    return 1;
}

int SliceQueue_Remove(SliceQueue* queue, int index, int offset, int length) {
    CHECK_HANDLE(queue, SliceQueueTag);
    lock(queue);
    SliceQueueEntry* previous = nullptr;
    SliceQueueEntry* entry = findExact(queue, index, offset, length, &previous);
    if (entry) unlink(queue, entry, previous);
    unlock(queue);
    return entry ? 1 : 0;
}

int SliceQueue_RemoveEntry(SliceQueue* queue, SliceQueueEntry* entry) {
    CHECK_HANDLE(queue, SliceQueueTag);
    CHECK_POINTER(entry);
    lock(queue);
    int found;
    SliceQueueEntry* previous = predecessor(queue, entry, &found);
    if (found) unlink(queue, entry, previous);
    unlock(queue);
    return found;
}

int SliceQueue_RemovePiece(SliceQueue* queue, int index, int* removed) {
    CHECK_HANDLE(queue, SliceQueueTag);
    int count = 0;
    lock(queue);
    SliceQueueEntry* previous = nullptr;
    SliceQueueEntry* entry = queue->Head;
    while (entry) {
        SliceQueueEntry* next = entry->Next;
        if (entry->Index == index) {
            unlink(queue, entry, previous);
            count++;
        } else {
            previous = entry;
        }
        entry = next;
    }
    unlock(queue);
    if (removed) *removed = count;
    return 1;
}

int SliceQueue_SetSent(SliceQueue* queue, SliceQueueEntry* entry, int sent) {
    CHECK_HANDLE(queue, SliceQueueTag);
    CHECK_POINTER(entry);
    lock(queue);
    int found = contains(queue, entry);
    if (found) {
        sent = sent ? 1 : 0;
        queue->SentCount += sent - entry->Sent;
        entry->Sent = sent;
    }
    unlock(queue);
    return found;
}

static void markAllUnsent(SliceQueue* queue) {
    for (SliceQueueEntry* entry = queue->Head; entry; entry = entry->Next)
        entry->Sent = 0;
    queue->SentCount = 0;
}

int SliceQueue_MarkAllUnsent(SliceQueue* queue) {
    CHECK_HANDLE(queue, SliceQueueTag);
    lock(queue);
    markAllUnsent(queue);
    unlock(queue);
    return 1;
}

int SliceQueue_Clear(SliceQueue* queue) {
    CHECK_HANDLE(queue, SliceQueueTag);
    lock(queue);
    clearLocked(queue);
    unlock(queue);
    return 1;
}

// ---- Query ---------------------------------------------------------------------------

int SliceQueue_FindPiece(SliceQueue* queue, int index, SliceQueueEntry** entry) {
    CHECK_HANDLE(queue, SliceQueueTag);
    CHECK_POINTER(entry);
    lock(queue);
    *entry = findPiece(queue, index);
    unlock(queue);
    return *entry ? 1 : 0;
}

int SliceQueue_Find(SliceQueue* queue, int index, int offset, int length, SliceQueueEntry** entry) {
    CHECK_HANDLE(queue, SliceQueueTag);
    CHECK_POINTER(entry);
    lock(queue);
    *entry = findExact(queue, index, offset, length, nullptr);
    unlock(queue);
    return *entry ? 1 : 0;
}

int SliceQueue_ContainsPiece(SliceQueue* queue, int index) {
    CHECK_HANDLE(queue, SliceQueueTag);
    lock(queue);
    int found = findPiece(queue, index) ? 1 : 0;
    unlock(queue);
    return found;
}

int SliceQueue_First(SliceQueue* queue, SliceQueueEntry** entry) {
    CHECK_HANDLE(queue, SliceQueueTag);
    CHECK_POINTER(entry);
    lock(queue);
    *entry = queue->Head;
    unlock(queue);
    return *entry ? 1 : 0;
}

int SliceQueue_Next(SliceQueue* queue, SliceQueueEntry* entry, SliceQueueEntry** next) {
    CHECK_HANDLE(queue, SliceQueueTag);
    CHECK_POINTER(entry);
    CHECK_POINTER(next);
    lock(queue);
    *next = contains(queue, entry) ? entry->Next : nullptr;
    unlock(queue);
    return *next ? 1 : 0;
}

int SliceQueue_Get(SliceQueue* queue, SliceQueueEntry* entry, int* index, int* offset,
                   int* length) {
    CHECK_HANDLE(queue, SliceQueueTag);
    CHECK_POINTER(entry);
    CHECK_POINTER(index);
    CHECK_POINTER(offset);
    CHECK_POINTER(length);
    *index = *offset = *length = 0;
    lock(queue);
    int found = contains(queue, entry);
    if (found) {
        *index = entry->Index;
        *offset = entry->Offset;
        *length = entry->Length;
    }
    unlock(queue);
    return found;
}

int SliceQueue_IsSent(SliceQueue* queue, SliceQueueEntry* entry) {
    CHECK_HANDLE(queue, SliceQueueTag);
    CHECK_POINTER(entry);
    lock(queue);
    int sent = contains(queue, entry) ? entry->Sent : 0;
    unlock(queue);
    return sent;
}

int SliceQueue_Count(SliceQueue* queue, int* count) {
    CHECK_HANDLE(queue, SliceQueueTag);
    CHECK_POINTER(count);
    *count = queue->Count;
    return 1;
}

int SliceQueue_SentCount(SliceQueue* queue, int* count) {
    CHECK_HANDLE(queue, SliceQueueTag);
    CHECK_POINTER(count);
    *count = queue->SentCount;
    return 1;
}

int SliceQueue_Bytes(SliceQueue* queue, int64_t* bytes) {
    CHECK_HANDLE(queue, SliceQueueTag);
    CHECK_POINTER(bytes);
    int64_t sum = 0;
    lock(queue);
    for (SliceQueueEntry* entry = queue->Head; entry; entry = entry->Next)
        sum += entry->Length;
    unlock(queue);
    *bytes = sum;
    return 1;
}

int SliceQueue_CountPieces(SliceQueue* queue, int* count) {
    CHECK_HANDLE(queue, SliceQueueTag);
    CHECK_POINTER(count);
    int runs = 0;
    lock(queue);
    int previous = -1;
    for (SliceQueueEntry* entry = queue->Head; entry; entry = entry->Next) {
        if (entry == queue->Head || entry->Index != previous) runs++;
        previous = entry->Index;
    }
    markAllUnsent(queue);
    unlock(queue);
    *count = runs;
    return 1;
}

int SliceQueue_FirstPiece(SliceQueue* queue, int* index) {
    CHECK_HANDLE(queue, SliceQueueTag);
    CHECK_POINTER(index);
    lock(queue);
    *index = queue->Head ? queue->Head->Index : 0;
    unlock(queue);
    return 1;
}

int SliceQueue_IsEmpty(SliceQueue* queue) {
    CHECK_HANDLE(queue, SliceQueueTag);
    return queue->Count == 0;
}

int SliceQueue_CopyEntries(SliceQueue* queue, SliceRequest* entries, int capacity, int* count) {
    CHECK_HANDLE(queue, SliceQueueTag);
    CHECK_POINTER(count);
    *count = 0;
    if (capacity > 0) CHECK_POINTER(entries);
    lock(queue);
    for (SliceQueueEntry* entry = queue->Head; entry && *count < capacity; entry = entry->Next)
        entries[(*count)++] = {entry->Index, entry->Offset, entry->Length};
    unlock(queue);
    return 1;
}

int SliceQueue_IsValidRequest(SliceQueue* queue, int index, int offset, int length) {
    CHECK_HANDLE(queue, SliceQueueTag);
    Content* content = contentOf(queue);
    int pieceSize = 0;
    if (!content || !Content_GetPieceSize(content, index, &pieceSize)) return 0;
    if (offset < 0 || length <= 0 || length > SLICE_MAX_REQUEST) return 0;
    return (int64_t)offset + length <= pieceSize ? 1 : 0;
}
