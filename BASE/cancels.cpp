/*
 * Remembers recently cancelled blocks in the order they were added, up to a capacity. Order is a
 * queue of keys, oldest first, and Remembered counts how many live entries of each key it holds,
 * so a block cancelled twice needs two takes. Add appends a key and, once past the capacity, drops
 * the oldest one. Take lowers the count but leaves the key's place in the queue, so that place
 * still counts toward the capacity and toward Count until it ages out.
 */
#include "BASE/cancels.h"

#include <cstdint>
#include <deque>
#include <unordered_map>

#include "runtime/vela-core.h"

struct CancelMemory {
    int Capacity;
    std::deque<uint64_t> Order;                   // oldest first
    std::unordered_map<uint64_t, int> Remembered; // block -> times in Order
};

// One key per block: its piece and its offset (which fix its length).
static uint64_t keyOf(int index, int offset, int) {
    // Length takes no part in the key: piece 3 at offset 16384 always gives (3 << 32) | 16384,
    // whatever the length.
    return ((uint64_t)(uint32_t)index << 32) | (uint32_t)offset;
}

int CancelMemory_Create(CancelMemory** memory, int capacity) {
    CHECK_POINTER(memory);
    *memory = new CancelMemory{capacity > 0 ? capacity : 1, {}, {}};
    return 1;
}

void CancelMemory_Destroy(CancelMemory** memory) {
    CHECK_POINTER(memory);
    delete *memory;
    *memory = nullptr;
}

static void forgetOldest(CancelMemory* memory) {
    auto found = memory->Remembered.find(memory->Order.front());
    // A Take may already have erased the key, so the count is lowered only when the key is still
    // present, and erased when this was its last live entry.
    if (found != memory->Remembered.end() && --found->second == 0) memory->Remembered.erase(found);
    memory->Order.pop_front();
}

void CancelMemory_Add(CancelMemory* memory, int index, int offset, int length) {
    CHECK_POINTER(memory);
    uint64_t key = keyOf(index, offset, length);
    memory->Order.push_back(key);
    memory->Remembered[key]++;
    if ((int)memory->Order.size() > memory->Capacity) forgetOldest(memory);
}

int CancelMemory_Has(const CancelMemory* memory, int index, int offset, int length) {
    CHECK_POINTER(memory);
    return memory->Remembered.count(keyOf(index, offset, length)) ? 1 : 0;
}

int CancelMemory_Take(CancelMemory* memory, int index, int offset, int length) {
    CHECK_POINTER(memory);
    auto found = memory->Remembered.find(keyOf(index, offset, length));
    if (found == memory->Remembered.end()) return 0;
    // Its place in the order stays; it no longer counts when it comes up.
    if (--found->second == 0) memory->Remembered.erase(found);
    return 1;
}

int CancelMemory_Count(const CancelMemory* memory) {
    CHECK_POINTER(memory);
    return (int)memory->Order.size();
}
