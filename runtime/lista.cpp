/*
 * Keeps a coarse index over a caller's sorted list by splitting the 32-bit key range into `count`
 * buckets of `width` keys each, and each bucket holds the smallest-keyed member noted in it.
 * Accelerator_Note fills the buckets and remembers the last member noted. Accelerator_Seek walks
 * downward from the key's bucket to the first one holding a smaller key. Accelerator_SetBuckets
 * and Accelerator_Reset zero the whole table, and all of these share it under one mutex.
 */
#include "runtime/lista.h"

#include <cstring>

#include "runtime/vela-core.h"

static const char AcceleratorTag[] = "lista.cpp";

struct AcceleratorBucket {
    uint32_t key; // smallest key noted in the bucket
    void* node;   // the member with that key, null while the bucket is empty
    // Counts every note that lands in the bucket, whether or not it replaced the member.
    int hits;
};

struct Accelerator {
    const char* ClassHandle;
    int debug;
    int valid;
    Mutex* mutex;
    AcceleratorBucket* buckets;
    // Key and member of the latest note, a possible start closer than any bucket member.
    uint32_t lastKey;
    void* lastNode;
    int count;
    uint32_t width;
};
CLASS_HANDLE_FIRST(Accelerator);

// The freed size comes from `count`, so this must run before `count` changes.
static void freeBuckets(Accelerator* accelerator) {
    if (!accelerator->buckets) return;
    accelerator->buckets = (AcceleratorBucket*)MEMORY_FREE(
        accelerator->buckets, (int64_t)accelerator->count * (int64_t)sizeof(AcceleratorBucket));
}

// Zeroing leaves every bucket with a null node, which Note and Seek treat as empty.
static void clearIndex(Accelerator* accelerator) {
    accelerator->valid = 1;
    accelerator->lastKey = 0;
    accelerator->lastNode = nullptr;
    memset(accelerator->buckets, 0, (size_t)accelerator->count * sizeof(AcceleratorBucket));
}

// The division leaves a remainder of keys past the last full bucket, and they fold into the last
// bucket. With 5 buckets the width is 858993459, and key 0xFFFFFFFF gives 5, which is clamped to
// bucket 4.
static int bucketOf(const Accelerator* accelerator, uint32_t key) {
    uint32_t bucket = key / accelerator->width;
    return bucket < (uint32_t)accelerator->count ? (int)bucket : accelerator->count - 1;
}

int Accelerator_Create(Accelerator** accelerator) {
    CHECK_POINTER(accelerator);
    Accelerator* created = MEMORY_NEW(Accelerator);
    created->ClassHandle = AcceleratorTag;
    Mutex_Create(&created->mutex);
    created->count = ACCELERATOR_MIN_BUCKETS;
    created->width = 0xFFFFFFFFu / (uint32_t)created->count;
    created->buckets =
        (AcceleratorBucket*)MEMORY_ALLOC((int64_t)created->count * sizeof(AcceleratorBucket));
    clearIndex(created);
    *accelerator = created;
    return 1;
}

void Accelerator_Delete(Accelerator** accelerator) {
    CHECK_POINTER(accelerator);
    CHECK_HANDLE(*accelerator, AcceleratorTag);
    freeBuckets(*accelerator);
    Mutex_Delete(&(*accelerator)->mutex);
    *accelerator = (Accelerator*)MEMORY_FREE(*accelerator, sizeof(Accelerator));
}

int Accelerator_SetBuckets(Accelerator* accelerator, int count) {
    CHECK_HANDLE(accelerator, AcceleratorTag);
    // A count of 3 becomes 5 and 70000 becomes 65536, and an unchanged count skips a rebuild that
    // would only throw the index away.
    if (count < ACCELERATOR_MIN_BUCKETS + 1) count = ACCELERATOR_MIN_BUCKETS;
    if (count > ACCELERATOR_MAX_BUCKETS - 1) count = ACCELERATOR_MAX_BUCKETS;
    if (count == accelerator->count) return 1;
    MUTEX_LOCK(accelerator->mutex);
    // Freed under the old count and reallocated for the new one, so every noted member must be
    // noted again.
    freeBuckets(accelerator);
    accelerator->count = count;
    accelerator->width = 0xFFFFFFFFu / (uint32_t)count;
    accelerator->buckets =
        (AcceleratorBucket*)MEMORY_ALLOC((int64_t)count * (int64_t)sizeof(AcceleratorBucket));
    clearIndex(accelerator);
    MUTEX_UNLOCK(accelerator->mutex);
    return 1;
}

int Accelerator_SetDebug(Accelerator* accelerator, int on) {
    CHECK_HANDLE(accelerator, AcceleratorTag);
    accelerator->debug = on ? 1 : 0;
    return 1;
}

int Accelerator_Reset(Accelerator* accelerator) {
    CHECK_HANDLE(accelerator, AcceleratorTag);
    MUTEX_LOCK(accelerator->mutex);
    clearIndex(accelerator);
    MUTEX_UNLOCK(accelerator->mutex);
    return 1;
}

int Accelerator_Note(Accelerator* accelerator, uint32_t key, void* node) {
    CHECK_HANDLE(accelerator, AcceleratorTag);
    if (!node) FATAL("NULL handle passed to accelerator [%.8X]\n", key);
    MUTEX_LOCK(accelerator->mutex);
    accelerator->lastKey = key;
    accelerator->lastNode = node;
    AcceleratorBucket* bucket = &accelerator->buckets[bucketOf(accelerator, key)];
    bucket->hits++;
    // The smallest key wins: noting 40 then 10 in one bucket keeps 10, and noting 10 then 40 keeps
    // 10 too.
    if (!bucket->node || key < bucket->key) {
        bucket->key = key;
        bucket->node = node;
    }
    MUTEX_UNLOCK(accelerator->mutex);
    return 1;
}

int Accelerator_Seek(Accelerator* accelerator, uint32_t key, void** node) {
    CHECK_HANDLE(accelerator, AcceleratorTag);
    CHECK_POINTER(node);
    *node = nullptr;
    MUTEX_LOCK(accelerator->mutex);
    int found = 0;
    if (accelerator->valid) {
        int start = bucketOf(accelerator, key);
        // Lower buckets hold only smaller keys, so the walk goes down. A bucket is skipped when it
        // is empty or its key is not below the sought key. The last noted member is considered
        // only once some bucket qualifies.
        for (int index = start; index >= 0 && !found; index--) {
            const AcceleratorBucket* bucket = &accelerator->buckets[index];
            if (!bucket->node || bucket->key >= key) continue;
            // The member noted last may lie between the bucket's member and
            // the key; then it is the closer place to start.
            int usePrevious = accelerator->lastNode && accelerator->lastKey > bucket->key &&
                              accelerator->lastKey < key;
            *node = usePrevious ? accelerator->lastNode : bucket->node;
            if (accelerator->debug)
                Debug_Print("Seek [%d (%d) (%s)]\n", index, start - index,
                            usePrevious ? "Prev" : "List");
            found = 1;
        }
    }
    MUTEX_UNLOCK(accelerator->mutex);
    return found;
}

int Accelerator_GetBuckets(Accelerator* accelerator, int* count, uint32_t* width) {
    CHECK_HANDLE(accelerator, AcceleratorTag);
    CHECK_POINTER(count);
    CHECK_POINTER(width);
    *count = accelerator->count;
    *width = accelerator->width;
    return 1;
}
