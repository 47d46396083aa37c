/*
 * Compresses and decompresses the "Comp2" stream. Comp2_Create makes a Comp2State holding the
 * decoder's ring, tree, bit reader and output bounds. Comp2_Decode checks the header, resets that
 * state and runs symbol by symbol until the output is full. The encoder pairs a MatchFinder, which
 * proposes matches from hash chains, with a SymbolWriter that sends literals and lengths through
 * its own adaptive tree. Both sides take the position code from the same PositionTables and update
 * their trees after every symbol, which keeps them in step.
 */
#include "skin/ffs-cmp2.h"

#include <algorithm>
#include <cstring>

#include "runtime/vela-core.h"
#include "skin/ffs-huff.h"

static const char Comp2Tag[] = "ffs-cmp2.cpp";
static const uint8_t StreamTag[4] = {'F', 'F', 'C', '@'};
static const int RingMask = COMP2_RING - 1;
static const int LowPositionBits = 6;

// ---- Position code ----

// The upper six bits of a position are coded in groups: so many codes of so
// many bits each, the shorter codes for the nearer positions.
struct PositionGroup {
    int codes;
    int bits;
};
// The group counts add up to 64 upper values, and the bytes they cover add up to 256: a 3-bit code
// spreads over 32 first-byte values, an 8-bit code over one.
static constexpr PositionGroup PositionGroups[] = {{1, 3},  {3, 4},  {8, 5},
                                                   {12, 6}, {24, 7}, {16, 8}};

// The decoder looks a position's first byte up: the upper bits it stands for
// and the code's length. The encoder's code of each upper value is taken
// from those same tables, so both sides agree by construction.
struct PositionTables {
    uint8_t upper[256];
    uint8_t bits[256];
    uint8_t code[64];
    uint8_t codeBits[64];
};

// Hands out first-byte values in order, so each upper value owns the run of 2^(8 - bits) bytes
// whose leading bits are its code. Upper 0 owns bytes 0 to 31, and upper 1, the first 4-bit code,
// owns bytes 32 to 47. The second pass takes each value's code from the first byte of its run: 32
// >> 4 gives 0010.
static constexpr PositionTables MakePositionTables() {
    PositionTables tables{};
    int byte = 0, upper = 0;
    for (const PositionGroup& group : PositionGroups)
        for (int code = 0; code < group.codes; code++, upper++)
            for (int spread = 0; spread < (1 << (8 - group.bits)); spread++, byte++) {
                tables.upper[byte] = (uint8_t)upper;
                tables.bits[byte] = (uint8_t)group.bits;
            }
    bool seen[64] = {};
    for (int first = 0; first < 256; first++) {
        int value = tables.upper[first];
        if (seen[value]) continue;
        seen[value] = true;
        tables.code[value] = (uint8_t)(first >> (8 - tables.bits[first]));
        tables.codeBits[value] = tables.bits[first];
    }
    return tables;
}
static constexpr PositionTables Positions = MakePositionTables();
static_assert(Positions.upper[255] == 63 && Positions.bits[255] == 8, "position groups");

void Comp2_PositionCode(int upper, uint32_t* code, int* bits) {
    *code = Positions.code[upper & 63];
    *bits = Positions.codeBits[upper & 63];
}

// ---- Header ----

static uint32_t readLe32(const uint8_t* at) {
    return (uint32_t)at[0] | ((uint32_t)at[1] << 8) | ((uint32_t)at[2] << 16) |
           ((uint32_t)at[3] << 24);
}

int Comp2_Identify(const uint8_t* data, int64_t length) {
    return data && length >= 4 && memcmp(data, StreamTag, 4) == 0;
}

int Comp2_GetSize(const uint8_t* data, int64_t length, int64_t* size) {
    CHECK_POINTER(size);
    if (!Comp2_Identify(data, length) || length < COMP2_HEADER_SIZE) {
        Debug_Print("Comp2: no header\n");
        return 0;
    }
    // The header holds the complement of the size, so a stored word of all ones declares 0; that
    // word is refused, as is anything above the cap.
    uint32_t declared = ~readLe32(data + 4);
    if (declared == 0 || declared > COMP2_MAX_SIZE) {
        Debug_Print("Comp2: declared size %u refused (1 to %I64d)\n", declared, COMP2_MAX_SIZE);
        return 0;
    }
    *size = declared;
    return 1;
}

// ---- Decoder ----

