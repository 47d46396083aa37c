/*
 * Tests BufferIO, a growable byte buffer that sends through a BufferTransport of write and read
 * callbacks and fills from it, with RC4 when encryption is on. Most tests drive it through
 * FakeConnection, whose per-call step script decides how many bytes each write or read moves. That
 * makes partial transfers, would-block and failures exact. The fixture's append, flush and fill
 * helpers wrap that connection in a fresh transport on each call. The last tests plug non-blocking
 * loopback sockets into the same transport to carry a 400000-byte encrypted stream and see the
 * close afterwards.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "BASE/bufferio.h"
#include "net/socket.h"
#include "runtime/rc4.h"
#include "runtime/vela-core.h"
#include "tests/support/log_capture.h"

namespace {

// A connection that moves bytes as a script says. Each step is the most
// bytes one call may move: 0 would block, FAIL fails the call. With no step
// left, writes take everything and reads give what is waiting.
struct FakeConnection {
    static const int FAIL = -1;
    // Consumed front first, one step per call, with separate scripts for writes and reads.
    std::deque<int> writeSteps, readSteps;
    std::string sent;     // bytes taken by writes
    std::string incoming; // bytes waiting to be read
    bool closed = false;  // reads fail once nothing is waiting
    int calls = 0;
    int overReport = 0; // a broken transport claims this many extra bytes

    // The connection itself is the context that the static callbacks cast back.
    BufferTransport transport() { return BufferTransport{this, write, read}; }

    // Without a script step a call may move the whole length; a step larger than the request is
    // cut to it.
    static int take(std::deque<int>& steps, int length, int* moved) {
        int step = length;
        if (!steps.empty()) {
            step = steps.front();
            steps.pop_front();
        }
        if (step == FAIL) return 0;
        *moved = std::min(step, length);
        return 1;
    }
    static int write(void* context, const uint8_t* data, int length, int* sent) {
        FakeConnection* self = (FakeConnection*)context;
        self->calls++;
        if (!take(self->writeSteps, length, sent)) return 0;
        self->sent.append((const char*)data, (size_t)*sent);
        *sent += self->overReport;
        return 1;
    }
    static int read(void* context, uint8_t* buffer, int length, int* received) {
        FakeConnection* self = (FakeConnection*)context;
        self->calls++;
        // Once closed, a read fails only after everything waiting has been taken.
        if (self->incoming.empty() && self->closed) return 0;
        if (!take(self->readSteps, length, received)) return 0;
        *received = std::min(*received, (int)self->incoming.size());
        memcpy(buffer, self->incoming.data(), (size_t)*received);
        self->incoming.erase(0, (size_t)*received);
        return 1;
    }
};

class BufferIOTest : public testing::Test {
  protected:
    // ASSERT stops the test if the buffer cannot be created.
    void SetUp() override { ASSERT_EQ(BufferIO_Create(&buffer), 1); }
    void TearDown() override {
        // Delete also clears the pointer, which is checked next.
        BufferIO_Delete(&buffer);
        EXPECT_EQ(buffer, nullptr);
    }
    // Copies out the bytes held now, sent or consumed ones excluded.
    std::string held() {
        uint8_t* data = nullptr;
        int length = 0;
        BufferIO_GetData(buffer, &data);
        BufferIO_GetLength(buffer, &length);
        return std::string((const char*)data, (size_t)length);
    }
    int capacity() {
        int value = 0;
        BufferIO_GetCapacity(buffer, &value);
        return value;
    }
    uint64_t total() {
        uint64_t value = 0;
        BufferIO_GetTotal(buffer, &value);
        return value;
    }
    int append(const std::string& bytes) {
        // The scripts set on connection apply because the transport's context is the fixture's
        // connection.
        BufferTransport link = connection.transport();
        return BufferIO_Append(buffer, &link, bytes.data(), (int)bytes.size());
    }
    int flush() {
        BufferTransport link = connection.transport();
        return BufferIO_Flush(buffer, &link);
    }
    int fill() {
        BufferTransport link = connection.transport();
        return BufferIO_Fill(buffer, &link);
    }

    BufferIO* buffer = nullptr;
    FakeConnection connection;
};

} // namespace

TEST_F(BufferIOTest, StartsEmptyWithItsInitialCapacity) {
    // Starts at 5120 bytes; flushing an empty buffer does not call the transport.
    EXPECT_EQ(capacity(), 5120);
    EXPECT_EQ(held(), "");
    EXPECT_EQ(flush(), 1) << "nothing to send";
    EXPECT_EQ(connection.calls, 0);
}

TEST_F(BufferIOTest, FlushSendsWhatTheTransportTakesAndKeepsTheRest) {
    const struct {
        std::deque<int> steps;
        int result;
        const char* sent;
        const char* kept;
    } cases[] = {
        {{}, 1, "0123456789", ""},
        {{3, 2, 0}, 1, "01234", "56789"},                 // partial sends, then it would block
        {{0}, 1, "", "0123456789"},                       // nothing goes
        {{4, FakeConnection::FAIL}, 0, "0123", "456789"}, // what went is gone
        {{FakeConnection::FAIL}, 0, "", "0123456789"},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty buffer and a new connection, so sent text, scripts and
        // call count start over.
        BufferIO_Reset(buffer);
        connection = FakeConnection{};
        ASSERT_EQ(append("0123456789"), 1);
        uint64_t before = total();
        connection.writeSteps = c.steps;
        // Flush keeps writing until the buffer is empty, a write moves 0 bytes, or a write fails.
        // Only a failure returns 0, and bytes that went before it are not kept.
        EXPECT_EQ(flush(), c.result);
        EXPECT_EQ(connection.sent, c.sent);
        EXPECT_EQ(held(), c.kept);
        // The total grows only by the bytes that left.
        EXPECT_EQ(total() - before, strlen(c.sent));
    }
}

TEST_F(BufferIOTest, FillTakesWhatHasArrivedAndConsumeDropsTheFront) {
    connection.incoming = "hello world";
    // Fill reads until a read moves 0 bytes. The first fill stops at the 0 step after 5 bytes. The
    // second has no script left and takes the remaining 6. The third finds nothing waiting.
    connection.readSteps = {5, 0};
    EXPECT_EQ(fill(), 1);
    EXPECT_EQ(held(), "hello");
    EXPECT_EQ(fill(), 1);
    EXPECT_EQ(held(), "hello world");
    EXPECT_EQ(fill(), 1) << "nothing arrived is no failure";
    EXPECT_EQ(total(), 11u);

    // Consume drops bytes from the front only when that many are held, so 12 of 11 changes
    // nothing.
    EXPECT_EQ(BufferIO_Consume(buffer, 12), 0);
    EXPECT_EQ(held(), "hello world");
    EXPECT_EQ(BufferIO_Consume(buffer, 6), 1);
    EXPECT_EQ(held(), "world");
    EXPECT_EQ(BufferIO_Consume(buffer, 5), 1);
    EXPECT_EQ(held(), "");
}

TEST_F(BufferIOTest, FillKeepsWhatArrivedBeforeTheConnectionClosed) {
    connection.incoming = "last words";
    connection.closed = true;
    // The first read takes "last words" and the next fails on the closed connection; fill returns
    // 0 but keeps the bytes.
    EXPECT_EQ(fill(), 0);
    EXPECT_EQ(held(), "last words");
    connection.readSteps = {FakeConnection::FAIL};
    connection.closed = false;
    connection.incoming = "x";
    EXPECT_EQ(fill(), 0) << "a failed read";
}

TEST_F(BufferIOTest, ConsumingMoreThanHeldKeepsEverything) {
    ASSERT_EQ(append("abcd"), 1);
    EXPECT_EQ(BufferIO_Consume(buffer, 10), 0);
    EXPECT_EQ(held(), "abcd");
}

TEST_F(BufferIOTest, AppendFlushesBeforeItGrows) {
    // 5000 bytes fit. 1000 more would pass 5120, so append first flushes, which here sends
    // everything, and then has room without growing.
    ASSERT_EQ(append(std::string(5000, 'a')), 1);
    ASSERT_EQ(append(std::string(1000, 'b')), 1);
    EXPECT_EQ(capacity(), 5120);
    EXPECT_EQ(connection.sent, std::string(5000, 'a'));
    EXPECT_EQ(held(), std::string(1000, 'b'));
}

TEST_F(BufferIOTest, GrowsInStepsUpToItsLimitAndNoFurther) {
    // The first three writes move nothing, so appended bytes have to stay and the buffer must
    // grow.
    connection.writeSteps = {0, 0, 0};
    ASSERT_EQ(append(std::string(150000, 'x')), 1);
    // Growth comes in 4096-byte steps: 5120 + 35 × 4096 = 148480 is too small for 150000, so 36
    // steps give 152576.
    EXPECT_EQ(capacity(), 152576);
    LogCapture log(LogCapture::KeepOutputs);
    EXPECT_EQ(append(std::string(3000, 'y')), 0);
    // One more step would reach 156672, which is refused with this log line; append returns 0 and
    // adds nothing.
    EXPECT_EQ(log.printsWith("Buffer cannot grow larger (156672 >= 152576)"), 1);
    EXPECT_EQ(held(), std::string(150000, 'x')) << "nothing added";
    EXPECT_EQ(capacity(), 152576);
}

TEST_F(BufferIOTest, AppendFailsWhenTheFlushBeforeItFails) {
    ASSERT_EQ(append(std::string(5000, 'a')), 1);
    connection.writeSteps = {FakeConnection::FAIL};
    // The 1000 bytes do not fit beside 5000, and the flush made to free room fails, so append
    // returns 0 without adding them.
    EXPECT_EQ(append(std::string(1000, 'b')), 0);
    EXPECT_EQ(held(), std::string(5000, 'a'));
}

TEST_F(BufferIOTest, AppendAndFlushReportsBothSteps) {
    BufferTransport link = connection.transport();
    // Returns 1 only when both the append and the flush succeed.
    EXPECT_EQ(BufferIO_AppendAndFlush(buffer, &link, "abc", 3), 1);
    EXPECT_EQ(connection.sent, "abc");
    connection.writeSteps = {FakeConnection::FAIL};
    EXPECT_EQ(BufferIO_AppendAndFlush(buffer, &link, "def", 3), 0);
    // The append part succeeded, so "def" is still held after the failed flush.
    EXPECT_EQ(held(), "def");
}

TEST_F(BufferIOTest, FillGrowsOnceWhenLittleSpaceIsLeft) {
    // The 0 step means no write takes them, so 2000 bytes stay held while 7000 arrive.
    connection.writeSteps = {0};
    ASSERT_EQ(append(std::string(2000, 'a')), 1);
    connection.incoming = std::string(7000, 'b');
    // The fill grows by a single 4096 step, to 9216, which holds all 9000 bytes.
    EXPECT_EQ(fill(), 1);
    EXPECT_EQ(capacity(), 5120 + 4096);
    EXPECT_EQ(held(), std::string(2000, 'a') + std::string(7000, 'b'));

    // At the limit a fill with less than a step free cannot grow.
    BufferIO_Reset(buffer);
    connection = FakeConnection{};
    connection.writeSteps = {0};
    ASSERT_EQ(append(std::string(150000, 'c')), 1);
    LogCapture log(LogCapture::KeepOutputs);
    // 150000 bytes held in 152576 leave 2576 free, and growing is refused, so fill returns 0.
    EXPECT_EQ(fill(), 0);
    EXPECT_EQ(log.printsWith("Buffer cannot grow larger"), 1);
}

TEST_F(BufferIOTest, EncryptsWhatIsAppendedAndDecryptsWhatArrives) {
    const uint8_t key[] = "shared secret";
    const std::string message = "BitTorrent protocol message";
    // sizeof counts the literal's terminating zero, so the key is 14 bytes, the same on both ends.
    BufferIO_SetKey(buffer, key, sizeof key);
    BufferIO_SetEncrypt(buffer, 1);
    // Two appends and then one flush; the bytes sent must not show the split.
    ASSERT_EQ(append(message.substr(0, 10)), 1);
    ASSERT_EQ(append(message.substr(10)), 1);
    ASSERT_EQ(flush(), 1);

    // The wire carries the message under one continuous keystream.
    Rc4* reference = nullptr;
    Rc4_Create(&reference);
    Rc4_SetKey(reference, key, sizeof key);
    std::string expected = message;
    Rc4_Crypt(reference, expected.data(), (int64_t)expected.size());
    Rc4_Delete(&reference);
    EXPECT_EQ(connection.sent, expected);

    BufferIO* incoming = nullptr;
    BufferIO_Create(&incoming);
    BufferIO_SetKey(incoming, key, sizeof key);
    BufferIO_SetEncrypt(incoming, 1);
    FakeConnection wire;
    wire.incoming = connection.sent;
    // The ciphertext arrives as a 7-byte read and then the rest, so deciphering also has to run as
    // one stream across fills.
    wire.readSteps = {7, 0};
    BufferTransport link = wire.transport();
    BufferIO_Fill(incoming, &link);
    BufferIO_Fill(incoming, &link);
    uint8_t* data = nullptr;
    int length = 0;
    BufferIO_GetData(incoming, &data);
    BufferIO_GetLength(incoming, &length);
    EXPECT_EQ(std::string((const char*)data, (size_t)length), message);
    Rc4* cipher = nullptr;
    // The buffer has a cipher once its key is set.
    BufferIO_GetCipher(incoming, &cipher);
    EXPECT_NE(cipher, nullptr);
    BufferIO_Delete(&incoming);
}

// The socket layer plugs in as it is: its non-blocking calls already answer
// 1 with 0 bytes when they would block and 0 when the connection is gone.
namespace {

// Adapters from the transport's callback shape to the socket calls, with the socket as context.
int socketWrite(void* context, const uint8_t* data, int length, int* sent) {
    return Socket_Write((Socket*)context, data, length, sent);
}
int socketRead(void* context, uint8_t* buffer, int length, int* received) {
    return Socket_Read((Socket*)context, buffer, length, received);
}

struct LoopbackPair {
    Socket *listener = nullptr, *client = nullptr, *server = nullptr;
    LoopbackPair() {
        const uint8_t loopback[4] = {127, 0, 0, 1};
        uint8_t address[4];
        int port = 0;
        Socket_Create(&listener);
        Socket_Create(&client);
        Socket_Open(listener, SOCKET_PROTOCOL_TCP);
        Socket_Open(client, SOCKET_PROTOCOL_TCP);
        for (Socket* socket : {listener, client})
            Socket_SetTimeouts(socket, 5000, 5000, 5000);
        // Binding port 0 lets the system pick a free port, which is read back for the connect.
        EXPECT_EQ(Socket_Bind(listener, loopback, 0), 1);
        EXPECT_EQ(Socket_Listen(listener), 1);
        Socket_GetLocalAddress(listener, address, &port);
        EXPECT_EQ(Socket_Connect(client, loopback, port), 1);
        EXPECT_EQ(Socket_Accept(listener, &server), 1);
        for (Socket* socket : {client, server})
            Socket_SetBlocking(socket, SOCKET_MODE_NONBLOCKING);
    }
    ~LoopbackPair() {
        // Destroys whichever sockets exist; server stays null if Accept failed.
        for (Socket** socket : {&listener, &client, &server})
            if (*socket) Socket_Destroy(socket);
    }
};

} // namespace

TEST_F(BufferIOTest, CarriesAnEncryptedStreamOverALoopbackConnection) {
    LoopbackPair pair;
    ASSERT_NE(pair.server, nullptr);
    // Each transport carries both callbacks; the sending one only writes and the receiving one
    // only reads.
    BufferTransport sending{pair.client, socketWrite, socketRead};
    BufferTransport receiving{pair.server, socketWrite, socketRead};
    BufferIO* incoming = nullptr;
    BufferIO_Create(&incoming);
    const uint8_t key[20] = {1, 2, 3, 4, 5};
    for (BufferIO* end : {buffer, incoming}) {
        BufferIO_SetKey(end, key, sizeof key);
        BufferIO_SetEncrypt(end, 1);
    }
    std::string message;
    // Numbered entries make any lost or reordered bytes change the text; the loop stops once at
    // least 400000 bytes are built.
    for (int i = 0; (int)message.size() < 400000; i++)
        message += "piece " + std::to_string(i) + ";";
    std::string received;
    size_t queued = 0;
    SocketSet *readable = nullptr, *writable = nullptr;
    SocketSet_Create(&readable);
    SocketSet_Create(&writable);
    for (int round = 0; received.size() < message.size() && round < 100000; round++) {
        int held = 0;
        BufferIO_GetLength(buffer, &held);
        // Adds at most 16384 bytes per round and only while less than 65536 is held, so the
        // sender's buffer stays small while the socket is full.
        if (queued < message.size() && held < 65536) {
            size_t block = std::min<size_t>(16384, message.size() - queued);
            ASSERT_EQ(BufferIO_Append(buffer, &sending, message.data() + queued, (int)block), 1);
            queued += block;
        }
        // Would-block counts as success, so flush and fill must succeed in every round while the
        // connection is up.
        ASSERT_EQ(BufferIO_Flush(buffer, &sending), 1);
        ASSERT_EQ(BufferIO_Fill(incoming, &receiving), 1);
        uint8_t* data = nullptr;
        int length = 0;
        BufferIO_GetData(incoming, &data);
        BufferIO_GetLength(incoming, &length);
        received.append((const char*)data, (size_t)length);
        // Everything read is consumed, so the receiving buffer is empty at the start of each
        // round.
        BufferIO_Consume(incoming, length);
        if (length == 0) {
            // Nothing moved: wait until the connection can go on.
            SocketSet_Clear(readable);
            SocketSet_Clear(writable);
            SocketSet_Add(readable, pair.server);
            SocketSet_Add(writable, pair.client);
            int ready = 0;
            // Waits, up to the given 5000, for the server to be readable or the client writable;
            // the round limit still ends the loop if nothing comes.
            Socket_Wait(readable, writable, nullptr, nullptr, 5000, &ready);
        }
    }
    EXPECT_EQ(received.size(), message.size());
    EXPECT_TRUE(received == message) << "the bytes arrive deciphered and in order";
    uint64_t sent = 0, got = 0;
    BufferIO_GetTotal(buffer, &sent);
    BufferIO_GetTotal(incoming, &got);
    // The totals at each end count the message's bytes.
    EXPECT_EQ(sent, message.size());
    EXPECT_EQ(got, message.size());

    // The other side closing shows as a failed fill.
    Socket_Close(pair.client);
    int open = 1;
    // Fills until one fails, waiting for the server to be readable between tries, for at most 100
    // tries.
    for (int round = 0; open && round < 100; round++) {
        open = BufferIO_Fill(incoming, &receiving);
        if (open) {
            SocketSet_Clear(readable);
            SocketSet_Add(readable, pair.server);
            int ready = 0;
            Socket_Wait(readable, nullptr, nullptr, nullptr, 5000, &ready);
        }
    }
    EXPECT_EQ(open, 0);
    SocketSet_Destroy(&readable);
    SocketSet_Destroy(&writable);
    BufferIO_Delete(&incoming);
}

TEST_F(BufferIOTest, ATransportClaimingTooMuchIsAProgrammingError) {
    ASSERT_EQ(append("abcde"), 1);
    connection.overReport = 5;
    // The transport reports 10 bytes for a 5-byte write, and flush ends the process with this
    // message. EXPECT_EXIT runs it in a child process, so the buffer is unchanged for the next
    // check.
    EXPECT_EXIT(flush(), testing::ExitedWithCode(1), "Transport moved 10 bytes of 5");
    // A negative count ends the process instead of returning 0.
    EXPECT_EXIT(BufferIO_Consume(buffer, -1), testing::ExitedWithCode(1), "Negative consume");
}
