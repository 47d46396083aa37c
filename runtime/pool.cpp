/*
 * Hands out memory from chunks it allocates and chains newest first, in one of two modes. In fixed
 * mode every member has one size, and each chunk holds a header, a slot table and the members.
 * Free slots sit on freeList, and a slot in use moves into one of 256 buckets chosen by its
 * member's address, where Pool_Free looks for it. In linear mode runs of any size are cut from the
 * newest chunk by advancing its cursor, and their bytes come back only when chunks are released.
 * Both modes track members in use and the peak, and report chunk bytes by their own formula rather
 * than the real size.
 */
#include "runtime/pool.h"

#include <cstring>

#include "runtime/vela-core.h"

static const char PoolTag[] = "pool.cpp";

// RUN_SLACK is added to each linear run before rounding.
enum { BUCKET_COUNT = 256, RUN_SLACK = 4 };

// One member's bookkeeping: on the free list or in its in-use bucket.
struct PoolSlot {
    uint8_t* member;
    PoolSlot* next;
};

// The head of every chunk block; in fixed mode the slot table and the members
// follow it, in linear mode the runs.
struct PoolChunk {
    PoolChunk* self;
    uint8_t* cursor;
    int64_t size;      // real bytes of the block
    int64_t accounted; // bytes the pool reports for it
    int64_t slotCount;
    PoolChunk* next;
};

struct Pool {
    const char* ClassHandle;
    int linear;
    const char* creatorFile;
    int creatorLine;
    int memberSize;
    int roundedSize;
    int growCount;
    int chunkCount;
    int64_t chunkBytes;
    int inUse;
    int mostInUse;
    PoolSlot* buckets[BUCKET_COUNT];
    PoolSlot* freeList;
    PoolChunk* chunks;
};
CLASS_HANDLE_FIRST(Pool);

// The header and slot table are multiples of 8, so members and runs after them keep the block's
// 8-byte alignment.
static_assert(sizeof(PoolChunk) % 8 == 0 && sizeof(PoolSlot) % 8 == 0,
              "chunk layout keeps members aligned to 8");

static int64_t roundUp(int64_t value, int64_t step) {
    // Example: roundUp(13, 8) gives 20 / 8 * 8 = 16, and a value already on a step stays.
    return (value + step - 1) / step * step;
}

// Every member needs an address of its own, so even size 0 takes 8 bytes.
static int roundMemberSize(int size) {
    int64_t rounded = roundUp(size, 8);
    return rounded < 8 ? 8 : (int)rounded;
}

static int bucketOf(const void* member) {
    // Members are 8-byte aligned, so the low 3 bits are dropped and the next 8 pick the bucket;
    // address 0x1008 gives 0x201 & 0xFF = 1.
    return (int)(((uintptr_t)member >> 3) & 0xFF);
}

[[noreturn]] static void abortSizeMismatch(Pool* pool, int size, const char* file, int line) {
    Core_SetLocation(file, line);
    Debug_Abort("Invalid pool member size (%d != %d) from (%s/%d)\n", size, pool->memberSize, file,
                line);
}

static PoolChunk* addChunk(Pool* pool, int64_t size, int64_t accounted) {
    PoolChunk* chunk = (PoolChunk*)MEMORY_ALLOC(size);
    chunk->self = chunk;
    chunk->size = size;
    chunk->accounted = accounted;
    // Pushing at the head keeps pool->chunks the newest chunk, the one allocLinear cuts from.
    chunk->next = pool->chunks;
    pool->chunks = chunk;
    pool->chunkCount++;
    pool->chunkBytes += accounted;
    return chunk;
}

static void releaseChunks(Pool* pool) {
    while (pool->chunks) {
        PoolChunk* chunk = pool->chunks;
        pool->chunks = chunk->next;
        pool->chunkBytes -= chunk->accounted;
        pool->chunkCount--;
        MEMORY_FREE(chunk, chunk->size);
    }
    // Slots lived inside the freed chunks, so the buckets and free list must be emptied with them;
    // inUse is left to the callers.
    memset(pool->buckets, 0, sizeof(pool->buckets));
    pool->freeList = nullptr;
}

static PoolSlot* slotsOf(PoolChunk* chunk) {
    return (PoolSlot*)(chunk + 1);
}

// Links a chunk's slots in address order, the last one onto `tail`.
static PoolSlot* linkSlots(PoolChunk* chunk, PoolSlot* tail) {
    PoolSlot* slots = slotsOf(chunk);
    for (int64_t i = 0; i < chunk->slotCount; i++)
        slots[i].next = i + 1 < chunk->slotCount ? &slots[i + 1] : tail;
    // With three slots this gives 0 → 1 → 2 → tail, and a chunk without slots passes tail through.
    return chunk->slotCount ? &slots[0] : tail;
}