struct Comp2State {
    const char* ClassHandle;
    uint8_t Ring[COMP2_RING];
    int RingAt;
    HuffTree Tree;
    const uint8_t* Input;
    int64_t InputSize;
    int64_t InputAt; // bytes taken into the bit buffer, past the end included
    uint32_t BitBuffer;
    int BitCount;
    uint8_t* Output;
    int64_t Capacity;
    int64_t Written;
};
CLASS_HANDLE_FIRST(Comp2State);

int Comp2_Create(void** state) {
    CHECK_POINTER(state);
    Comp2State* created = MEMORY_NEW(Comp2State);
    created->ClassHandle = Comp2Tag;
    *state = created;
    return 1;
}

void Comp2_Destroy(void** state) {
    CHECK_POINTER(state);
    Comp2State* decoder = (Comp2State*)*state;
    CHECK_HANDLE(decoder, Comp2Tag);
    MEMORY_FREE(decoder, sizeof(Comp2State));
    *state = nullptr;
}

static void reset(Comp2State* s, const uint8_t* input, int64_t inputSize, uint8_t* output,
                  int64_t capacity) {
    // Only the last COMP2_LONGEST bytes, where writing begins, start as zero, so a match reaching
    // back before any output copies spaces.
    memset(s->Ring, ' ', COMP2_RING - COMP2_LONGEST);
    memset(s->Ring + COMP2_RING - COMP2_LONGEST, 0, COMP2_LONGEST);
    s->RingAt = COMP2_RING - COMP2_LONGEST;
    HuffTree_Start(&s->Tree);
    s->Input = input;
    s->InputSize = inputSize;
    s->InputAt = 0;
    s->BitBuffer = 0;
    s->BitCount = 0;
    s->Output = output;
    s->Capacity = capacity;
    s->Written = 0;
}

// Most significant bit first; bytes past the end read as 0 (the caller
// notices that the stream ran out).
static int nextBit(Comp2State* s) {
    if (s->BitCount == 0) {
        s->BitBuffer = s->InputAt < s->InputSize ? s->Input[s->InputAt] : 0;
        s->InputAt++;
        s->BitCount = 8;
    }
    s->BitCount--;
    return (s->BitBuffer >> s->BitCount) & 1;
}

static int nextBits(Comp2State* s, int count) {
    int value = 0;
    for (int i = 0; i < count; i++)
        value = (value << 1) | nextBit(s);
    return value;
}

static int exhausted(const Comp2State* s) {
    // True once a byte beyond the input was loaded; a stream whose last bit ends exactly on its
    // last byte leaves InputAt equal to InputSize and passes.
    return s->InputAt > s->InputSize;
}

// Walks the tree from the root to a leaf. A sound tree never fails here; the
// checks keep a damaged one from leading the walk astray.
static int readSymbol(Comp2State* s, int* symbol) {
    // Each step adds the bit to the slot of the current first child, and the loop ends on a leaf
    // value. The step count caps a walk that would cycle through a damaged tree.
    int32_t node = s->Tree.Child[COMP2_ROOT];
    for (int steps = 0; node < COMP2_NODES; steps++) {
        int32_t next = node + nextBit(s);
        if (steps >= COMP2_NODES || node < 0 || next >= COMP2_NODES) {
            Debug_Print("Comp2: tree walk left the tree\n");
            return 0;
        }
        node = s->Tree.Child[next];
    }
    if (node - COMP2_NODES >= COMP2_SYMBOLS) {
        Debug_Print("Comp2: tree walk left the tree\n");
        return 0;
    }
    *symbol = node - COMP2_NODES;
    // Updating after each symbol, as SymbolWriter does after each code, keeps the decoder's tree
    // equal to the encoder's.
    HuffTree_Update(&s->Tree, *symbol);
    return 1;
}

// The first 8 bits hold the code and the start of the lower six bits; code bits plus 6, minus the
// 8 already read, leaves bits - 2 more. For a 3-bit code the first byte holds 3 code bits and 5
// low bits, 1 more bit is read, and the mask keeps the last 6 of those 9 bits.
static int readPosition(Comp2State* s) {
    int first = nextBits(s, 8);
    int upper = Positions.upper[first];
    int rest = nextBits(s, Positions.bits[first] - 2);
    int low = ((first << (Positions.bits[first] - 2)) | rest) & ((1 << LowPositionBits) - 1);
    return (upper << LowPositionBits) | low;
}

