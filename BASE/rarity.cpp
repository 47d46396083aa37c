/*
 * Keeps a source count for each piece and a permutation of the pieces grouped into contiguous
 * buckets by key, so the rarest wanted piece is found by scanning the buckets from key 1 upward.
 * Counts change through changeSources, which moves a piece across bucket edges with moveTo, while
 * rebuild sorts every piece afresh. SetPieceCount marks the table invalid, so Sync must run before
 * FindRarest, which returns -1 while the table is not valid. Pieces the caller already has are
 * collected during a search and moved to the out bucket once it ends.
 */
#include "BASE/rarity.h"

#include <vector>

#include "runtime/bitfield.h"
#include "runtime/vela-core.h"

static const char PieceRarityTag[] = "rarity.cpp";

// Keys: 0 (no source), 1 to RARITY_MAX_COUNT, one for counts above it, and
// the last for pieces out of the search.
enum { KEY_ABOVE = RARITY_MAX_COUNT + 1, KEY_OUT = RARITY_MAX_COUNT + 2, KEYS = KEY_OUT + 1 };

// Slots start[k] to start[k+1]-1 of `order` hold the pieces whose key is k. `position` is the
// inverse of `order`, so position[order[i]] == i for every slot; place writes both, which keeps
// them in step.
struct RarityTable {
    std::vector<int> sources;  // per piece
    std::vector<int> key;      // per piece
    std::vector<int> order;    // pieces, bucket by bucket
    std::vector<int> position; // per piece: where it sits in `order`
    int start[KEYS + 1];       // first position of each bucket; start[KEYS] = pieces
    int valid;                 // the keys match the fields below
    // Snapshots of the fields' Clears and Count taken by rebuild, which Sync compares to spot a
    // lost piece or a change to the wanted set; wantedCount -1 records that no wanted field was
    // given.
    uint32_t haveClears, wantedClears;
    int wantedCount;
    std::vector<int> leaving; // pieces found had during a search
};

struct PieceRarity {
    const char* ClassHandle;
    RarityTable* table;
};
CLASS_HANDLE_FIRST(PieceRarity);

// ---- Buckets -------------------------------------------------------------------------

static int pieceCount(const RarityTable* r) {
    return (int)r->sources.size();
}

// Example: 0 or a negative count gives key 0, 7 gives 7, and 300 gives KEY_ABOVE (RARITY_MAX_COUNT
// + 1).
static int countKey(int sources) {
    if (sources <= 0) return 0;
    return sources > RARITY_MAX_COUNT ? KEY_ABOVE : sources;
}

static void place(RarityTable* r, int piece, int at) {
    r->order[(size_t)at] = piece;
    r->position[(size_t)piece] = at;
}

static void swapPositions(RarityTable* r, int a, int b) {
    // Both pieces are read before either is placed, so the second place does not see the first's
    // write.
    int first = r->order[(size_t)a], second = r->order[(size_t)b];
    place(r, first, b);
    place(r, second, a);
}

// Moves a piece bucket by bucket to its new key, one swap at each edge.
static void moveTo(RarityTable* r, int piece, int target) {
    int k = r->key[(size_t)piece];
    // Moving up, the piece swaps with the last slot of its bucket, and that slot is then handed to
    // the next bucket by lowering its start. Example: start[2]=5, start[3]=9, a piece at 6 going
    // from key 2 to 3 swaps with slot 8, and start[3] becomes 8.
    while (k < target) {
        int last = r->start[k + 1] - 1;
        swapPositions(r, r->position[(size_t)piece], last);
        r->start[k + 1]--;
        k++;
    }
    // Moving down mirrors this: swap with the bucket's first slot, then raise its start so the
    // slot joins the bucket below. Each step costs one swap, so a jump from key 1 to KEY_OUT takes
    // about 250.
    while (k > target) {
        int first = r->start[k];
        swapPositions(r, r->position[(size_t)piece], first);
        r->start[k]++;
        k--;
    }
    r->key[(size_t)piece] = target;
}

// A counting sort: sizes per key, prefix sums into start, then each piece is placed at its
// bucket's next free slot, so pieces sit in index order within a bucket. A piece is out when we
// have it, or when a wanted field is given and lacks it; a null wanted means every piece is
// wanted.
static void rebuild(RarityTable* r, const BitField* have, const BitField* wanted) {
    int n = pieceCount(r);
    int sizes[KEYS] = {0};
    for (int i = 0; i < n; i++) {
        int out = BitField_Has(have, i) || (wanted && !BitField_Has(wanted, i));
        r->key[(size_t)i] = out ? KEY_OUT : countKey(r->sources[(size_t)i]);
        sizes[r->key[(size_t)i]]++;
    }
    r->start[0] = 0;
    for (int k = 0; k < KEYS; k++)
        r->start[k + 1] = r->start[k] + sizes[k];
    int next[KEYS];
    for (int k = 0; k < KEYS; k++)
        next[k] = r->start[k];
    for (int i = 0; i < n; i++)
        place(r, i, next[r->key[(size_t)i]]++);
    r->haveClears = have->Clears;
    r->wantedClears = wanted ? wanted->Clears : 0;
    r->wantedCount = wanted ? wanted->Count : -1;
    r->valid = 1;
}

