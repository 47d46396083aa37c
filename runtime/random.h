// Random generator: a 250-word shift-register generator with the taps 250 and
// 147 (each step XORs a word with the one 147 places behind it).
//
// It is fast and reproducible from a 32-bit seed, which spreads into the 250
// state words through a small congruential sequence. Ordinary uses seed it
// with the millisecond tick. Secrets and identifiers (key-exchange values,
// node ids) seed it instead with Random_SeedSecure, which fills every state
// word from the operating system's secure random bytes; the stepping stays the
// same. The generator is linear: whoever sees 250 consecutive outputs can
// predict the rest, so one generator should not both make secrets and publish
// its numbers.
//
// A new generator is seeded from the tick at creation, so its state is never
// all zero (which would give only zeros).
#pragma once
#include <cstdint>

enum { RANDOM_WORDS = 250 };

struct Random {
    const char* ClassHandle;
    uint32_t Words[RANDOM_WORDS];
    int Index;         // next word, 0 to 249
    uint32_t LastSeed; // the last 32-bit seed (0 after a secure seeding)
    uint32_t Value;    // seeding sequence value v, 0 to 65070
    uint32_t Multiplier;
};

// Create and delete
int Random_Create(Random** generator);
void Random_Delete(Random** generator);

// Configure
int Random_Seed(Random* generator, uint32_t seed);
// Fills the state from the secure random bytes; 0 (logged) when the system
// has none to give, the generator then keeps its previous state.
int Random_SeedSecure(Random* generator);

// Operate
uint32_t Random_Next(Random* generator);
