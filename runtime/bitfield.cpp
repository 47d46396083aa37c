#include "runtime/bitfield.h"

#include <bit>
#include <cstring>

#include "runtime/vela-core.h"

static const char BitFieldTag[] = "bitfield.cpp";
CLASS_HANDLE_FIRST(BitField);

// The bits of the last byte that belong to the field; the rest are spare.
static uint8_t LastByteMask(const BitField* field) {
    int spare = field->ByteLength * 8 - field->Size;
    return (uint8_t)(0xFF << spare);
}

static void ClearSpareBits(BitField* field) {
    if (field->ByteLength > 0) field->Bytes[field->ByteLength - 1] &= LastByteMask(field);
}

static void Recount(BitField* field) {
    int count = 0;
    for (int i = 0; i < field->ByteLength; i++) {
        uint8_t byte = field->Bytes[i];
        if (i == field->ByteLength - 1) byte &= LastByteMask(field);
        count += std::popcount((unsigned)byte);
    }
    field->Count = count;
}

static void CheckIndex(const BitField* field, int index) {
    if (index < 0 || index >= field->Size)
        FATAL("Bit outside boundary %d >= %d\n", index, field->Size);
}

static void FreeBytes(BitField* field) {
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
    if (bits == field->Size) return 1;
    FreeBytes(field);
    field->Size = bits;
    field->ByteLength = (int)(((int64_t)bits + 7) / 8);
    if (field->ByteLength > 0) field->Bytes = (uint8_t*)MEMORY_ALLOC(field->ByteLength);
    return 1;
}

int BitField_Set(BitField* field, int index) {
    CHECK_HANDLE(field, BitFieldTag);
    CheckIndex(field, index);
    uint8_t mask = (uint8_t)(0x80 >> (index & 7));
    uint8_t* byte = &field->Bytes[index >> 3];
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
    if (*byte & mask) {
        *byte &= (uint8_t)~mask;
        field->Count--;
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
    ClearSpareBits(field);
    field->Count = field->Size;
    return 1;
}

int BitField_ClearAll(BitField* field) {
    CHECK_HANDLE(field, BitFieldTag);
    if (field->ByteLength > 0) memset(field->Bytes, 0, (size_t)field->ByteLength);
    field->Count = 0;
    return 1;
}

int BitField_Invert(BitField* field) {
    CHECK_HANDLE(field, BitFieldTag);
    for (int i = 0; i < field->ByteLength; i++)
        field->Bytes[i] = (uint8_t)~field->Bytes[i];
    ClearSpareBits(field);
    field->Count = field->Size - field->Count;
    return 1;
}

int BitField_Copy(BitField* destination, const BitField* source) {
    CHECK_HANDLE(destination, BitFieldTag);
    CHECK_HANDLE(source, BitFieldTag);
    if (destination == source) return 1;
    BitField_SetSize(destination, source->Size);
    if (source->ByteLength > 0)
        memcpy(destination->Bytes, source->Bytes, (size_t)source->ByteLength);
    destination->Count = source->Count;
    return 1;
}

enum CombineKind { COMBINE_OR, COMBINE_AND_NOT, COMBINE_AND };

static void CombineBytes(BitField* a, const BitField* b, CombineKind kind) {
    for (int i = 0; i < a->ByteLength; i++) {
        switch (kind) {
        case COMBINE_OR:
            a->Bytes[i] |= b->Bytes[i];
            break;
        case COMBINE_AND_NOT:
            a->Bytes[i] &= (uint8_t)~b->Bytes[i];
            break;
        case COMBINE_AND:
            a->Bytes[i] &= b->Bytes[i];
            break;
        }
    }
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
