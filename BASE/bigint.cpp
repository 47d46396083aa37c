/*
 * Arbitrary-precision signed integers for cryptographic use: each value is a sign plus a
 * little-endian array of 32-bit words, trimmed so that its top used word is not zero. Values are
 * made and parsed with the set and convert functions, combined by addition, shifts, multiplication
 * and reduction, and raised to a power modulo m by BigInt_ModExp. For an odd modulus it takes a
 * Montgomery path on 64-bit limbs, otherwise repeated multiply-and-reduce. Multiply and Mod need a
 * caller-supplied scratch value distinct from every operand. Working storage is wiped before it is
 * freed.
 */
#include "BASE/bigint.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "runtime/vela-core.h"

// The tag stored in every value's ClassHandle, against which CHECK_HANDLE tests each value passed
// in.
static const char BigIntTag[] = "bigint.cpp";
CLASS_HANDLE_FIRST(BigInt);

// Allocations grow in steps of 64 words; the exponent is scanned 4 bits at a time against a table
// of 16 precomputed powers.
enum { GROWTH_WORDS = 64, WINDOW_BITS = 4, WINDOW_SIZE = 1 << WINDOW_BITS };

// Secrets pass through the working arrays: clear them in a way the compiler
// keeps.
static void wipe(void* bytes, size_t length) {
    // Writing through a volatile pointer keeps the stores from being dropped as dead writes before
    // the memory is freed.
    volatile uint8_t* cursor = (volatile uint8_t*)bytes;
    while (length--)
        *cursor++ = 0;
}

template <typename T> static void wipeVector(std::vector<T>& values) {
    if (!values.empty()) wipe(values.data(), values.size() * sizeof(T));
}

static void freeWords(BigInt* value) {
    if (!value->Words) return;
    // The byte size must match the allocated + 1 words that BigInt_Expand allocates.
    size_t size = (size_t)(value->Allocated + 1) * sizeof(uint32_t);
    wipe(value->Words, size);
    value->Words = (uint32_t*)MEMORY_FREE(value->Words, (int64_t)size);
}

int BigInt_Create(BigInt** value) {
    CHECK_POINTER(value);
    BigInt* created = MEMORY_NEW(BigInt);
    created->ClassHandle = BigIntTag;
    *value = created;
    return 1;
}

void BigInt_Destroy(BigInt** value) {
    CHECK_POINTER(value);
    CHECK_HANDLE(*value, BigIntTag);
    freeWords(*value);
    *value = (BigInt*)MEMORY_FREE(*value, sizeof(BigInt));
}

// ---- Storage -------------------------------------------------------------------

int BigInt_Expand(BigInt* value, int words) {
    CHECK_HANDLE(value, BigIntTag);
    if (value->Allocated >= words) return 1;
    if (words > BIGINT_MAX_WORDS) {
        Debug_Print("Big integer too large (%d words > %d)\n", words, (int)BIGINT_MAX_WORDS);
        return 0;
    }
    int allocated = (words + GROWTH_WORDS - 1) / GROWTH_WORDS * GROWTH_WORDS;
    uint32_t* grown = (uint32_t*)MEMORY_ALLOC((int64_t)(allocated + 1) * (int64_t)sizeof(uint32_t));
    if (value->Used > 0) memcpy(grown, value->Words, (size_t)value->Used * sizeof(uint32_t));
    freeWords(value);
    value->Words = grown;
    value->Allocated = allocated;
    return 1;
}

// Restores the invariant that Compare, NumBits and Montgomery sizing rely on: no zero top word,
// and zero is never negative.
int BigInt_Normalize(BigInt* value) {
    CHECK_HANDLE(value, BigIntTag);
    while (value->Used > 0 && value->Words[value->Used - 1] == 0)
        value->Used--;
    if (value->Used == 0) value->Negative = 0;
    return 1;
}

// ---- Set and convert -------------------------------------------------------------

int BigInt_Zero(BigInt* value) {
    CHECK_HANDLE(value, BigIntTag);
    value->Used = 0;
    value->Negative = 0;
    return 1;
}

int BigInt_SetWord(BigInt* value, uint32_t word) {
    CHECK_HANDLE(value, BigIntTag);
    if (!BigInt_Expand(value, 1)) return 0;
    value->Words[0] = word;
    // Writing Words[0] even for 0 is harmless; Used 0 is what makes the value zero.
    value->Used = word ? 1 : 0;
    value->Negative = 0;
    return 1;
}

