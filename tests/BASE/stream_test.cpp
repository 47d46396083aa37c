/*
 * Tests PeerStream, which frames peer wire messages as a 4-byte big-endian length, an id byte and
 * the fields. Writers queue a message in the output buffer and Flush pushes it through the
 * transport's write callback. Fill pulls bytes in through the read callback, and HasMessage,
 * GetMessage and Skip hand out one complete message at a time. Wire plays the socket with two
 * strings, and the fixture's parent callback collects one report line per write. The cases check
 * each writer's bytes and report, refusals of bad input, byte-by-byte decoding, the incoming
 * length limit, the longest block, transport failure, raw peek and consume, trace lines and a
 * fatal second parent.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "BASE/stream.h"
#include "runtime/vela-core.h"
#include "tests/BASE/engine_support.h"

namespace {

// An in-memory connection: writes land in `sent`, reads take from `incoming`
// at most `readStep` bytes per call.
struct Wire {
    std::string sent, incoming;
    // The default step is large enough that reads are bounded only by the caller's length and what
    // is in incoming.
    int readStep = 1 << 30;
    // When set, both callbacks return 0, which the stream sees as a failed transport.
    bool failed = false;
    BufferTransport link() { return BufferTransport{this, write, read}; }
    // Writes always take every byte offered.
    static int write(void* context, const uint8_t* data, int length, int* moved) {
        Wire* self = (Wire*)context;
        if (self->failed) return 0;
        self->sent.append((const char*)data, (size_t)length);
        *moved = length;
        return 1;
    }
    static int read(void* context, uint8_t* buffer, int length, int* moved) {
        Wire* self = (Wire*)context;
        if (self->failed) return 0;
        // With nothing in incoming, n is 0 and the read still succeeds, moving nothing.
        int n = std::min({length, self->readStep, (int)self->incoming.size()});
        memcpy(buffer, self->incoming.data(), (size_t)n);
        self->incoming.erase(0, (size_t)n);
        *moved = n;
        return 1;
    }
};

std::string bytes(std::initializer_list<int> values) {
    std::string text;
    for (int v : values)
        text.push_back((char)v);
    return text;
}

// Builds a 32-bit value in big-endian order, most significant byte first, as the length and the
// fields go on the wire.
std::string be32(uint32_t v) {
    return bytes({(int)(v >> 24) & 255, (int)(v >> 16) & 255, (int)(v >> 8) & 255, (int)v & 255});
}

class PeerStreamTest : public testing::Test {
  protected:
    Wire wire;
    PeerStream* stream = nullptr;
    std::vector<std::string> reports;
    void SetUp() override {
        PeerStream_Create(&stream);
        BufferTransport link = wire.link();
        PeerStream_SetByteTransport(stream, &link);
        // Any non-null record serves as the owner here: the stream only keeps it.
        PeerStream_SetParent(stream, (BitPeer*)this, collect, this);
    }
    void TearDown() override { PeerStream_Destroy(&stream); }
    // context is the fixture passed to SetParent; each report line is appended in order.
    static void collect(void* context, const char* text) {
        ((PeerStreamTest*)context)->reports.push_back(text);
    }
};

struct WriterCase {
    const char* name;
    std::function<int(PeerStream*)> write;
    std::string wire;
    // True when the writer has already emptied its output, so HasOutput reads 0 before the
    // explicit Flush; request and cancel leave theirs queued.
    bool flushed;
    const char* report;
};

// Lengths count the id byte and the fields: have is 1 + 4 = 5, bitfield 1 + 3 = 4, request and
// cancel 1 + 3·4 = 13, piece 1 + 4 + 4 + 5 = 14. The have report prints 0x01020304 as 16909060.
// Raw buffers go out with no framing at all.
TEST_F(PeerStreamTest, EveryWriterPutsItsMessageOnTheWire) {
    static const uint8_t field[3] = {0xF0, 0x0F, 0x80};
    static const uint8_t block[5] = {1, 2, 3, 4, 5};
    const std::vector<WriterCase> cases = {
        {"keepalive", [](PeerStream* s) { return PeerStream_SendKeepAlive(s); }, be32(0), true,
         "[Write] Keep alive"},
        {"choke", [](PeerStream* s) { return PeerStream_SendFlow(s, 0); }, be32(1) + bytes({0}),
         true, "[Write] Flow [0:Choke]"},
        {"unchoke", [](PeerStream* s) { return PeerStream_SendFlow(s, 1); }, be32(1) + bytes({1}),
         true, "[Write] Flow [1:Unchoke]"},
        {"interested", [](PeerStream* s) { return PeerStream_SendFlow(s, 2); },
         be32(1) + bytes({2}), true, "[Write] Flow [2:Interested]"},
        {"not interested", [](PeerStream* s) { return PeerStream_SendFlow(s, 3); },
         be32(1) + bytes({3}), true, "[Write] Flow [3:Not Interested]"},
        {"have", [](PeerStream* s) { return PeerStream_SendHave(s, 0x01020304); },
         be32(5) + bytes({4}) + be32(0x01020304), true, "[Write] Have it [16909060]"},
        {"bitfield", [](PeerStream* s) { return PeerStream_SendBitField(s, field, 3); },
         be32(4) + bytes({5, 0xF0, 0x0F, 0x80}), true, "[Write] BitField [3]"},
        {"request", [](PeerStream* s) { return PeerStream_SendRequest(s, 7, 16384, 16384); },
         be32(13) + bytes({6}) + be32(7) + be32(16384) + be32(16384), false,
         "[Write] Looking for [7:16384:16384]"},
        {"piece", [](PeerStream* s) { return PeerStream_SendPiece(s, 2, 32768, block, 5); },
         be32(14) + bytes({7}) + be32(2) + be32(32768) + bytes({1, 2, 3, 4, 5}), true,
         "[Write] Send Piece (2:32768:5)"},
        {"cancel", [](PeerStream* s) { return PeerStream_SendCancel(s, 3, 0, 100); },
         be32(13) + bytes({8}) + be32(3) + be32(0) + be32(100), false, "[Write] Cancel [3:0:100]"},
        {"raw", [](PeerStream* s) { return PeerStream_SendBuffer(s, block, 5); },
         bytes({1, 2, 3, 4, 5}), true, "[Write] Buffer [5]"},
        {"suggest", [](PeerStream* s) { return PeerStream_SendSuggest(s, 9); },
         be32(5) + bytes({13}) + be32(9), true, "[Write] Suggest [9]"},
        {"have all", [](PeerStream* s) { return PeerStream_SendHaveAll(s); }, be32(1) + bytes({14}),
         true, "[Write] Have all"},
        {"have none", [](PeerStream* s) { return PeerStream_SendHaveNone(s); },
         be32(1) + bytes({15}), true, "[Write] Have none"},
        {"reject", [](PeerStream* s) { return PeerStream_SendReject(s, 4, 16384, 8192); },
         be32(13) + bytes({16}) + be32(4) + be32(16384) + be32(8192), true,
         "[Write] Send Reject (4:16384:8192)"},
        {"allow fast", [](PeerStream* s) { return PeerStream_SendAllowFast(s, 11); },
         be32(5) + bytes({17}) + be32(11), true, "[Write] Allow Fast [11]"},
    };
    for (const WriterCase& c : cases) {
        SCOPED_TRACE(c.name);
        wire.sent.clear();
        reports.clear();
        ASSERT_EQ(c.write(stream), 1);
        EXPECT_EQ(PeerStream_HasOutput(stream), c.flushed ? 0 : 1);
        ASSERT_EQ(PeerStream_Flush(stream), 1);
        EXPECT_EQ(wire.sent, c.wire);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0], c.report);
    }
}

TEST_F(PeerStreamTest, UnknownFlowIsRefused) {
    // Only flows 0 to 3 exist; 4 is reported as Unknown and nothing is written.
    EXPECT_EQ(PeerStream_SendFlow(stream, 4), 0);
    EXPECT_EQ(reports.back(), "[Write] Flow [4:Unknown]");
    EXPECT_TRUE(wire.sent.empty());
}

// Our own lengths are checked too: a message longer than peers accept
// fails this connection only, and nothing of it reaches the wire.
TEST_F(PeerStreamTest, OverlongOutgoingMessagesFailTheConnectionOnly) {
    // One byte over PEER_MAX_BLOCK, which the reports give as 131072, hence 131073; a negative
    // length is refused with the same message.
    const std::string data(PEER_MAX_BLOCK + 1, 'x');
    const uint8_t* bytes = (const uint8_t*)data.data();
    const struct {
        const char* name;
        std::function<int(PeerStream*)> write;
        const char* report;
    } cases[] = {
        {"bit field",
         [&](PeerStream* s) { return PeerStream_SendBitField(s, bytes, PEER_MAX_BLOCK + 1); },
         "[Write] BitField refused: length 131073 out of range (at most 131072)"},
        {"piece",
         [&](PeerStream* s) { return PeerStream_SendPiece(s, 0, 0, bytes, PEER_MAX_BLOCK + 1); },
         "[Write] Piece refused: length 131073 out of range (at most 131072)"},
        {"negative piece", [&](PeerStream* s) { return PeerStream_SendPiece(s, 0, 0, bytes, -1); },
         "[Write] Piece refused: length -1 out of range (at most 131072)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        EXPECT_EQ(c.write(stream), 0);
        EXPECT_EQ(PeerStream_HasOutput(stream), 0);
        EXPECT_TRUE(wire.sent.empty());
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0], c.report);
    }
}

TEST_F(PeerStreamTest, MessagesArrivingByteByByteDecode) {
    // Four messages: request (4 + 13 = 17 bytes), keepalive (4, ending at 21), piece (4 + 10 = 14,
    // ending at 35) and have all (4 + 1 = 5, ending at 40).
    std::string pending = be32(13) + bytes({6}) + be32(5) + be32(0x4000) + be32(0x4000) + be32(0) +
                          be32(10) + bytes({7}) + be32(1) + be32(2) + bytes({0xAA}) + be32(1) +
                          bytes({14});
    std::vector<PeerMessage> seen;
    std::vector<std::string> payloads;
    std::vector<size_t> arrivedAfter;
    for (size_t sent = 1; sent <= pending.size(); sent++) {
        wire.incoming.push_back(pending[sent - 1]);
        ASSERT_EQ(PeerStream_Fill(stream), 1);
        // After each byte, every message already complete is taken and skipped before the next
        // byte arrives.
        while (PeerStream_HasMessage(stream, nullptr)) {
            PeerMessage m;
            ASSERT_EQ(PeerStream_GetMessage(stream, &m), 1);
            seen.push_back(m);
            payloads.emplace_back((const char*)m.Payload, (size_t)m.PayloadLength);
            arrivedAfter.push_back(sent);
            ASSERT_EQ(PeerStream_Skip(stream), 1);
        }
    }
    ASSERT_EQ(seen.size(), 4u);
    // Each message is seen exactly when its last byte has arrived.
    EXPECT_EQ(arrivedAfter, (std::vector<size_t>{17, 21, 35, 40}));
    EXPECT_EQ(seen[0].Id, PEER_REQUEST);
    // Fields counts the 4-byte header integers decoded: 3 for a request, 2 for a piece, 0 for have
    // all.
    EXPECT_EQ(seen[0].Fields, 3);
    EXPECT_EQ(seen[0].Index, 5u);
    EXPECT_EQ(seen[0].Offset, 0x4000u);
    EXPECT_EQ(seen[0].BlockLength, 0x4000u);
    EXPECT_EQ(seen[1].Id, PEER_KEEPALIVE);
    EXPECT_EQ(seen[2].Id, PEER_PIECE);
    EXPECT_EQ(seen[2].Fields, 2);
    EXPECT_EQ(seen[2].Index, 1u);
    EXPECT_EQ(seen[2].Offset, 2u);
    // Payload starts after the id byte, so the piece's index and offset take its first 8 bytes and
    // the block follows.
    EXPECT_EQ(payloads[2].substr(8), bytes({0xAA}));
    EXPECT_EQ(seen[3].Id, PEER_HAVE_ALL);
    EXPECT_EQ(seen[3].PayloadLength, 0);
    EXPECT_EQ(seen[3].Fields, 0);
}

TEST_F(PeerStreamTest, LengthsAboveTheLongestMessageAreRefusedAsUnsigned) {
    struct LengthCase {
        uint32_t length;
        bool refused;
    };
    // A length above PEER_MAX_MESSAGE must be refused even where its top bit is set, as with
    // 0x80000000 and 0xFFFFFFFF, and not read as negative. PEER_MAX_MESSAGE itself passes.
    const LengthCase cases[] = {
        {PEER_MAX_MESSAGE, false}, {PEER_MAX_MESSAGE + 1, true}, {0x80000000u, true},
        {0xFFFFFFFFu, true},       {0x7FFFFFFFu, true},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.length);
        LogCapture log;
        PeerStream_Close(stream);
        // Only the length and one id byte arrive, so no message is ever complete; the length alone
        // decides tooLong.
        wire.incoming = be32(c.length) + bytes({7});
        wire.readStep = 1 << 30;
        ASSERT_EQ(PeerStream_Fill(stream), 1);
        int tooLong = -1;
        EXPECT_EQ(PeerStream_HasMessage(stream, &tooLong), 0);
        EXPECT_EQ(tooLong, c.refused ? 1 : 0);
        EXPECT_EQ(log.has("Message too long ("), c.refused);
    }
}

TEST_F(PeerStreamTest, LongestBlockPassesThroughTheBuffers) {
    std::string block(PEER_MAX_BLOCK, 'x');
    ASSERT_EQ(PeerStream_SendPiece(stream, 1, 0, (const uint8_t*)block.data(), PEER_MAX_BLOCK), 1);
    wire.incoming = wire.sent;
    int tries = 0;
    // The long message may need several fills to arrive in full; the loop gives up after 100.
    while (!PeerStream_HasMessage(stream, nullptr) && tries++ < 100)
        ASSERT_EQ(PeerStream_Fill(stream), 1);
    PeerMessage m;
    ASSERT_EQ(PeerStream_GetMessage(stream, &m), 1);
    // Length counts the id, index and offset, so 1 + 4 + 4 = 9 more than the block, while the
    // payload carries the 8 bytes of index and offset.
    EXPECT_EQ(m.Length, (uint32_t)(9 + PEER_MAX_BLOCK));
    EXPECT_EQ(m.PayloadLength - 8, PEER_MAX_BLOCK);
}

TEST_F(PeerStreamTest, FailedTransportFailsFillAndFlush) {
    // A request stays queued after writing, so the flush below has bytes to hand to the failing
    // transport.
    ASSERT_EQ(PeerStream_SendRequest(stream, 1, 0, 10), 1);
    wire.failed = true;
    EXPECT_EQ(PeerStream_Flush(stream), 0);
    EXPECT_EQ(PeerStream_Fill(stream), 0);
}

TEST_F(PeerStreamTest, PeekAndConsumeWorkOnRawBytes) {
    wire.incoming = "abcdef";
    ASSERT_EQ(PeerStream_Fill(stream), 1);
    const uint8_t* data = nullptr;
    int count = 0;
    PeerStream_Peek(stream, &data, &count);
    EXPECT_EQ(std::string((const char*)data, (size_t)count), "abcdef");
    // Consuming 7 of the 6 buffered bytes fails and leaves them all; consuming 2 leaves "cdef".
    EXPECT_EQ(PeerStream_Consume(stream, 7), 0);
    EXPECT_EQ(PeerStream_Consume(stream, 2), 1);
    PeerStream_Peek(stream, &data, &count);
    EXPECT_EQ(std::string((const char*)data, (size_t)count), "cdef");
}

TEST_F(PeerStreamTest, TraceLinesNameTheMessage) {
    LogCapture log;
    PeerStream_SetTrace(stream, 1);
    PeerStream_SendRequest(stream, 1, 2, 3);
    PeerStream_SendReject(stream, 4, 5, 6);
    PeerStream_SendHave(stream, 7);
    EXPECT_TRUE(log.has("[MSG] S Request Index/Offset/Length 1/2/3\n"));
    // The trace of a reject shows only the index and the offset.
    EXPECT_TRUE(log.has("[MSG] S FastReject 4/5\n"));
    EXPECT_TRUE(log.has("[MSG] S Have Index 7\n"));
}

// Setting the same owner a second time still ends the child process with code 1.
TEST(PeerStreamDeathTest, SecondParentIsFatal) {
    EXPECT_EXIT(
        {
            PeerStream* stream = nullptr;
            PeerStream_Create(&stream);
            int owner = 0;
            PeerStream_SetParent(stream, (BitPeer*)&owner, nullptr, nullptr);
            PeerStream_SetParent(stream, (BitPeer*)&owner, nullptr, nullptr);
        },
        testing::ExitedWithCode(1), "Parent handle already set");
}

} // namespace
