// Pools: many small records or runs of bytes carved from a few large chunks.
//
// Fixed mode hands out members of one size. Each chunk holds `grow count`
// members behind a table of slot records; free slots form one list, and the
// slots handed out sit in 256 buckets keyed by the member's address, so a
// release finds its slot quickly and a double release is caught.
//
// Linear mode bumps a cursor through the newest chunk. Runs are never
// returned one by one: a reset (or deleting the pool) drops every chunk at
// once, which suits a parser's many records that all die together. Every run
// is followed by at least 4 zero bytes, so a text copied in without its
// terminator still ends.
//
// Members and runs are aligned to 8 bytes. The chunk bytes a pool reports are
// the figure its users budget with: (rounded member size + 8) x grow count +
// 20 per fixed chunk, and (run rounded up to 4) + 8 x grow count + 20 per
// linear chunk. The real blocks are somewhat larger on 64-bit systems,
// because chunk headers and slot records hold pointers.
//
// A pool has no lock: its owner serialises every call.
#pragma once
#include <cstdint>

struct Pool;

// Create and delete
int Pool_Create(Pool** pool, const char* file, int line);
// Releases every chunk; members still in use are reported, not kept.
void Pool_Delete(Pool** pool);

// Configure
// A size whose rounding to 8 differs from the current one drops every chunk.
int Pool_SetMemberSize(Pool* pool, int size);
// Members (fixed) or 8-byte slots of slack (linear) in each chunk made later.
int Pool_SetGrowCount(Pool* pool, int count);
// Chooses linear (1) or fixed (0) mode; a change of mode drops every chunk.
int Pool_SetLinear(Pool* pool, int linear);

// Operate
void* Pool_Alloc(Pool* pool, int size, const char* file, int line);
// Returns a member (fixed mode) and clears the caller's pointer; a null
// pointer does nothing.
int Pool_Free(Pool* pool, void** pointer, int size, const char* file, int line);
// Every member free again; linear chunks are dropped.
int Pool_Reset(Pool* pool);

// Query
int Pool_GetCount(Pool* pool, int* count);
int Pool_GetMaxCount(Pool* pool, int* count);
int Pool_GetChunkBytes(Pool* pool, int64_t* bytes);
int Pool_GetChunkCount(Pool* pool, int* count);

// Typed pointers are released through a plain one, so the caller's own
// pointer is cleared without casting its address.
template <typename T>
inline int Pool_Free(Pool* pool, T** pointer, int size, const char* file, int line) {
    void* plain = (void*)*pointer;
    int result = Pool_Free(pool, &plain, size, file, line);
    *pointer = (T*)plain;
    return result;
}

#define POOL_CREATE(pool) Pool_Create((pool), __FILE__, __LINE__)
#define POOL_ALLOC(pool, size) Pool_Alloc((pool), (size), __FILE__, __LINE__)
#define POOL_FREE(pool, pointer, size) Pool_Free((pool), (pointer), (size), __FILE__, __LINE__)