int BigInt_Copy(BigInt* to, const BigInt* from) {
    CHECK_HANDLE(to, BigIntTag);
    CHECK_HANDLE(from, BigIntTag);
    // Copying onto itself is a no-op.
    if (to == from) return 1;
    if (!BigInt_Expand(to, from->Used)) return 0;
    if (from->Used > 0) memcpy(to->Words, from->Words, (size_t)from->Used * sizeof(uint32_t));
    to->Used = from->Used;
    to->Negative = from->Negative;
    return 1;
}

// Reads `count` bytes as an unsigned big-endian number. For bytes 01 02 03 04 05, words is 2, the
// first byte (fromRight 4) lands in the low byte of Words[1] and Words[0] becomes 0x02030405. A
// count of 0 gives zero without touching `bytes`.
int BigInt_FromBytes(BigInt* value, const uint8_t* bytes, int count) {
    CHECK_HANDLE(value, BigIntTag);
    if (count < 0) FATAL("Negative byte count (%d)\n", count);
    if (count == 0) return BigInt_Zero(value);
    CHECK_POINTER(bytes);
    int words = (count + 3) / 4;
    if (words > BIGINT_MAX_WORDS || !BigInt_Expand(value, words)) return 0;
    memset(value->Words, 0, (size_t)words * sizeof(uint32_t));
    for (int i = 0; i < count; i++) {
        int fromRight = count - 1 - i;
        value->Words[fromRight / 4] |= (uint32_t)bytes[i] << (8 * (fromRight % 4));
    }
    value->Used = words;
    value->Negative = 0;
    return BigInt_Normalize(value);
}

static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parses an optional '-' and then hex digits in either case, stopping at the first non-hex
// character, whose remainder is ignored; no digits means failure. For "1abcdef01" (9 digits) words
// is 2, Words[1] = 0x1 and Words[0] = 0xabcdef01. "-0" normalises to a non-negative zero.
int BigInt_FromHex(BigInt* value, const char* text) {
    CHECK_HANDLE(value, BigIntTag);
    if (!text) return 0;
    int negative = 0;
    if (*text == '-') {
        negative = 1;
        text++;
    }
    size_t digits = 0;
    while (hexDigit(text[digits]) >= 0)
        digits++;
    if (digits == 0) return 0;
    // Checked on the digit count before it is turned into an int word count, so a huge string
    // cannot overflow the conversion.
    if (digits > (size_t)BIGINT_MAX_WORDS * 8) {
        Debug_Print("Big integer too large (%d words > %d)\n", (int)((digits + 7) / 8),
                    (int)BIGINT_MAX_WORDS);
        return 0;
    }
    int words = (int)((digits + 7) / 8);
    if (!BigInt_Expand(value, words)) return 0;
    memset(value->Words, 0, (size_t)words * sizeof(uint32_t));
    for (size_t i = 0; i < digits; i++) {
        size_t fromRight = digits - 1 - i;
        value->Words[fromRight / 8] |= (uint32_t)hexDigit(text[i]) << (4 * (fromRight % 8));
    }
    value->Used = words;
    value->Negative = negative;
    return BigInt_Normalize(value);
}

// Writes exactly BigInt_NumBytes bytes, big-endian with no leading zeros, and drops the sign; zero
// writes nothing. If capacity is too small it returns 0 and leaves the buffer as it was.
int BigInt_ToBytes(const BigInt* value, uint8_t* bytes, int capacity) {
    CHECK_HANDLE(value, BigIntTag);
    CHECK_POINTER(bytes);
    int count = BigInt_NumBytes(value);
    if (capacity < count) return 0;
    for (int i = 0; i < count; i++) {
        int fromRight = count - 1 - i;
        bytes[i] = (uint8_t)(value->Words[fromRight / 4] >> (8 * (fromRight % 4)));
    }
    return 1;
}

// Lowercase hex with no leading zeros, '-' for negatives and zero as "0". For 0x1abc: NumBits 13,
// digits 4, needed 5 (four digits and the terminator). A short buffer is set to the empty string
// when it has room for one byte.
int BigInt_ToHex(const BigInt* value, char* text, int capacity) {
    CHECK_HANDLE(value, BigIntTag);
    CHECK_POINTER(text);
    int digits = std::max(1, (BigInt_NumBits(value) + 3) / 4);
    int needed = value->Negative + digits + 1;
    if (capacity < needed) {
        if (capacity > 0) text[0] = 0;
        return 0;
    }
    char* cursor = text;
    if (value->Negative) *cursor++ = '-';
    for (int i = digits - 1; i >= 0; i--) {
        // The Used test keeps zero, whose Words may be absent, from being read.
        uint32_t nibble = value->Used ? (value->Words[i / 8] >> (4 * (i % 8))) & 15 : 0;
        *cursor++ = "0123456789abcdef"[nibble];
    }
    *cursor = 0;
    return 1;
}

