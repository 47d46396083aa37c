/*
 * Tests the piece picker on a 10-piece torrent whose swarm and HTTP parts are fake connections
 * whose queues, speeds and cancels the tests set and inspect. PiecePicker_ChooseNext takes an
 * order, the peer's have field, flags for partial pieces and hand-off, and a SliceQueue that
 * receives the chosen piece's slices. The tests cover sequential, backward, random and scarcity
 * orders, source counting, the end game, the partial and priority lists, and hand-off from slower
 * or stalled connections. Log text is checked to confirm which path the picker took.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/piece.h"
#include "BASE/slice.h"
#include "runtime/bitfield.h"
#include "runtime/random.h"
#include "tests/BASE/base_fixture.h"
#include "tests/BASE/engine_support.h"

namespace {

using engine::FakeConnection;
using engine::FakePart;

// A torrent of 10 pieces of 32768 bytes (two slices each) with a swarm and
// HTTP sources standing in for the real ones.
class PickerTest : public testing::Test {
  protected:
    // swarm and web are registered with the base as its swarm and web parts, and the picker reads
    // their connections' request queues to find pieces already in progress.
    fixture::TempFolder folder;
    Base* base = nullptr;
    PiecePicker* picker = nullptr;
    SliceQueue* queue = nullptr;
    FakePart swarm, web;

    // Each piece splits into two slices of 16384 bytes; the scratch queue needs the base as its
    // parent before any pick fills it.
    void SetUp() override {
        Base_Create(&base);
        engine::loadTorrent(base, folder, 32768, 10 * 32768);
        picker = Base_GetPiecePicker(base);
        SliceQueue_Create(&queue);
        SliceQueue_SetParent(queue, base);
        Base_AttachPart(base, BASE_PART_SWARM, engine::fakePartOps(), &swarm);
        Base_AttachPart(base, BASE_PART_WEB, engine::fakePartOps(), &web);
    }
    // The queue is emptied before it is destroyed, and the base goes last.
    void TearDown() override {
        SliceQueue_Clear(queue);
        SliceQueue_Destroy(&queue);
        Base_Destroy(&base);
    }
    void seed(uint32_t value) { Random_Seed(Base_GetRandom(base), value); }
    // One choice in the given order; -1 when nothing was chosen.
    int choose(int order, BitField* peerHas = nullptr, int allowPartial = 1, int handoff = 0) {
        PiecePicker_SetOrder(picker, order);
        int index = -1, fromList = -1;
        int chosen = PiecePicker_ChooseNext(picker, &asking(), peerHas, allowPartial, handoff,
                                            queue, &index, &fromList);
        SliceQueue_Clear(queue);
        return chosen ? index : -1;
    }
    // Returns the first swarm connection, adding one only when the swarm has none yet.
    FakeConnection& asking() {
        if (swarm.connections.empty()) swarm.add(base);
        return swarm.connections.front();
    }
    // Makes a 10-bit field with the listed pieces set and keeps it in fields, so the destructor
    // frees it.
    BitField* field(std::initializer_list<int> pieces) {
        BitField_Create(&fields.emplace_back());
        BitField_SetSize(fields.back(), 10);
        for (int index : pieces)
            BitField_Set(fields.back(), index);
        return fields.back();
    }
    // Frees every field made by field(); this runs after TearDown.
    ~PickerTest() override {
        for (BitField*& f : fields)
            BitField_Delete(&f);
    }
    std::vector<BitField*> fields;
};

// With 2 and 3 missing and a start of 5, nothing lies at or after 5, so the pick wraps to 2. With
// 7 and 8 also missing, 7 is picked. A start of 100 is held to piece 9, which is had, so the pick
// wraps to 2 again, and a negative start also gives 2.
TEST_F(PickerTest, SequentialStartsAtTheStartAndWraps) {
    engine::haveAllBut(base, {2, 3});
    PiecePicker_SetSequentialStart(picker, 5);
    EXPECT_EQ(choose(PICKER_SEQUENTIAL), 2) << "nothing at or after 5: from the first piece";
    engine::haveAllBut(base, {2, 3, 7, 8});
    EXPECT_EQ(choose(PICKER_SEQUENTIAL), 7);
    EXPECT_EQ(choose(PICKER_SEQUENTIAL_RANGED), 7);
    PiecePicker_SetSequentialStart(picker, 100);
    EXPECT_EQ(choose(PICKER_SEQUENTIAL), 2) << "a start beyond the end is held to the last piece";
    PiecePicker_SetSequentialStart(picker, -4);
    EXPECT_EQ(choose(PICKER_SEQUENTIAL), 2);
}

// Candidates are 1, 4 and 6, so the highest, 6, is taken; a peer that has only 1 and 4 gets 4.
TEST_F(PickerTest, BackwardTakesTheHighestCandidate) {
    engine::haveAllBut(base, {1, 4, 6});
    EXPECT_EQ(choose(PICKER_BACKWARD), 6);
    EXPECT_EQ(choose(PICKER_BACKWARD, field({1, 4})), 4) << "only what the peer has";
}

// In a fresh torrent piece 0 is taken afresh, so fromList is 0, and both of its slices are queued.
TEST_F(PickerTest, ChosenPieceIsQueuedWhole) {
    LogCapture log;
    PiecePicker_SetOrder(picker, PICKER_SEQUENTIAL);
    int index = -1, fromList = -1;
    ASSERT_EQ(PiecePicker_ChooseNext(picker, &asking(), nullptr, 1, 0, queue, &index, &fromList),
              1);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(fromList, 0);
    int count = 0;
    SliceQueue_Count(queue, &count);
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(log.has("Choose next (0 or 1:1/0/0) [0:10]"));
    EXPECT_TRUE(log.has("Filling request queue sequentially (0)"));
    EXPECT_TRUE(log.has("Building full request off index (0)"));
}

// The same seed gives the same choices; across seeds every candidate comes
// up and nothing else does.
TEST_F(PickerTest, RandomCoversTheCandidatesOverFixedSeeds) {
    // Reseeding with the same value must repeat the pick; across 200 seeds, the set of picks must
    // equal the missing set, first with all 10 pieces missing and then with 2, 5 and 9.
    for (auto missing : {std::set<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, std::set<int>{2, 5, 9}}) {
        BitField* have = engine::haveOf(base);
        BitField_SetAll(have);
        for (int index : missing)
            BitField_Clear(have, index);
        std::set<int> seen;
        for (uint32_t s = 1; s <= 200; s++) {
            seed(s);
            int first = choose(PICKER_RANDOM);
            seed(s);
            EXPECT_EQ(choose(PICKER_RANDOM), first) << "seed " << s;
            seen.insert(first);
        }
        EXPECT_EQ(seen, missing);
    }
}

TEST_F(PickerTest, ScarcityTakesTheRarestWithEqualChance) {
    // Counts after the adds: piece 0 is in three fields plus one added piece, 4; piece 3 is in
    // three fields minus the removed last field, 2; pieces 1 and 2 have one each. Pieces 4 and 5
    // are had, so 1 and 2 are the rarest, and each must win more than 120 of 400 seeds.
    engine::haveAllBut(base, {0, 1, 2, 3});
    // Sources: piece 0 four, 1 one, 2 one, 3 two (a third one gone again).
    for (BitField* source : {field({0, 1, 3, 4}), field({0, 2, 3}), field({0, 5}), field({3})})
        ASSERT_EQ(PiecePicker_AddSourceField(picker, source, 1), 1);
    ASSERT_EQ(PiecePicker_AddSourceField(picker, fields.back(), -1), 1);
    ASSERT_EQ(PiecePicker_AddSourcePiece(picker, 0, 1), 1);
    int sources = -1;
    ASSERT_EQ(PiecePicker_GetSources(picker, 3, &sources), 1);
    EXPECT_EQ(sources, 2);
    ASSERT_EQ(PiecePicker_GetSources(picker, 0, &sources), 1);
    EXPECT_EQ(sources, 4);
    int picks[10] = {0};
    for (uint32_t s = 1; s <= 400; s++) {
        seed(s);
        int index = choose(PICKER_SCARCITY);
        ASSERT_TRUE(index == 1 || index == 2) << index;
        picks[index]++;
    }
    EXPECT_GT(picks[1], 120);
    EXPECT_GT(picks[2], 120);
}

// With no source counted, the first candidate, 3, is taken. After 251 full fields every count lies
// outside the range the search uses, so 3 is taken for every seed; dropping one source of piece 6
// to 250 brings it back in and makes it rarest.
TEST_F(PickerTest, ScarcityWithoutUsableCountsTakesTheFirstCandidate) {
    LogCapture log;
    engine::haveAllBut(base, {3, 6});
    EXPECT_EQ(choose(PICKER_SCARCITY), 3) << "no source counted at all";
    BitField* everything = field({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    for (int i = 0; i < 251; i++)
        PiecePicker_AddSourceField(picker, everything, 1);
    for (uint32_t s = 1; s <= 20; s++) {
        seed(s);
        EXPECT_EQ(choose(PICKER_SCARCITY), 3) << "every count above the range";
    }
    EXPECT_TRUE(log.has("Filling request queue by scarcity, no counted source (3)"));
    PiecePicker_AddSourcePiece(picker, 6, -1);
    EXPECT_EQ(choose(PICKER_SCARCITY), 6) << "back in the range";
}

// The counts follow the pieces we gain and lose: had pieces leave the search
// as it meets them, and a cleared field (a new check) brings them back.
TEST_F(PickerTest, ScarcityFollowsThePiecesWeHave) {
    // Piece 2 has one source and 7 has two, so 2 is picked first. Once 2 is set in have, 7 is
    // picked; after clearing the field and keeping only 7, 2 is a candidate again.
    engine::haveAllBut(base, {2, 7});
    PiecePicker_AddSourceField(picker, field({2, 7}), 1);
    PiecePicker_AddSourcePiece(picker, 7, 1);
    EXPECT_EQ(choose(PICKER_SCARCITY), 2);
    BitField* have = nullptr;
    Content_GetHave(Base_GetContent(base), &have);
    BitField_Set(have, 2);
    EXPECT_EQ(choose(PICKER_SCARCITY), 7) << "piece 2 is ours now";
    BitField_ClearAll(have);
    BitField_Set(have, 7);
    EXPECT_EQ(choose(PICKER_SCARCITY), 2) << "piece 2 lost again";
}

// Counts from both parts are added and capped at 255: 200 + 100 gives 255, and 200 + 3 gives 203.
TEST_F(PickerTest, AvailabilityCountsSaturate) {
    swarm.availability = std::vector<uint8_t>(10, 200);
    web.availability = std::vector<uint8_t>(10, 100);
    web.availability[1] = 3;
    uint8_t counts[10];
    ASSERT_EQ(Base_CountAvailability(base, counts, 10), 1);
    EXPECT_EQ(counts[0], 255);
    EXPECT_EQ(counts[1], 203);
}

// 7 is not a known order, so nothing is chosen and the unknown order is logged.
TEST_F(PickerTest, UnknownOrderChoosesNothing) {
    LogCapture log;
    EXPECT_EQ(choose(7), -1);
    EXPECT_TRUE(log.has("Unknown piece order mode (7)"));
}

// Piece 1 is unwanted, 2 is requested on a swarm connection and 3 on a web source, so sequential
// order skips to 4; once the web source's queue is cleared, 3 is free again.
TEST_F(PickerTest, CandidatesLeaveOutHadUnwantedAndBusyPieces) {
    engine::haveAllBut(base, {1, 2, 3, 4});
    BitField_Clear(engine::wantedOf(base), 1);
    FakeConnection& other = swarm.add(base);
    asking();
    SliceQueue_AddPiece(other.requests, 2);
    FakeConnection& source = web.add(base);
    SliceQueue_AddPiece(source.requests, 3);
    EXPECT_EQ(choose(PICKER_SEQUENTIAL), 4);
    SliceQueue_Clear(source.requests);
    EXPECT_EQ(choose(PICKER_SEQUENTIAL), 3);
}

// With every piece had, nothing is chosen even with hand-off on; with only 5 missing, a peer
// holding just 1 and 2 gets nothing.
TEST_F(PickerTest, NothingLeftAndNobodyToTakeFromChoosesNothing) {
    engine::haveAllBut(base, {});
    EXPECT_EQ(choose(PICKER_SEQUENTIAL, nullptr, 1, 1), -1);
    engine::haveAllBut(base, {5});
    EXPECT_EQ(choose(PICKER_SEQUENTIAL, field({1, 2})), -1) << "the peer lacks the piece";
}

// The end game: with nothing left to choose, the asking connection takes
// copies of what others were asked for (pieces its peer has, none it holds
// already, no more than its room); a block that arrives is cancelled on
// every other connection.
TEST_F(PickerTest, EndGameCopiesOthersRequestsAndCancelsThemOnArrival) {
    // Piece 4 is busy on slow and 6 on other, so ChooseNext finds nothing. The end game copies
    // only block 4 at offset 0, since the asker already holds the block at 16384 and its peer
    // lacks 6. With room for 1, one block is added. When block 4 at 0 arrives it is cancelled on
    // slow only, and slow keeps its second block.
    engine::haveAllBut(base, {4, 6});
    FakeConnection& asker = asking();
    FakeConnection& slow = swarm.add(base);
    FakeConnection& other = swarm.add(base);
    SliceQueue_AddPiece(slow.requests, 4);  // two blocks
    SliceQueue_AddPiece(other.requests, 6); // a piece the asking peer lacks
    SliceQueue_Add(asker.requests, 4, 16384, 16384);
    EXPECT_EQ(choose(PICKER_SEQUENTIAL, field({4}), 1, 0), -1) << "nothing left to choose";
    int added = -1;
    ASSERT_EQ(PiecePicker_EndGame(picker, &asker, field({4}), asker.requests, 8, &added), 1);
    EXPECT_EQ(added, 1) << "the block it holds already is not copied";
    SliceQueueEntry* entry = nullptr;
    EXPECT_EQ(SliceQueue_Find(asker.requests, 4, 0, 16384, &entry), 1);
    EXPECT_EQ(SliceQueue_ContainsPiece(asker.requests, 6), 0);
    ASSERT_EQ(PiecePicker_EndGame(picker, &asker, nullptr, queue, 1, &added), 1);
    EXPECT_EQ(added, 1) << "no more than the room";

    ASSERT_EQ(PiecePicker_BlockArrived(picker, &asker, 4, 0, 16384), 1);
    ASSERT_EQ(slow.cancelledBlocks.size(), 1u);
    EXPECT_EQ(slow.cancelledBlocks[0].Offset, 0);
    EXPECT_EQ(SliceQueue_Find(slow.requests, 4, 0, 16384, &entry), 0);
    EXPECT_EQ(SliceQueue_Find(slow.requests, 4, 16384, 16384, &entry), 1);
    EXPECT_TRUE(other.cancelledBlocks.empty());
    EXPECT_TRUE(asker.cancelledBlocks.empty()) << "the arriving connection keeps its own";
}

// HandOff moves both slices of piece 4 into the partial list and empties the queue. A peer with 4
// continues it from the list, with fromList 1, which empties the list, while a peer with only 5
// gets 5 and 4 stays put. With the partial list off, HandOff still empties the queue but piece 6
// is not kept.
TEST_F(PickerTest, HandOffQueuesPartialsAndTheyComeBack) {
    LogCapture log;
    SliceQueue_AddPiece(queue, 4);
    ASSERT_EQ(PiecePicker_HandOff(picker, queue), 1);
    EXPECT_EQ(SliceQueue_IsEmpty(queue), 1);
    EXPECT_EQ(log.count("Queuing partial request [4:"), 2);
    EXPECT_TRUE(log.has("Queue contains 2 members (1 unique pieces) (32k of 32k)"));

    // A peer without piece 4 cannot continue it, and piece 4 is not chosen
    // afresh either.
    int index = -1, fromList = -1;
    PiecePicker_SetOrder(picker, PICKER_SEQUENTIAL);
    engine::haveAllBut(base, {4, 5});
    ASSERT_EQ(
        PiecePicker_ChooseNext(picker, &asking(), field({4, 5}), 1, 0, queue, &index, &fromList),
        1);
    EXPECT_EQ(index, 4);
    EXPECT_EQ(fromList, 1);
    EXPECT_EQ(log.count("Continuing Partial request [4:"), 2);
    SliceQueue* partial = nullptr;
    PiecePicker_GetPartialList(picker, &partial);
    EXPECT_EQ(SliceQueue_IsEmpty(partial), 1);

    SliceQueue_Clear(queue);
    SliceQueue_AddPiece(queue, 4);
    PiecePicker_HandOff(picker, queue);
    EXPECT_EQ(PiecePicker_ChooseNext(picker, &asking(), field({5}), 1, 0, queue, &index, &fromList),
              1);
    EXPECT_EQ(index, 5) << "piece 4 stays with the partial list";
    EXPECT_TRUE(log.has("Piece from Partial list not available from peer [4]"));

    SliceQueue_Clear(queue);
    PiecePicker_SetPartialEnabled(picker, 0);
    SliceQueue_AddPiece(queue, 6);
    PiecePicker_HandOff(picker, queue);
    EXPECT_EQ(SliceQueue_IsEmpty(queue), 1) << "emptied also with the partial list off";
    EXPECT_EQ(SliceQueue_ContainsPiece(partial, 6), 0);
}

// Setting priority on 7 cancels that piece on the connection requesting it, and a repeat is
// skipped. Piece 0 is already had and is skipped, though the call still returns 1, while 99 is out
// of range and fails. Sequential order alone would pick 2, but 7 comes from the priority list with
// fromList 1.
TEST_F(PickerTest, PriorityListComesFirst) {
    LogCapture log;
    engine::haveAllBut(base, {2, 7});
    FakeConnection& other = swarm.add(base);
    asking();
    SliceQueue_AddPiece(other.requests, 7);
    ASSERT_EQ(PiecePicker_SetPriority(picker, 7), 1);
    EXPECT_EQ(other.cancelledPieces, std::vector<int>{7}) << "connections drop the piece";
    EXPECT_TRUE(log.has("Priority set for piece 7 (1 other pieces ahead in queue)"));
    EXPECT_EQ(PiecePicker_SetPriority(picker, 7), 1);
    EXPECT_TRUE(log.has("Piece 7 already in list - skipping priority"));
    EXPECT_EQ(PiecePicker_SetPriority(picker, 0), 1);
    EXPECT_TRUE(log.has("Piece 0 already available - skipping priority"));
    EXPECT_EQ(PiecePicker_SetPriority(picker, 99), 0);
    EXPECT_TRUE(log.has("Unable to set priority for piece 99"));

    int index = -1, fromList = -1;
    PiecePicker_SetOrder(picker, PICKER_SEQUENTIAL);
    ASSERT_EQ(PiecePicker_ChooseNext(picker, &asking(), nullptr, 1, 0, queue, &index, &fromList),
              1);
    EXPECT_EQ(index, 7);
    EXPECT_EQ(fromList, 1);
    EXPECT_EQ(log.count("Continuing Priority request [7:"), 2);
}

// While a web source holds piece 3, priority is skipped with result 1 and the list stays empty;
// with the priority list disabled, the call still returns 1.
TEST_F(PickerTest, PriorityWaitsForAnHttpSourceOnThePiece) {
    LogCapture log;
    engine::haveAllBut(base, {3});
    FakeConnection& source = web.add(base);
    SliceQueue_AddPiece(source.requests, 3);
    EXPECT_EQ(PiecePicker_SetPriority(picker, 3), 1);
    EXPECT_TRUE(log.has("Piece 3 already in progress (web) - skipping priority"));
    SliceQueue* priority = nullptr;
    PiecePicker_GetPriorityList(picker, &priority);
    EXPECT_EQ(SliceQueue_IsEmpty(priority), 1);
    PiecePicker_SetPriorityEnabled(picker, 0);
    EXPECT_EQ(PiecePicker_SetPriority(picker, 3), 1);
}

// Hand-off: with nothing left to choose, a connection takes over the queue of
// a markedly slower connection, or of one stalled while its own speed is not
// known yet; never that of a faster one.
class HandoffTest : public PickerTest {
  protected:
    // SetUp leaves pieces 4 and 8 missing and creates the asking connection first, so later
    // connections follow it in the swarm.
    FakeClock clock{1000000}; // the engine clock at 1000 s
    void SetUp() override {
        PickerTest::SetUp();
        engine::haveAllBut(base, {4, 8});
        asking();
    }
    // Adds a connection holding a whole piece, with its mean block interval and last top-up time
    // in seconds.
    FakeConnection& holding(int piece, double mean, double lastFill) {
        FakeConnection& c = swarm.add(base);
        SliceQueue_AddPiece(c.requests, piece);
        c.meanBlockInterval = mean;
        c.lastFillTime = lastFill;
        return c;
    }
    // Calls ChooseNext with the hand-off flag set and no peer field, so every piece counts as
    // available from the peer.
    int handoff(int* fromList) {
        int index = -1;
        int result =
            PiecePicker_ChooseNext(picker, &asking(), nullptr, 1, 1, queue, &index, fromList);
        return result ? index : -1;
    }
};

// Both missing pieces are busy, so only hand-off can give a piece. The holder of 4, at 0.4 against
// the asker's 1.0, is faster and kept. The holder of 8, at 3.0, has its queue cancelled, and both
// slices of 8 come over with fromList 1.
TEST_F(HandoffTest, TakesFromASlowerConnection) {
    LogCapture log;
    asking().meanBlockInterval = 1.0;
    holding(4, 0.4, 999.0);                        // faster: left alone
    FakeConnection& slow = holding(8, 3.0, 999.0); // three times slower
    int fromList = -1;
    EXPECT_EQ(handoff(&fromList), 8);
    EXPECT_EQ(fromList, 1);
    EXPECT_EQ(slow.cancelledAll, 1);
    EXPECT_EQ(swarm.connections[1].cancelledAll, 0);
    int count = 0;
    SliceQueue_Count(queue, &count);
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(log.has("Evaluating handoff"));
    EXPECT_TRUE(log.has("to cancel"));
}

TEST_F(HandoffTest, StalledMeansThirtySecondsWithoutTopUp) {
    // With only 4 missing and a mean of 0, meaning speed unknown, a holder is taken over only if
    // its last top-up is more than 30 s before the clock's 1000 s: 969 and 95 are taken, 971 and
    // 999.5 are not. Clearing good keeps each holder out of the later cases.
    engine::haveAllBut(base, {4});
    const struct {
        double lastFill;
        int taken;
    } cases[] = {{1000.0 - 31, 1}, {1000.0 - 29, 0}, {95.0, 1}, {999.5, 0}};
    for (const auto& c : cases) {
        FakeConnection& other = holding(4, 0, c.lastFill);
        int fromList = -1;
        EXPECT_EQ(handoff(&fromList), c.taken ? 4 : -1) << "last fill at " << c.lastFill;
        SliceQueue_Clear(queue);
        other.good = 0; // out of the way of the next case
    }
}

TEST_F(HandoffTest, OnlyGoodConnectionsWithAPieceThePeerHas) {
    // Piece 4's holder is not good, and a peer holding only 4 cannot take piece 8; without a peer
    // field, 8 is taken.
    holding(4, 0, 0).good = 0;
    holding(8, 0, 0);
    int index = -1, fromList = -1;
    EXPECT_EQ(PiecePicker_ChooseNext(picker, &asking(), field({4}), 1, 1, queue, &index, &fromList),
              0)
        << "piece 4's holder is not in Good, and the asking peer lacks piece 8";
    EXPECT_EQ(handoff(&fromList), 8) << "a peer with piece 8 takes it over";
}

TEST_F(HandoffTest, ConnectionThatCannotCancelIsClosed) {
    // If the holder's cancel fails, it is closed with the reason "Piece handoff" and the piece is
    // still handed over.
    engine::haveAllBut(base, {4});
    FakeConnection& stuck = holding(4, 0, 0);
    stuck.cancelAllWorks = 0;
    int fromList = -1;
    EXPECT_EQ(handoff(&fromList), 4);
    EXPECT_EQ(stuck.closed, 1);
    EXPECT_EQ(stuck.closeReason, "Piece handoff");
}

TEST(PiecePicker, OrderNames) {
    // Orders 0 to 5 have names, while 6 and -1 both give "Unknown".
    const char* names[] = {"Sequential", "Random",           "Scarcity", "Backward",
                           "Scissor",    "SequentialRanged", "Unknown",  "Unknown"};
    const int orders[] = {0, 1, 2, 3, 4, 5, 6, -1};
    for (int i = 0; i < 8; i++)
        EXPECT_STREQ(PiecePicker_OrderName(orders[i]), names[i]);
}

} // namespace
