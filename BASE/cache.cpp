/*
 * Caches file contents from a Storage in equal-sized blocks carved out of one contiguous area,
 * keyed per path by an ordered map from start offset to block. Reads copy out of blocks and fill
 * missing ranges from disk with a read-ahead window. Writes copy into blocks and either mark them
 * dirty for later write-out or go through to storage first. When no block is free, the oldest
 * blocks by weighted age are released after their contiguous dirty runs are written, and only as a
 * last resort does a request bypass the blocks. A mutex serialises cached operations, a size of
 * zero sends reads and writes straight to storage, and SetStorage must come before SetSize.
 */
#include "BASE/cache.h"

#include <cstring>
#include <map>
#include <new>
#include <string>

#include "BASE/storage.h"
#include "runtime/pool.h"
#include "runtime/vela-core.h"

static const char CacheTag[] = "cache.cpp";

// BLOCK_GROW is the pool's growth count; the other two are the defaults for cleanAgeFactor and
// readMultiplier.
enum {
    BLOCK_GROW = 250,
    DEFAULT_CLEAN_AGE = 10,
    DEFAULT_READ_MULTIPLIER = 4,
};

// A slot of the area. In a file's map, blocks never overlap, but a block may be shorter than its
// capacity and may be followed by a gap.
struct CacheBlock {
    int dirty;
    double created;
    double lastUse;
    int64_t hits;
    int64_t offset;
    uint8_t* data;
    int capacity;
    int length; // valid bytes from `offset`
    // Free-list link; null while the block belongs to a file.
    CacheBlock* nextFree;
};

struct CacheStats {
    int64_t hits;
    int64_t misses;
    int64_t highestHit;
    int64_t releases;
    int64_t blockWrites;
    int64_t writeRuns;
    int64_t dirty;
    int64_t blockReads;
};

typedef std::map<int64_t, CacheBlock*> BlockMap;

struct CacheFile {
    std::string path;
    // -1 until given by Cache_AddFile or fetched from storage on the first cached read.
    int64_t size = -1;
    // When positive, the read-ahead size in bytes; otherwise reads use readMultiplier times the
    // request length.
    int readUnit = 0;
    BlockMap blocks;
    double lastTouch = 0;
    // Counts failed block writes; never reset while the record lives.
    int writeFailures = 0;
    CacheStats stats = {};
};

typedef std::map<std::string, CacheFile*> FileMap;

struct EvictEntry {
    double age;
    CacheBlock* block;
    CacheFile* file;
};

struct Cache {
    const char* ClassHandle;
    Mutex* mutex;
    Storage* storage;
    int writeBack;
    // Multiplies a clean block's idle time during eviction, so clean blocks go before dirty ones
    // of similar age; at zero or below, clean blocks are never picked by age.
    int cleanAgeFactor;
    int readMultiplier;
    int blockSize;
    int64_t size;
    // How many blocks one eviction pass tries to release; also the length of scratch.
    int batch;
    // One allocation of areaSize bytes holding every block's data; each block's data pointer
    // points into it.
    uint8_t* area;
    int64_t areaSize;
    CacheBlock* freeList;
    int freeCount;
    int blockCount;
    FileMap* files;
    EvictEntry* scratch;
    Pool* blockPool;
    double startTime;
    CacheStats stats;
};
CLASS_HANDLE_FIRST(Cache);

// Holds the cache mutex for a scope, so every return path unlocks.
struct CacheLock {
    Cache* cache;
    explicit CacheLock(Cache* c) : cache(c) { MUTEX_LOCK(c->mutex); }
    ~CacheLock() { MUTEX_UNLOCK(cache->mutex); }
};

static int64_t min64(int64_t a, int64_t b) {
    return a < b ? a : b;
}

static int64_t max64(int64_t a, int64_t b) {
    return a > b ? a : b;
}

static void checkStorage(Cache* c) {
    if (!c->storage) FATAL("Cache has no storage\n");
}

// ---- File records ------------------------------------------------------------------

static CacheFile* findFile(Cache* c, const char* path) {
    // Every lookup, including queries and flushes, refreshes lastTouch.
    FileMap::iterator found = c->files->find(path);
    if (found == c->files->end()) return nullptr;
    found->second->lastTouch = Time_Seconds();
    return found->second;
}