// ---- Query --------------------------------------------------------------------------

int BigInt_Compare(const BigInt* a, const BigInt* b) {
    CHECK_HANDLE(a, BigIntTag);
    CHECK_HANDLE(b, BigIntTag);
    if (a->Used != b->Used) return a->Used > b->Used ? 1 : -1;
    for (int i = a->Used - 1; i >= 0; i--)
        if (a->Words[i] != b->Words[i]) return a->Words[i] > b->Words[i] ? 1 : -1;
    return 0;
}

// Bits of the magnitude; any bit outside the used words reads as 0.
int BigInt_TestBit(const BigInt* value, int bit) {
    CHECK_HANDLE(value, BigIntTag);
    if (bit < 0 || bit >= 32 * value->Used) return 0;
    return (int)((value->Words[bit / 32] >> (bit % 32)) & 1);
}

int BigInt_NumBits(const BigInt* value) {
    CHECK_HANDLE(value, BigIntTag);
    if (value->Used == 0) return 0;
    // For Used 2 and top word 0x5 this is 32 + 3 = 35.
    return 32 * (value->Used - 1) + (int)std::bit_width(value->Words[value->Used - 1]);
}

int BigInt_NumBytes(const BigInt* value) {
    return (BigInt_NumBits(value) + 7) / 8;
}

// ---- Addition and subtraction --------------------------------------------------------

int BigInt_AddMagnitudes(BigInt* result, const BigInt* a, const BigInt* b) {
    CHECK_HANDLE(result, BigIntTag);
    CHECK_HANDLE(a, BigIntTag);
    CHECK_HANDLE(b, BigIntTag);
    if (a->Used < b->Used) std::swap(a, b);
    int used = a->Used;
    // Growing the result may move an operand's words when it is the result.
    if (!BigInt_Expand(result, used + 1)) return 0;
    uint64_t carry = 0;
    for (int i = 0; i < used; i++) {
        // At most (2^32 - 1) * 2 + 1, so the 64-bit sum cannot overflow and carry is 0 or 1.
        uint64_t sum = (uint64_t)a->Words[i] + (i < b->Used ? b->Words[i] : 0) + carry;
        result->Words[i] = (uint32_t)sum;
        carry = sum >> 32;
    }
    result->Words[used] = (uint32_t)carry;
    result->Used = used + (int)carry;
    result->Negative = 0;
    return 1;
}

// |a| - |b|; fails, leaving result untouched, when |a| < |b|. Reading index i before writing it
// lets result be a or b.
int BigInt_SubtractMagnitudes(BigInt* result, const BigInt* a, const BigInt* b) {
    CHECK_HANDLE(result, BigIntTag);
    if (BigInt_Compare(a, b) < 0) return 0;
    int used = a->Used;
    if (!BigInt_Expand(result, used)) return 0;
    int64_t borrow = 0;
    for (int i = 0; i < used; i++) {
        // A negative difference wraps to the correct low word when cast, and borrow becomes 1 for
        // the next word.
        int64_t difference = (int64_t)a->Words[i] - (i < b->Used ? b->Words[i] : 0) - borrow;
        borrow = difference < 0;
        result->Words[i] = (uint32_t)difference;
    }
    result->Used = used;
    result->Negative = 0;
    // High words may cancel to zero, as in 0x100000000 - 1.
    return BigInt_Normalize(result);
}

// a + b with the signs given (so that subtracting is adding the opposite).
static int addSigned(BigInt* result, const BigInt* a, int aNegative, const BigInt* b,
                     int bNegative) {
    int negative = aNegative, ok = 0;
    if (aNegative == bNegative) {
        ok = BigInt_AddMagnitudes(result, a, b);
    } else if (BigInt_Compare(a, b) >= 0) {
        ok = BigInt_SubtractMagnitudes(result, a, b);
    } else {
        ok = BigInt_SubtractMagnitudes(result, b, a);
        negative = bNegative;
    }
    if (!ok) return 0;
    result->Negative = result->Used ? negative : 0;
    return 1;
}

