/*
 * Keeps a set of bit indexes as a byte array in most-significant-bit-first order, with a running
 * Count of set bits and a Clears counter that grows whenever an operation may drop bits.
 * Single-bit operations adjust Count directly. Whole-field operations either set Count from known
 * numbers or zero the spare bits of the last byte and recount the bytes word by word. A field
 * needs a size from BitField_SetSize before its bits are touched. Two-field operations demand
 * equal sizes, and Save and Load demand the exact byte length; anything else ends the process.
 */
#include "runtime/bitfield.h"

#include <bit>
#include <cstring>

#include "runtime/vela-core.h"

static const char BitFieldTag[] = "bitfield.cpp";
CLASS_HANDLE_FIRST(BitField);

// The bits of the last byte that belong to the field; the rest are spare.
static uint8_t LastByteMask(const BitField* field) {
    // With Size 10 and ByteLength 2, spare is 6 and 0xFF << 6 cut to a byte is 0xC0, which keeps
    // bits 8 and 9; a size that is a multiple of 8 gives spare 0 and the mask 0xFF.
    int spare = field->ByteLength * 8 - field->Size;
    return (uint8_t)(0xFF << spare);
}

static void ClearSpareBits(BitField* field) {
    // A field of size 0 has no bytes, so there is nothing to clear.
    if (field->ByteLength > 0) field->Bytes[field->ByteLength - 1] &= LastByteMask(field);
}

// Counting goes word by word; where the processor has a population-count
// instruction a clone of this function that uses it is chosen at load time.
#if defined(__GNUC__) && defined(__x86_64__)
#define WITH_POPCOUNT_INSTRUCTION __attribute__((target_clones("popcnt", "default")))
#else
#define WITH_POPCOUNT_INSTRUCTION
#endif

static uint64_t loadWord(const uint8_t* bytes) {
    uint64_t word;
    // Copying through memcpy reads eight bytes at any alignment; the byte order of the word does
    // not matter for counting.
    memcpy(&word, bytes, sizeof word);
    return word;
}

WITH_POPCOUNT_INSTRUCTION static int countBits(const uint8_t* bytes, int length) {
    int count = 0, at = 0;
    for (; at + 8 <= length; at += 8)
        count += std::popcount(loadWord(bytes + at));
    // Bytes after the last whole word, for example the last 3 of an 11-byte field, are counted one
    // at a time.
    for (; at < length; at++)
        count += std::popcount((unsigned)bytes[at]);
    return count;
}

// Spare bits are zero whenever this runs.
static void Recount(BitField* field) {
    field->Count = countBits(field->Bytes, field->ByteLength);
}

static void CheckIndex(const BitField* field, int index) {
    // A field of size 0 refuses every index, including 0.
    if (index < 0 || index >= field->Size)
        FATAL("Bit outside boundary %d >= %d\n", index, field->Size);
}

static void FreeBytes(BitField* field) {
    // Size, Count and ByteLength go back to zero along with the bytes, so a freed field reads as
    // an empty field of size 0.
    if (field->Bytes) field->Bytes = (uint8_t*)MEMORY_FREE(field->Bytes, field->ByteLength);
    field->ByteLength = 0;
    field->Size = 0;
    field->Count = 0;
}

int BitField_Create(BitField** field) {
    CHECK_POINTER(field);
    BitField* created = MEMORY_NEW(BitField);
    created->ClassHandle = BitFieldTag;
    *field = created;
    return 1;
}

void BitField_Delete(BitField** field) {
    CHECK_POINTER(field);
    CHECK_HANDLE(*field, BitFieldTag);
    FreeBytes(*field);
    *field = (BitField*)MEMORY_FREE(*field, sizeof(BitField));
}

int BitField_SetSize(BitField* field, int bits) {
    CHECK_HANDLE(field, BitFieldTag);
    if (bits < 0) FATAL("Bit field size %d is negative\n", bits);
    // Asking for the current size keeps the bits and Count; any other size drops every bit, which
    // is why Clears grows.
    if (bits == field->Size) return 1;
    FreeBytes(field);
    field->Clears++;
    field->Size = bits;
    // The sum is taken in 64 bits so that sizes near the int limit do not overflow; 10 bits give
    // (10 + 7) / 8 = 2 bytes.
    field->ByteLength = (int)(((int64_t)bits + 7) / 8);
    if (field->ByteLength > 0) field->Bytes = (uint8_t*)MEMORY_ALLOC(field->ByteLength);
    return 1;
}

int BitField_Set(BitField* field, int index) {
    CHECK_HANDLE(field, BitFieldTag);
    CheckIndex(field, index);
    // Index 10 lands in byte 1 (10 >> 3) under the mask 0x80 >> 2 = 0x20.
    uint8_t mask = (uint8_t)(0x80 >> (index & 7));
    uint8_t* byte = &field->Bytes[index >> 3];
    // Count grows only when the bit was clear, so setting a bit twice counts it once.
    if (!(*byte & mask)) {
        *byte |= mask;
        field->Count++;
    }
    return 1;
}