static CacheFile* fileFor(Cache* c, const char* path) {
    CacheFile* file = findFile(c, path);
    if (file) return file;
    // Placement new into MEMORY_ALLOC memory, matched by the explicit destructor call in
    // freeFileRecord.
    void* memory = MEMORY_ALLOC(sizeof(CacheFile));
    file = new (memory) CacheFile();
    file->path = path;
    file->lastTouch = Time_Seconds();
    (*c->files)[file->path] = file;
    return file;
}

static void freeFileRecord(CacheFile* file) {
    file->~CacheFile();
    MEMORY_FREE(file, sizeof(CacheFile));
}

// The block holding `offset`, or null.
static CacheBlock* blockAt(CacheFile* file, int64_t offset) {
    // upper_bound finds the first block starting after offset, so only the block before it can
    // hold offset. Example: with blocks at 0 (length 4096) and 8192, offset 5000 falls in the gap
    // and yields null.
    BlockMap::iterator after = file->blocks.upper_bound(offset);
    if (after == file->blocks.begin()) return nullptr;
    CacheBlock* block = std::prev(after)->second;
    return offset < block->offset + block->length ? block : nullptr;
}

// The start of the first block after `offset`, or -1.
static int64_t nextBlockStart(CacheFile* file, int64_t offset) {
    BlockMap::iterator after = file->blocks.upper_bound(offset);
    return after == file->blocks.end() ? -1 : after->first;
}

// ---- Writing out ------------------------------------------------------------------------

static int writeBlock(Cache* c, CacheFile* file, CacheBlock* block) {
    // The dirty counters drop only on success; a block whose write fails stays dirty and is
    // counted in writeFailures.
    if (!Storage_Write(c->storage, file->path.c_str(), block->offset, block->data, block->length)) {
        file->writeFailures++;
        Debug_Print("******** IO Failure, write not successfully performed [%I64d:%d] (%d) (%s)\n",
                    block->offset, block->length, file->writeFailures, file->path.c_str());
        return 0;
    }
    block->dirty = 0;
    file->stats.blockWrites++;
    file->stats.dirty--;
    c->stats.blockWrites++;
    c->stats.dirty--;
    return 1;
}

static int contiguous(const CacheBlock* before, const CacheBlock* after) {
    return before->offset + before->length == after->offset;
}

// Writes the run of contiguous dirty blocks that holds `block`; 1 when all of
// it reached the disk.
static int writeRun(Cache* c, CacheFile* file, CacheBlock* block) {
    // Walks back to the first block of the contiguous dirty run, then writes forward. Example:
    // dirty 0–4096 and 4096–8192 followed by clean 8192: asked for 4096, it writes both dirty
    // blocks and stops at 8192.
    BlockMap::iterator it = file->blocks.find(block->offset);
    while (it != file->blocks.begin()) {
        BlockMap::iterator previous = std::prev(it);
        if (!previous->second->dirty || !contiguous(previous->second, it->second)) break;
        it = previous;
    }
    file->stats.writeRuns++;
    c->stats.writeRuns++;
    CacheBlock* last = nullptr;
    // Stops at the first failure, leaving that block and the rest of the run dirty.
    for (; it != file->blocks.end(); ++it) {
        CacheBlock* current = it->second;
        if (!current->dirty || (last && !contiguous(last, current))) break;
        if (!writeBlock(c, file, current)) return 0;
        last = current;
    }
    return 1;
}

// ---- Releasing ----------------------------------------------------------------------------

static void returnBlock(Cache* c, CacheBlock* block) {
    // Leaves data and capacity alone; they stay tied to the block's slot in the area.
    block->hits = 0;
    block->length = 0;
    block->dirty = 0;
    block->nextFree = c->freeList;
    c->freeList = block;
    c->freeCount++;
}

// Takes the block out of its file without writing it.
static void dropBlock(Cache* c, CacheFile* file, CacheBlock* block) {
    // Erases by offset, so the block must be in this file's map under its own offset.
    if (block->dirty) {
        file->stats.dirty--;
        c->stats.dirty--;
    }
    file->blocks.erase(block->offset);
    file->stats.releases++;
    c->stats.releases++;
    if (block->hits > file->stats.highestHit) file->stats.highestHit = block->hits;
    if (block->hits > c->stats.highestHit) c->stats.highestHit = block->hits;
    returnBlock(c, block);
}