int BigInt_Add(BigInt* result, const BigInt* a, const BigInt* b) {
    CHECK_HANDLE(a, BigIntTag);
    CHECK_HANDLE(b, BigIntTag);
    return addSigned(result, a, a->Negative, b, b->Negative);
}

int BigInt_Subtract(BigInt* result, const BigInt* a, const BigInt* b) {
    CHECK_HANDLE(a, BigIntTag);
    CHECK_HANDLE(b, BigIntTag);
    // Subtraction is addition with b's sign flipped.
    return addSigned(result, a, a->Negative, b, !b->Negative);
}

// ---- Shifts ----------------------------------------------------------------------------

int BigInt_ShiftLeft(BigInt* result, const BigInt* a, int bits) {
    CHECK_HANDLE(result, BigIntTag);
    CHECK_HANDLE(a, BigIntTag);
    if (bits < 0) FATAL("Negative shift (%d)\n", bits);
    if (a->Used == 0) return BigInt_Zero(result);
    int words = bits / 32, shift = bits % 32, used = a->Used, negative = a->Negative;
    if (words > BIGINT_MAX_WORDS || !BigInt_Expand(result, used + words + 1)) return 0;
    // From the top down, so that a result that is also the operand reads each
    // word before it is overwritten.
    const uint32_t* from = a->Words;
    // Both pointers are taken after Expand, so a reallocation when result is also a still reads
    // the copied words.
    uint32_t* to = result->Words;
    if (shift == 0) {
        to[used + words] = 0;
        for (int i = used - 1; i >= 0; i--)
            to[i + words] = from[i];
    } else {
        // The shift == 0 case is split off because a shift by 32 - 0 bits is undefined for a
        // 32-bit word.
        to[used + words] = from[used - 1] >> (32 - shift);
        for (int i = used - 1; i > 0; i--)
            to[i + words] = (from[i] << shift) | (from[i - 1] >> (32 - shift));
        to[words] = from[0] << shift;
    }
    for (int i = 0; i < words; i++)
        to[i] = 0;
    result->Used = used + words + 1;
    result->Negative = negative;
    return BigInt_Normalize(result);
}

// Shifts the magnitude down and keeps the sign, so -5 by 1 gives -2 (toward zero). Shifting out
// every used word gives zero.
int BigInt_ShiftRight(BigInt* result, const BigInt* a, int bits) {
    CHECK_HANDLE(result, BigIntTag);
    CHECK_HANDLE(a, BigIntTag);
    if (bits < 0) FATAL("Negative shift (%d)\n", bits);
    int words = bits / 32, shift = bits % 32, used = a->Used, negative = a->Negative;
    if (words >= used) return BigInt_Zero(result);
    int kept = used - words;
    if (!BigInt_Expand(result, kept)) return 0;
    // From the bottom up: each word read lies at or above the one written.
    const uint32_t* from = a->Words;
    uint32_t* to = result->Words;
    for (int i = 0; i < kept; i++) {
        // The shift test avoids a 32-bit shift when shift is 0; the top kept word has no higher
        // word to borrow from.
        uint32_t high = (shift && i + words + 1 < used) ? from[i + words + 1] << (32 - shift) : 0;
        to[i] = (from[i + words] >> shift) | high;
    }
    result->Used = kept;
    result->Negative = negative;
    return BigInt_Normalize(result);
}

// ---- Multiplication and reduction -------------------------------------------------------

static void checkScratch(const BigInt* scratch, const BigInt* result, const BigInt* a,
                         const BigInt* b) {
    if (scratch == result || scratch == a || scratch == b)
        FATAL("Scratch value is also an operand (%p)\n", (const void*)scratch);
}