// The count is clamped at zero so an extra removal cannot drive it negative. Counts change even
// while the table is invalid or the piece is out; only the bucket move is skipped, and the next
// rebuild reads the counts.
static void changeSources(RarityTable* r, int piece, int delta) {
    int& count = r->sources[(size_t)piece];
    count += delta;
    if (count < 0) count = 0;
    if (r->valid && r->key[(size_t)piece] != KEY_OUT) moveTo(r, piece, countKey(count));
}

// ---- Create and delete ---------------------------------------------------------------

int PieceRarity_Create(PieceRarity** rarity) {
    CHECK_POINTER(rarity);
    PieceRarity* created = MEMORY_NEW(PieceRarity);
    created->ClassHandle = PieceRarityTag;
    created->table = new RarityTable();
    *rarity = created;
    return 1;
}

void PieceRarity_Destroy(PieceRarity** rarity) {
    CHECK_POINTER(rarity);
    if (!*rarity) return;
    CHECK_HANDLE(*rarity, PieceRarityTag);
    delete (*rarity)->table;
    *rarity = (PieceRarity*)MEMORY_FREE(*rarity, sizeof(PieceRarity));
}

// ---- Configure -----------------------------------------------------------------------

int PieceRarity_SetPieceCount(PieceRarity* rarity, int count) {
    CHECK_HANDLE(rarity, PieceRarityTag);
    RarityTable* t = rarity->table;
    if (count < 0) return 0;
    // An unchanged count keeps the existing sources; a new one zeroes every count and leaves the
    // table invalid until the next Sync.
    if (count == pieceCount(t)) return 1;
    t->sources.assign((size_t)count, 0);
    t->key.assign((size_t)count, 0);
    t->order.assign((size_t)count, 0);
    t->position.assign((size_t)count, 0);
    t->valid = 0;
    return 1;
}

// ---- Operate -------------------------------------------------------------------------

int PieceRarity_AddField(PieceRarity* rarity, const BitField* field, int delta) {
    CHECK_HANDLE(rarity, PieceRarityTag);
    RarityTable* t = rarity->table;
    CHECK_POINTER(field);
    if (field->Size != pieceCount(t)) return 0;
    for (int i = BitField_NextSet(field, 0); i >= 0; i = BitField_NextSet(field, i + 1))
        changeSources(t, i, delta);
    return 1;
}

int PieceRarity_AddPiece(PieceRarity* rarity, int index, int delta) {
    CHECK_HANDLE(rarity, PieceRarityTag);
    RarityTable* t = rarity->table;
    if (index < 0 || index >= pieceCount(t)) return 0;
    changeSources(t, index, delta);
    return 1;
}

int PieceRarity_Sync(PieceRarity* rarity, const BitField* have, const BitField* wanted) {
    CHECK_HANDLE(rarity, PieceRarityTag);
    RarityTable* t = rarity->table;
    CHECK_POINTER(have);
    if (have->Size != pieceCount(t) || (wanted && wanted->Size != pieceCount(t))) return 0;
    int wantedSame = wanted ? wanted->Clears == t->wantedClears && wanted->Count == t->wantedCount
                            : t->wantedCount == -1;
    // Pieces newly had only set bits, which leaves Clears alone, so they keep their place until a
    // search meets them. A cleared bit in `have`, any change in the wanted field's Clears or
    // Count, or a switch between a wanted field and none rebuilds the whole order.
    if (!t->valid || have->Clears != t->haveClears || !wantedSame) rebuild(t, have, wanted);
    return 1;
}

int PieceRarity_FindRarest(PieceRarity* rarity, const BitField* have, uint32_t random,
                           int (*accept)(void* context, int index), void* context) {
    CHECK_HANDLE(rarity, PieceRarityTag);
    RarityTable* t = rarity->table;
    CHECK_POINTER(have);
    CHECK_POINTER(accept);
    if (!t->valid || have->Size != pieceCount(t)) return -1;
    int found = -1;
    t->leaving.clear();
    // Only buckets 1 to RARITY_MAX_COUNT are searched; key 0, KEY_ABOVE and KEY_OUT never are.
    // Within a bucket the walk starts at random % size and wraps: size 4 with random 10 visits
    // slots 2, 3, 0, 1.
    for (int k = 1; k <= RARITY_MAX_COUNT && found < 0; k++) {
        int first = t->start[k], size = t->start[k + 1] - first;
        for (int step = 0; step < size && found < 0; step++) {
            int piece = t->order[(size_t)(first + (int)((random + (uint32_t)step) % size))];
            // Pieces found had are set aside rather than moved at once, since moving them would
            // reorder the bucket being walked.
            if (BitField_Has(have, piece))
                t->leaving.push_back(piece);
            else if (accept(context, piece))
                found = piece;
        }
    }
    for (int piece : t->leaving)
        moveTo(t, piece, KEY_OUT);
    return found;
}

// ---- Query ---------------------------------------------------------------------------

int PieceRarity_GetCount(const PieceRarity* rarity, int index, int* sources) {
    CHECK_HANDLE(rarity, PieceRarityTag);
    RarityTable* t = rarity->table;
    CHECK_POINTER(sources);
    if (index < 0 || index >= pieceCount(t)) return 0;
    *sources = t->sources[(size_t)index];
    return 1;
}

int PieceRarity_GetPieceCount(const PieceRarity* rarity, int* count) {
    CHECK_HANDLE(rarity, PieceRarityTag);
    CHECK_POINTER(count);
    *count = pieceCount(rarity->table);
    return 1;
}