// Writes out the block's run first; a block whose data cannot be written
// stays where it is (0).
static int releaseBlock(Cache* c, CacheFile* file, CacheBlock* block) {
    // Writes the whole run, so neighbours in the run also become clean while staying cached.
    if (block->dirty && !writeRun(c, file, block)) return 0;
    dropBlock(c, file, block);
    return 1;
}

// Releases every block of the file. Dirty data that cannot be written makes
// the result 0; it is dropped only when `force` says it may go.
static int releaseFile(Cache* c, CacheFile* file, int force) {
    // kept becomes 0 once any dirty block is dropped under force.
    int kept = 1;
    while (!file->blocks.empty()) {
        CacheBlock* block = file->blocks.begin()->second;
        // writeRun cleans the block on success; the second test catches a failed write.
        if (block->dirty) writeRun(c, file, block);
        if (block->dirty) {
            if (!force) return 0;
            kept = 0;
        }
        dropBlock(c, file, block);
    }
    return kept;
}

static double weightedAge(Cache* c, const CacheBlock* block, double now) {
    // Example: with factor 10, a clean block idle 2 seconds weighs 20 and outranks a dirty block
    // idle 15.
    double age = now - block->lastUse;
    return block->dirty ? age : age * c->cleanAgeFactor;
}

// Keeps the `batch` oldest blocks in the scratch array, oldest first.
static int collectOldest(Cache* c, double now) {
    // Insertion sort into scratch, kept in descending age; ages of zero or less never enter.
    int kept = 0;
    for (FileMap::value_type& entry : *c->files) {
        for (BlockMap::value_type& held : entry.second->blocks) {
            double age = weightedAge(c, held.second, now);
            if (age <= 0) continue;
            // Full and not older than the youngest kept: skip. Example: batch 3 holding 9, 5, 2;
            // an age of 7 replaces the 2 and shifts in, leaving 9, 7, 5.
            if (kept == c->batch && age <= c->scratch[kept - 1].age) continue;
            int at = kept < c->batch ? kept++ : kept - 1;
            while (at > 0 && c->scratch[at - 1].age < age) {
                c->scratch[at] = c->scratch[at - 1];
                at--;
            }
            c->scratch[at] = EvictEntry{age, held.second, entry.second};
        }
    }
    return kept;
}

static void evict(Cache* c) {
    // Blocks whose dirty run cannot be written stay, so one pass may free fewer than batch blocks.
    int count = collectOldest(c, Time_Seconds());
    for (int i = 0; i < count; i++)
        releaseBlock(c, c->scratch[i].file, c->scratch[i].block);
}

static int releaseFirstOf(Cache* c, CacheFile* file) {
    // Tries blocks in offset order and stops at the first that releases.
    for (BlockMap::value_type& held : file->blocks)
        if (releaseBlock(c, file, held.second)) return 1;
    return 0;
}

// A free block for `file`; null when every block holds data that cannot be
// written, and the caller then goes to the storage directly.
static CacheBlock* takeFree(Cache* c, CacheFile* file) {
    // When the age pass freed nothing, e.g. every block was used at this instant, any one
    // releasable block goes, this file's first.
    if (!c->freeList) evict(c);
    if (!c->freeList) {
        Debug_Print("*** Failed into random free\n");
        if (!releaseFirstOf(c, file))
            for (FileMap::value_type& entry : *c->files)
                if (entry.second != file && releaseFirstOf(c, entry.second)) break;
    }
    CacheBlock* block = c->freeList;
    if (!block) return nullptr;
    c->freeList = block->nextFree;
    c->freeCount--;
    block->nextFree = nullptr;
    return block;
}

static void placeBlock(Cache* c, CacheFile* file, CacheBlock* block, int64_t offset, int length,
                       int dirty) {
    // Each placement counts as a miss; the block is dirty only under write-back.
    double now = Time_Seconds();
    block->offset = offset;
    block->length = length;
    block->dirty = dirty;
    block->created = now;
    block->lastUse = now;
    block->hits = 0;
    file->blocks[offset] = block;
    file->stats.misses++;
    c->stats.misses++;
    if (dirty) {
        file->stats.dirty++;
        c->stats.dirty++;
    }
}

// ---- Layout ---------------------------------------------------------------------------------