// Schoolbook multiplication into scratch, a->Used + b->Used words, sign the exclusive or of the
// operands' signs. A zero operand leaves used possibly 0 and the loops empty, so the result is
// zero.
int BigInt_Multiply(BigInt* scratch, BigInt* result, const BigInt* a, const BigInt* b) {
    CHECK_HANDLE(scratch, BigIntTag);
    CHECK_HANDLE(result, BigIntTag);
    CHECK_HANDLE(a, BigIntTag);
    CHECK_HANDLE(b, BigIntTag);
    checkScratch(scratch, result, a, b);
    int used = a->Used + b->Used;
    if (used > BIGINT_MAX_WORDS) {
        Debug_Print("Big integer too large (%d words > %d)\n", used, (int)BIGINT_MAX_WORDS);
        return 0;
    }
    if (!BigInt_Expand(scratch, used)) return 0;
    uint32_t* product = scratch->Words;
    if (used > 0) memset(product, 0, (size_t)used * sizeof(uint32_t));
    for (int i = 0; i < a->Used; i++) {
        uint64_t carry = 0;
        for (int j = 0; j < b->Used; j++) {
            // At most (2^32 - 1)^2 + 2 (2^32 - 1) = 2^64 - 1, so term never overflows.
            uint64_t term = (uint64_t)a->Words[i] * b->Words[j] + product[i + j] + carry;
            product[i + j] = (uint32_t)term;
            carry = term >> 32;
        }
        product[i + b->Used] = (uint32_t)carry;
    }
    scratch->Used = used;
    scratch->Negative = a->Negative ^ b->Negative;
    BigInt_Normalize(scratch);
    return BigInt_Copy(result, scratch);
}

// Remainder of u (uLength words) by v (vLength >= 2 words, top word not 0)
// by long division (Knuth's algorithm D on 32-bit digits); vLength words
// into remainder.
static void longRemainder(const uint32_t* u, int uLength, const uint32_t* v, int vLength,
                          uint32_t* remainder) {
    const uint64_t base = 1ull << 32;
    int n = vLength, shift = std::countl_zero(v[n - 1]);
    // Normalise so that the divisor's top bit is set.
    std::vector<uint32_t> vn((size_t)n), un((size_t)uLength + 1);
    for (int i = n - 1; i > 0; i--)
        vn[i] = (v[i] << shift) | (shift ? v[i - 1] >> (32 - shift) : 0);
    vn[0] = v[0] << shift;
    un[uLength] = shift ? u[uLength - 1] >> (32 - shift) : 0;
    for (int i = uLength - 1; i > 0; i--)
        un[i] = (u[i] << shift) | (shift ? u[i - 1] >> (32 - shift) : 0);
    un[0] = u[0] << shift;

    // One pass per quotient digit, from the top. qhat is estimated from the top two words of the
    // running remainder over the divisor's top word, then lowered while the next divisor word
    // shows it too large; once rhat reaches 2^32 that test can no longer hold, hence the break.
    for (int j = uLength - n; j >= 0; j--) {
        uint64_t top = ((uint64_t)un[j + n] << 32) | un[j + n - 1];
        uint64_t qhat = top / vn[n - 1], rhat = top % vn[n - 1];
        while (qhat >= base || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
            qhat--;
            rhat += vn[n - 1];
            if (rhat >= base) break;
        }
        int64_t borrow = 0, t = 0;
        // Multiply-and-subtract of qhat times the divisor; the arithmetic shift of t carries the
        // negative part into borrow.
        for (int i = 0; i < n; i++) {
            uint64_t p = qhat * vn[i];
            t = (int64_t)un[i + j] - borrow - (int64_t)(p & 0xFFFFFFFFu);
            un[i + j] = (uint32_t)t;
            borrow = (int64_t)(p >> 32) - (t >> 32);
        }
        t = (int64_t)un[j + n] - borrow;
        un[j + n] = (uint32_t)t;
        if (t < 0) { // qhat was one too large: add the divisor back
            uint64_t carry = 0;
            for (int i = 0; i < n; i++) {
                uint64_t sum = (uint64_t)un[i + j] + vn[i] + carry;
                un[i + j] = (uint32_t)sum;
                carry = sum >> 32;
            }
            un[j + n] += (uint32_t)carry;
        }
    }
    // Shifts the remainder back down by the normalisation shift; the shift test avoids a 32-bit
    // shift when shift is 0.
    for (int i = 0; i < n; i++)
        remainder[i] =
            (un[i] >> shift) | (shift ? (uint32_t)((uint64_t)un[i + 1] << (32 - shift)) : 0);
    wipeVector(un);
    wipeVector(vn);
}