// Output past the capacity is dropped; the ring takes every byte.
static void put(Comp2State* s, uint8_t byte) {
    if (s->Written < s->Capacity) s->Output[s->Written] = byte;
    s->Written++;
    s->Ring[s->RingAt] = byte;
    s->RingAt = (s->RingAt + 1) & RingMask;
}

static int run(Comp2State* s) {
    // Stops as soon as the output is full, so padding bits after the last symbol are never read; a
    // match may run past the capacity, and put drops those bytes.
    while (s->Written < s->Capacity) {
        int symbol;
        if (!readSymbol(s, &symbol)) return 0;
        if (symbol < 256) {
            put(s, (uint8_t)symbol);
        } else {
            // Positions are distances minus one, so position 0 copies from the byte just written.
            int from = (s->RingAt - readPosition(s) - 1) & RingMask;
            int length = symbol - 255 + COMP2_THRESHOLD;
            // Copying one byte at a time through the ring lets a match overlap its own output:
            // distance 1 with length 5 repeats the last byte five times.
            for (int k = 0; k < length; k++)
                put(s, s->Ring[(from + k) & RingMask]);
        }
        // Checked after each symbol, so a symbol whose bits ran past the input fails the decode
        // even though zeros stood in for those bits.
        if (exhausted(s)) {
            Debug_Print("Comp2: stream ends after %I64d of %I64d bytes\n", s->Written, s->Capacity);
            return 0;
        }
    }
    return 1;
}

int Comp2_Decode(void* state, const uint8_t* data, int64_t length, uint8_t* output, int64_t size) {
    Comp2State* decoder = (Comp2State*)state;
    CHECK_HANDLE(decoder, Comp2Tag);
    CHECK_POINTER(data);
    int64_t declared = 0;
    if (!Comp2_GetSize(data, length, &declared)) return 0;
    if (declared != size) {
        Debug_Print("Comp2: declared size %I64d, asked for %I64d\n", declared, size);
        return 0;
    }
    CHECK_POINTER(output);
    reset(decoder, data + COMP2_HEADER_SIZE, length - COMP2_HEADER_SIZE, output, size);
    return run(decoder);
}

int Comp2_DecodeBuffer(const uint8_t* data, int64_t length, uint8_t** output, int64_t* size) {
    CHECK_POINTER(output);
    CHECK_POINTER(size);
    int64_t declared = 0;
    if (!Comp2_GetSize(data, length, &declared)) return 0;
    void* state = nullptr;
    Comp2_Create(&state);
    // GetSize above keeps declared between 1 and COMP2_MAX_SIZE, which bounds this allocation; on
    // failure the block is freed here and nothing is handed out.
    uint8_t* block = (uint8_t*)MEMORY_ALLOC(declared);
    int done = Comp2_Decode(state, data, length, block, declared);
    Comp2_Destroy(&state);
    if (!done) {
        MEMORY_FREE(block, declared);
        return 0;
    }
    *output = block;
    *size = declared;
    return 1;
}

// ---- Encoder ----

namespace {

class BitWriter {
  public:
    explicit BitWriter(std::vector<uint8_t>* out) : out(out) {}
    void put(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; i--) {
            pending = (uint8_t)((pending << 1) | ((value >> i) & 1));
            if (++pendingBits == 8) flushByte();
        }
    }
    void finish() {
        if (pendingBits == 0) return;
        pending = (uint8_t)(pending << (8 - pendingBits));
        flushByte();
    }

  private:
    void flushByte() {
        out->push_back(pending);
        pending = 0;
        pendingBits = 0;
    }
    std::vector<uint8_t>* out;
    uint8_t pending = 0;
    int pendingBits = 0;
};

// Candidates come from chains of earlier positions that share their first
// four bytes' hash, nearest first, within the ring's reach.
class MatchFinder {
  public:
    // head maps a hash to the newest position that has it. previous is indexed by position modulo
    // the ring and links each position to the older one with the same hash.
    MatchFinder(const uint8_t* data, int64_t length)
        : data(data), length(length), head(HashSize, -1), previous(COMP2_RING, -1) {}

    // Adds every position before `position` not added yet.
    void addUpTo(int64_t position) {
        for (; added < position; added++) {
            if (added + 4 > length) continue;
            uint32_t key = hash(added);
            previous[added & RingMask] = head[key];
            head[key] = (int32_t)added;
        }
    }

