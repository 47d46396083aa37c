/*
 * Tests the key exchange that runs ahead of the BitTorrent handshake, which either leaves the
 * stream plain or encrypts it with RC4. An End bundles one exchange with input and output buffers
 * and a transport whose reads are limited by a per-step byte budget. MemoryLink joins two Ends
 * through string queues, so both of our roles can be stepped against each other, and SocketLink
 * carries one End over a loopback socket to a Python script playing the other side. After each
 * exchange the tests check the agreed flow, the matched torrent, the status texts and that the
 * buffers carry the stream onward; they also cover refusals, restarts and fatal misuse.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BASE/bufferio.h"
#include "BASE/keyxchg.h"
#include "net/socket.h"
#include "runtime/vela-core.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Twenty-byte peer ids for the two sides, used in the 68-byte handshakes sent after the exchange.
const std::string OurId = "-ZB0081-012345678901";
const std::string PythonId = "-PY0001-abcdefghijkl";
// Thirty-two bytes counting up from 100, and those from us from 200, sent after each side's
// handshake so that the stream can be checked past the exchange.
const std::string TailFromPython = [] {
    std::string tail;
    for (int i = 100; i < 132; i++)
        tail += (char)i;
    return tail;
}();
const std::string TailFromUs = [] {
    std::string tail;
    for (int i = 200; i < 232; i++)
        tail += (char)i;
    return tail;
}();

std::string infoHash(char fill) {
    return std::string(20, fill);
}

// Lower-case hex, two characters per byte, used to pass the info hash to the script and to make
// byte mismatches readable.
std::string hexText(const std::string& bytes) {
    std::string text;
    for (unsigned char c : bytes) {
        text += "0123456789abcdef"[c >> 4];
        text += "0123456789abcdef"[c & 15];
    }
    return text;
}

// Builds the 68-byte handshake: a length byte of 19, the protocol name, 8 zero bytes, the 20-byte
// hash and the 20-byte peer id.
std::string handshake(const std::string& hash, const std::string& peerId) {
    return std::string("\x13"
                       "BitTorrent protocol") +
           std::string(8, '\0') + hash + peerId;
}

// The torrents a receiving side serves, tried in order.
struct Served {
    std::vector<std::string> hashes;
    // The record points at this Served, so the Served must stay alive while the exchange uses it.
    KeyExchangeTorrents torrents() { return KeyExchangeTorrents{this, get}; }
    // Copies 20 bytes of the hash at index, and returns 0 past the last one so the exchange knows
    // the list has ended.
    static int get(void* context, int index, uint8_t out[20]) {
        Served* self = (Served*)context;
        if (index < 0 || index >= (int)self->hashes.size()) return 0;
        memcpy(out, self->hashes[(size_t)index].data(), 20);
        return 1;
    }
};

// One end of a connection: the exchange, the two buffers and the status
// texts. The transport's reads move at most `budget` bytes until it is reset.
struct End {
    KeyExchange* exchange = nullptr;
    BufferIO *input = nullptr, *output = nullptr;
    std::vector<std::string> messages;
    // INT_MAX means no limit; run and exchange set it before each step.
    int budget = INT_MAX;
    // Filled in after construction by MemoryLink or by the socket test.
    BufferTransport transport{};

    // The message hook routes every status text into messages, where said and allMessages search
    // and print them.
    End() {
        KeyExchange_Create(&exchange);
        KeyExchange_SetMessageHook(exchange, record, this);
        BufferIO_Create(&input);
        BufferIO_Create(&output);
    }
    ~End() {
        KeyExchange_Delete(&exchange);
        BufferIO_Delete(&input);
        BufferIO_Delete(&output);
    }
    static void record(void* context, const char* text) {
        ((End*)context)->messages.push_back(text);
    }
    bool said(const std::string& part) const {
        return std::any_of(messages.begin(), messages.end(), [&](const std::string& text) {
            return text.find(part) != std::string::npos;
        });
    }
    std::string allMessages() const {
        std::string all;
        for (const std::string& text : messages)
            all += text + "\n";
        return all;
    }
    // Starts at -1 so that an unwritten step shows as a mismatch.
    int step() {
        int value = -1;
        KeyExchange_GetStep(exchange, &value);
        return value;
    }
    int flow() {
        int value = 0;
        KeyExchange_GetFlow(exchange, &value);
        return value;
    }
    // Copies the input bytes not yet consumed.
    std::string held() {
        uint8_t* data = nullptr;
        int length = 0;
        BufferIO_GetData(input, &data);
        BufferIO_GetLength(input, &length);
        return std::string((const char*)data, (size_t)length);
    }
    // The total bytes ever read into input. It bounds how much a refused exchange read and tells
    // whether a step made progress.
    uint64_t totalRead() {
        uint64_t total = 0;
        BufferIO_GetTotal(input, &total);
        return total;
    }
    // Our handshake goes in as the IA payload, so it travels inside the exchange rather than after
    // it.
    int startInitiator(int flow, const std::string& hash) {
        std::string ia = handshake(hash, OurId);
        return KeyExchange_StartInitiator(exchange, flow, (const uint8_t*)hash.data(),
                                          (const uint8_t*)ia.data(), (int)ia.size());
    }
    // After the exchange the buffers carry the stream.
    int send(const std::string& bytes) {
        // Appends and flushes at once; with the RC4 flow the bytes reaching the transport differ
        // from the text, as the flow test checks.
        return BufferIO_AppendAndFlush(output, &transport, bytes.data(), (int)bytes.size());
    }
};

// ---- Our two roles against each other, in memory --------------------------------------

// Two ends joined by two byte queues.
struct MemoryLink {
    // toReceiver is written by the initiator's transport and read by the receiver's, and
    // toInitiator the other way round.
    std::string toReceiver, toInitiator;
    End initiator, receiver;
    // Tells the shared static callbacks which end and which queue a call is for.
    struct Side {
        MemoryLink* link;
        bool isInitiator;
    } initiatorSide{this, true}, receiverSide{this, false};

    // The transports are set in the body and point at the Side members, so a MemoryLink must not
    // be copied or moved.
    MemoryLink() {
        initiator.transport = BufferTransport{&initiatorSide, write, read};
        receiver.transport = BufferTransport{&receiverSide, write, read};
    }
    // Appends the whole buffer and reports it all sent; this write never fails or writes short.
    static int write(void* context, const uint8_t* data, int length, int* sent) {
        Side* side = (Side*)context;
        std::string& queue = side->isInitiator ? side->link->toReceiver : side->link->toInitiator;
        queue.append((const char*)data, (size_t)length);
        *sent = length;
        return 1;
    }
    static int read(void* context, uint8_t* buffer, int length, int* received) {
        Side* side = (Side*)context;
        std::string& queue = side->isInitiator ? side->link->toInitiator : side->link->toReceiver;
        End& end = side->isInitiator ? side->link->initiator : side->link->receiver;
        // For example, a 4096-byte request with a budget of 1 and 96 bytes queued reads 1 byte. An
        // empty queue reads 0 bytes and still succeeds.
        int count = std::min({length, end.budget, (int)queue.size()});
        memcpy(buffer, queue.data(), (size_t)count);
        queue.erase(0, (size_t)count);
        end.budget -= count;
        *received = count;
        return 1;
    }
    // Steps both ends, each reading at most `perStep` bytes a call, until
    // both are done or one fails.
    bool run(int perStep) {
        // Byte-by-byte stepping needs many passes; 100000 bounds an exchange that never settles.
        for (int pass = 0; pass < 100000; pass++) {
            for (End* end : {&initiator, &receiver}) {
                // Reset before every step, so each call reads at most perStep bytes.
                end->budget = perStep;
                if (!KeyExchange_StepStream(end->exchange, end->input, end->output,
                                            &end->transport))
                    return false;
            }
            // Done is checked only after both ends have stepped in the pass.
            if (KeyExchange_IsDone(initiator.exchange) && KeyExchange_IsDone(receiver.exchange))
                return true;
        }
        ADD_FAILURE() << "the exchange never ended";
        return false;
    }
    // Moves what is queued into each end's input buffer.
    void deliver() {
        for (End* end : {&initiator, &receiver}) {
            // With an unlimited budget, one Fill per end moves what is queued into its input
            // buffer.
            end->budget = INT_MAX;
            EXPECT_EQ(BufferIO_Fill(end->input, &end->transport), 1);
        }
    }
};

struct FlowCase {
    const char* name;
    int flow; // the initiator's
    int perStep;
    int receiverFlows; // what the receiver may select; 0: its default
    int expected;      // the flow both ends agree on
};

class OwnRoles : public testing::TestWithParam<FlowCase> {};

TEST_P(OwnRoles, AgreeOnTheTorrentTheFlowAndBothStreams) {
    const FlowCase& c = GetParam();
    MemoryLink link;
    // The initiator asks for 'b', so the receiver should match the second served hash, index 1.
    Served served{{infoHash('a'), infoHash('b'), infoHash('c')}};
    KeyExchangeTorrents torrents = served.torrents();
    ASSERT_EQ(link.initiator.startInitiator(c.flow, infoHash('b')), 1);
    // 0 leaves the receiver's default selection in place.
    if (c.receiverFlows) {
        ASSERT_EQ(KeyExchange_SetReceiverFlows(link.receiver.exchange, c.receiverFlows), 1);
    }
    ASSERT_EQ(KeyExchange_StartReceiver(link.receiver.exchange, &torrents), 1);
    ASSERT_TRUE(link.run(c.perStep)) << link.initiator.allMessages() << link.receiver.allMessages();

    EXPECT_EQ(link.initiator.flow(), c.expected);
    EXPECT_EQ(link.receiver.flow(), c.expected);
    int index = -1;
    uint8_t matched[20];
    ASSERT_EQ(KeyExchange_GetTorrent(link.receiver.exchange, &index, matched), 1);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(std::string((const char*)matched, 20), infoHash('b'));
    // Only the receiver searches the served torrents, so the initiator has no match to report.
    EXPECT_EQ(KeyExchange_GetTorrent(link.initiator.exchange, &index, matched), 0);

    // The initiator's handshake went as IA: the receiver holds it in clear.
    link.deliver();
    EXPECT_EQ(link.receiver.held(), handshake(infoHash('b'), OurId));
    // Drops the 68-byte handshake, so that held shows only the stream text that follows.
    BufferIO_Consume(link.receiver.input, 68);

    // The stream goes on in both directions through the handed-over states.
    ASSERT_EQ(link.receiver.send("from the receiver"), 1);
    ASSERT_EQ(link.initiator.send("from the initiator"), 1);
    // With RC4 the queued bytes must differ from the plain text; with a plain flow they must match
    // it exactly.
    bool rc4 = c.expected == KEYEXCHANGE_FLOW_PE;
    EXPECT_EQ(link.toReceiver == "from the initiator", !rc4);
    EXPECT_EQ(link.toInitiator == "from the receiver", !rc4);
    link.deliver();
    EXPECT_EQ(link.receiver.held(), "from the initiator");
    EXPECT_EQ(link.initiator.held(), "from the receiver");

    // Status texts each side must have logged along the way.
    for (const char* text : {"Key Exchange Sent (", "Key Exchange Read (", "Key Exchange Send Hash",
                             "Key Exchange VC (", "Key Exchange Crypto Select"})
        EXPECT_TRUE(link.initiator.said(text)) << text;
    for (const char* text : {"Key Exchange Read (", "Key Exchange Sent (", "Key Exchange Req1",
                             "Key Exchange Req2 ^ Req3", "Key Exchange Checked Hash"})
        EXPECT_TRUE(link.receiver.said(text)) << text;
}

// Each flow runs once at one byte per step and once with unlimited reads; the lambda turns each
// case's name into the test name.
INSTANTIATE_TEST_SUITE_P(
    Flows, OwnRoles,
    testing::Values(FlowCase{"PE_ByteByByte", KEYEXCHANGE_FLOW_PE, 1, 0, KEYEXCHANGE_FLOW_PE},
                    FlowCase{"PE_Whole", KEYEXCHANGE_FLOW_PE, INT_MAX, 0, KEYEXCHANGE_FLOW_PE},
                    FlowCase{"PlainText_ByteByByte", KEYEXCHANGE_FLOW_PLAINTEXT, 1, 0,
                             KEYEXCHANGE_FLOW_PLAINTEXT},
                    FlowCase{"PlainText_Whole", KEYEXCHANGE_FLOW_PLAINTEXT, INT_MAX, 0,
                             KEYEXCHANGE_FLOW_PLAINTEXT},
                    // Offering both: the receiver's choice holds on both ends.
                    FlowCase{"Both_PlainTextSelected_ByteByByte", KEYEXCHANGE_FLOW_BOTH, 1, 0,
                             KEYEXCHANGE_FLOW_PLAINTEXT},
                    FlowCase{"Both_PlainTextSelected_Whole", KEYEXCHANGE_FLOW_BOTH, INT_MAX, 0,
                             KEYEXCHANGE_FLOW_PLAINTEXT},
                    FlowCase{"Both_ReceiverRequiresRC4_ByteByByte", KEYEXCHANGE_FLOW_BOTH, 1,
                             KEYEXCHANGE_FLOW_PE, KEYEXCHANGE_FLOW_PE},
                    FlowCase{"Both_ReceiverRequiresRC4_Whole", KEYEXCHANGE_FLOW_BOTH, INT_MAX,
                             KEYEXCHANGE_FLOW_PE, KEYEXCHANGE_FLOW_PE}),
    [](const testing::TestParamInfo<FlowCase>& info) { return std::string(info.param.name); });

TEST(KeyExchangeTest, AReceiverWithoutTheTorrentRefusesAndStaysFailed) {
    MemoryLink link;
    Served served{{infoHash('a'), infoHash('c')}};
    KeyExchangeTorrents torrents = served.torrents();
    ASSERT_EQ(link.initiator.startInitiator(KEYEXCHANGE_FLOW_PE, infoHash('b')), 1);
    ASSERT_EQ(KeyExchange_StartReceiver(link.receiver.exchange, &torrents), 1);
    // Served lacks 'b', so the receiver fails. Afterwards a further Step consumes nothing and
    // returns 0, and no ciphers are handed out.
    EXPECT_FALSE(link.run(INT_MAX));
    EXPECT_TRUE(link.receiver.said("Unable to find content match - connection closed"));
    EXPECT_EQ(KeyExchange_HasFailed(link.receiver.exchange), 1);
    int consumed = -1;
    uint8_t byte = 0;
    EXPECT_EQ(KeyExchange_Step(link.receiver.exchange, &byte, 1, &consumed), 0);
    EXPECT_EQ(consumed, 0);
    Rc4 *input = nullptr, *output = nullptr;
    int encrypted = 0;
    EXPECT_EQ(KeyExchange_GetCiphers(link.receiver.exchange, &input, &output, &encrypted), 0);
}

TEST(KeyExchangeTest, AReceiverRefusesAnInitiatorProvidingNothingItMaySelect) {
    // Each case pairs an initiator that offers only what the receiver may not select; the receiver
    // refuses with the given text and the initiator never finishes.
    struct Case {
        int initiator, receiver;
        const char* refusal;
    } cases[] = {
        {KEYEXCHANGE_FLOW_PLAINTEXT, KEYEXCHANGE_FLOW_PE, "unsupported crypto (00000001)"},
        {KEYEXCHANGE_FLOW_PE, KEYEXCHANGE_FLOW_PLAINTEXT, "unsupported crypto (00000002)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal);
        MemoryLink link;
        Served served{{infoHash('b')}};
        KeyExchangeTorrents torrents = served.torrents();
        ASSERT_EQ(link.initiator.startInitiator(c.initiator, infoHash('b')), 1);
        ASSERT_EQ(KeyExchange_SetReceiverFlows(link.receiver.exchange, c.receiver), 1);
        ASSERT_EQ(KeyExchange_StartReceiver(link.receiver.exchange, &torrents), 1);
        EXPECT_FALSE(link.run(INT_MAX));
        EXPECT_TRUE(link.receiver.said(c.refusal)) << link.receiver.allMessages();
        EXPECT_EQ(KeyExchange_IsDone(link.initiator.exchange), 0);
    }
    End end;
    // The selection is refused for 0, for both flows together and for PE combined with 1.
    for (int flows : {0, (int)KEYEXCHANGE_FLOW_BOTH, KEYEXCHANGE_FLOW_PE | 1})
        EXPECT_EQ(KeyExchange_SetReceiverFlows(end.exchange, flows), 0) << flows;
}

TEST(KeyExchangeTest, EveryAttemptStartsAfresh) {
    // The same records serve a second attempt after a failed one.
    MemoryLink link;
    Served served{{infoHash('b')}};
    KeyExchangeTorrents torrents = served.torrents();
    // A first attempt for the unknown hash 'x' fails; the buffers and queues are then emptied so
    // the same records can be reused.
    ASSERT_EQ(link.initiator.startInitiator(KEYEXCHANGE_FLOW_PE, infoHash('x')), 1);
    ASSERT_EQ(KeyExchange_StartReceiver(link.receiver.exchange, &torrents), 1);
    EXPECT_FALSE(link.run(INT_MAX));

    for (End* end : {&link.initiator, &link.receiver}) {
        BufferIO_Reset(end->input);
        BufferIO_Reset(end->output);
    }
    link.toInitiator.clear();
    link.toReceiver.clear();
    const uint8_t* first = nullptr;
    int firstLength = 0, consumed = 0;
    ASSERT_EQ(link.initiator.startInitiator(KEYEXCHANGE_FLOW_PE, infoHash('b')), 1);
    EXPECT_EQ(link.initiator.step(), 0);
    // With no input, the first Step produces the initiator's opening message: the key bytes plus
    // up to KEYEXCHANGE_PAD_MAX bytes of padding.
    ASSERT_EQ(KeyExchange_Step(link.initiator.exchange, nullptr, 0, &consumed), 1);
    KeyExchange_GetOutput(link.initiator.exchange, &first, &firstLength);
    std::string firstKey((const char*)first, KEYEXCHANGE_KEY_BYTES);
    EXPECT_GE(firstLength, KEYEXCHANGE_KEY_BYTES);
    EXPECT_LE(firstLength, KEYEXCHANGE_KEY_BYTES + KEYEXCHANGE_PAD_MAX);
    // Step puts this message in the exchange's output rather than the buffers, so it is sent here
    // before the receiver starts.
    link.initiator.send(std::string((const char*)first, (size_t)firstLength));
    ASSERT_EQ(KeyExchange_StartReceiver(link.receiver.exchange, &torrents), 1);
    ASSERT_TRUE(link.run(INT_MAX)) << link.receiver.allMessages();
    EXPECT_EQ(link.receiver.flow(), KEYEXCHANGE_FLOW_PE);

    // A new start draws a new secret.
    ASSERT_EQ(link.initiator.startInitiator(KEYEXCHANGE_FLOW_PE, infoHash('b')), 1);
    // A restart draws a new secret, so the first key bytes must differ from the last attempt's.
    ASSERT_EQ(KeyExchange_Step(link.initiator.exchange, nullptr, 0, &consumed), 1);
    KeyExchange_GetOutput(link.initiator.exchange, &first, &firstLength);
    EXPECT_NE(std::string((const char*)first, KEYEXCHANGE_KEY_BYTES), firstKey);
}

TEST(KeyExchangeTest, AnUnknownFlowIsRefused) {
    End end;
    int consumed = 0;
    // Starting with flow 1 is accepted. The failure comes only after the peer's key has been
    // consumed, on the next Step, with an "Unsupported encryption mode" text.
    ASSERT_EQ(end.startInitiator(1, infoHash('b')), 1);
    uint8_t peerKey[KEYEXCHANGE_KEY_BYTES] = {5};
    ASSERT_EQ(KeyExchange_Step(end.exchange, nullptr, 0, &consumed), 1);
    ASSERT_EQ(KeyExchange_Step(end.exchange, peerKey, sizeof(peerKey), &consumed), 1);
    EXPECT_EQ(consumed, KEYEXCHANGE_KEY_BYTES);
    EXPECT_EQ(KeyExchange_Step(end.exchange, nullptr, 0, &consumed), 0);
    EXPECT_TRUE(end.said("Unsupported encryption mode (1)"));
}

// Steps an exchange that was never started, which the death test expects to exit with code 1.
void stepBeforeStart() {
    End end;
    int consumed = 0;
    KeyExchange_Step(end.exchange, nullptr, 0, &consumed);
}

// An IA one byte over KEYEXCHANGE_IA_MAX, which the death test expects to be fatal when the
// initiator starts.
void overlongPayload() {
    End end;
    std::string payload(KEYEXCHANGE_IA_MAX + 1, 'x');
    KeyExchange_StartInitiator(end.exchange, KEYEXCHANGE_FLOW_PE, (const uint8_t*)payload.data(),
                               (const uint8_t*)payload.data(), (int)payload.size());
}

TEST(KeyExchangeDeathTest, MisuseIsFatal) {
    // An empty pattern accepts any message; only the exit code is checked.
    EXPECT_EXIT(stepBeforeStart(), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(overlongPayload(), testing::ExitedWithCode(1), "");
}

// ---- Against a scripted peer over loopback ----------------------------------------------

struct SocketLink {
    Socket* socket = nullptr;
    End* end = nullptr;
    static int write(void* context, const uint8_t* data, int length, int* sent) {
        return Socket_Write(((SocketLink*)context)->socket, data, length, sent);
    }
    // Reads at most the remaining budget. With no budget left it returns success without touching
    // the socket, so trickle mode reads at most one byte per step; a failed socket read returns 0.
    static int read(void* context, uint8_t* buffer, int length, int* received) {
        SocketLink* link = (SocketLink*)context;
        int room = std::min(length, link->end->budget);
        *received = 0;
        if (room == 0) return 1;
        if (!Socket_Read(link->socket, buffer, room, received)) return 0;
        link->end->budget -= *received;
        return 1;
    }
};

enum Role { INITIATOR, RECEIVER };

struct PeerCase {
    const char* name;
    Role ours;
    std::string pythonArguments;        // the peer's role comes from ours unless given
    bool trickle = false;               // one byte per step on our side, one per send on its
    int expectedFlow = 0;               // 0: the exchange must fail
    const char* expectedText = nullptr; // a status text the failure gives
    int readBound = 0;                  // failures: at most this many bytes read
    bool ourTopByteZero = false;        // our public value starts with a zero byte
    int ourFlow = 0;                    // initiating: 0 for the expected flow (or "PE")
    int receiverFlows = 0;              // receiving: what we may select; 0 for the default
};

// Lets gtest print a case by its name.
std::ostream& operator<<(std::ostream& out, const PeerCase& c) {
    return out << c.name;
}

class ScriptedPeer : public testing::TestWithParam<PeerCase> {
  protected:
    // Binding to port 0 on loopback lets the system choose a free port, which GetLocalAddress
    // writes into port for the script.
    void SetUp() override {
        const uint8_t loopback[4] = {127, 0, 0, 1};
        uint8_t address[4];
        ASSERT_EQ(Socket_Create(&listener), 1);
        ASSERT_EQ(Socket_Open(listener, SOCKET_PROTOCOL_TCP), 1);
        Socket_SetTimeouts(listener, 10000, 10000, 10000);
        ASSERT_EQ(Socket_Bind(listener, loopback, 0), 1);
        ASSERT_EQ(Socket_Listen(listener), 1);
        Socket_GetLocalAddress(listener, address, &port);
    }
    void TearDown() override {
        // Joins the script's thread before the sockets it talks to are destroyed.
        if (peer.joinable()) peer.join();
        for (Socket** socket : {&listener, &connection})
            if (*socket) Socket_Destroy(socket);
    }

    void startPeer(const PeerCase& c) {
        fs::path script = fs::path(TARN_TEST_SOURCE_DIR) / "fixtures" / "keyxchg_peer.py";
        // The script takes the opposite role and hash 'b' unless the case's arguments already give
        // them.
        std::string role = c.ours == INITIATOR ? "receiver" : "initiator";
        std::string arguments = c.pythonArguments;
        if (arguments.find("--role") == std::string::npos) arguments += " --role " + role;
        if (arguments.find("--info-hash") == std::string::npos)
            arguments += " --info-hash " + hexText(infoHash('b'));
        if (c.trickle) arguments += " --trickle";
        // A case with no expected flow tells the script that a refusal is the expected outcome.
        if (!c.expectedFlow) arguments += " --expect-refusal";
        command = "/usr/bin/python3 " + script.string() + " --port " + std::to_string(port) + " " +
                  arguments;
        // std::system blocks until the script exits, so it runs on a thread while Accept waits
        // here for the connection; status holds its return value, which must be 0.
        peer = std::thread([this] { status = std::system(command.c_str()); });
        ASSERT_EQ(Socket_Accept(listener, &connection), 1) << command;
        // Nonblocking reads let each step take what has arrived, and with Nagle off small trickled
        // writes go out at once.
        Socket_SetBlocking(connection, SOCKET_MODE_NONBLOCKING);
        Socket_SetNagle(connection, 0);
    }

    // Our public value, when it must start with a zero byte: restart until
    // it does and send it.
    void startWithZeroTopByte(End& end) {
        // Each start draws a new secret, so the loop restarts until the first output byte is 0. It
        // sends that message itself because it came from Step rather than StepStream.
        for (int attempt = 0; attempt < 20000; attempt++) {
            ASSERT_EQ(end.startInitiator(KEYEXCHANGE_FLOW_PE, infoHash('b')), 1);
            int consumed = 0, length = 0;
            const uint8_t* output = nullptr;
            ASSERT_EQ(KeyExchange_Step(end.exchange, nullptr, 0, &consumed), 1);
            KeyExchange_GetOutput(end.exchange, &output, &length);
            if (output[0] == 0) {
                ASSERT_EQ(end.send(std::string((const char*)output, (size_t)length)), 1);
                return;
            }
        }
        FAIL() << "no public value with a zero top byte";
    }

    // Steps until the exchange ends, waiting for bytes when a step did not
    // get on.
    void exchange(End& end, bool trickle) {
        SocketSet* readable = nullptr;
        SocketSet_Create(&readable);
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
        while (!KeyExchange_IsDone(end.exchange) && Clock::now() < deadline) {
            end.budget = trickle ? 1 : INT_MAX;
            int step = end.step();
            uint64_t read = end.totalRead();
            if (!KeyExchange_StepStream(end.exchange, end.input, end.output, &end.transport)) break;
            // If neither the step nor the bytes read moved, it waits briefly for the socket to
            // become readable instead of spinning.
            if (end.step() == step && end.totalRead() == read) {
                int ready = 0;
                SocketSet_Clear(readable);
                SocketSet_Add(readable, connection);
                Socket_Wait(readable, nullptr, nullptr, nullptr, 20, &ready);
            }
        }
        SocketSet_Destroy(&readable);
        // Lifts the budget so that later reads are not limited.
        end.budget = INT_MAX;
    }

    // Reads until `count` bytes are held or the time is up.
    void readAtLeast(End& end, int count) {
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        // The socket is nonblocking, so a Fill may bring nothing; the short sleeps keep the loop
        // from spinning until the deadline.
        while ((int)end.held().size() < count && Clock::now() < deadline) {
            if (!BufferIO_Fill(end.input, &end.transport)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    void flushAll(End& end) {
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        // Starts at 1 so the loop runs at least once, and it ends when the output buffer is empty.
        int length = 1;
        while (length > 0 && Clock::now() < deadline) {
            ASSERT_EQ(BufferIO_Flush(end.output, &end.transport), 1);
            BufferIO_GetLength(end.output, &length);
        }
    }

    Socket *listener = nullptr, *connection = nullptr;
    int port = 0;
    std::string command;
    std::thread peer;
    int status = -1;
};

TEST_P(ScriptedPeer, Exchange) {
    const PeerCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(startPeer(c));
    End end;
    SocketLink link{connection, &end};
    end.transport = BufferTransport{&link, SocketLink::write, SocketLink::read};
    Served served{{infoHash('a'), infoHash('b')}};
    KeyExchangeTorrents torrents = served.torrents();
    if (c.ours == RECEIVER) {
        if (c.receiverFlows) {
            ASSERT_EQ(KeyExchange_SetReceiverFlows(end.exchange, c.receiverFlows), 1);
        }
        ASSERT_EQ(KeyExchange_StartReceiver(end.exchange, &torrents), 1);
    } else if (c.ourTopByteZero) {
        ASSERT_NO_FATAL_FAILURE(startWithZeroTopByte(end));
    } else {
        // Initiating: an explicit ourFlow first, else the expected flow, else PE for cases meant
        // to fail.
        int flow = c.ourFlow ? c.ourFlow : c.expectedFlow ? c.expectedFlow : KEYEXCHANGE_FLOW_PE;
        ASSERT_EQ(end.startInitiator(flow, infoHash('b')), 1);
    }
    exchange(end, c.trickle);

    if (!c.expectedFlow) {
        EXPECT_EQ(KeyExchange_HasFailed(end.exchange), 1) << end.allMessages();
        if (c.expectedText) {
            EXPECT_TRUE(end.said(c.expectedText)) << end.allMessages();
        }
        if (c.readBound) {
            EXPECT_LE(end.totalRead(), (uint64_t)c.readBound);
        }
        // Closing our end lets the script, told to expect a refusal, finish, so the join returns
        // and its status can be checked.
        Socket_Close(connection);
        peer.join();
        EXPECT_EQ(status, 0) << command;
        return;
    }
    ASSERT_TRUE(KeyExchange_IsDone(end.exchange)) << end.allMessages();
    EXPECT_EQ(end.flow(), c.expectedFlow);
    // Our handshake went as IA when we initiated; as the receiver we send it now.
    std::string after = (c.ours == RECEIVER ? handshake(infoHash('b'), OurId) : "") + TailFromUs;
    ASSERT_EQ(end.send(after), 1);
    flushAll(end);
    // The script answers with its own handshake and tail; comparing them in hex makes any mismatch
    // readable.
    std::string expected = handshake(infoHash('b'), PythonId) + TailFromPython;
    readAtLeast(end, (int)expected.size());
    EXPECT_EQ(hexText(end.held()), hexText(expected));
    peer.join();
    EXPECT_EQ(status, 0) << command;
    Socket_Close(connection);
}

// Receiving: PadA of 96 + 628 bytes is where the search for req1 gives up;
// initiating: 96 + 540 where the search for VC does.
const int ReceiverBound = KEYEXCHANGE_KEY_BYTES + KEYEXCHANGE_REQ1_LIMIT + 20;
// Used as readBound: a refused exchange must not have read more than this in total.
const int InitiatorBound = KEYEXCHANGE_KEY_BYTES + KEYEXCHANGE_VC_LIMIT + 8;

// Positional cases follow the field order name, ours, pythonArguments, trickle, expectedFlow,
// expectedText, readBound, ourTopByteZero; designated ones reach ourFlow and receiverFlows.
INSTANTIATE_TEST_SUITE_P(
    Roles, ScriptedPeer,
    testing::Values(
        // We receive.
        PeerCase{"RC4_PadC0_Trickled", RECEIVER, "--provide 2 --padc 0", true, 8},
        PeerCase{"BothProvided_PadC37_PlainChosen", RECEIVER,
                 "--provide 3 --expect-select 1 --padc 37", false, 4},
        PeerCase{"RC4_PadC512_EmptyIA_Trickled", RECEIVER, "--provide 2 --padc 512 --ia 0", true,
                 8},
        PeerCase{"Plain_EmptyIA_Trickled", RECEIVER, "--provide 1 --expect-select 1 --ia 0", true,
                 4},
        PeerCase{"RC4_EagerStream", RECEIVER, "--provide 2 --eager", false, 8},
        PeerCase{"Plain_EagerStream_EmptyIA", RECEIVER,
                 "--provide 1 --expect-select 1 --eager --ia 0", false, 4},
        PeerCase{"PadA500", RECEIVER, "--pad 500", false, 8},
        PeerCase{"PeerKeyTopByteZero_PadA511", RECEIVER, "--pad 511 --zero-top", false, 8},
        PeerCase{"PadA700_Refused", RECEIVER, "--pad 700", true, 0,
                 "Key Exchange Req1 not found in 628 bytes", ReceiverBound},
        PeerCase{"PadC600_Refused", RECEIVER, "--padc 600", false, 0,
                 "Key Exchanged failed on PadD skip (600)"},
        PeerCase{"NothingProvided_Refused", RECEIVER, "--provide 0", false, 0,
                 "Key Exchanged failed on unsupported crypto (00000000)"},
        PeerCase{"UnknownTorrent_Refused", RECEIVER, "--info-hash " + hexText(infoHash('z')), false,
                 0, "Unable to find content match - connection closed"},
        PeerCase{"Garbage_RefusedWithinBound", RECEIVER, "--role garbage --garbage 3000", true, 0,
                 "Key Exchange Req1 not found", ReceiverBound},
        // We receive and require RC4.
        PeerCase{.name = "RequiringRC4_BothProvided_RC4Chosen",
                 .ours = RECEIVER,
                 .pythonArguments = "--provide 3 --expect-select 2",
                 .expectedFlow = 8,
                 .receiverFlows = KEYEXCHANGE_FLOW_PE},
        PeerCase{.name = "RequiringRC4_PlainProvided_Refused",
                 .ours = RECEIVER,
                 .pythonArguments = "--provide 1",
                 .expectedFlow = 0,
                 .expectedText = "Key Exchanged failed on unsupported crypto (00000001)",
                 .receiverFlows = KEYEXCHANGE_FLOW_PE},
        // We initiate.
        PeerCase{"RC4_PadD0_Trickled", INITIATOR, "--expect-select 2", true, 8},
        PeerCase{"RC4_PadD37_Trickled", INITIATOR, "--expect-select 2 --padd 37", true, 8},
        PeerCase{"RC4_PadD512", INITIATOR, "--expect-select 2 --padd 512", false, 8},
        PeerCase{"Plain_PadD37_Trickled", INITIATOR, "--expect-select 1 --padd 37", true, 4},
        PeerCase{"OurKeyTopByteZero", INITIATOR, "--expect-select 2", false, 8, nullptr, 0, true},
        PeerCase{"PeerKeyTopByteZero_PadB511", INITIATOR, "--expect-select 2 --pad 511 --zero-top",
                 false, 8},
        PeerCase{"PadB600_Refused", INITIATOR, "--pad 600", true, 0,
                 "Key Exchange VC not found in 540 bytes", InitiatorBound},
        PeerCase{"SelectNeither_Refused", INITIATOR, "--select 0", false, 0,
                 "Key Exchanged failed on unsupported crypto (00000000)"},
        PeerCase{"SelectNotProvided_Refused", INITIATOR, "--select 1", false, 0,
                 "Key Exchanged failed on unsupported crypto (00000001)"},
        PeerCase{"PadD513_Refused", INITIATOR, "--padd 513", false, 0,
                 "Key Exchanged failed on PadD skip (513)"},
        PeerCase{"Garbage_RefusedWithinBound", INITIATOR, "--role garbage --garbage 3000", true, 0,
                 "Key Exchange VC not found", InitiatorBound},
        // We initiate offering both; the peer chooses.
        PeerCase{.name = "Both_PlainChosen_Trickled",
                 .ours = INITIATOR,
                 .pythonArguments = "--expect-select 3 --select 1 --padd 37",
                 .trickle = true,
                 .expectedFlow = 4,
                 .ourFlow = KEYEXCHANGE_FLOW_BOTH},
        PeerCase{.name = "Both_RC4Chosen",
                 .ours = INITIATOR,
                 .pythonArguments = "--expect-select 3 --select 2",
                 .expectedFlow = 8,
                 .ourFlow = KEYEXCHANGE_FLOW_BOTH},
        PeerCase{.name = "Both_BothChosen_Refused",
                 .ours = INITIATOR,
                 .pythonArguments = "--expect-select 3 --select 3",
                 .expectedFlow = 0,
                 .expectedText = "Key Exchanged failed on unsupported crypto (00000003)",
                 .ourFlow = KEYEXCHANGE_FLOW_BOTH}),
    [](const testing::TestParamInfo<PeerCase>& info) {
        // The role prefix keeps names such as Garbage_RefusedWithinBound, used for both roles,
        // unique, as gtest requires.
        return std::string(info.param.ours == RECEIVER ? "Receiving_" : "Initiating_") +
               info.param.name;
    });

} // namespace