// |a| mod |m| into scratch (m not 0).
static int magnitudeRemainder(BigInt* scratch, const BigInt* a, const BigInt* m) {
    if (BigInt_Compare(a, m) < 0) {
        if (!BigInt_Copy(scratch, a)) return 0;
        scratch->Negative = 0;
        return 1;
    }
    if (!BigInt_Expand(scratch, m->Used)) return 0;
    if (m->Used == 1) {
        uint64_t rest = 0;
        for (int i = a->Used - 1; i >= 0; i--)
            rest = ((rest << 32) | a->Words[i]) % m->Words[0];
        scratch->Words[0] = (uint32_t)rest;
    } else {
        longRemainder(a->Words, a->Used, m->Words, m->Used, scratch->Words);
    }
    scratch->Used = m->Used;
    scratch->Negative = 0;
    return BigInt_Normalize(scratch);
}

// Result lies in [0, m) whatever a's sign. For a = -10, m = 7: |a| mod 7 = 3, and since a is
// negative the result is 7 - 3 = 4. An exact multiple stays 0. A zero or negative modulus fails.
int BigInt_Mod(BigInt* scratch, BigInt* result, const BigInt* a, const BigInt* m) {
    CHECK_HANDLE(scratch, BigIntTag);
    CHECK_HANDLE(result, BigIntTag);
    CHECK_HANDLE(a, BigIntTag);
    CHECK_HANDLE(m, BigIntTag);
    checkScratch(scratch, result, a, m);
    if (m->Used == 0 || m->Negative) {
        Debug_Print("Modulus is not positive\n");
        return 0;
    }
    if (!magnitudeRemainder(scratch, a, m)) return 0;
    // A negative value's residue counts up from m, as in modular arithmetic.
    if (a->Negative && scratch->Used > 0 && !BigInt_SubtractMagnitudes(scratch, m, scratch))
        return 0;
    return BigInt_Copy(result, scratch);
}

// ---- Modular exponentiation ---------------------------------------------------------------

#if defined(__SIZEOF_INT128__) && !defined(TARN_PORTABLE_WIDE_MULTIPLY)
// a * b + c + *carry: the low half returned, the high half into *carry.
static inline uint64_t multiplyAdd(uint64_t a, uint64_t b, uint64_t c, uint64_t* carry) {
    // a * b + c + carry is at most 2^128 - 1, so it always fits and the carry out fits 64 bits.
    unsigned __int128 full = (unsigned __int128)a * b + c + *carry;
    *carry = (uint64_t)(full >> 64);
    return (uint64_t)full;
}
#else
// The same from 32-bit halves: middle sums the cross terms' low halves with the carry out of
// lowLow, staying below 3 * 2^32, and the two comparisons catch carries from adding c and *carry.
static inline uint64_t multiplyAdd(uint64_t a, uint64_t b, uint64_t c, uint64_t* carry) {
    uint64_t aLow = (uint32_t)a, aHigh = a >> 32, bLow = (uint32_t)b, bHigh = b >> 32;
    uint64_t lowLow = aLow * bLow, lowHigh = aLow * bHigh, highLow = aHigh * bLow;
    uint64_t middle = (lowLow >> 32) + (uint32_t)lowHigh + (uint32_t)highLow;
    uint64_t low = (middle << 32) | (uint32_t)lowLow;
    uint64_t high = aHigh * bHigh + (lowHigh >> 32) + (highLow >> 32) + (middle >> 32);
    low += c;
    high += low < c;
    low += *carry;
    high += low < *carry;
    *carry = high;
    return low;
}
#endif

// Arithmetic modulo an odd m in Montgomery form: x is held as x * R mod m,
// R = 2^(64 n), so that a product needs no division.
struct Montgomery {
    int n;                        // 64-bit limbs of m
    std::vector<uint64_t> m;      // the modulus
    uint64_t inverse;             // -1/m mod 2^64
    std::vector<uint64_t> work;   // n + 2 limbs for one product
    std::vector<uint64_t> result; // n limbs
};

// Packs pairs of 32-bit words into 64-bit limbs, lowest first, and zero-fills up to n limbs; words
// beyond 2n are dropped, so the value must fit n limbs.
static void toLimbs(const BigInt* value, uint64_t* limbs, int n) {
    std::fill(limbs, limbs + n, 0);
    for (int i = 0; i < value->Used && i / 2 < n; i++)
        limbs[i / 2] |= (uint64_t)value->Words[i] << (32 * (i % 2));
}

static int fromLimbs(BigInt* value, const uint64_t* limbs, int n) {
    if (!BigInt_Expand(value, 2 * n)) return 0;
    for (int i = 0; i < 2 * n; i++)
        value->Words[i] = (uint32_t)(limbs[i / 2] >> (32 * (i % 2)));
    value->Used = 2 * n;
    value->Negative = 0;
    return BigInt_Normalize(value);
}

