/*
 * Computes SHA-1 digests over data fed in pieces. A partial 64-byte block is buffered in the
 * context, and every whole block is compressed straight from the caller's memory. Two compression
 * routines share one signature: an unrolled portable one and, in x86 builds under GCC or Clang,
 * one using the processor's SHA instructions. Each Sha1_Update and Sha1_Final call picks one
 * through ChooseCompression, which combines a one-time processor check with a process-wide switch.
 * Both routines read and write the same five-word state, so a switch between updates of one digest
 * does not disturb it. Sha1_Final pads the message, fixes the digest and marks the context ready;
 * from then on, updates are refused until Sha1_Reset.
 */
#include "runtime/sha1.h"

#include <atomic>
#include <cstring>

#include "runtime/vela-core.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
// Set only for x86 builds under GCC or Clang, whose cpuid.h and target attributes the hardware
// path uses. Elsewhere only the portable routine exists.
#define SHA1_X86 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define SHA1_X86 0
#endif

static const char Sha1Tag[] = "sha1.cpp";
CLASS_HANDLE_FIRST(Sha1);

static const uint32_t InitialState[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476,
                                         0xC3D2E1F0};

// Compresses `count` consecutive 64-byte blocks into the five state words. Both routines have this
// shape, so ChooseCompression can return either.
typedef void (*CompressBlocks)(uint32_t state[5], const uint8_t* blocks, size_t count);

// ---- Portable compression ------------------------------------------------------

static inline uint32_t Rotl(uint32_t value, int bits) {
    // Called only with 1, 5 and 30 in this file, so neither shift reaches 32.
    return (value << bits) | (value >> (32 - bits));
}

static inline uint32_t LoadBigEndian(const uint8_t* p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// The 80 rounds are unrolled; the five working variables rotate their roles
// instead of moving, and the schedule lives in a 16-word ring.
#define W_LOAD(i) (w[i] = LoadBigEndian(block + 4 * (i)))
// Computes schedule word i in place over word i - 16. The offsets 13, 8 and 2 modulo 16 are i - 3,
// i - 8 and i - 14, so W_NEXT(16) sets w[0] from w[13], w[8], w[2] and the old w[0].
#define W_NEXT(i)                                                                                  \
    (w[(i)&15] = Rotl(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i)&15], 1))
// ((c ^ d) & b) ^ d takes c where b has a 1 bit and d where it has a 0, for rounds 0 to 19. e
// receives the round's sum and b is rotated, so callers only rename variables.
#define ROUND_CH(a, b, c, d, e, word)                                                              \
    e += (((c ^ d) & b) ^ d) + (word) + 0x5A827999u + Rotl(a, 5);                                  \
    b = Rotl(b, 30)
#define ROUND_PARITY(a, b, c, d, e, word, k)                                                       \
    e += (b ^ c ^ d) + (word) + (k) + Rotl(a, 5);                                                  \
    b = Rotl(b, 30)
// ((b | c) & d) | (b & c) has a 1 wherever at least two of b, c and d do, for rounds 40 to 59.
#define ROUND_MAJ(a, b, c, d, e, word)                                                             \
    e += (((b | c) & d) | (b & c)) + (word) + 0x8F1BBCDCu + Rotl(a, 5);                            \
    b = Rotl(b, 30)