static int flushEverything(Cache* c) {
    // Blocks already cleaned by an earlier run in this loop fail the dirty test and are not
    // written again.
    int clean = 1;
    for (FileMap::value_type& entry : *c->files)
        for (BlockMap::value_type& held : entry.second->blocks)
            if (held.second->dirty && !writeRun(c, entry.second, held.second)) clean = 0;
    return clean;
}

static void dropEverything(Cache* c) {
    // Forced release: records are freed even if their unwritten data is lost, and the map is
    // emptied, so sizes and read units from Cache_AddFile are forgotten too.
    for (FileMap::value_type& entry : *c->files) {
        if (!releaseFile(c, entry.second, 1))
            Debug_Print("Cache dropped unwritten data of [%s]\n", entry.first.c_str());
        freeFileRecord(entry.second);
    }
    c->files->clear();
    // Returns every free block to the pool; layout frees the area they pointed into.
    while (c->freeList) {
        CacheBlock* block = c->freeList;
        c->freeList = block->nextFree;
        c->freeCount--;
        POOL_FREE(c->blockPool, &block, (int)sizeof(CacheBlock));
    }
    if (c->freeCount != 0) Debug_Print("Cache free member tracking problem (%d)\n", c->freeCount);
    if (c->stats.dirty != 0)
        Debug_Print("Cache write active tracking problem (%d)\n", c->stats.dirty);
    c->freeCount = 0;
}

// Lays the cache out for `size` bytes. Unless forced, refuses while dirty data
// cannot be written, so a change never drops it.
static int layout(Cache* c, int64_t size, int blockSize, int force) {
    // With force, proceeds anyway and drops whatever could not be written.
    if (!flushEverything(c) && !force) {
        Debug_Print("Cache change refused: unwritten data is held\n");
        return 0;
    }
    dropEverything(c);
    if (c->area) c->area = (uint8_t*)MEMORY_FREE(c->area, c->areaSize);
    c->areaSize = 0;
    c->size = size;
    c->blockSize = blockSize;
    // Bytes below a whole block are unused. Example: 1000000 bytes with 65536-byte blocks gives 15
    // blocks and an area of 983040.
    c->blockCount = size > 0 ? (int)(size / blockSize) : 0;
    if (c->blockCount > 0) {
        c->areaSize = (int64_t)c->blockCount * blockSize;
        c->area = (uint8_t*)MEMORY_ALLOC(c->areaSize);
        // Pushed in reverse so the free list hands out the lowest addresses first.
        for (int i = c->blockCount - 1; i >= 0; i--) {
            CacheBlock* block = (CacheBlock*)POOL_ALLOC(c->blockPool, (int)sizeof(CacheBlock));
            memset(block, 0, sizeof(CacheBlock));
            block->data = c->area + (int64_t)i * blockSize;
            block->capacity = blockSize;
            returnBlock(c, block);
        }
    }
    c->startTime = Time_Seconds();
    // Statistics restart with every layout.
    c->stats = CacheStats{};
    return 1;
}

// ---- Create and delete -------------------------------------------------------------------------

int Cache_Create(Cache** cache) {
    CHECK_POINTER(cache);
    Cache* c = MEMORY_NEW(Cache);
    c->ClassHandle = CacheTag;
    Mutex_Create(&c->mutex);
    // Size stays zero, so nothing is cached until Cache_SetSize lays out the area.
    c->writeBack = 1;
    c->cleanAgeFactor = DEFAULT_CLEAN_AGE;
    c->readMultiplier = DEFAULT_READ_MULTIPLIER;
    c->blockSize = CACHE_DEFAULT_BLOCK;
    c->batch = CACHE_DEFAULT_BATCH;
    c->scratch = (EvictEntry*)MEMORY_ALLOC(sizeof(EvictEntry) * c->batch);
    c->files = new (MEMORY_ALLOC(sizeof(FileMap))) FileMap();
    POOL_CREATE(&c->blockPool);
    Pool_SetMemberSize(c->blockPool, (int)sizeof(CacheBlock));
    Pool_SetGrowCount(c->blockPool, BLOCK_GROW);
    c->startTime = Time_Seconds();
    *cache = c;
    return 1;
}

