// Sorted-list accelerator: a bucket index over a caller's own sorted list.
//
// The caller keeps a list sorted by an unsigned 32-bit key and notes its
// members here. The key range is cut into N equal buckets (5 to 65536); each
// bucket remembers the smallest key noted in it and that member. A seek for a
// key answers the nearest noted member below the key, so that the caller can
// walk its list forward from there instead of from the head. The member noted
// last is remembered too, since inserts in key order usually land right after
// it. Members are opaque to the accelerator.
//
// The caller must reset the accelerator whenever it removes or reorders
// members. Seek, Note, SetBuckets and Reset run under the accelerator's lock.
#pragma once
#include <cstdint>

enum {
    ACCELERATOR_MIN_BUCKETS = 5,
    ACCELERATOR_MAX_BUCKETS = 65536,
};

struct Accelerator;

// Create and delete
int Accelerator_Create(Accelerator** accelerator);
void Accelerator_Delete(Accelerator** accelerator);

// Configure
// Counts below 6 become 5, above 65535 become 65536; a new count empties the
// index.
int Accelerator_SetBuckets(Accelerator* accelerator, int count);
// Logs every seek.
int Accelerator_SetDebug(Accelerator* accelerator, int on);

// Operate
int Accelerator_Reset(Accelerator* accelerator);
// A null node is a programming error.
int Accelerator_Note(Accelerator* accelerator, uint32_t key, void* node);
// 1 and the nearest noted member with a key below the given key; 0 when there
// is none (walk from the head then).
int Accelerator_Seek(Accelerator* accelerator, uint32_t key, void** node);

// Query
int Accelerator_GetBuckets(Accelerator* accelerator, int* count, uint32_t* width);
