// The adaptive Huffman tree of the "Comp2" coder, shared by its decoder and
// its encoder so that both sides change the tree in exactly the same way.
//
// The tree lives in three tables. Slots 0 to COMP2_ROOT hold nodes, kept in
// order of rising frequency; the two children of a node sit side by side at
// Child[node] and Child[node] + 1. A child value of COMP2_NODES or more is a
// leaf for the symbol (value - COMP2_NODES). Parent maps a slot to the slot
// above it, and a leaf value to the slot that holds it. After each symbol its
// leaf and every node above it count one more; a node that now outweighs the
// nodes after it trades places with the last of them, so the order holds.
// When the root reaches the frequency limit, every leaf is halved and the
// inner nodes are made again.
//
// A tree is a plain value inside the coder's state, not a shared record.
#pragma once
#include <cstdint>

enum {
    COMP2_RING = 4096,                                     // bytes of history
    COMP2_LONGEST = 60,                                    // longest match
    COMP2_THRESHOLD = 3,                                   // matches are longer than this
    COMP2_SYMBOLS = 256 - COMP2_THRESHOLD + COMP2_LONGEST, // literals, then match lengths
    COMP2_NODES = 2 * COMP2_SYMBOLS - 1,
    COMP2_ROOT = COMP2_NODES - 1,
    COMP2_FREQUENCY_LIMIT = 0x8000,
};

struct HuffTree {
    uint32_t Frequency[COMP2_NODES + 1]; // the last one is a stop that nothing outweighs
    int32_t Child[COMP2_NODES];
    int32_t Parent[COMP2_NODES + COMP2_SYMBOLS];
};

// Operate
// Every symbol once, the inner nodes built pairwise from the front.
void HuffTree_Start(HuffTree* tree);
// Counts one more of the symbol and restores the order.
void HuffTree_Update(HuffTree* tree, int symbol);

// Query
// The symbol's code, root first, one bit per byte of `bits`; the number of
// bits, or 0 when it does not fit `capacity`.
int HuffTree_Code(const HuffTree* tree, int symbol, uint8_t* bits, int capacity);
