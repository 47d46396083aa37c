// Bit fields: the set of pieces that a torrent or a peer has.
//
// Bit i lives in byte i / 8 under the mask 0x80 >> (i % 8), so bit 0 is the
// most significant bit of the first byte. That is the byte layout of the peer
// protocol's bit field message and of the resume files, so the bytes go on the
// wire and into files exactly as held. The bits of the last byte beyond the
// size (spare bits) are kept zero by every operation, including those that
// work on whole bytes and loading from outside, so what is sent or stored
// never carries them.
//
// The record keeps a count of the bits set, updated on every change, and a
// count of the operations that may have cleared bits, so that a holder of
// derived state can tell whether bits only came in since it last looked. An index
// outside the field, a size mismatch between two fields and a length that does
// not match the byte length are programming errors and end the process:
// callers check lengths that come from outside before handing bytes over.
#pragma once
#include <cstdint>

struct BitField {
    const char* ClassHandle;
    uint8_t* Bytes;  // ByteLength bytes, null when the size is 0
    int ByteLength;  // (Size + 7) / 8
    int Size;        // bits
    int Count;       // bits set, below Size
    uint32_t Clears; // operations so far that may have cleared bits
};

// Create and delete
int BitField_Create(BitField** field);
void BitField_Delete(BitField** field);

// Configure
int BitField_SetSize(BitField* field, int bits);

// Operate on single bits
int BitField_Set(BitField* field, int index);
int BitField_Clear(BitField* field, int index);

// Operate on the whole field
int BitField_SetAll(BitField* field);
int BitField_ClearAll(BitField* field);
int BitField_Invert(BitField* field);
int BitField_Copy(BitField* destination, const BitField* source);
int BitField_Combine(BitField* a, const BitField* b);   // a = a OR b
int BitField_Except(BitField* a, const BitField* b);    // a = a AND NOT b
int BitField_Intersect(BitField* a, const BitField* b); // a = a AND b
int BitField_Save(const BitField* field, void* buffer, int length);
int BitField_Load(BitField* field, const void* bytes, int length);

// Query
int BitField_Get(const BitField* field, int index);
int BitField_GetSize(const BitField* field, int* bits);
int BitField_GetByteLength(const BitField* field, int* bytes);
int BitField_GetCount(const BitField* field, int* count);
int BitField_GetMissing(const BitField* field, int* missing);
int BitField_IsFull(const BitField* field);
int BitField_IsEmpty(const BitField* field);
// The first bit set at `from` or after it, or -1; word by word.
int BitField_NextSet(const BitField* field, int from);
// The k-th bit set (from 0) in index order, or -1; word by word.
int BitField_NthSet(const BitField* field, int k);

// For loops over many bits: no handle check; the index must lie inside.
inline int BitField_Has(const BitField* field, int index) {
    return (field->Bytes[index >> 3] >> (7 - (index & 7))) & 1;
}