static void growFixed(Pool* pool) {
    // A grow count of 0 still adds one member.
    int64_t count = pool->growCount > 0 ? pool->growCount : 1;
    int64_t rounded = pool->roundedSize;
    int64_t size = (int64_t)sizeof(PoolChunk) + count * ((int64_t)sizeof(PoolSlot) + rounded);
    // Example: 10 members of 24 bytes are reported as (24 + 8) × 10 + 20 = 340 bytes.
    PoolChunk* chunk = addChunk(pool, size, (rounded + 8) * count + 20);
    chunk->slotCount = count;
    PoolSlot* slots = slotsOf(chunk);
    uint8_t* member = (uint8_t*)(slots + count);
    for (int64_t i = 0; i < count; i++, member += rounded)
        slots[i].member = member;
    uint8_t* end = (uint8_t*)chunk + size;
    // The slot table and members must end exactly at the block's end.
    if (member != end)
        FATAL("Pool corrupted (%d != %d) [%.8X %.8X]\n", (int64_t)(member - (uint8_t*)chunk), size,
              end, chunk);
    // New slots go in front of any still on the free list.
    pool->freeList = linkSlots(chunk, pool->freeList);
}

static void growLinear(Pool* pool, int64_t run, int size) {
    // Example: size 10 with grow count 100 gives run 16 and slack 800, so the block is header +
    // 816 bytes and is reported as 16 + 800 + 20 = 836.
    int64_t slack = 8 * (int64_t)pool->growCount;
    PoolChunk* chunk = addChunk(pool, (int64_t)sizeof(PoolChunk) + run + slack,
                                roundUp((int64_t)size + RUN_SLACK, 4) + slack + 20);
    chunk->cursor = (uint8_t*)(chunk + 1);
}

static void countAllocation(Pool* pool) {
    pool->inUse++;
    if (pool->inUse > pool->mostInUse) pool->mostInUse = pool->inUse;
}

static void* allocLinear(Pool* pool, int size) {
    // A size of 10 takes roundUp(14, 8) = 16 bytes.
    int64_t run = roundUp((int64_t)size + RUN_SLACK, 8);
    PoolChunk* chunk = pool->chunks;
    // Only the newest chunk is checked, and a run needing all its remaining room or more opens a
    // new chunk. Room left in older chunks is not used again until they are released.
    if (!chunk || run >= (uint8_t*)chunk + chunk->size - chunk->cursor) {
        growLinear(pool, run, size);
        chunk = pool->chunks;
    }
    void* result = chunk->cursor;
    chunk->cursor += run;
    return result;
}

static void* allocFixed(Pool* pool) {
    if (!pool->freeList) growFixed(pool);
    PoolSlot* slot = pool->freeList;
    pool->freeList = slot->next;
    // The slot moves to the bucket of its member's address, where freeFixed will search.
    PoolSlot** bucket = &pool->buckets[bucketOf(slot->member)];
    slot->next = *bucket;
    *bucket = slot;
    return slot->member;
}

static PoolSlot* findFreeSlot(Pool* pool, const void* member) {
    for (PoolSlot* slot = pool->freeList; slot; slot = slot->next)
        if (slot->member == member) return slot;
    return nullptr;
}

static void freeFixed(Pool* pool, void* member, const char* file, int line) {
    PoolSlot** link = &pool->buckets[bucketOf(member)];
    while (*link && (*link)->member != member)
        link = &(*link)->next;
    PoolSlot* slot = *link;
    if (!slot) {
        // Looked up only for the abort message: a non-null second value shows the member is
        // already on the free list.
        PoolSlot* freeSlot = findFreeSlot(pool, member);
        Core_SetLocation(file, line);
        Debug_Abort("Unable to find member to free [%.8X] [%.8X]\n", member, freeSlot);
    }
    *link = slot->next;
    slot->next = pool->freeList;
    pool->freeList = slot;
}

int Pool_Create(Pool** pool, const char* file, int line) {
    CHECK_POINTER(pool);
    Pool* created = MEMORY_NEW(Pool);
    created->ClassHandle = PoolTag;
    created->creatorFile = file ? file : "";
    created->creatorLine = line;
    created->roundedSize = roundMemberSize(0);
    *pool = created;
    return 1;
}

static void reportLeak(Pool* pool) {
    if (pool->inUse > 0)
        Debug_Print("Not all pool memory was freed (%d) for (%s/%d)\n", pool->inUse,
                    pool->creatorFile, pool->creatorLine);
}

