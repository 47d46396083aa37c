// The blocks cancelled lately on one connection. A block that arrives after
// its cancel crossed it on the wire and is no fault of the peer; one that was
// never asked for is. The memory holds the most recent cancels up to its
// capacity, so that it stays bounded whatever a connection goes through.
//
// Single-threaded: the connection owns it on the engine thread.
#pragma once

struct CancelMemory;

int CancelMemory_Create(CancelMemory** memory, int capacity);
void CancelMemory_Destroy(CancelMemory** memory);

// Remembers one cancelled block, forgetting the oldest past the capacity.
void CancelMemory_Add(CancelMemory* memory, int index, int offset, int length);
// 1 when the block is among the remembered cancels.
int CancelMemory_Has(const CancelMemory* memory, int index, int offset, int length);
// Forgets one remembered cancel of the block; 1 when there was one.
int CancelMemory_Take(CancelMemory* memory, int index, int offset, int length);
int CancelMemory_Count(const CancelMemory* memory);
