// Arbitrary-precision signed integers for the Diffie-Hellman key exchange of
// the stream encryption.
//
// A value is an array of 32-bit words, least significant first, with a sign
// flag. `Used` counts the significant words: after normalising, the top used
// word is not 0, and 0 words mean the value 0 (never negative). The array has
// `Allocated` words plus one spare and grows in steps of 64 words, never
// beyond BIGINT_MAX_WORDS (an operation that would need more answers 0).
//
// Results may be the same record as an operand. Multiply and Mod take a
// scratch value that must be none of the others. Modular exponentiation with
// an odd modulus works in Montgomery form with 64-bit limbs and a 4-bit
// window, so the key exchange's 768-bit exponentiations cost a fraction of a
// millisecond; an even modulus takes plain multiply and reduce steps.
//
// Words are wiped when freed: the key exchange keeps its secrets here.
#pragma once
#include <cstdint>

enum { BIGINT_MAX_WORDS = 65536 };

struct BigInt {
    const char* ClassHandle;
    uint32_t* Words; // least significant first; Allocated + 1 words (or none)
    int Allocated;
    int Used;
    int Negative; // 1 for a negative value
};

// Create and delete
int BigInt_Create(BigInt** value);
void BigInt_Destroy(BigInt** value);

// Storage
// Makes room for n words (the value is kept); 0 beyond BIGINT_MAX_WORDS.
int BigInt_Expand(BigInt* value, int words);
int BigInt_Normalize(BigInt* value);

// Set and convert
int BigInt_Zero(BigInt* value);
int BigInt_SetWord(BigInt* value, uint32_t word);
int BigInt_Copy(BigInt* to, const BigInt* from);
// Big-endian bytes; no bytes give 0.
int BigInt_FromBytes(BigInt* value, const uint8_t* bytes, int count);
// An optional "-" then hexadecimal digits of either case; what follows the
// digits is ignored. 0 for a missing text or one without digits.
int BigInt_FromHex(BigInt* value, const char* text);
// The magnitude's significant bytes, most significant first; 0 when they
// need more than `capacity` bytes.
int BigInt_ToBytes(const BigInt* value, uint8_t* bytes, int capacity);
// Lower-case digits, "-" first for a negative value, "0" for 0; 0 when the
// text does not fit.
int BigInt_ToHex(const BigInt* value, char* text, int capacity);

// Arithmetic
int BigInt_AddMagnitudes(BigInt* result, const BigInt* a, const BigInt* b);
// |a| - |b|; 0 (result untouched) when |a| < |b|.
int BigInt_SubtractMagnitudes(BigInt* result, const BigInt* a, const BigInt* b);
int BigInt_Add(BigInt* result, const BigInt* a, const BigInt* b);
int BigInt_Subtract(BigInt* result, const BigInt* a, const BigInt* b);
int BigInt_ShiftLeft(BigInt* result, const BigInt* a, int bits);
// Rounds the magnitude down; the sign is kept unless the result is 0.
int BigInt_ShiftRight(BigInt* result, const BigInt* a, int bits);
int BigInt_Multiply(BigInt* scratch, BigInt* result, const BigInt* a, const BigInt* b);
// The residue in [0, m) (also for a negative a); 0 when m is not positive.
int BigInt_Mod(BigInt* scratch, BigInt* result, const BigInt* a, const BigInt* m);
// base^e mod m in [0, m); 0 when m is not positive or e is negative.
int BigInt_ModExp(BigInt* result, const BigInt* base, const BigInt* e, const BigInt* m);

// Query
// Compares magnitudes only: negative, 0 or positive.
int BigInt_Compare(const BigInt* a, const BigInt* b);
// 1 when bit i of the magnitude is set.
int BigInt_TestBit(const BigInt* value, int bit);
int BigInt_NumBits(const BigInt* value);
int BigInt_NumBytes(const BigInt* value);
