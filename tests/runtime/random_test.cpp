/*
 * Tests the Random generator. Random_Seed fills its Words from a seed, and Random_Next steps a
 * shift register over those words. Creation seeds from the millisecond tick, and Random_SeedSecure
 * reseeds a generator independently of it. Generator wraps create and delete and converts to
 * Random* for the calls.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "platform/clock.h"
#include "runtime/random.h"
#include "runtime/vela-core.h"

namespace {

struct Generator {
    Random* random = nullptr;
    Generator() { Random_Create(&random); }
    ~Generator() { Random_Delete(&random); }
    operator Random*() const { return random; }
};

std::vector<uint32_t> draw(Random* random, int count) {
    std::vector<uint32_t> values;
    for (int i = 0; i < count; i++)
        values.push_back(Random_Next(random));
    return values;
}

// Random_Seed receives only the low 32 bits of this tick, through the casts below.
uint64_t fixedTick() {
    return 0x123456789ull;
}

} // namespace

// Values from an independent model of the seeding sequence and the
// shift register with taps 250 and 147.
TEST(Random, KnownSequences) {
    // at250 and at251 fall either side of one full round of the 250-word register.
    const struct {
        uint32_t seed, firstWord;
        uint32_t first[3];
        uint32_t at250, at251, at600; // the 250th, 251st and 600th numbers
    } cases[] = {
        {0, 0x14660001, {0xDEFC1D26, 0xF34A8755, 0xD367EC3C}, 0x1CC3A230, 0xA5B6EA98, 0x49A52435},
        {12345,
         0x3CC180BC,
         {0xB0329196, 0x0BB0C76A, 0x47FCABD9},
         0xF3563E48,
         0x465A86BF,
         0x3680ABDB},
        {0xDEADBEEF,
         0x8948A4EC,
         {0x909D59DB, 0x97865E60, 0x296D0F9D},
         0x97159F24,
         0x69BD913B,
         0xF9217CD0},
    };
    Generator random;
    for (const auto& c : cases) {
        Random_Seed(random, c.seed);
        EXPECT_EQ(random.random->Words[0], c.firstWord) << c.seed;
        std::vector<uint32_t> values = draw(random, 600);
        EXPECT_EQ(values[0], c.first[0]) << c.seed;
        EXPECT_EQ(values[1], c.first[1]);
        EXPECT_EQ(values[2], c.first[2]);
        EXPECT_EQ(values[249], c.at250);
        EXPECT_EQ(values[250], c.at251);
        EXPECT_EQ(values[599], c.at600);
    }
}

// 0x10000 has high half 1 and low half 0, summing to 1 like seed 1. Both members of the third pair
// sum to 5, and 65071 folds to 0 like seed 0. LastSeed keeps the seed as given, not the folded
// value.
TEST(Random, SeedsFoldIntoTheSeedingValue) {
    // The two halves of the seed are added modulo 65071, so these seed alike.
    const uint32_t alike[][2] = {{0, 65071}, {1, 0x10000}, {0x00020003, 0x00030002}};
    Generator a, b;
    for (const auto& pair : alike) {
        Random_Seed(a, pair[0]);
        Random_Seed(b, pair[1]);
        EXPECT_EQ(draw(a, 300), draw(b, 300)) << pair[0] << " " << pair[1];
        EXPECT_EQ(a.random->LastSeed, pair[0]);
    }
    Random_Seed(a, 1);
    Random_Seed(b, 2);
    EXPECT_NE(draw(a, 4), draw(b, 4));
}

TEST(Random, ReseedingRestartsTheSequence) {
    Generator random;
    Random_Seed(random, 777);
    std::vector<uint32_t> first = draw(random, 10);
    Random_Seed(random, 777);
    EXPECT_EQ(draw(random, 10), first);
}

// The tick source is swapped in only while the first generator is built, so its draws must match
// those of a generator seeded by hand with the same value.
TEST(Random, CreationSeedsWithTheMillisecondTick) {
    Platform_SetTickSource(fixedTick);
    Generator created;
    Platform_SetTickSource(nullptr);
    Generator seeded;
    Random_Seed(seeded, (uint32_t)fixedTick());
    EXPECT_EQ(created.random->LastSeed, (uint32_t)fixedTick());
    EXPECT_EQ(draw(created, 20), draw(seeded, 20));
}

// Two generators built on the same tick start identical, and secure seeding must make them differ.
// 250 draws bring Index back to 0, and more than 240 of those 250 values must be distinct.
TEST(Random, SecureSeedingGivesIndependentStates) {
    Platform_SetTickSource(fixedTick);
    Generator a, b;
    Platform_SetTickSource(nullptr);
    ASSERT_EQ(draw(a, 250), draw(b, 250)) << "same tick, same state";
    ASSERT_EQ(Random_SeedSecure(a), 1);
    ASSERT_EQ(Random_SeedSecure(b), 1);
    std::vector<uint32_t> fromA = draw(a, 250), fromB = draw(b, 250);
    EXPECT_NE(fromA, fromB);
    EXPECT_EQ(a.random->Index, 0) << "a full round of the register";
    std::set<uint32_t> distinct(fromA.begin(), fromA.end());
    EXPECT_GT(distinct.size(), 240u);
}