// Five rounds with the roles shifted one place each time, so after five rounds a to e are back in
// their original roles and no values are moved.
#define FIVE(R, i, ...)                                                                            \
    R(a, b, c, d, e, W_NEXT(i), ##__VA_ARGS__);                                                    \
    R(e, a, b, c, d, W_NEXT(i + 1), ##__VA_ARGS__);                                                \
    R(d, e, a, b, c, W_NEXT(i + 2), ##__VA_ARGS__);                                                \
    R(c, d, e, a, b, W_NEXT(i + 3), ##__VA_ARGS__);                                                \
    R(b, c, d, e, a, W_NEXT(i + 4), ##__VA_ARGS__)
#define FIVE_LOAD(i)                                                                               \
    ROUND_CH(a, b, c, d, e, W_LOAD(i));                                                            \
    ROUND_CH(e, a, b, c, d, W_LOAD(i + 1));                                                        \
    ROUND_CH(d, e, a, b, c, W_LOAD(i + 2));                                                        \
    ROUND_CH(c, d, e, a, b, W_LOAD(i + 3));                                                        \
    ROUND_CH(b, c, d, e, a, W_LOAD(i + 4))

// Works on a copy of the state in a to e and adds it back after the 80 rounds of each block. w
// must be filled from the block for rounds 0 to 15 before W_NEXT reads it.
static void CompressPortable(uint32_t state[5], const uint8_t* block, size_t count) {
    for (; count > 0; count--, block += SHA1_BLOCK_SIZE) {
        uint32_t w[16];
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        FIVE_LOAD(0);
        FIVE_LOAD(5);
        FIVE_LOAD(10);
        ROUND_CH(a, b, c, d, e, W_LOAD(15));
        // Rounds 16 to 19 still use the choose function but draw their words from the schedule
        // rather than the block.
        ROUND_CH(e, a, b, c, d, W_NEXT(16));
        ROUND_CH(d, e, a, b, c, W_NEXT(17));
        ROUND_CH(c, d, e, a, b, W_NEXT(18));
        ROUND_CH(b, c, d, e, a, W_NEXT(19));
        // Rounds 20 to 39 use the parity function with one constant, and rounds 60 to 79 reuse it
        // with another.
        FIVE(ROUND_PARITY, 20, 0x6ED9EBA1u);
        FIVE(ROUND_PARITY, 25, 0x6ED9EBA1u);
        FIVE(ROUND_PARITY, 30, 0x6ED9EBA1u);
        FIVE(ROUND_PARITY, 35, 0x6ED9EBA1u);
        FIVE(ROUND_MAJ, 40);
        FIVE(ROUND_MAJ, 45);
        FIVE(ROUND_MAJ, 50);
        FIVE(ROUND_MAJ, 55);
        FIVE(ROUND_PARITY, 60, 0xCA62C1D6u);
        FIVE(ROUND_PARITY, 65, 0xCA62C1D6u);
        FIVE(ROUND_PARITY, 70, 0xCA62C1D6u);
        FIVE(ROUND_PARITY, 75, 0xCA62C1D6u);
        // Adding the working values back into the state is what chains one block to the next.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

// ---- Compression with the processor's SHA instructions ---------------------------

#if SHA1_X86
#define SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// One group of four rounds, g = 0 to 19, with the schedule kept four groups
// ahead: message word group g is in m[g % 4]; while it is consumed, the groups
// g + 1 to g + 3 are advanced by one step each. `e` holds E plus the words of
// this group; `previous` receives the working ABCD for the next group's E.
template <int G>
SHA_TARGET __attribute__((always_inline)) static inline void
RoundGroup(__m128i& abcd, __m128i& e, __m128i& previous, __m128i m[4]) {
    // For groups after the first, sha1nexte turns the previous group's ABCD (passed in here as e)
    // into this group's E plus its message words. Group 0's E is prepared by the caller.
    if (G > 0) e = _mm_sha1nexte_epu32(e, m[G % 4]);
    previous = abcd;
    // Word group t gets msg1 in group t - 3, the XOR in t - 2 and msg2 in t - 1, so groups 4 to 19
    // are complete when consumed. That gives the ranges 1 to 16, 2 to 17 and 3 to 18.
    if (G >= 3 && G <= 18) m[(G + 1) % 4] = _mm_sha1msg2_epu32(m[(G + 1) % 4], m[G % 4]);
    // G / 5 selects the round function: groups 0 to 4 are rounds 0 to 19, and so on through groups
    // 15 to 19.
    abcd = _mm_sha1rnds4_epu32(abcd, e, G / 5);
    if (G >= 1 && G <= 16) m[(G + 3) % 4] = _mm_sha1msg1_epu32(m[(G + 3) % 4], m[G % 4]);
    if (G >= 2 && G <= 17) m[(G + 2) % 4] = _mm_xor_si128(m[(G + 2) % 4], m[G % 4]);
}

SHA_TARGET static void CompressHardware(uint32_t state[5], const uint8_t* block, size_t count) {
    // Words are big-endian and the instructions want A in the highest lane.
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
    // 0x1B reverses the four lanes, putting state[0] in the highest lane; the same shuffle at the
    // end puts them back.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i*)state), 0x1B);
    // E travels alone in the highest lane, with the other lanes zero.
    __m128i e0 = _mm_set_epi32((int)state[4], 0, 0, 0);
    for (; count > 0; count--, block += SHA1_BLOCK_SIZE) {
        // The values from before the block are kept for the feed-forward at the end of the loop.
        const __m128i abcdSaved = abcd;
        const __m128i eSaved = e0;
        __m128i m[4];
        for (int i = 0; i < 4; i++)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(block + 16 * i)), byteSwap);
        __m128i e1;
        // Group 0 has no previous ABCD, so its E is simply the carried E plus the first four
        // message words.
        e0 = _mm_add_epi32(e0, m[0]);
        // Groups alternate the two E registers: one is consumed while the
        // other takes the ABCD that the next group derives its E from.
        RoundGroup<0>(abcd, e0, e1, m);
        RoundGroup<1>(abcd, e1, e0, m);
        RoundGroup<2>(abcd, e0, e1, m);
        RoundGroup<3>(abcd, e1, e0, m);
        RoundGroup<4>(abcd, e0, e1, m);
        RoundGroup<5>(abcd, e1, e0, m);
        RoundGroup<6>(abcd, e0, e1, m);
        RoundGroup<7>(abcd, e1, e0, m);
        RoundGroup<8>(abcd, e0, e1, m);
        RoundGroup<9>(abcd, e1, e0, m);
        RoundGroup<10>(abcd, e0, e1, m);
        RoundGroup<11>(abcd, e1, e0, m);
        RoundGroup<12>(abcd, e0, e1, m);
        RoundGroup<13>(abcd, e1, e0, m);
        RoundGroup<14>(abcd, e0, e1, m);
        RoundGroup<15>(abcd, e1, e0, m);
        RoundGroup<16>(abcd, e0, e1, m);
        RoundGroup<17>(abcd, e1, e0, m);
        RoundGroup<18>(abcd, e0, e1, m);
        RoundGroup<19>(abcd, e1, e0, m);
        // After group 19, e0 holds the ABCD from before the last group. sha1nexte derives the
        // final E from it and adds the E saved before the block, while ABCD is added lane by lane.
        e0 = _mm_sha1nexte_epu32(e0, eSaved);
        abcd = _mm_add_epi32(abcd, abcdSaved);
    }
    _mm_storeu_si128((__m128i*)state, _mm_shuffle_epi32(abcd, 0x1B));
    // E is read back from the highest lane.
    state[4] = (uint32_t)_mm_extract_epi32(e0, 3);
}

// Requires SSSE3 and SSE4.1 from leaf 1, the extensions named in the target attribute beside SHA,
// then the SHA bit in EBX of leaf 7. Any missing leaf or feature gives 0.
static int DetectHardware(void) {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return 0;
    const unsigned ssse3 = 1u << 9, sse41 = 1u << 19;
    if ((ecx & (ssse3 | sse41)) != (ssse3 | sse41)) return 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return 0;
    return (ebx >> 29) & 1;
}
#else
static int DetectHardware(void) {
    return 0;
}
#endif

// ---- Choice of compression -------------------------------------------------------

static std::atomic<int> hardwareAllowed{1};

int Sha1_HasHardware(void) {
    // The processor is examined on the first call only; a function-local static is initialised
    // once, even when first calls are concurrent.
    static const int present = DetectHardware();
    return present;
}

int Sha1_UseHardware(int allowed) {
    // Relaxed ordering is enough: the flag only chooses between two routines that produce the same
    // state, and each Update or Final reads it once.
    hardwareAllowed.store(allowed ? 1 : 0, std::memory_order_relaxed);
    return allowed && Sha1_HasHardware() ? 1 : 0;
}

static CompressBlocks ChooseCompression(void) {
#if SHA1_X86
    // Reading the switch on each call lets Sha1_UseHardware take effect from the next Update or
    // Final, even within one digest.
    if (hardwareAllowed.load(std::memory_order_relaxed) && Sha1_HasHardware())
        return CompressHardware;
#endif
    return CompressPortable;
}

// ---- Contexts --------------------------------------------------------------------

static void StartDigest(Sha1* context) {
    // Block and Digest are zeroed as well, so nothing of the previous message remains in the
    // context.
    context->BitCount = 0;
    memcpy(context->State, InitialState, sizeof(InitialState));
    memset(context->Block, 0, sizeof(context->Block));
    memset(context->Digest, 0, sizeof(context->Digest));
    context->Ready = 0;
}

int Sha1_Create(Sha1** context) {
    CHECK_POINTER(context);
    Sha1* created = MEMORY_NEW(Sha1);
    created->ClassHandle = Sha1Tag;
    StartDigest(created);
    *context = created;
    return 1;
}

void Sha1_Delete(Sha1** context) {
    CHECK_POINTER(context);
    CHECK_HANDLE(*context, Sha1Tag);
    *context = (Sha1*)MEMORY_FREE(*context, sizeof(Sha1));
}

int Sha1_Reset(Sha1* context) {
    CHECK_HANDLE(context, Sha1Tag);
    StartDigest(context);
    return 1;
}

int Sha1_Update(Sha1* context, const void* bytes, int64_t length) {
    CHECK_HANDLE(context, Sha1Tag);
    if (length < 0) FATAL("SHA1 update length %I64d is negative\n", length);
    // A finished context must be reset first; new data would otherwise extend a message whose
    // padding was already compressed.
    if (context->Ready) FATAL("SHA1 must be reset before it takes new data\n");
    if (length == 0) return 1;
    CHECK_POINTER(bytes);
    const CompressBlocks compress = ChooseCompression();
    const uint8_t* data = (const uint8_t*)bytes;
    size_t remaining = (size_t)length;
    // The bytes already waiting in Block are derived from the count before this update. After 100
    // bytes, filled is 100 & 63 = 36, so 30 more bytes supply 28 to complete the block and leave 2
    // in Block.
    size_t filled = (size_t)(context->BitCount >> 3) & (SHA1_BLOCK_SIZE - 1);
    context->BitCount += (uint64_t)length << 3;
    if (filled > 0) {
        size_t take = SHA1_BLOCK_SIZE - filled;
        if (take > remaining) take = remaining;
        memcpy(context->Block + filled, data, take);
        data += take;
        remaining -= take;
        // Still short of a block: the data stays buffered and nothing is compressed.
        if (filled + take < SHA1_BLOCK_SIZE) return 1;
        compress(context->State, context->Block, 1);
    }
    size_t blocks = remaining / SHA1_BLOCK_SIZE;
    // Whole blocks go to the compression routine straight from the caller's memory without passing
    // through Block.
    if (blocks > 0) compress(context->State, data, blocks);
    data += blocks * SHA1_BLOCK_SIZE;
    remaining -= blocks * SHA1_BLOCK_SIZE;
    if (remaining > 0) memcpy(context->Block, data, remaining);
    return 1;
}

int Sha1_Final(Sha1* context) {
    CHECK_HANDLE(context, Sha1Tag);
    // A second Final changes nothing and keeps the digest.
    if (context->Ready) return 1;
    const uint64_t bitCount = context->BitCount;
    size_t filled = (size_t)(bitCount >> 3) & (SHA1_BLOCK_SIZE - 1);
    const CompressBlocks compress = ChooseCompression();
    // A 1 bit, zeros up to 8 bytes before a block's end, then the bit count.
    context->Block[filled++] = 0x80;
    // The 8-byte count needs room after the 0x80 byte. With 55 bytes waiting, 56 are used and the
    // count fits; with 56 waiting, 57 are used and a whole extra block of padding follows.
    if (filled > SHA1_BLOCK_SIZE - 8) {
        memset(context->Block + filled, 0, SHA1_BLOCK_SIZE - filled);
        compress(context->State, context->Block, 1);
        filled = 0;
    }
    memset(context->Block + filled, 0, SHA1_BLOCK_SIZE - 8 - filled);
    // The bit count is stored big-endian in the last 8 bytes, its lowest byte last.
    for (int i = 0; i < 8; i++)
        context->Block[SHA1_BLOCK_SIZE - 1 - i] = (uint8_t)(bitCount >> (8 * i));
    compress(context->State, context->Block, 1);
    // Each state word is written big-endian, giving the 20 digest bytes.
    for (int i = 0; i < 5; i++) {
        context->Digest[4 * i] = (uint8_t)(context->State[i] >> 24);
        context->Digest[4 * i + 1] = (uint8_t)(context->State[i] >> 16);
        context->Digest[4 * i + 2] = (uint8_t)(context->State[i] >> 8);
        context->Digest[4 * i + 3] = (uint8_t)context->State[i];
    }
    context->Ready = 1;
    return 1;
}

int Sha1_GetDigest(const Sha1* context, void* buffer, int size) {
    CHECK_HANDLE(context, Sha1Tag);
    CHECK_POINTER(buffer);
    if (!context->Ready) {
        Debug_Print("SHA1 must be generated first!\n");
        return 0;
    }
    // A short buffer returns 0 without copying any part of the digest.
    if (size < SHA1_DIGEST_SIZE) return 0;
    memcpy(buffer, context->Digest, SHA1_DIGEST_SIZE);
    return 1;
}