    // The longest match at `position`, its distance back in *distance.
    int longest(int64_t position, int* distance) {
        addUpTo(position);
        // A limit above COMP2_THRESHOLD guarantees at least four bytes at position, so the hash
        // read below stays inside data.
        int limit = (int)std::min<int64_t>(COMP2_LONGEST, length - position);
        if (limit <= COMP2_THRESHOLD) return 0;
        int best = 0;
        int64_t candidate = head[hash(position)];
        for (int tries = 0; candidate >= 0 && tries < MaxTries; tries++) {
            int64_t back = position - candidate;
            if (back > MaxDistance) break;
            int same = 0;
            while (same < limit && data[candidate + same] == data[position + same])
                same++;
            if (same > best) {
                best = same;
                *distance = (int)back;
                if (same == limit) break;
            }
            int32_t earlier = previous[candidate & RingMask];
            // previous holds one slot per ring position, so an older link may have been
            // overwritten by a newer position; a link that does not point backward ends the chain.
            if (earlier >= candidate) break;
            candidate = earlier;
        }
        return best > COMP2_THRESHOLD ? best : 0;
    }

  private:
    static const int HashBits = 16;
    static const int HashSize = 1 << HashBits;
    static const int MaxTries = 96;
    // One less than the ring: the source never meets the byte being written.
    static const int MaxDistance = COMP2_RING - 1;

    uint32_t hash(int64_t position) const {
        uint32_t word;
        memcpy(&word, data + position, 4);
        return (word * 2654435761u) >> (32 - HashBits);
    }

    const uint8_t* data;
    int64_t length;
    int64_t added = 0;
    std::vector<int32_t> head;
    std::vector<int32_t> previous;
};

class SymbolWriter {
  public:
    explicit SymbolWriter(std::vector<uint8_t>* out) : bits(out) { HuffTree_Start(&tree); }
    void literal(uint8_t byte) { symbol(byte); }
    void match(int length, int distance) {
        symbol(length - COMP2_THRESHOLD + 255);
        int position = distance - 1;
        uint32_t code;
        int codeBits;
        // Distances 1 to 4095 become positions 0 to 4094. Their upper six bits, 0 to 63, take the
        // fixed code, and their lower six bits follow as plain bits.
        Comp2_PositionCode(position >> LowPositionBits, &code, &codeBits);
        bits.put(code, codeBits);
        bits.put((uint32_t)position, LowPositionBits);
    }
    void finish() { bits.finish(); }

  private:
    void symbol(int value) {
        uint8_t path[COMP2_NODES];
        // The code is taken before the update, from the same tree the decoder will walk, and then
        // both trees take the same update.
        int count = HuffTree_Code(&tree, value, path, COMP2_NODES);
        for (int i = 0; i < count; i++)
            bits.put(path[i], 1);
        HuffTree_Update(&tree, value);
    }
    HuffTree tree;
    BitWriter bits;
};

} // namespace

int Comp2_Encode(const uint8_t* data, int64_t length, std::vector<uint8_t>* encoded) {
    CHECK_POINTER(encoded);
    if (length <= 0 || length > COMP2_MAX_SIZE) {
        Debug_Print("Comp2: cannot encode %I64d bytes (1 to %I64d)\n", length, COMP2_MAX_SIZE);
        return 0;
    }
    CHECK_POINTER(data);
    encoded->clear();
    encoded->reserve((size_t)(length / 2 + 64));
    // The size is stored complemented and little-endian after the four tag bytes, which is what
    // Comp2_GetSize reads back.
    uint32_t complement = ~(uint32_t)length;
    for (int i = 0; i < 4; i++)
        encoded->push_back(StreamTag[i]);
    for (int i = 0; i < 4; i++)
        encoded->push_back((uint8_t)(complement >> (8 * i)));

    MatchFinder finder(data, length);
    SymbolWriter writer(encoded);
    int64_t position = 0;
    int distance = 0;
    int found = finder.longest(0, &distance);
    while (position < length) {
        if (found == 0) {
            writer.literal(data[position++]);
            found = position < length ? finder.longest(position, &distance) : 0;
            continue;
        }
        // One step of lazy matching: a longer match one byte on wins.
        int laterDistance = 0;
        // The later match's search is already done when it wins, and the loop then tests the byte
        // after the literal against that match.
        int later = position + 1 < length ? finder.longest(position + 1, &laterDistance) : 0;
        if (later > found) {
            writer.literal(data[position++]);
            found = later;
            distance = laterDistance;
            continue;
        }
        writer.match(found, distance);
        position += found;
        found = position < length ? finder.longest(position, &distance) : 0;
    }
    writer.finish();
    return 1;
}