void Cache_Delete(Cache** cache) {
    CHECK_POINTER(cache);
    Cache* c = *cache;
    CHECK_HANDLE(c, CacheTag);
    if (!MUTEX_LOCK(c->mutex)) Debug_Print("Unable to lock cache mutex\n");
    // A forced layout to zero writes what it can, drops the rest and returns every block to the
    // pool before the pool is deleted.
    if (c->storage) layout(c, 0, c->blockSize, 1);
    MUTEX_UNLOCK(c->mutex);
    for (FileMap::value_type& entry : *c->files)
        freeFileRecord(entry.second);
    c->files->~FileMap();
    MEMORY_FREE(c->files, sizeof(FileMap));
    MEMORY_FREE(c->scratch, sizeof(EvictEntry) * c->batch);
    Pool_Delete(&c->blockPool);
    Mutex_Delete(&c->mutex);
    *cache = (Cache*)MEMORY_FREE(c, sizeof(Cache));
}

// ---- Configure
// -------------------------------------------------------------------------------------

int Cache_SetStorage(Cache* cache, Storage* storage) {
    CHECK_HANDLE(cache, CacheTag);
    CHECK_POINTER(storage);
    // The storage can be set only once.
    if (cache->storage) FATAL("Parent handle already set\n");
    cache->storage = storage;
    return 1;
}

int Cache_SetSize(Cache* cache, int64_t bytes) {
    CHECK_HANDLE(cache, CacheTag);
    checkStorage(cache);
    CacheLock lock(cache);
    // Zero is accepted and turns caching off; any other size must hold at least one block, stay
    // within CACHE_MAX_SIZE and give at least CACHE_MIN_BLOCKS blocks.
    if (bytes < 0 || (bytes > 0 && bytes < cache->blockSize)) {
        Debug_Print("An invalid buffer size for cache was set (%I64d bytes:%d bytes)\n", bytes,
                    cache->blockSize);
        return 0;
    }
    if (bytes > CACHE_MAX_SIZE) {
        Debug_Print("Cache size above the limit (%I64d bytes > %I64d bytes)\n", bytes,
                    CACHE_MAX_SIZE);
        return 0;
    }
    if (bytes > 0 && bytes / cache->blockSize < CACHE_MIN_BLOCKS) {
        Debug_Print("A minimum of 10 blocks must be specified\n");
        return 0;
    }
    // Refused without change while held dirty data cannot be written.
    return layout(cache, bytes, cache->blockSize, 0);
}

int Cache_SetBlockSize(Cache* cache, int bytes) {
    CHECK_HANDLE(cache, CacheTag);
    CacheLock lock(cache);
    // An unchanged size succeeds without a relayout, keeping cached data.
    if (bytes == cache->blockSize) return 1;
    if (bytes <= 0 || (cache->size > 0 && bytes > cache->size)) {
        Debug_Print("An invalid block size for cache was set (%I64d bytes:%d bytes)\n", cache->size,
                    bytes);
        return 0;
    }
    if (cache->size > 0 && cache->size / bytes < CACHE_MIN_BLOCKS) {
        Debug_Print("A minimum of 10 blocks must be specified (%I64d bytes:%d bytes) - %d blocks\n",
                    cache->size, bytes, (int)(cache->size / bytes));
        return 0;
    }
    // With no area laid out, only the size is recorded, for the next Cache_SetSize.
    if (cache->size == 0) {
        cache->blockSize = bytes;
        return 1;
    }
    checkStorage(cache);
    return layout(cache, cache->size, bytes, 0);
}

int Cache_SetEvictionBatch(Cache* cache, int count) {
    CHECK_HANDLE(cache, CacheTag);
    if (count < 1) FATAL("An invalid free count size was specified (%d)\n", count);
    CacheLock lock(cache);
    // The batch changes even when the relayout that follows is refused.
    MEMORY_FREE(cache->scratch, sizeof(EvictEntry) * cache->batch);
    cache->batch = count;
    cache->scratch = (EvictEntry*)MEMORY_ALLOC(sizeof(EvictEntry) * count);
    if (cache->size == 0) return 1;
    checkStorage(cache);
    return layout(cache, cache->size, cache->blockSize, 0);
}

int Cache_SetWriteBack(Cache* cache, int on) {
    CHECK_HANDLE(cache, CacheTag);
    CacheLock lock(cache);
    cache->writeBack = on ? 1 : 0;
    return 1;
}

int Cache_SetCleanAgeFactor(Cache* cache, int factor) {
    CHECK_HANDLE(cache, CacheTag);
    CacheLock lock(cache);
    cache->cleanAgeFactor = factor;
    return 1;
}

