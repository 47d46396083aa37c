/*
 * Tests BitBase helpers that work on plain values: choosing choke slots from candidate lists,
 * halving availability counts, the letter summary of a peer's state, and the fatal check on the
 * have-queue size. The downloading and seeding helpers build candidates that differ only in the
 * field each mode ranks by. choose runs the selection and expects it to succeed.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "BASE/bitbase.h"
#include "BASE/bitpeer.h"
#include "BASE/bitpeer_record.h"
#include "BASE/slice.h"
#include "runtime/bitfield.h"
#include "runtime/vela-core.h"

namespace {

// Candidate fields in order are eligible, bytes and unchoked time; each helper zeroes the field
// the other mode ranks by.
BitBaseChokeCandidate downloading(uint64_t bytes, int eligible = 1) {
    return BitBaseChokeCandidate{eligible, bytes, 0};
}

BitBaseChokeCandidate seeding(double unchokedAt, int eligible = 1) {
    return BitBaseChokeCandidate{eligible, 0, unchokedAt};
}

std::vector<int> choose(const std::vector<BitBaseChokeCandidate>& candidates, int complete,
                        uint32_t random, int slotCount = 5) {
    // Pre-filled with -2, so a slot the call leaves unwritten would stand out; the call writes a
    // peer index or -1 into each slot.
    std::vector<int> slots((size_t)slotCount, -2);
    EXPECT_EQ(BitBase_ChooseSlots(candidates.data(), (int)candidates.size(), slotCount, complete,
                                  random, slots.data()),
              1);
    return slots;
}

TEST(ChokeSlotsTest, ThreeEligiblePeersAreAllUnchoked) {
    // The third connection lost interest: it gets no slot.
    std::vector<BitBaseChokeCandidate> peers = {downloading(10), downloading(20),
                                                downloading(99, 0), downloading(5)};
    for (uint32_t random = 0; random < 6; random++) {
        SCOPED_TRACE(random);
        // complete 0 selects downloading; the seeding test passes 1.
        std::vector<int> slots = choose(peers, 0, random);
        std::multiset<int> taken(slots.begin(), slots.end());
        // Each eligible peer gets exactly one slot, and the two slots left over stay -1.
        EXPECT_EQ(taken.count(0) + taken.count(1) + taken.count(3), 3u);
        EXPECT_EQ(taken.count(2), 0u);
        EXPECT_EQ(taken.count(-1), 2u);
        // The opportunistic slot holds the random-th eligible connection.
        const int eligible[3] = {0, 1, 3};
        EXPECT_EQ(slots[4], eligible[random % 3]);
    }
}

TEST(ChokeSlotsTest, SixDownloadingPeersWithTiesKeepTheFirstFourOthers) {
    std::vector<BitBaseChokeCandidate> peers(6, downloading(0));
    struct Case {
        uint32_t random;
        std::vector<int> slots;
    };
    // With every count equal, no peer displaces another. The opportunistic pick is random modulo
    // the six peers, and the first four remaining peers in index order fill slots 0 to 3. For
    // example, random 11 picks 11 % 6 = 5.
    const Case cases[] = {
        {0, {1, 2, 3, 4, 0}},
        {2, {0, 1, 3, 4, 2}},
        {5, {0, 1, 2, 3, 5}},
        {11, {0, 1, 2, 3, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.random);
        EXPECT_EQ(choose(peers, 0, c.random), c.slots);
    }
}

TEST(ChokeSlotsTest, DownloadingAwardsTheMostGenerous) {
    // Peers 0 to 3 fill the regular slots first. The replacement happens in place, so slot order
    // is not rank order.
    std::vector<BitBaseChokeCandidate> peers = {downloading(5), downloading(50), downloading(7),
                                                downloading(8), downloading(60), downloading(1)};
    // Peer 5 is the opportunistic one; peer 4 displaces the least generous (0).
    EXPECT_EQ(choose(peers, 0, 5), (std::vector<int>{4, 1, 2, 3, 5}));
}

TEST(ChokeSlotsTest, SeedingPrefersThoseUnchokedLongestAgo) {
    std::vector<BitBaseChokeCandidate> peers = {seeding(10), seeding(40), seeding(30),
                                                seeding(20), seeding(0),  seeding(50)};
    // Peer 5 is opportunistic; the never-unchoked peer 4 takes the slot of the
    // one unchoked most recently (peer 1).
    EXPECT_EQ(choose(peers, 1, 5), (std::vector<int>{0, 4, 2, 3, 5}));
    // A later peer unchoked more recently than every occupant gets nothing.
    peers.push_back(seeding(45));
    // With seven peers, random 5 still picks peer 5. Peer 6's 45 is later than each occupant's 10,
    // 0, 30 and 20.
    EXPECT_EQ(choose(peers, 1, 5), (std::vector<int>{0, 4, 2, 3, 5}));
}

TEST(ChokeSlotsTest, NobodyEligibleLeavesEverySlotEmpty) {
    std::vector<BitBaseChokeCandidate> peers = {downloading(1, 0), downloading(2, 0)};
    EXPECT_EQ(choose(peers, 0, 7), (std::vector<int>{-1, -1, -1, -1, -1}));
    // An empty list works too; its data pointer may be null with a count of 0.
    EXPECT_EQ(choose({}, 0, 7), (std::vector<int>{-1, -1, -1, -1, -1}));
}

TEST(AvailabilityTest, HalvingKeepsZeroAndOne) {
    uint8_t counts[6] = {0, 1, 2, 3, 251, 255};
    // Halves rounding down, except that 1 stays 1 instead of dropping to 0: 3 becomes 1 and 251
    // becomes 125.
    BitBase_HalveCounts(counts, 6);
    EXPECT_EQ(std::vector<int>(counts, counts + 6), (std::vector<int>{0, 1, 1, 1, 125, 127}));
}

TEST(StateLettersTest, IncomingPeerServedByUs) {
    BitPeer* peer = nullptr;
    BitPeer_Create(&peer);
    peer->State = BITPEER_GOOD;
    peer->Incoming = 1;
    peer->PeerInterested = 1;
    peer->Choking = 0;
    peer->Interested = 0;
    // Nine of 20 pieces is 45 %, which shows as the digit 4.
    BitField_SetSize(peer->PeerField, 20);
    for (int i = 0; i < 9; i++)
        BitField_Set(peer->PeerField, i); // 45 %
    SliceQueue_Add(peer->TheirRequests, 1, 0, 16384);
    char text[16];
    BitBase_FormatPeerLetters(peer, text, sizeof text);
    // Lowercase g marks the incoming connection, and R the peer's interest while we are not
    // choking it.
    EXPECT_STREQ(text, "g4R-U-");

    struct Case {
        int state, incoming, seed, theirInterest, choking, ourInterest, peerChoking;
        const char* letters;
    };
    // States other than good show one letter. For a good peer, X marks a seed. r is the peer's
    // interest while we choke it. L is our interest while the peer does not choke us, and l while
    // it does. - marks no interest.
    const Case cases[] = {
        {BITPEER_CONTACT, 0, 0, 0, 1, 0, 1, "C"},   {BITPEER_SELECT, 0, 0, 0, 1, 0, 1, "S"},
        {BITPEER_NEGOTIATE, 0, 0, 0, 1, 0, 1, "N"}, {BITPEER_FAILURE, 0, 0, 0, 1, 0, 1, "F"},
        {BITPEER_CLOSE, 0, 0, 0, 1, 0, 1, "D"},     {BITPEER_KEYEXCHANGE, 0, 0, 0, 1, 0, 1, "U"},
        {BITPEER_GOOD, 0, 1, 1, 1, 1, 1, "GXrl--"}, {BITPEER_GOOD, 0, 1, 0, 1, 1, 0, "GX-L--"},
    };
    // The peer's queued request is removed, so the cases run with none.
    SliceQueue_Clear(peer->TheirRequests);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.letters);
        peer->State = c.state;
        peer->Incoming = c.incoming;
        // Once set, the full field stays for the later cases.
        if (c.seed) BitField_SetAll(peer->PeerField);
        peer->PeerInterested = c.theirInterest;
        peer->Choking = c.choking;
        peer->Interested = c.ourInterest;
        peer->PeerChoking = c.peerChoking;
        BitBase_FormatPeerLetters(peer, text, sizeof text);
        EXPECT_STREQ(text, c.letters);
    }
    peer->State = BITPEER_CLOSE;
    BitPeer_Destroy(&peer);
    // Destroy clears the caller's pointer.
    EXPECT_EQ(peer, nullptr);
}

// A have queue below 1 ends the process with exit code 1 and this message.
TEST(BitBaseDeathTest, HaveQueueBelowOneIsFatal) {
    EXPECT_EXIT(
        {
            BitBase* swarm = nullptr;
            BitBase_Create(&swarm);
            BitBase_SetHaveQueue(swarm, 0);
        },
        testing::ExitedWithCode(1), "Have queue must be at least 1");
}

} // namespace
