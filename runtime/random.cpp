/*
 * Implements the 250-word shift-register generator. Random_Seed spreads a 32-bit seed into the
 * state through a congruential sequence held in Value. Random_SeedSecure fills the state from
 * system bytes instead. Random_Next steps one word per call and moves Index round the ring.
 * Multiplier must be set before any seeding, which Random_Create does.
 */
#include "runtime/random.h"

#include "platform/clock.h"
#include "platform/random.h"
#include "runtime/vela-core.h"

static const char RandomTag[] = "random.cpp";
CLASS_HANDLE_FIRST(Random);

enum { SEED_MODULUS = 65071, SEED_MULTIPLIER = 5221, TAP_BACK = 147, TAP_AHEAD = 103 };

static uint32_t NextSeedValue(Random* generator) {
    generator->Value = (generator->Multiplier * generator->Value + 1) % SEED_MODULUS;
    return generator->Value;
}

// A state of only zero words would stay zero for ever.
static int IsAllZero(const uint32_t* words) {
    for (int i = 0; i < RANDOM_WORDS; i++)
        if (words[i] != 0) return 0;
    return 1;
}

int Random_Create(Random** generator) {
    CHECK_POINTER(generator);
    Random* created = MEMORY_NEW(Random);
    created->ClassHandle = RandomTag;
    // NextSeedValue reads this field, so it must be in place before the seeding below. With Value
    // below the modulus, the product stays under 2^32.
    created->Multiplier = SEED_MULTIPLIER;
    // The engine clock in milliseconds, taken as an integer to avoid rounding.
    Random_Seed(created, (uint32_t)Platform_TickMs());
    *generator = created;
    return 1;
}

void Random_Delete(Random** generator) {
    CHECK_POINTER(generator);
    CHECK_HANDLE(*generator, RandomTag);
    *generator = (Random*)MEMORY_FREE(*generator, sizeof(Random));
}

int Random_Seed(Random* generator, uint32_t seed) {
    CHECK_HANDLE(generator, RandomTag);
    generator->LastSeed = seed;
    // Both 16-bit halves of the seed are summed before the modulus. Seed 0x00030005 gives Value 8,
    // and the first sequence value is then (5221 x 8 + 1) % 65071 = 41769.
    generator->Value = ((seed & 0xFFFF) + (seed >> 16)) % SEED_MODULUS;
    generator->Index = 0;
    for (int i = 0; i < RANDOM_WORDS; i++) {
        // Each state word takes two consecutive sequence values, the first as its low half. Both
        // are below 65071, so each fits in 16 bits.
        uint32_t low = NextSeedValue(generator);
        uint32_t high = NextSeedValue(generator);
        generator->Words[i] = (high << 16) + low;
    }
    return 1;
}

int Random_SeedSecure(Random* generator) {
    CHECK_HANDLE(generator, RandomTag);
    uint32_t words[RANDOM_WORDS];
    // The state is written only after a usable draw, so a failed read leaves the previous state.
    // An all-zero draw is discarded and read again.
    do {
        if (!Platform_RandomBytes(words, sizeof(words))) {
            Debug_Print("Unable to read secure random bytes for the generator\n");
            return 0;
        }
    } while (IsAllZero(words));
    for (int i = 0; i < RANDOM_WORDS; i++)
        generator->Words[i] = words[i];
    generator->Index = 0;
    generator->LastSeed = 0;
    generator->Value = 0;
    return 1;
}

uint32_t Random_Next(Random* generator) {
    CHECK_HANDLE(generator, RandomTag);
    int i = generator->Index;
    // j is always 147 places behind i round the 250-word ring: i = 200 gives j = 53, and i = 10
    // gives 10 + 103 = 113, which is 10 - 147 + 250.
    int j = i >= TAP_BACK ? i - TAP_BACK : i + TAP_AHEAD;
    generator->Words[i] ^= generator->Words[j];
    // The word just changed is returned, and Index wraps from 249 back to 0.
    generator->Index = i + 1 == RANDOM_WORDS ? 0 : i + 1;
    return generator->Words[i];
}
