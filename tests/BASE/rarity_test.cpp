/*
 * Checks PieceRarity against a brute-force walk over every piece. The first test makes one random
 * change per round to source counts, the have and wanted fields or the accept filter, then calls
 * Sync and FindRarest and compares the result with the walk. Each count change goes through
 * AddPiece and is mirrored in a plain vector. The second test checks that a field of another size
 * and indexes outside the piece count each return 0.
 */
#include <gtest/gtest.h>

#include <vector>

#include "BASE/rarity.h"
#include "runtime/bitfield.h"
#include "runtime/random.h"

namespace {

// Owns two bit fields of one size and frees both on destruction; only wanted is filled at the
// start.
struct Fields {
    BitField* have = nullptr;
    BitField* wanted = nullptr;
    explicit Fields(int pieces) {
        BitField_Create(&have);
        BitField_Create(&wanted);
        BitField_SetSize(have, pieces);
        BitField_SetSize(wanted, pieces);
        BitField_SetAll(wanted);
    }
    ~Fields() {
        BitField_Delete(&have);
        BitField_Delete(&wanted);
    }
};

// The filter FindRarest takes: the callback casts the context back and returns the flag at the
// index, so takes needs an entry for every piece.
struct Accepting {
    std::vector<char> takes;
    static int accept(void* context, int index) {
        return ((Accepting*)context)->takes[(size_t)index];
    }
};

// Random sources come and go, pieces are gained, lost and unwanted; after
// each change the search finds a piece of the smallest count 1 to 250 among
// those it may take, as a walk over every piece would.
TEST(PieceRarity, FindsWhatAWalkOverEveryPieceFinds) {
    const int pieces = 300;
    PieceRarity* rarity = nullptr;
    PieceRarity_Create(&rarity);
    PieceRarity_SetPieceCount(rarity, pieces);
    Fields fields(pieces);
    Random* random = nullptr;
    Random_Create(&random);
    Random_Seed(random, 42);
    std::vector<int> sources(pieces, 0);
    Accepting accepting{std::vector<char>(pieces, 1)};
    // Three of eight branches add a source; the remove branch runs only when the mirror count is
    // above 0, so no count goes negative.
    for (int round = 0; round < 3000; round++) {
        int piece = (int)(Random_Next(random) % pieces);
        switch (Random_Next(random) % 8) {
        case 0:
            BitField_Set(fields.have, piece);
            break;
        case 1:
            if (round % 50 == 0) BitField_Clear(fields.have, piece);
            break;
        case 2:
            if (round % 100 == 0) BitField_Clear(fields.wanted, piece);
            break;
        case 3:
            accepting.takes[(size_t)piece] ^= 1;
            break;
        case 4:
            if (sources[(size_t)piece] > 0) {
                PieceRarity_AddPiece(rarity, piece, -1);
                sources[(size_t)piece]--;
            }
            break;
        default:
            PieceRarity_AddPiece(rarity, piece, 1);
            sources[(size_t)piece]++;
        }
        ASSERT_EQ(PieceRarity_Sync(rarity, fields.have, fields.wanted), 1);
        // best stays 0 when no open piece qualifies; counts of 0 are skipped, so open pieces with
        // counts 0, 3 and 2 give best 2.
        int best = 0;
        for (int i = 0; i < pieces; i++) {
            int s = sources[(size_t)i];
            bool open = !BitField_Has(fields.have, i) && BitField_Has(fields.wanted, i) &&
                        accepting.takes[(size_t)i];
            if (open && s >= 1 && s <= RARITY_MAX_COUNT && (best == 0 || s < best)) best = s;
        }
        // Only the found piece's count is checked, so any of several pieces sharing the smallest
        // count passes.
        int found = PieceRarity_FindRarest(rarity, fields.have, Random_Next(random),
                                           Accepting::accept, &accepting);
        if (best == 0) {
            ASSERT_EQ(found, -1) << round;
            continue;
        }
        ASSERT_GE(found, 0) << round;
        EXPECT_EQ(sources[(size_t)found], best) << round;
        EXPECT_FALSE(BitField_Has(fields.have, found));
        EXPECT_TRUE(BitField_Has(fields.wanted, found));
    }
    Random_Delete(&random);
    PieceRarity_Destroy(&rarity);
}

TEST(PieceRarity, FieldsOfAnotherSizeAndIndexesOutsideAreRefused) {
    PieceRarity* rarity = nullptr;
    PieceRarity_Create(&rarity);
    PieceRarity_SetPieceCount(rarity, 10);
    Fields other(11);
    EXPECT_EQ(PieceRarity_AddField(rarity, other.have, 1), 0);
    EXPECT_EQ(PieceRarity_AddPiece(rarity, 10, 1), 0);
    EXPECT_EQ(PieceRarity_AddPiece(rarity, -1, 1), 0);
    EXPECT_EQ(PieceRarity_Sync(rarity, other.have, other.wanted), 0);
    PieceRarity_Destroy(&rarity);
}

} // namespace
