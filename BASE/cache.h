// Block cache: one engine-wide cache in front of the storage.
//
// Data is kept in fixed-size blocks carved from one memory area. A read miss
// fills whole blocks ahead of the request (up to the file's read unit, the
// torrent's piece length); written data stays in memory as dirty blocks
// (write-back) so that neighbouring blocks reach the disk as one run. When no
// block is free, the blocks with the greatest weighted age are released in a
// batch; clean blocks age faster than dirty ones.
//
// Each file's blocks sit in an ordered map by offset, and files are found by
// their exact logical path. A write updates the blocks that already hold its
// range in place, so nothing cached is ever dropped to make room for it. A
// dirty block whose write fails stays dirty, keeps its data and is tried
// again on the next flush; the failure is counted for the file, and flushing
// a range reports whether everything in it reached the disk.
//
// With a size of 0 the cache is off and reads and writes go straight to the
// storage. A size that the cache cannot take (too small for 10 blocks, above
// CACHE_MAX_SIZE) is logged and leaves the cache off.
//
// All operations that touch blocks or file records hold the cache's mutex,
// which is taken before the storage's.
#pragma once
#include <cstdint>

struct Storage;

enum {
    CACHE_DEFAULT_BLOCK = 16384,
    CACHE_MIN_BLOCKS = 10,
    CACHE_DEFAULT_BATCH = 20,
    CACHE_PATH_SIZE = 320,
};
const int64_t CACHE_MAX_SIZE = 1024LL * 1024 * 1024;

struct Cache;

// ---- Create and delete ---------------------------------------------------------
// Off, write-back, block size 16384, eviction batch 20.
int Cache_Create(Cache** cache);
// Writes out everything, then frees the cache.
void Cache_Delete(Cache** cache);

// ---- Configure ---------------------------------------------------------------------
// The storage behind the cache; set once.
int Cache_SetStorage(Cache* cache, Storage* storage);
// 0 (cache off) or a size that holds at least 10 blocks. Dirty data is written
// out first; a size that cannot be taken is logged, turns the cache off and
// returns 0. A change that would drop unwritten data is refused.
int Cache_SetSize(Cache* cache, int64_t bytes);
int Cache_SetBlockSize(Cache* cache, int bytes);
int Cache_SetEvictionBatch(Cache* cache, int count);
int Cache_SetWriteBack(Cache* cache, int on);
int Cache_SetCleanAgeFactor(Cache* cache, int factor);
int Cache_SetReadMultiplier(Cache* cache, int multiplier);
// Registers a file with its size and read unit (when the cache is on).
int Cache_AddFile(Cache* cache, const char* path, int64_t size, int readUnit);

// ---- Operate --------------------------------------------------------------------------
// 1 when every byte was delivered.
int Cache_Read(Cache* cache, const char* path, int64_t offset, void* buffer, int64_t length);
// 1 when the data is held (and, without write-back, written).
int Cache_Write(Cache* cache, const char* path, int64_t offset, const void* bytes, int64_t length);
// Each flush returns 1 when no dirty block of what it covers is left.
int Cache_FlushFile(Cache* cache, const char* path);
int Cache_FlushRange(Cache* cache, const char* path, int64_t start, int64_t end);
int Cache_FlushAll(Cache* cache);
// Writes out and releases every block of the file and drops its record; 0
// when dirty data could not be written (it is lost, and counted).
int Cache_CloseFile(Cache* cache, const char* path);
int Cache_ReportFile(Cache* cache, const char* path);

// ---- Query ------------------------------------------------------------------------------
int Cache_GetSize(Cache* cache, int64_t* bytes);
int Cache_GetBlockSize(Cache* cache, int* bytes);
// Bytes held / (blocks x block size) x 100 (100 without blocks), and blocks x
// block size.
int Cache_GetFileStats(Cache* cache, const char* path, double* efficiency, int64_t* capacity);
int Cache_GetWriteFailures(Cache* cache, const char* path, int* count);
// Dirty blocks held for the file (all files for a null path).
int Cache_GetDirtyCount(Cache* cache, const char* path, int* count);
int Cache_GetFreeCount(Cache* cache, int* count);
