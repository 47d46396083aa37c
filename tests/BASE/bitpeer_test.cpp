/*
 * Tests BitPeer's stand-alone functions: the fast set of piece indexes, the order in which
 * connection flows are tried, building and checking handshakes in the normal and masked layouts,
 * client ID text, request depth from a rate, and state and flow names. HandshakeTest fills a fixed
 * hash, mask and ID so that build and check run on the same inputs. check passes only a prefix of
 * the bytes to model a handshake still arriving.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "BASE/bitbase.h"
#include "BASE/bitpeer.h"
#include "runtime/vela-core.h"

namespace {

// Asks for k indexes into room for 32, pre-filled with -1, and keeps as many as the call reports.
// Success is expected only when there are pieces.
std::vector<int> fastSet(const uint8_t address[4], uint8_t hashByte, int pieces, int k) {
    uint8_t hash[20];
    // The 20-byte hash is one byte repeated.
    memset(hash, hashByte, sizeof hash);
    std::vector<int> indexes(32, -1);
    int count = 0;
    EXPECT_EQ(BitPeer_ComputeFastSet(address, hash, pieces, k, indexes.data(), 32, &count),
              pieces > 0 ? 1 : 0);
    indexes.resize((size_t)count);
    return indexes;
}

TEST(FastSetTest, PublishedVector) {
    const uint8_t address[4] = {80, 4, 4, 200};
    // A fixed address and hash give exactly these nine indexes, in this order.
    EXPECT_EQ(fastSet(address, 0xAA, 1313, 9),
              (std::vector<int>{1059, 431, 808, 1217, 287, 376, 1188, 353, 508}));
}

// Addresses that differ only in the last byte share a set; a change in the third byte gives a
// different one.
TEST(FastSetTest, OnlyTheSlash24OfTheAddressCounts) {
    const uint8_t a[4] = {80, 4, 4, 200}, b[4] = {80, 4, 4, 1}, c[4] = {80, 4, 5, 200};
    EXPECT_EQ(fastSet(a, 0xAA, 1313, 16), fastSet(b, 0xAA, 1313, 16));
    EXPECT_NE(fastSet(a, 0xAA, 1313, 16), fastSet(c, 0xAA, 1313, 16));
}

TEST(FastSetTest, FewPiecesGiveEveryPiece) {
    const uint8_t address[4] = {10, 0, 0, 1};
    // With fewer pieces than k, every piece is in the set in index order. With exactly k pieces,
    // all 16 come out distinct. With no pieces the call returns 0 and gives none.
    EXPECT_EQ(fastSet(address, 1, 10, 16), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    std::vector<int> set = fastSet(address, 1, 16, 16);
    std::sort(set.begin(), set.end());
    EXPECT_EQ(set.size(), 16u);
    EXPECT_EQ(std::unique(set.begin(), set.end()), set.end());
    EXPECT_EQ(fastSet(address, 1, 0, 16).size(), 0u);
}

TEST(FlowOrderTest, FlowsAreTriedInOrderWithinTheMask) {
    struct Case {
        int mask;
        int closed;
        std::vector<int> order;
    };
    // A closed torrent is tried with the encrypted stream only.
    const Case cases[] = {
        {1 | 2 | 8, 0, {2, 8, 1}},
        {1 | 2 | 4 | 8, 0, {2, 8, 4, 1}},
        {1, 0, {1}},
        {2, 0, {2}},
        {4 | 1, 0, {4, 1}},
        {8, 0, {8}},
        {1 | 2 | 8, 1, {8}},
        {1 | 2, 1, {}},
        {16 | 1, 0, {16, 1}},
        {1 | 2 | 8 | 16, 0, {2, 16, 8, 1}},
        {16 | 1, 1, {}},
    };
    // Walks NextFlow from 0 until it returns 0, capped at 10 steps so a cycle fails the test
    // instead of hanging; the trace packs mask and closed flag into one number.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask * 10 + c.closed);
        std::vector<int> tried;
        for (int flow = BitPeer_NextFlow(0, c.mask, c.closed); flow && tried.size() < 10;
             flow = BitPeer_NextFlow(flow, c.mask, c.closed))
            tried.push_back(flow);
        // Across the cases the order is 2, 16, 8, 4, 1, skipping flows outside the mask; a closed
        // torrent leaves only 8.
        EXPECT_EQ(tried, c.order);
    }
    // Expects key exchange to be available.
    EXPECT_EQ(BitPeer_HasKeyExchange(), 1);
}

TEST(FlowOrderTest, AfterThePeerSelectedTheFallbackIsAsAfterBoth) {
    // "PEBoth" turns into the stream the peer chose; a retry goes on from it.
    for (int selected : {BITPEER_FLOW_PE, BITPEER_FLOW_PLAINTEXT}) {
        // From either stream the peer chose, the next flow is Normal when it is in the mask; with
        // Munge in its place the walk ends with 0.
        EXPECT_EQ(BitPeer_NextFlow(selected, BITPEER_FLOW_PE_BOTH | BITPEER_FLOW_NORMAL, 0),
                  BITPEER_FLOW_NORMAL);
        EXPECT_EQ(BitPeer_NextFlow(selected, BITPEER_FLOW_PE_BOTH | BITPEER_FLOW_MUNGE, 0), 0);
    }
}

class HandshakeTest : public testing::Test {
  protected:
    // Distinct patterns make hash, mask and ID bytes easy to tell apart.
    uint8_t hash[20], mask[20], id[20];
    void SetUp() override {
        for (int i = 0; i < 20; i++) {
            hash[i] = (uint8_t)(i * 7 + 1);
            mask[i] = (uint8_t)(0xA5 ^ (i * 13));
            id[i] = (uint8_t)('A' + i);
        }
    }
    std::vector<uint8_t> build(int flow, int fast) {
        // 68 bytes is the longer layout; the vector is then cut to the length written.
        std::vector<uint8_t> out(68);
        int length = 0;
        EXPECT_EQ(BitPeer_BuildHandshake(flow, hash, mask, id, fast, out.data(), &length), 1);
        out.resize((size_t)length);
        return out;
    }
    BitPeerHandshake check(int flow, const std::vector<uint8_t>& bytes, size_t count) {
        BitPeerHandshake result;
        // Only the first count bytes are passed.
        BitPeer_CheckHandshake(flow, bytes.data(), (int)count, hash, mask, &result);
        return result;
    }
};

TEST_F(HandshakeTest, NormalLayout) {
    std::vector<uint8_t> out = build(BITPEER_FLOW_NORMAL, 1);
    ASSERT_EQ(out.size(), 68u);
    // Layout: the length 19, the 19-byte protocol name, 8 reserved bytes, the hash at 28 and the
    // ID at 48: 1 + 19 + 8 + 20 + 20 = 68.
    EXPECT_EQ(out[0], 19);
    EXPECT_EQ(std::string(out.begin() + 1, out.begin() + 20), "BitTorrent protocol");
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 20, out.begin() + 28),
              (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 4}));
    EXPECT_EQ(memcmp(out.data() + 28, hash, 20), 0);
    EXPECT_EQ(memcmp(out.data() + 48, id, 20), 0);
    // With fast off, the last reserved byte is 0; with it on, the byte holds 4.
    EXPECT_EQ(build(BITPEER_FLOW_NORMAL, 0)[27], 0);
}

TEST_F(HandshakeTest, MungeMasksEveryPart) {
    std::vector<uint8_t> out = build(BITPEER_FLOW_MUNGE, 1);
    // The masked layout has no length or name, only hash, reserved bytes and ID: 20 + 8 + 20 = 48.
    // Each byte is XORed with the mask byte at its offset within its part, so reserved byte 27
    // uses mask[7].
    ASSERT_EQ(out.size(), 48u);
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(out[i], hash[i] ^ mask[i]);
        EXPECT_EQ(out[28 + i], id[i] ^ mask[i]);
    }
    EXPECT_EQ(out[27], 4 ^ mask[7]);
    BitPeerHandshake result = check(BITPEER_FLOW_MUNGE, out, out.size());
    EXPECT_EQ(result.Result, BITPEER_HS_DONE);
    EXPECT_EQ(result.Fast, 1);
    EXPECT_EQ(memcmp(result.PeerID, id, 20), 0);
}

TEST_F(HandshakeTest, ArrivingInTwoPartsIsAccepted) {
    std::vector<uint8_t> out = build(BITPEER_FLOW_NORMAL, 1);
    // 30 bytes pass the reserved bytes, which end at 28, so Fast is already known while the result
    // is still wait; 27 bytes stop one short.
    BitPeerHandshake first = check(BITPEER_FLOW_NORMAL, out, 30);
    EXPECT_EQ(first.Result, BITPEER_HS_WAIT);
    EXPECT_EQ(first.ReservedSeen, 1);
    EXPECT_EQ(check(BITPEER_FLOW_NORMAL, out, 27).ReservedSeen, 0);
    BitPeerHandshake whole = check(BITPEER_FLOW_NORMAL, out, 68);
    EXPECT_EQ(whole.Result, BITPEER_HS_DONE);
    EXPECT_EQ(whole.Fast, 1);
    // Length reports how many bytes the handshake took.
    EXPECT_EQ(whole.Length, 68);
}

TEST_F(HandshakeTest, RefusalsComeAsSoonAsTheBytesShowThem) {
    struct Case {
        const char* name;
        int flow;
        size_t at;    // byte to spoil
        size_t count; // bytes delivered
        const char* reason;
    };
    const Case cases[] = {
        {"first byte", BITPEER_FLOW_NORMAL, 0, 1, "Handshake failed on protocol length (%d:%d)"},
        {"protocol", BITPEER_FLOW_NORMAL, 5, 6, "Handshake failed on protocol"},
        {"hash", BITPEER_FLOW_NORMAL, 30, 31, "Handshake failed on hash"},
        {"masked hash", BITPEER_FLOW_MUNGE, 3, 4, "Handshake failed on hash"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built without fast, so only the spoiled byte differs. Only the bytes up to and including
        // it are delivered, and the refusal must come from that prefix alone.
        std::vector<uint8_t> out = build(c.flow, 0);
        out[c.at] ^= 0xFF;
        BitPeerHandshake result = check(c.flow, out, c.count);
        EXPECT_EQ(result.Result, BITPEER_HS_FAILED);
        EXPECT_STREQ(result.Reason, c.reason);
    }
}

TEST(ClientIdTest, PrintablePrefixThenHex) {
    uint8_t id[20];
    // The first eight bytes are printable and byte 8 is zero. Bytes 9 to 19 are 0xF0 + i kept to a
    // byte: 0xF9 up to 0xFF, then 0x00 to 0x03.
    memcpy(id, "-ZB0081-", 8);
    for (int i = 8; i < 20; i++)
        id[i] = (uint8_t)(i == 8 ? 0 : 0xF0 + i);
    char text[80];
    BitPeer_FormatClientID(id, 0, text, sizeof text);
    // The printable prefix comes first, here up to the zero byte, then a space and all 20 bytes in
    // uppercase hex. Flag 1 gives the hex alone, and a 12-byte buffer keeps 11 characters plus the
    // terminator.
    EXPECT_STREQ(text, "-ZB0081- 2D5A42303038312D00F9FAFBFCFDFEFF00010203");
    BitPeer_FormatClientID(id, 1, text, sizeof text);
    EXPECT_STREQ(text, "2D5A42303038312D00F9FAFBFCFDFEFF00010203");
    BitPeer_FormatClientID(id, 0, text, 12);
    EXPECT_STREQ(text, "-ZB0081- 2D");
}

TEST(RequestDepthTest, FollowsTheRateWithinBounds) {
    struct Case {
        double rate;
        int floor;
        int depth;
    };
    const Case cases[] = {
        {0, 3, 3},                                   // nothing measured: the floor
        {16384, 3, 3},                               // 1.5 blocks a second
        {1048576, 3, 96},                            // 1 MiB/s: 1.5 s of it
        {100 * 1048576.0, 3, BITPEER_MAX_IN_FLIGHT}, // capped
        {1048576, 120, 120},                         // never below the floor
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        // Depth is the number of blocks in 1.5 seconds at the rate, clamped between the floor and
        // BITPEER_MAX_IN_FLIGHT. 1048576 × 1.5 / 16384 = 96, while 16384 gives 1.5, which is below
        // the floor of 3.
        EXPECT_EQ(BitPeer_DepthForRate(c.rate, 16384, c.floor), c.depth);
    }
}

TEST(StateNameTest, NamesAndFlows) {
    EXPECT_STREQ(BitPeer_GetStateName(BITPEER_GOOD), "Good");
    // State 8 has no name and reads "Unknown".
    EXPECT_STREQ(BitPeer_GetStateName(8), "Unknown");
    char text[64];
    BitPeer_GetFlowNames(BITPEER_FLOW_NORMAL | BITPEER_FLOW_MUNGE | BITPEER_FLOW_PE, text,
                         sizeof text);
    // Names of the set flows are joined with | in this order; no flow at all gives "None".
    EXPECT_STREQ(text, "Normal|Munge|PE");
    BitPeer_GetFlowNames(BITPEER_FLOW_PE_BOTH, text, sizeof text);
    EXPECT_STREQ(text, "PEBoth");
    BitPeer_GetFlowNames(0, text, sizeof text);
    EXPECT_STREQ(text, "None");
}

} // namespace