void Pool_Delete(Pool** pool) {
    CHECK_POINTER(pool);
    CHECK_HANDLE(*pool, PoolTag);
    reportLeak(*pool);
    releaseChunks(*pool);
    *pool = (Pool*)MEMORY_FREE(*pool, sizeof(Pool));
}

// Members handed out from dropped chunks would dangle, so say so.
static void dropChunks(Pool* pool) {
    reportLeak(pool);
    releaseChunks(pool);
    pool->inUse = 0;
}

int Pool_SetMemberSize(Pool* pool, int size) {
    CHECK_HANDLE(pool, PoolTag);
    if (size < 0) FATAL("Invalid pool member size (%d)\n", size);
    int rounded = roundMemberSize(size);
    // Chunks drop only when the rounded size changes: 12 to 15 keeps them (both 16), while 12 to
    // 17 (24) drops them. memberSize still takes the exact value.
    if (rounded != pool->roundedSize) dropChunks(pool);
    pool->memberSize = size;
    pool->roundedSize = rounded;
    return 1;
}

int Pool_SetGrowCount(Pool* pool, int count) {
    CHECK_HANDLE(pool, PoolTag);
    if (count < 0) FATAL("Invalid pool grow count (%d)\n", count);
    pool->growCount = count;
    return 1;
}

// The two modes lay chunks out differently, so a change drops them.
int Pool_SetLinear(Pool* pool, int linear) {
    CHECK_HANDLE(pool, PoolTag);
    linear = linear ? 1 : 0;
    if (linear != pool->linear) dropChunks(pool);
    pool->linear = linear;
    return 1;
}

void* Pool_Alloc(Pool* pool, int size, const char* file, int line) {
    CHECK_HANDLE(pool, PoolTag);
    void* result;
    if (pool->linear) {
        if (size < 0) {
            Core_SetLocation(file, line);
            Debug_Abort("Invalid pool run size (%d) from (%s/%d)\n", size, file, line);
        }
        result = allocLinear(pool, size);
    } else {
        // The exact size is compared, not the rounded one.
        if (size != pool->memberSize) abortSizeMismatch(pool, size, file, line);
        result = allocFixed(pool);
    }
    countAllocation(pool);
    return result;
}

int Pool_Free(Pool* pool, void** pointer, int size, const char* file, int line) {
    CHECK_HANDLE(pool, PoolTag);
    CHECK_POINTER(pointer);
    // The size is checked even for a null pointer. In linear mode a free only lowers the count,
    // and the run's bytes stay in its chunk.
    if (!pool->linear && size != pool->memberSize) abortSizeMismatch(pool, size, file, line);
    if (!*pointer) return 1;
    if (!pool->linear) freeFixed(pool, *pointer, file, line);
    if (pool->inUse > 0) pool->inUse--;
    *pointer = nullptr;
    return 1;
}

int Pool_Reset(Pool* pool) {
    CHECK_HANDLE(pool, PoolTag);
    if (pool->linear) {
        // Linear chunks are freed outright, bringing chunk bytes to 0. Fixed chunks stay, and
        // every slot rejoins the free list.
        releaseChunks(pool);
    } else {
        memset(pool->buckets, 0, sizeof(pool->buckets));
        // Chunk-list order, newest chunk first; members keep their bytes.
        PoolSlot* head = nullptr;
        PoolSlot** tail = &head;
        for (PoolChunk* chunk = pool->chunks; chunk; chunk = chunk->next) {
            *tail = linkSlots(chunk, nullptr);
            // tail moves to the chunk's last slot so the next chunk's list hangs off it.
            if (chunk->slotCount) tail = &slotsOf(chunk)[chunk->slotCount - 1].next;
        }
        pool->freeList = head;
    }
    pool->inUse = 0;
    pool->mostInUse = 0;
    return 1;
}

int Pool_GetCount(Pool* pool, int* count) {
    CHECK_HANDLE(pool, PoolTag);
    CHECK_POINTER(count);
    *count = pool->inUse;
    return 1;
}

int Pool_GetMaxCount(Pool* pool, int* count) {
    CHECK_HANDLE(pool, PoolTag);
    CHECK_POINTER(count);
    *count = pool->mostInUse;
    return 1;
}

int Pool_GetChunkBytes(Pool* pool, int64_t* bytes) {
    CHECK_HANDLE(pool, PoolTag);
    CHECK_POINTER(bytes);
    *bytes = pool->chunkBytes;
    return 1;
}

int Pool_GetChunkCount(Pool* pool, int* count) {
    CHECK_HANDLE(pool, PoolTag);
    CHECK_POINTER(count);
    *count = pool->chunkCount;
    return 1;
}