int BitField_Clear(BitField* field, int index) {
    CHECK_HANDLE(field, BitFieldTag);
    CheckIndex(field, index);
    uint8_t mask = (uint8_t)(0x80 >> (index & 7));
    uint8_t* byte = &field->Bytes[index >> 3];
    // Only a bit that really goes from 1 to 0 lowers Count and counts as a clearing.
    if (*byte & mask) {
        *byte &= (uint8_t)~mask;
        field->Count--;
        field->Clears++;
    }
    return 1;
}

int BitField_Get(const BitField* field, int index) {
    CHECK_HANDLE(field, BitFieldTag);
    CheckIndex(field, index);
    return (field->Bytes[index >> 3] & (0x80 >> (index & 7))) ? 1 : 0;
}

int BitField_SetAll(BitField* field) {
    CHECK_HANDLE(field, BitFieldTag);
    if (field->ByteLength == 0) return 1;
    memset(field->Bytes, 0xFF, (size_t)field->ByteLength);
    // Filling with 0xFF also set the spare bits, and they must be zero for Count to equal Size.
    ClearSpareBits(field);
    // No bit can be lost here, so Clears is left as it is.
    field->Count = field->Size;
    return 1;
}

int BitField_ClearAll(BitField* field) {
    CHECK_HANDLE(field, BitFieldTag);
    if (field->ByteLength > 0) memset(field->Bytes, 0, (size_t)field->ByteLength);
    field->Count = 0;
    // Clears grows even when the field was already empty.
    field->Clears++;
    return 1;
}

int BitField_Invert(BitField* field) {
    CHECK_HANDLE(field, BitFieldTag);
    for (int i = 0; i < field->ByteLength; i++)
        field->Bytes[i] = (uint8_t)~field->Bytes[i];
    // Inverting turned the zero spare bits into ones, so they are cleared before Count becomes
    // Size minus the old Count.
    ClearSpareBits(field);
    field->Count = field->Size - field->Count;
    field->Clears++;
    return 1;
}

int BitField_Copy(BitField* destination, const BitField* source) {
    CHECK_HANDLE(destination, BitFieldTag);
    CHECK_HANDLE(source, BitFieldTag);
    // Copying onto itself returns at once, leaving Clears unchanged.
    if (destination == source) return 1;
    // Resizing keeps the bytes when the sizes match and reallocates them otherwise; the memcpy
    // below overwrites them in either case.
    BitField_SetSize(destination, source->Size);
    if (source->ByteLength > 0)
        memcpy(destination->Bytes, source->Bytes, (size_t)source->ByteLength);
    destination->Count = source->Count;
    // The copy can drop bits the destination had, so its Clears grows.
    destination->Clears++;
    return 1;
}

enum CombineKind { COMBINE_OR, COMBINE_AND_NOT, COMBINE_AND };

template <typename Combine> static void combineEach(BitField* a, const BitField* b, Combine op) {
    int at = 0;
    for (; at + 8 <= a->ByteLength; at += 8) {
        // The callers require equal Size, so both fields have the same ByteLength and b can be
        // read at the same offsets.
        uint64_t word = op(loadWord(a->Bytes + at), loadWord(b->Bytes + at));
        memcpy(a->Bytes + at, &word, sizeof word);
    }
    // Tail bytes widen to 64 bits for op and are cut back to a byte, so ~y in the AND NOT case
    // keeps only its low eight bits.
    for (; at < a->ByteLength; at++)
        a->Bytes[at] = (uint8_t)op(a->Bytes[at], b->Bytes[at]);
}

static void CombineBytes(BitField* a, const BitField* b, CombineKind kind) {
    switch (kind) {
    case COMBINE_OR:
        // OR can only add bits, so Clears is left alone here; the two other kinds can remove bits
        // and bump it.
        combineEach(a, b, [](uint64_t x, uint64_t y) { return x | y; });
        break;
    case COMBINE_AND_NOT:
        combineEach(a, b, [](uint64_t x, uint64_t y) { return x & ~y; });
        a->Clears++;
        break;
    case COMBINE_AND:
        combineEach(a, b, [](uint64_t x, uint64_t y) { return x & y; });
        a->Clears++;
        break;
    }
    // Word-wide operations do not track Count, so the spare bits are zeroed and the whole field is
    // recounted.
    ClearSpareBits(a);
    Recount(a);
}

int BitField_Combine(BitField* a, const BitField* b) {
    CHECK_HANDLE(a, BitFieldTag);
    CHECK_HANDLE(b, BitFieldTag);
    if (a->Size != b->Size) FATAL("Bit mismatch on combine (%d != %d)\n", a->Size, b->Size);
    CombineBytes(a, b, COMBINE_OR);
    return 1;
}

int BitField_Except(BitField* a, const BitField* b) {
    CHECK_HANDLE(a, BitFieldTag);
    CHECK_HANDLE(b, BitFieldTag);
    if (a->Size != b->Size) FATAL("Bit mismatch on except (%d != %d)\n", a->Size, b->Size);
    CombineBytes(a, b, COMBINE_AND_NOT);
    return 1;
}