// Strict less-than, so a value equal to m returns 0 and montgomeryMultiply subtracts m to give 0.
static int limbsBelow(const uint64_t* a, const uint64_t* b, int n) {
    for (int i = n - 1; i >= 0; i--)
        if (a[i] != b[i]) return a[i] < b[i];
    return 0;
}

// out = a * b / R mod m, all below m (out may be a or b).
static void montgomeryMultiply(Montgomery* context, uint64_t* out, const uint64_t* a,
                               const uint64_t* b) {
    int n = context->n;
    const uint64_t* m = context->m.data();
    uint64_t* t = context->work.data();
    std::fill(t, t + n + 2, 0);
    for (int i = 0; i < n; i++) {
        uint64_t carry = 0;
        for (int j = 0; j < n; j++)
            t[j] = multiplyAdd(a[j], b[i], t[j], &carry);
        t[n] += carry;
        // Records whether adding the carry overflowed t[n].
        t[n + 1] = t[n] < carry;
        // Add the multiple of m that clears the lowest limb, then drop it.
        uint64_t q = t[0] * context->inverse;
        carry = 0;
        multiplyAdd(q, m[0], t[0], &carry);
        for (int j = 1; j < n; j++)
            t[j - 1] = multiplyAdd(q, m[j], t[j], &carry);
        // After the one-limb shift the top two limbs collect the carry and its overflow.
        t[n - 1] = t[n] + carry;
        t[n] = t[n + 1] + (t[n - 1] < carry);
    }
    if (t[n] || !limbsBelow(t, m, n)) {
        uint64_t borrow = 0;
        for (int j = 0; j < n; j++) {
            uint64_t difference = t[j] - m[j] - borrow;
            borrow = (t[j] < m[j]) || (t[j] - m[j] < borrow);
            t[j] = difference;
        }
    }
    std::copy(t, t + n, out);
}

// base^e mod m for an odd m > 1 and a base below m, scanning the exponent
// four bits at a time from the top.
static int montgomeryPower(BigInt* result, const BigInt* base, const BigInt* e, const BigInt* m) {
    // n = ceil(Used / 2) limbs, so R = 2^(64 n) is above m.
    Montgomery context;
    int n = context.n = (m->Used + 1) / 2;
    context.m.resize((size_t)n);
    context.work.resize((size_t)n + 2);
    toLimbs(m, context.m.data(), n);
    // For odd m, m * m is 1 mod 8, so m is its own inverse to 3 bits; each Newton step x(2 - m x)
    // doubles the correct bits: 6, 12, 24, 48, 96 after five steps, past 64. Negating gives the
    // -1/m that montgomeryMultiply needs.
    uint64_t inverse = context.m[0]; // right in the lowest 3 bits; each step doubles them
    for (int i = 0; i < 5; i++)
        inverse *= 2 - context.m[0] * inverse;
    context.inverse = 0 - inverse;

    // R^2 mod m turns values into Montgomery form.
    BigInt *squareR = nullptr, *scratch = nullptr;
    BigInt_Create(&squareR);
    BigInt_Create(&scratch);
    // 2^(128 n) is R^2; reduced mod m, one Montgomery product with it turns a plain value into
    // Montgomery form.
    int ok = BigInt_SetWord(squareR, 1) && BigInt_ShiftLeft(squareR, squareR, 128 * n) &&
             BigInt_Mod(scratch, squareR, squareR, m);
    std::vector<uint64_t> table((size_t)(WINDOW_SIZE * n)), accumulator((size_t)n),
        converter((size_t)n), plain((size_t)n);
    if (ok) {
        toLimbs(squareR, converter.data(), n);
        plain[0] = 1;
        uint64_t* slot0 = table.data();
        uint64_t* slot1 = slot0 + n;
        // 1 * R^2 / R = R mod m, the Montgomery form of 1; entry k of the table then holds base^k
        // in Montgomery form, for k from 0 to 15.
        montgomeryMultiply(&context, slot0, plain.data(), converter.data()); // 1
        toLimbs(base, plain.data(), n);
        montgomeryMultiply(&context, slot1, plain.data(), converter.data()); // base
        for (int k = 2; k < WINDOW_SIZE; k++)
            montgomeryMultiply(&context, slot0 + k * n, slot0 + (k - 1) * n, slot1);

        int bits = BigInt_NumBits(e), chunks = (bits + WINDOW_BITS - 1) / WINDOW_BITS;
        // Bits 4 index to 4 index + 3 of the exponent; a chunk never straddles two words since 32
        // is a multiple of 4.
        auto chunk = [e](int index) {
            int bit = index * WINDOW_BITS;
            return (int)((e->Words[bit / 32] >> (bit % 32)) & (WINDOW_SIZE - 1));
        };
        // A zero exponent has no chunks, so the accumulator stays 1 and the result is 1.
        std::copy(slot0, slot0 + n, accumulator.data());
        // For each chunk from the top: square four times (not before the first chunk), then
        // multiply by the table entry for the chunk, a zero chunk included. For e = 0x1f: chunk 1
        // gives base, then four squarings give base^16 and the entry for 15 gives base^31.
        for (int c = chunks - 1; c >= 0; c--) {
            if (c != chunks - 1)
                for (int s = 0; s < WINDOW_BITS; s++)
                    montgomeryMultiply(&context, accumulator.data(), accumulator.data(),
                                       accumulator.data());
            montgomeryMultiply(&context, accumulator.data(), accumulator.data(),
                               slot0 + chunk(c) * n);
        }
        // A Montgomery product with plain 1 divides by R once more, taking the accumulator out of
        // Montgomery form.
        std::fill(plain.begin(), plain.end(), 0);
        plain[0] = 1;
        montgomeryMultiply(&context, accumulator.data(), accumulator.data(), plain.data());
        ok = fromLimbs(result, accumulator.data(), n);
    }
    for (std::vector<uint64_t>* secret : {&table, &accumulator, &converter, &plain, &context.work})
        wipeVector(*secret);
    BigInt_Destroy(&squareR);
    BigInt_Destroy(&scratch);
    return ok;
}