int Cache_SetReadMultiplier(Cache* cache, int multiplier) {
    CHECK_HANDLE(cache, CacheTag);
    CacheLock lock(cache);
    cache->readMultiplier = multiplier > 0 ? multiplier : 1;
    return 1;
}

int Cache_AddFile(Cache* cache, const char* path, int64_t size, int readUnit) {
    CHECK_HANDLE(cache, CacheTag);
    CHECK_POINTER(path);
    CacheLock lock(cache);
    // Ignored while caching is off; the record is also forgotten at the next layout.
    if (cache->size == 0) return 1;
    CacheFile* file = fileFor(cache, path);
    file->size = size;
    file->readUnit = readUnit;
    return 1;
}

// ---- Read and write
// ------------------------------------------------------------------------------------

static void touch(CacheBlock* block) {
    block->hits++;
    block->lastUse = Time_Seconds();
}

static int64_t readWindow(Cache* c, CacheFile* file, int64_t offset, int64_t length) {
    // Example: readUnit 0, multiplier 4, a 10000-byte read gives 40000, rounded up to 49152 with
    // 16384-byte blocks, then clipped to 30000 if only 30000 bytes remain before the file's end.
    int64_t unit = file->readUnit > 0 ? file->readUnit : c->readMultiplier * length;
    int64_t window = max64(length, unit);
    window = (window + c->blockSize - 1) / c->blockSize * c->blockSize;
    // Never below length, so every block fill in cachedRead asks for at least one byte.
    return min64(window, max64(length, file->size - offset));
}

// Fills a new block at `offset` from the disk; the block goes back on failure.
static CacheBlock* fillBlock(Cache* c, CacheFile* file, CacheBlock* block, int64_t offset,
                             int64_t window) {
    // Clipped to the next block's start so blocks never overlap; e.g. with 65536-byte blocks and
    // the next block 4096 bytes on, only 4096 bytes are read.
    int64_t next = nextBlockStart(file, offset);
    int64_t length = min64(c->blockSize, window);
    if (next >= 0) length = min64(length, next - offset);
    if (!Storage_Read(c->storage, file->path.c_str(), offset, block->data, length)) {
        returnBlock(c, block);
        return nullptr;
    }
    placeBlock(c, file, block, offset, (int)length, 0);
    file->stats.blockReads++;
    c->stats.blockReads++;
    return block;
}

static int cachedRead(Cache* c, const char* path, int64_t offset, uint8_t* buffer, int64_t length) {
    CacheFile* file = fileFor(c, path);
    // The size is needed for the read window; a failure leaves it unknown so the next read asks
    // again.
    if (file->size < 0 && !Storage_GetSize(c->storage, path, &file->size)) {
        file->size = -1;
        Debug_Print("Unable to retrieve size on read [%s]\n", path);
        return 0;
    }
    int64_t window = readWindow(c, file, offset, length);
    int64_t done = 0;
    while (done < length) {
        int64_t at = offset + done;
        CacheBlock* block = blockAt(file, at);
        if (block) {
            file->stats.hits++;
            c->stats.hits++;
        } else {
            CacheBlock* free = takeFree(c, file);
            // No block could be freed: reads straight into the caller's buffer only up to the next
            // cached block, so cached data, which under write-back may be newer than the disk, is
            // still used after it.
            if (!free) {
                int64_t next = nextBlockStart(file, at);
                int64_t part = next >= 0 ? min64(length - done, next - at) : length - done;
                if (!Storage_Read(c->storage, path, at, buffer + done, part)) return 0;
                done += part;
                // window shrinks with each part, so read-ahead ends at the window's end instead of
                // restarting from each new block.
                window -= part;
                continue;
            }
            block = fillBlock(c, file, free, at, window);
            if (!block) return 0;
        }
        int64_t part = min64(block->offset + block->length - at, length - done);
        memcpy(buffer + done, block->data + (at - block->offset), (size_t)part);
        touch(block);
        done += part;
        window -= part;
    }
    return 1;
}

