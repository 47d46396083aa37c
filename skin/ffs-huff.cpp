#include "skin/ffs-huff.h"

#include <cstring>

// Both children of a slot point back to it; a leaf has no second child.
static void adopt(HuffTree* tree, int node, int32_t child) {
    tree->Parent[child] = node;
    if (child < COMP2_NODES) tree->Parent[child + 1] = node;
}

void HuffTree_Start(HuffTree* tree) {
    for (int i = 0; i < COMP2_SYMBOLS; i++) {
        tree->Frequency[i] = 1;
        tree->Child[i] = i + COMP2_NODES;
        tree->Parent[i + COMP2_NODES] = i;
    }
    for (int i = 0, j = COMP2_SYMBOLS; j <= COMP2_ROOT; i += 2, j++) {
        tree->Frequency[j] = tree->Frequency[i] + tree->Frequency[i + 1];
        tree->Child[j] = i;
        tree->Parent[i] = tree->Parent[i + 1] = j;
    }
    tree->Frequency[COMP2_NODES] = 0xFFFF;
    tree->Parent[COMP2_ROOT] = 0;
}

// Halves the leaves and builds the inner nodes again, each inserted where its
// frequency keeps the order.
static void rebuild(HuffTree* tree) {
    int leaves = 0;
    for (int i = 0; i < COMP2_NODES; i++) {
        if (tree->Child[i] < COMP2_NODES) continue;
        tree->Frequency[leaves] = (tree->Frequency[i] + 1) / 2;
        tree->Child[leaves] = tree->Child[i];
        leaves++;
    }
    for (int i = 0, k = COMP2_SYMBOLS; k < COMP2_NODES; i += 2, k++) {
        uint32_t sum = tree->Frequency[i] + tree->Frequency[i + 1];
        int at = k;
        while (at > 0 && sum < tree->Frequency[at - 1])
            at--;
        memmove(&tree->Frequency[at + 1], &tree->Frequency[at], (k - at) * sizeof(uint32_t));
        memmove(&tree->Child[at + 1], &tree->Child[at], (k - at) * sizeof(int32_t));
        tree->Frequency[at] = sum;
        tree->Child[at] = i;
    }
    for (int k = 0; k < COMP2_NODES; k++)
        adopt(tree, k, tree->Child[k]);
}

void HuffTree_Update(HuffTree* tree, int symbol) {
    if (tree->Frequency[COMP2_ROOT] >= COMP2_FREQUENCY_LIMIT) rebuild(tree);
    int node = tree->Parent[symbol + COMP2_NODES];
    do {
        uint32_t count = ++tree->Frequency[node];
        if (count > tree->Frequency[node + 1]) {
            // The last slot still lighter than this one takes its place.
            int last = node + 1;
            while (tree->Frequency[last + 1] < count)
                last++;
            tree->Frequency[node] = tree->Frequency[last];
            tree->Frequency[last] = count;
            int32_t moved = tree->Child[node];
            int32_t other = tree->Child[last];
            adopt(tree, last, moved);
            adopt(tree, node, other);
            tree->Child[last] = moved;
            tree->Child[node] = other;
            node = last;
        }
        node = tree->Parent[node];
    } while (node != 0);
}

int HuffTree_Code(const HuffTree* tree, int symbol, uint8_t* bits, int capacity) {
    // Climb from the leaf, noting which of the two children each step came
    // from, then turn the path around.
    int length = 0;
    for (int node = tree->Parent[symbol + COMP2_NODES]; node != COMP2_ROOT;) {
        int parent = tree->Parent[node];
        if (length >= capacity) return 0;
        bits[length++] = (uint8_t)(node - tree->Child[parent]);
        node = parent;
    }
    for (int i = 0; i < length / 2; i++) {
        uint8_t bit = bits[i];
        bits[i] = bits[length - 1 - i];
        bits[length - 1 - i] = bit;
    }
    return length;
}