// The same by repeated multiplication and reduction, for any modulus.
static int plainPower(BigInt* result, const BigInt* base, const BigInt* e, const BigInt* m) {
    BigInt *power = nullptr, *accumulator = nullptr, *scratch = nullptr;
    BigInt_Create(&power);
    BigInt_Create(&accumulator);
    BigInt_Create(&scratch);
    int ok = BigInt_Copy(power, base) && BigInt_SetWord(accumulator, 1);
    int bits = BigInt_NumBits(e);
    for (int i = 0; ok && i < bits; i++) {
        if (BigInt_TestBit(e, i))
            ok = BigInt_Multiply(scratch, accumulator, accumulator, power) &&
                 BigInt_Mod(scratch, accumulator, accumulator, m);
        if (ok && i + 1 < bits)
            ok = BigInt_Multiply(scratch, power, power, power) &&
                 BigInt_Mod(scratch, power, power, m);
    }
    ok = ok && BigInt_Copy(result, accumulator);
    BigInt_Destroy(&power);
    BigInt_Destroy(&accumulator);
    BigInt_Destroy(&scratch);
    return ok;
}

// Fails for a modulus that is zero or negative or a negative exponent. Modulus 1 gives 0 directly,
// which also keeps montgomeryPower to its m > 1 precondition. Odd moduli take the Montgomery path,
// even ones the plain path.
int BigInt_ModExp(BigInt* result, const BigInt* base, const BigInt* e, const BigInt* m) {
    CHECK_HANDLE(result, BigIntTag);
    CHECK_HANDLE(base, BigIntTag);
    CHECK_HANDLE(e, BigIntTag);
    CHECK_HANDLE(m, BigIntTag);
    if (m->Used == 0 || m->Negative) {
        Debug_Print("Modulus is not positive\n");
        return 0;
    }
    if (e->Negative) {
        Debug_Print("Exponent is negative\n");
        return 0;
    }
    if (m->Used == 1 && m->Words[0] == 1) return BigInt_Zero(result);
    // Reduce the base first: it may come from outside, at any size or sign.
    BigInt *reduced = nullptr, *scratch = nullptr;
    BigInt_Create(&reduced);
    BigInt_Create(&scratch);
    // Brings the base into [0, m), which montgomeryPower's table building requires.
    int ok = BigInt_Mod(scratch, reduced, base, m);
    if (ok) {
        if (m->Words[0] & 1)
            ok = montgomeryPower(result, reduced, e, m);
        else
            ok = plainPower(result, reduced, e, m);
    }
    BigInt_Destroy(&reduced);
    BigInt_Destroy(&scratch);
    return ok;
}