static int cachedWrite(Cache* c, const char* path, int64_t offset, const uint8_t* bytes,
                       int64_t length) {
    CacheFile* file = fileFor(c, path);
    // Without write-back, storage is written first and blocks are then updated without being
    // marked dirty; a storage failure leaves the cache untouched.
    if (!c->writeBack && !Storage_Write(c->storage, path, offset, bytes, length)) return 0;
    int64_t done = 0;
    while (done < length) {
        int64_t at = offset + done;
        CacheBlock* block = blockAt(file, at);
        int64_t part;
        if (block) {
            part = min64(block->offset + block->length - at, length - done);
            file->stats.hits++;
            c->stats.hits++;
            if (c->writeBack && !block->dirty) {
                block->dirty = 1;
                file->stats.dirty++;
                c->stats.dirty++;
            }
        } else {
            CacheBlock* free = takeFree(c, file);
            int64_t next = nextBlockStart(file, at);
            // A new block covers only the bytes being written, at most one block and never past
            // the next block's start; nothing is read from disk to fill it.
            part = min64(c->blockSize, length - done);
            if (next >= 0) part = min64(part, next - at);
            // Without write-back these bytes already reached storage above.
            if (!free) {
                if (c->writeBack && !Storage_Write(c->storage, path, at, bytes + done, part))
                    return 0;
                done += part;
                continue;
            }
            placeBlock(c, file, free, at, (int)part, c->writeBack);
            block = free;
        }
        memcpy(block->data + (at - block->offset), bytes + done, (size_t)part);
        touch(block);
        done += part;
    }
    return 1;
}

int Cache_Read(Cache* cache, const char* path, int64_t offset, void* buffer, int64_t length) {
    CHECK_HANDLE(cache, CacheTag);
    CHECK_POINTER(path);
    CHECK_POINTER(buffer);
    checkStorage(cache);
    if (offset < 0 || length < 0) return 0;
    if (length == 0) return 1;
    // Caching off: straight to storage, without taking the lock.
    if (cache->size == 0) return Storage_Read(cache->storage, path, offset, buffer, length);
    CacheLock lock(cache);
    return cachedRead(cache, path, offset, (uint8_t*)buffer, length);
}

int Cache_Write(Cache* cache, const char* path, int64_t offset, const void* bytes, int64_t length) {
    CHECK_HANDLE(cache, CacheTag);
    CHECK_POINTER(path);
    CHECK_POINTER(bytes);
    checkStorage(cache);
    if (offset < 0 || length < 0) return 0;
    if (length == 0) return 1;
    if (cache->size == 0) return Storage_Write(cache->storage, path, offset, bytes, length);
    CacheLock lock(cache);
    return cachedWrite(cache, path, offset, (const uint8_t*)bytes, length);
}

// ---- Flush and close
// --------------------------------------------------------------------------------

static int flushFile(Cache* c, CacheFile* file, int64_t start, int64_t end) {
    int clean = 1;
    // Starts at the block at or before start, since it may cover start; the range is half-open
    // [start, end).
    BlockMap::iterator it = file->blocks.upper_bound(start);
    if (it != file->blocks.begin()) --it;
    for (; it != file->blocks.end() && it->first < end; ++it) {
        CacheBlock* block = it->second;
        // writeRun may also write neighbours outside the range that share the run.
        if (block->offset + block->length <= start || !block->dirty) continue;
        if (!writeRun(c, file, block)) clean = 0;
    }
    return clean;
}

int Cache_FlushFile(Cache* cache, const char* path) {
    return Cache_FlushRange(cache, path, 0, INT64_MAX);
}

int Cache_FlushRange(Cache* cache, const char* path, int64_t start, int64_t end) {
    CHECK_HANDLE(cache, CacheTag);
    CHECK_POINTER(path);
    CacheLock lock(cache);
    CacheFile* file = findFile(cache, path);
    if (!file) return 1;
    return flushFile(cache, file, start, end);
}

int Cache_FlushAll(Cache* cache) {
    CHECK_HANDLE(cache, CacheTag);
    CacheLock lock(cache);
    int clean = 1;
    for (FileMap::value_type& entry : *cache->files)
        if (!flushFile(cache, entry.second, 0, INT64_MAX)) clean = 0;
    return clean;
}

int Cache_CloseFile(Cache* cache, const char* path) {
    CHECK_HANDLE(cache, CacheTag);
    CHECK_POINTER(path);
    CacheLock lock(cache);
    CacheFile* file = findFile(cache, path);
    if (!file) return 1;
    // Forced: the record goes even if dirty data cannot be written, and the result is then 0.
    int kept = releaseFile(cache, file, 1);
    if (!kept) Debug_Print("Cache dropped unwritten data of [%s]\n", path);
    cache->files->erase(file->path);
    freeFileRecord(file);
    return kept;
}