int BitField_Intersect(BitField* a, const BitField* b) {
    CHECK_HANDLE(a, BitFieldTag);
    CHECK_HANDLE(b, BitFieldTag);
    if (a->Size != b->Size) FATAL("Bit mismatch on intersect (%d != %d)\n", a->Size, b->Size);
    CombineBytes(a, b, COMBINE_AND);
    return 1;
}

int BitField_Save(const BitField* field, void* buffer, int length) {
    CHECK_HANDLE(field, BitFieldTag);
    if (length != field->ByteLength)
        FATAL("Bit field save length mismatch (%d != %d)\n", length, field->ByteLength);
    // An empty field needs no buffer, so the pointer is checked only when bytes are actually
    // copied.
    if (length == 0) return 1;
    CHECK_POINTER(buffer);
    memcpy(buffer, field->Bytes, (size_t)length);
    return 1;
}

int BitField_Load(BitField* field, const void* bytes, int length) {
    CHECK_HANDLE(field, BitFieldTag);
    if (length != field->ByteLength)
        FATAL("Bit field load length mismatch (%d != %d)\n", length, field->ByteLength);
    if (length > 0) {
        CHECK_POINTER(bytes);
        memcpy(field->Bytes, bytes, (size_t)length);
    }
    // Loading replaces every bit, so it counts as a possible clearing; spare bits from outside are
    // zeroed before the recount so they never reach Count or a later save.
    field->Clears++;
    ClearSpareBits(field);
    Recount(field);
    return 1;
}

int BitField_GetSize(const BitField* field, int* bits) {
    CHECK_HANDLE(field, BitFieldTag);
    CHECK_POINTER(bits);
    *bits = field->Size;
    return 1;
}

int BitField_GetByteLength(const BitField* field, int* bytes) {
    CHECK_HANDLE(field, BitFieldTag);
    CHECK_POINTER(bytes);
    *bytes = field->ByteLength;
    return 1;
}

int BitField_GetCount(const BitField* field, int* count) {
    CHECK_HANDLE(field, BitFieldTag);
    CHECK_POINTER(count);
    *count = field->Count;
    return 1;
}

int BitField_GetMissing(const BitField* field, int* missing) {
    CHECK_HANDLE(field, BitFieldTag);
    CHECK_POINTER(missing);
    *missing = field->Size - field->Count;
    return 1;
}

int BitField_IsFull(const BitField* field) {
    CHECK_HANDLE(field, BitFieldTag);
    return field->Count == field->Size ? 1 : 0;
}

int BitField_IsEmpty(const BitField* field) {
    CHECK_HANDLE(field, BitFieldTag);
    return field->Count <= 0 ? 1 : 0;
}

// Bit 0 is the top bit of the first byte, so a word read big-endian keeps
// the bits in index order from its top.
static uint64_t loadIndexOrder(const uint8_t* bytes) {
    return __builtin_bswap64(loadWord(bytes));
}

int BitField_NextSet(const BitField* field, int from) {
    CHECK_HANDLE(field, BitFieldTag);
    // A negative start is taken as 0.
    if (from < 0) from = 0;
    int at = from;
    // Bits are tested one at a time until the index reaches a multiple of 64 or the end of the
    // field; a start at 70 tests 70 to 127.
    while (at < field->Size && (at & 63) != 0) {
        if (BitField_Has(field, at)) return at;
        at++;
    }
    // Whole 64-bit words follow while they fit in the bytes; a word may cover spare bits, but
    // those are zero and are never reported. countl_zero of the index-ordered word gives the
    // offset of its first set bit.
    for (; at + 64 <= field->ByteLength * 8; at += 64) {
        uint64_t word = loadIndexOrder(field->Bytes + (at >> 3));
        if (word) return at + std::countl_zero(word);
    }
    // The rest of the field, shorter than a word, is scanned bit by bit; finding nothing gives -1,
    // as does a start at or past Size.
    for (; at < field->Size; at++)
        if (BitField_Has(field, at)) return at;
    return -1;
}

int BitField_NthSet(const BitField* field, int k) {
    CHECK_HANDLE(field, BitFieldTag);
    // A k at or past Count has no answer, so it gives -1 without scanning.
    if (k < 0 || k >= field->Count) return -1;
    int byte = 0;
    // Whole words are skipped while they hold no more than k set bits: with k 5 and 3 bits in the
    // first word, k becomes 2 and the search moves on.
    for (; byte + 8 <= field->ByteLength; byte += 8) {
        int inWord = std::popcount(loadWord(field->Bytes + byte));
        if (k < inWord) break;
        k -= inWord;
    }
    // The scan starts at the word that holds the wanted bit; the post-decrement returns the bit at
    // which k had reached 0.
    for (int at = byte * 8; at < field->Size; at++)
        if (BitField_Has(field, at) && k-- == 0) return at;
    return -1;
}