// ---- Statistics
// ------------------------------------------------------------------------------------------

static void fileStats(Cache* c, CacheFile* file, double* efficiency, int64_t* capacity) {
    // Efficiency is bytes held over whole-block capacity; e.g. two 65536-byte blocks holding 98304
    // bytes give 75%. No blocks counts as 100%.
    int64_t held = 0;
    for (BlockMap::value_type& entry : file->blocks)
        held += entry.second->length;
    int64_t blocks = (int64_t)file->blocks.size();
    *capacity = blocks * c->blockSize;
    *efficiency = blocks ? (double)held * 100.0 / (double)*capacity : 100.0;
}

int Cache_GetFileStats(Cache* cache, const char* path, double* efficiency, int64_t* capacity) {
    CHECK_HANDLE(cache, CacheTag);
    CHECK_POINTER(path);
    CHECK_POINTER(efficiency);
    CHECK_POINTER(capacity);
    CacheLock lock(cache);
    *efficiency = 100.0;
    *capacity = 0;
    CacheFile* file = findFile(cache, path);
    if (file) fileStats(cache, file, efficiency, capacity);
    return 1;
}

int Cache_ReportFile(Cache* cache, const char* path) {
    CHECK_HANDLE(cache, CacheTag);
    CHECK_POINTER(path);
    CacheLock lock(cache);
    CacheFile* file = findFile(cache, path);
    if (!file) return 1;
    double efficiency = 0;
    int64_t capacity = 0;
    fileStats(cache, file, &efficiency, &capacity);
    const CacheStats& s = file->stats;
    // The printed average is lookups per disk transfer.
    int64_t lookups = s.hits + s.misses;
    int64_t transfers = s.blockReads + s.blockWrites;
    if (lookups > 0 && transfers > 0)
        Debug_Print("Cache ran at %.2f%% efficiency with a %.2f%% hit rate (%I64d hits, %I64d "
                    "misses, %d avg), last touch %d seconds ago\n",
                    efficiency, (double)s.hits * 100.0 / (double)lookups, s.hits, s.misses,
                    (int)(lookups / transfers), (int)(Time_Seconds() - file->lastTouch));
    if (s.writeRuns > 0)
        Debug_Print("Cache write averaged combining %.1f pieces, highest single hit was %I64d "
                    "(%I64d writes, %I64d reads)\n",
                    (double)s.blockWrites / (double)s.writeRuns, s.highestHit, s.blockWrites,
                    s.blockReads);
    if (!file->blocks.empty() && cache->size > 0)
        Debug_Print("Cache utilization was %.1f%%, or %.1f megs (block size of %dk)\n",
                    (double)capacity * 100.0 / (double)cache->size, (double)capacity / 1048576.0,
                    file->readUnit / 1024);
    return 1;
}

int Cache_GetSize(Cache* cache, int64_t* bytes) {
    CHECK_HANDLE(cache, CacheTag);
    CHECK_POINTER(bytes);
    *bytes = cache->size;
    return 1;
}

int Cache_GetBlockSize(Cache* cache, int* bytes) {
    CHECK_HANDLE(cache, CacheTag);
    CHECK_POINTER(bytes);
    *bytes = cache->blockSize;
    return 1;
}

int Cache_GetWriteFailures(Cache* cache, const char* path, int* count) {
    CHECK_HANDLE(cache, CacheTag);
    CHECK_POINTER(path);
    CHECK_POINTER(count);
    CacheLock lock(cache);
    CacheFile* file = findFile(cache, path);
    *count = file ? file->writeFailures : 0;
    return 1;
}

int Cache_GetDirtyCount(Cache* cache, const char* path, int* count) {
    CHECK_HANDLE(cache, CacheTag);
    CHECK_POINTER(count);
    CacheLock lock(cache);
    *count = 0;
    // A null path asks for the dirty count of the whole cache.
    if (!path) {
        *count = (int)cache->stats.dirty;
        return 1;
    }
    CacheFile* file = findFile(cache, path);
    if (file) *count = (int)file->stats.dirty;
    return 1;
}

int Cache_GetFreeCount(Cache* cache, int* count) {
    CHECK_HANDLE(cache, CacheTag);
    CHECK_POINTER(count);
    CacheLock lock(cache);
    *count = cache->freeCount;
    return 1;
}
