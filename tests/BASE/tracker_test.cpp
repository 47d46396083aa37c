// The tracker client against scripted trackers on 127.0.0.1, with the
// engine clock injected so that intervals and the hour's wait can be walked.
#include "BASE/tracker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "BASE/iplist.h"
#include "BASE/urllist.h"
#include "net/socket.h"
#include "platform/clock.h"
#include "runtime/thread.h"
#include "runtime/vela-core.h"
#include "tests/net/http_server.h"

namespace {

using http_test::ScriptedServer;

// Engine clock in milliseconds: SetUp installs fakeTick as the tick source and resets it,
// advance() moves it, TearDown removes the source.
uint64_t fakeNowMs = 0;
uint64_t fakeTick() {
    return fakeNowMs;
}

// The port fillInfo announces; in the compact peer lists below it appears as the bytes 0x1A 0xE1.
const int OwnPort = 6881;

// Builds an HTTP/1.0 200 reply with an exact Content-Length; extraHeader must end in CRLF itself,
// since the blank line follows it directly. A 26-byte body gives "Content-Length: 26".
std::string reply(const std::string& body, const std::string& extraHeader = "") {
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extraHeader + "\r\n" + body;
}

// Bencode string framing: "abc" becomes "3:abc".
std::string bstr(const std::string& text) {
    return std::to_string(text.size()) + ":" + text;
}

// A port of 127.0.0.1 where nobody listens.
int closedPort() {
    // Binding to port 0 lets the system pick a free port; reading it back and destroying the
    // socket leaves a port where connects are refused.
    Socket* probe;
    Socket_Create(&probe);
    Socket_Open(probe, SOCKET_PROTOCOL_TCP);
    Socket_Bind(probe, http_test::Loopback, 0);
    uint8_t address[4];
    int port = 0;
    Socket_GetLocalAddress(probe, address, &port);
    Socket_Destroy(&probe);
    return port;
}

// Values fillInfo copies into every announce; tests change complete and hash between announces to
// steer the request.
struct Figures {
    uint8_t hash[20];
    int complete = 0;
    int64_t outgoing = 7;
    uint64_t reliableRead = 9;
};

// The tracker's callback for announce data, reached with &figures as context. left is 1000 while
// incomplete and 0 once complete; key 0xBEEF is sent as 0000BEEF.
int fillInfo(void* context, TrackerAnnounceInfo* info) {
    Figures* figures = (Figures*)context;
    std::memcpy(info->infoHash, figures->hash, 20);
    std::memcpy(info->peerId, "-ZB0081-abcdefghijkl", 20);
    info->key = 0xBEEF;
    info->port = OwnPort;
    info->left = figures->complete ? 0 : 1000;
    info->complete = figures->complete;
    info->incoming = 5;
    info->outgoing = figures->outgoing;
    info->bitConfirm = 11;
    info->reliableRead = figures->reliableRead;
    String_Copy(info->userAgent, "TestAgent/1", TRACKER_AGENT_SIZE);
    info->ownAddressCount = 1;
    const uint8_t own[4] = {10, 1, 2, 3};
    std::memcpy(info->ownAddresses[0], own, 4);
    return 1;
}

class TrackerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fakeNowMs = 0; // the engine clock starts with the machine
        Platform_SetTickSource(fakeTick);
        // Hash bytes 0x41 onward are the letters A to T, so the escaped hash stays readable in
        // request lines.
        for (int i = 0; i < 20; i++)
            figures.hash[i] = (uint8_t)(0x41 + i);
        URLList_Create(&urls);
        IPList_Create(&peers);
        Tracker_Create(&tracker);
        // fillInfo gets &figures as its context, so changes to figures show up in the next
        // announce.
        TrackerParent parent = {urls, peers, nullptr, fillInfo, &figures};
        Tracker_SetParent(tracker, &parent);
    }
    void TearDown() override {
        Tracker_Destroy(&tracker);
        IPList_Destroy(&peers);
        URLList_Delete(&urls);
        Platform_SetTickSource(nullptr);
    }

    int state() {
        // Starts at -1 so a call that writes nothing stays visible.
        int value = -1;
        Tracker_GetState(tracker, &value);
        return value;
    }
    std::string status() {
        char text[TRACKER_TEXT_SIZE];
        Tracker_GetStatusText(tracker, text, sizeof text);
        return text;
    }
    int interval() {
        int value = -1;
        Tracker_GetInterval(tracker, &value);
        return value;
    }
    int peerCount() {
        int count = 0;
        IPList_GetCount(peers, &count);
        return count;
    }
    // Steps index entries forward from the first and reads that entry's counter, which the
    // demotion tests treat as the tracker's rank.
    int rankOf(int index) {
        URLListEntry* entry = nullptr;
        URLList_GetFirst(urls, &entry);
        for (int i = 0; i < index; i++)
            URLList_GetNext(urls, entry, &entry);
        int rank = -1;
        URLList_GetCounter(urls, entry, &rank);
        return rank;
    }
    // Steps until `done` holds, within a bounded number of steps.
    template <typename Done> bool stepUntil(Done done) {
        // Thread_Sleep(0) yields between steps so the scripted server thread can run; after 20000
        // steps the condition is checked once more and that result returned.
        for (int i = 0; i < 20000; i++) {
            if (done()) return true;
            Tracker_Process(tracker);
            Thread_Sleep(0);
        }
        return done();
    }
    // Steps until one announce has ended: new status lines, the last of
    // them neither the announce's start nor its reading.
    bool announceOnce() {
        // Only status lines added after this count mark progress, so an earlier final status
        // cannot end the wait at once.
        int before = 0;
        Tracker_GetStatusCount(tracker, &before);
        return stepUntil([&] {
                   int count = 0;
                   Tracker_GetStatusCount(tracker, &count);
                   std::string text = status();
                   // rfind(prefix, 0) == 0 is a prefix test: the announce is over once the newest
                   // line no longer begins with Contacting or Processing.
                   return count > before && text.rfind("Contacting", 0) != 0 &&
                          text.rfind("Processing", 0) != 0;
               }) &&
               settle();
    }
    // A few more steps so the machine returns to choosing.
    bool settle() {
        // Always returns true so it can be chained with && after stepUntil.
        for (int i = 0; i < 5; i++)
            Tracker_Process(tracker);
        return true;
    }
    // Moves only the fake clock; nothing reacts until the next Tracker_Process.
    void advance(int seconds) { fakeNowMs += (uint64_t)seconds * 1000; }

    Figures figures;
    URLList* urls = nullptr;
    IPList* peers = nullptr;
    Tracker* tracker = nullptr;
};

TEST_F(TrackerTest, StartsIdleWithDefaults) {
    EXPECT_EQ(state(), TRACKER_IDLE);
    EXPECT_EQ(status(), "Initialized");
    EXPECT_EQ(Tracker_IsActive(tracker), 0);
}

struct ReplyCase {
    const char* name;
    std::string body;
    int peers;          // members in the IPList afterwards
    int interval;       // after the reply
    const char* status; // final status line
    int state;          // after the reply
    const char* reason; // stored failure reason
};

std::string compact(std::initializer_list<int> bytes) {
    std::string text;
    for (int b : bytes)
        text.push_back((char)b);
    return text;
}

// Thirteen compact bytes make two 6-byte entries, the stray last byte ignored. An interval of 10
// is raised to 30. Dictionary peers may carry extra keys. Of four entries, the three on OwnPort
// are dropped, though the status counts all four received. A failure reason and an undecodable
// body both count as failures: the state stays TRACKER_STARTING with a 30-second interval, and
// only the former stores a reason.
const ReplyCase ReplyCases[] = {
    {"ThirteenCompactBytesGiveTwoPeers",
     "d8:intervali1800e5:peers" +
         bstr(compact({10, 0, 0, 1, 0x1A, 0xE1, 10, 0, 0, 2, 0x1A, 0xE2, 99})) + "e",
     2, 1800, "Received 2 peers.", TRACKER_LEECHING, ""},
    {"IntervalTenBecomesThirty", "d8:intervali10e5:peers0:e", 0, 30, "Peer list is empty!",
     TRACKER_LEECHING, ""},
    {"DictionaryPeers",
     "d8:intervali60e5:peersld2:ip8:10.0.0.77:peer id20:aaaaaaaaaaaaaaaaaaaa4:porti7000eed2:ip"
     "8:10.0.0.84:porti7001e5:extrai1eeee",
     2, 60, "Received 2 peers.", TRACKER_LEECHING, ""},
    {"OwnAddressesOnOwnPortAreSkipped",
     "d8:intervali60e5:peers" +
         bstr(compact({127, 0, 0, 1, 0x1A, 0xE1, 127, 9, 8, 7, 0x1A, 0xE1,
                       10,  1, 2, 3, 0x1A, 0xE1, 127, 0, 0, 1, 0x1A, 0xE2})) +
         "e",
     1, 60, "Received 4 peers.", TRACKER_LEECHING, ""},
    {"FailureReasonIsABadReply", "d14:failure reason9:not todaye", 0, 30,
     "Tracker returned failure (1 time) interval changed from 30 secs to 30 secs.",
     TRACKER_STARTING, "not today"},
    {"UndecodableBodyIsABadReply", "this is not bencode", 0, 30,
     "Tracker returned failure (1 time) interval changed from 30 secs to 30 secs.",
     TRACKER_STARTING, ""},
};

class TrackerReplyTest : public TrackerTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(TrackerReplyTest, ReplyIsRead) {
    const ReplyCase& c = GetParam();
    ScriptedServer server;
    URLList_Add(urls, server.url("/announce").c_str());
    // The server answers with this one scripted reply, and the request it received is kept in
    // server.requests.
    server.answerEach({reply(c.body)});
    Tracker_SetActive(tracker, 1);
    ASSERT_TRUE(announceOnce());
    server.join();
    EXPECT_EQ(peerCount(), c.peers);
    EXPECT_EQ(interval(), c.interval);
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(state(), c.state);
    char reason[TRACKER_TEXT_SIZE];
    Tracker_GetFailureReason(tracker, reason, sizeof reason);
    EXPECT_STREQ(reason, c.reason);
}

INSTANTIATE_TEST_SUITE_P(Cases, TrackerReplyTest, ::testing::ValuesIn(ReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrackerTest, FirstAnnounceCarriesStartedAndEscapedHash) {
    // Byte 3 becomes %20 and byte 4 '+' becomes %2B, while the letters pass unescaped, as the
    // expected line shows.
    figures.hash[3] = 0x20;
    figures.hash[4] = '+';
    ScriptedServer server;
    URLList_Add(urls, server.url("/announce").c_str());
    server.answerEach({reply("d8:intervali60e5:peers0:e")});
    Tracker_SetActive(tracker, 1);
    ASSERT_TRUE(announceOnce());
    server.join();
    ASSERT_EQ(server.requests.size(), 1u);
    const std::string& request = server.requests[0];
    // The request line is everything before the first CRLF.
    std::string line = request.substr(0, request.find("\r\n"));
    // The first announce sends uploaded and downloaded 0, left 1000 from figures, the key as eight
    // hex digits, compact=1 and event=started.
    EXPECT_EQ(line, "GET /announce?info_hash=ABC%20%2BFGHIJKLMNOPQRST"
                    "&peer_id=-ZB0081-abcdefghijkl&port=6881&uploaded=0&downloaded=0"
                    "&left=1000&key=0000BEEF&compact=1&event=started HTTP/1.0")
        << request;
    EXPECT_NE(request.find("User-Agent: TestAgent/1\r\n"), std::string::npos);
}

// Announcing: the steps that need the engine's passes, not the waits between.
TEST_F(TrackerTest, AnnouncingFromContactUntilTheReplyIsRead) {
    ScriptedServer server;
    URLList_Add(urls, server.url("/announce").c_str());
    server.answerEach({reply("d8:intervali60e5:peers0:e")});
    EXPECT_EQ(Tracker_IsAnnouncing(tracker), 0);
    Tracker_SetActive(tracker, 1);
    // Between sending and reading, Tracker_IsAnnouncing reports 1; after the reply it falls back
    // to 0.
    ASSERT_TRUE(stepUntil([&] { return status().rfind("Contacting", 0) == 0; }));
    EXPECT_EQ(Tracker_IsAnnouncing(tracker), 1);
    ASSERT_TRUE(announceOnce());
    server.join();
    EXPECT_EQ(state(), TRACKER_LEECHING);
    EXPECT_EQ(Tracker_IsAnnouncing(tracker), 0) << status();
}

TEST_F(TrackerTest, QuestionMarkAtTheEndIsNotDoubled) {
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/announce?", "GET /announce?info_hash="},
        {"/a?x=1", "GET /a?x=1?info_hash="},
    };
    for (const auto& c : cases) {
        // Each case starts with a single URL and its own server.
        URLList_Clear(urls);
        ScriptedServer server;
        URLList_Add(urls, server.url(c.path).c_str());
        server.answerEach({reply("d8:intervali60e5:peers0:e")});
        // From the second case on the tracker is already active, so ContactNow is what makes it
        // announce again at once.
        Tracker_ContactNow(tracker);
        Tracker_SetActive(tracker, 1);
        ASSERT_TRUE(announceOnce());
        server.join();
        ASSERT_EQ(server.requests.size(), 1u);
        EXPECT_EQ(server.requests[0].rfind(c.expected, 0), 0u) << server.requests[0];
    }
}

TEST_F(TrackerTest, TrackerParamAsksForNamedStatisticsOnly) {
    ScriptedServer server;
    URLList_Add(urls, server.url("/announce").c_str());
    // Tokens are split on commas and spaces: OutConn and ReliableRead are asked for, InConnX does
    // not name InConn, and bitconfirm is not named.
    server.answerEach({reply("d8:intervali60e5:peers0:e",
                             "X-TrackerParam: outconn, ReliableRead,UseFast InConnX\r\n"),
                       reply("d8:intervali60e5:peers0:e")});
    Tracker_SetActive(tracker, 1);
    ASSERT_TRUE(announceOnce());
    EXPECT_EQ(Tracker_UseFast(tracker), 1);
    char params[TRACKER_TEXT_SIZE];
    Tracker_GetParameters(tracker, params, sizeof params);
    EXPECT_STREQ(params, "outconn, ReliableRead,UseFast InConnX");
    Tracker_ContactNow(tracker);
    ASSERT_TRUE(announceOnce());
    server.join();
    ASSERT_EQ(server.requests.size(), 2u);
    // The first request went out before any header was heard, so it carries no extra statistics.
    EXPECT_EQ(server.requests[0].find("OutConn"), std::string::npos);
    const std::string& second = server.requests[1];
    std::string line = second.substr(0, second.find("\r\n"));
    // OutConn=7 and reliableread=9 are figures.outgoing and figures.reliableRead; the second
    // announce is a plain one, so it carries no event.
    EXPECT_NE(line.find("&compact=1&OutConn=7&reliableread=9 HTTP"), std::string::npos) << line;
    for (const char* absent : {"InConn", "bitconfirm", "event="})
        EXPECT_EQ(line.find(absent), std::string::npos) << absent;
    // The second reply had no header: the parameters are gone.
    EXPECT_EQ(Tracker_UseFast(tracker), 0);
}

// Three announces: started while leeching, completed with left=0 once figures.complete is set, and
// stopped when made inactive, ending idle.
TEST_F(TrackerTest, CompletionSendsCompletedThenSeeds) {
    ScriptedServer server;
    URLList_Add(urls, server.url("/announce").c_str());
    const std::string ok = reply("d8:intervali1800e5:peers0:e");
    server.answerEach({ok, ok, ok});
    Tracker_SetActive(tracker, 1);
    ASSERT_TRUE(announceOnce());
    EXPECT_EQ(state(), TRACKER_LEECHING);
    // fillInfo now reports left 0, which turns the next announce into event=completed.
    figures.complete = 1;
    Tracker_ContactNow(tracker);
    ASSERT_TRUE(announceOnce());
    EXPECT_EQ(state(), TRACKER_SEEDING);
    Tracker_SetActive(tracker, 0);
    // Going inactive after a successful start makes the tracker announce event=stopped before it
    // turns idle.
    ASSERT_TRUE(stepUntil([&] { return state() == TRACKER_IDLE; }));
    server.join();
    ASSERT_EQ(server.requests.size(), 3u);
    EXPECT_NE(server.requests[0].find("&event=started"), std::string::npos);
    EXPECT_NE(server.requests[1].find("&left=0&key=0000BEEF&compact=1&event=completed"),
              std::string::npos);
    EXPECT_NE(server.requests[2].find("&event=stopped"), std::string::npos);
    EXPECT_EQ(status(), "Tracker idle...");
}

TEST_F(TrackerTest, StopDuringAnAnnounceSendsStoppedNext) {
    ScriptedServer server;
    URLList_Add(urls, server.url("/announce").c_str());
    const std::string ok = reply("d8:intervali60e5:peers0:e");
    server.answerEach({ok, ok});
    Tracker_SetActive(tracker, 1);
    ASSERT_TRUE(announceOnce());
    Tracker_ContactNow(tracker);
    ASSERT_TRUE(stepUntil([&] { return status().rfind("Contacting", 0) == 0; }));
    // The plain announce is queued, not yet sent: the stop replaces it.
    Tracker_SetActive(tracker, 0);
    // Two requests in all show the stopped announce took the queued one's place rather than
    // following it.
    ASSERT_TRUE(stepUntil([&] { return state() == TRACKER_IDLE; }));
    server.join();
    ASSERT_EQ(server.requests.size(), 2u);
    EXPECT_NE(server.requests[1].find("&event=stopped"), std::string::npos) << server.requests[1];
    EXPECT_EQ(status(), "Tracker idle...");
}

// Nothing listens on the closed port, so the started announce fails and the state stays
// TRACKER_STARTING; one Process step after going inactive is enough to reach idle with nothing
// sent.
TEST_F(TrackerTest, StopBeforeStartedSucceededContactsNoTracker) {
    URLList_Add(urls, ("http://127.0.0.1:" + std::to_string(closedPort()) + "/a").c_str());
    Tracker_SetActive(tracker, 1);
    ASSERT_TRUE(announceOnce());
    EXPECT_EQ(state(), TRACKER_STARTING);
    Tracker_SetActive(tracker, 0);
    Tracker_Process(tracker);
    EXPECT_EQ(state(), TRACKER_IDLE);
    EXPECT_EQ(status(), "Never contacted tracker - set to idle...");
}

// Each failure sets a 30-second retry; the failure count reads 1, 2 and then 0, as the third
// failure moves on from the dead tracker.
TEST_F(TrackerTest, ThreeFailuresDemoteToTheNextTrackerWhichHearsStarted) {
    ScriptedServer server;
    URLList_Add(urls, ("http://127.0.0.1:" + std::to_string(closedPort()) + "/dead").c_str());
    URLList_Add(urls, server.url("/live").c_str());
    server.answerEach({reply("d8:intervali60e5:peers0:e")});
    Tracker_SetActive(tracker, 1);
    for (int failure = 1; failure <= 3; failure++) {
        ASSERT_TRUE(announceOnce());
        EXPECT_EQ(interval(), 30);
        int failures = -1;
        Tracker_GetFailures(tracker, &failures);
        EXPECT_EQ(failures, failure % 3);
        // Nothing goes out before the retry interval has passed.
        advance(29);
        settle();
        EXPECT_NE(status().rfind("Contacting", 0), 0u);
        advance(1);
    }
    // The dead tracker now has rank 1, and the live one gets event=started as its first announce.
    EXPECT_EQ(rankOf(0), 1);
    EXPECT_EQ(state(), TRACKER_STARTING);
    ASSERT_TRUE(announceOnce());
    server.join();
    // A single request shows the dead tracker never reached the server.
    ASSERT_EQ(server.requests.size(), 1u);
    EXPECT_EQ(server.requests[0].rfind("GET /live?info_hash=", 0), 0u);
    EXPECT_NE(server.requests[0].find("&event=started"), std::string::npos);
    EXPECT_EQ(state(), TRACKER_LEECHING);
}

// With its only tracker failed three times, the next steps set a 3600-second wait and reset its
// rank to 0; 3599 seconds are not enough, and at 3600 two Process steps start a new Starting
// contact.
TEST_F(TrackerTest, AllDemotedWaitAnHourWithRanksCleared) {
    URLList_Add(urls, ("http://127.0.0.1:" + std::to_string(closedPort()) + "/dead").c_str());
    Tracker_SetActive(tracker, 1);
    for (int failure = 1; failure <= 3; failure++) {
        ASSERT_TRUE(announceOnce());
        advance(30);
    }
    EXPECT_EQ(rankOf(0), 1);
    settle();
    EXPECT_EQ(status(), "Unable to contact a valid tracker - retry set to 60 minutes.");
    EXPECT_EQ(interval(), 3600);
    EXPECT_EQ(rankOf(0), 0);
    advance(3599);
    settle();
    EXPECT_EQ(status(), "Unable to contact a valid tracker - retry set to 60 minutes.");
    advance(1);
    Tracker_Process(tracker);
    Tracker_Process(tracker);
    EXPECT_EQ(status(), "Contacting tracker, notify of status 'Starting'...");
}

// Failure-reason replies count like unreachable trackers: after three, the entry's flag reads 0,
// and 1 once the hour's wait is set.
TEST_F(TrackerTest, BadRepliesAlsoClearTheFlagAndAnEmptyListWaitsAnHour) {
    ScriptedServer server;
    URLList_Add(urls, server.url("/announce").c_str());
    const std::string bad = reply("d14:failure reason4:nopee");
    server.answerEach({bad, bad, bad});
    Tracker_SetActive(tracker, 1);
    for (int failure = 1; failure <= 3; failure++) {
        ASSERT_TRUE(announceOnce());
        advance(30);
    }
    server.join();
    URLListEntry* entry;
    URLList_GetFirst(urls, &entry);
    int flag = -1;
    URLList_GetFlag(urls, entry, &flag);
    EXPECT_EQ(flag, 0);
    settle();
    EXPECT_EQ(status(), "Unable to contact a valid tracker - retry set to 60 minutes.");
    URLList_GetFlag(urls, entry, &flag);
    EXPECT_EQ(flag, 1);
}

TEST_F(TrackerTest, AnnounceThatWouldPassTheLimitIsNotSent) {
    ScriptedServer server;
    URLList_Add(urls, server.url("/announce").c_str());
    // A 300-byte tracker id escapes to 900 characters: too long to announce.
    std::string id(300, '\xFF');
    // The tracker id from this reply is sent back in later announces.
    server.answerEach({reply("d10:tracker id" + bstr(id) + "8:intervali60e5:peers0:e")});
    Tracker_SetActive(tracker, 1);
    ASSERT_TRUE(announceOnce());
    server.join();
    EXPECT_EQ(state(), TRACKER_LEECHING);
    Tracker_ContactNow(tracker);
    ASSERT_TRUE(announceOnce());
    // The server accepted only the first connection, so the oversized second announce was counted
    // as a failed contact without being sent.
    EXPECT_EQ(server.accepted, 1);
    int failures = 0;
    Tracker_GetFailures(tracker, &failures);
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(status().rfind("Failed to contact tracker (1 time)", 0), 0u) << status();
}

TEST_F(TrackerTest, OversizedReplyIsAFailure) {
    ScriptedServer server;
    URLList_Add(urls, server.url("/announce").c_str());
    // The peers string alone is TRACKER_REPLY_LIMIT bytes, so with its framing the body is over
    // the limit and no peers are read.
    server.answerEach({reply("d5:peers" + bstr(std::string(TRACKER_REPLY_LIMIT, 'x')) + "e")});
    Tracker_SetActive(tracker, 1);
    ASSERT_TRUE(announceOnce());
    server.join();
    EXPECT_EQ(peerCount(), 0);
    EXPECT_EQ(status().rfind("Failed to contact tracker (1 time)", 0), 0u) << status();
}

TEST_F(TrackerTest, PeerCountIsCapped) {
    ScriptedServer server;
    URLList_Add(urls, server.url("/announce").c_str());
    // The list's own cap is raised so that only the tracker's TRACKER_MAX_PEERS cap can limit the
    // count.
    IPList_SetMaxMembers(peers, 100000);
    std::string list;
    for (int i = 0; i < TRACKER_MAX_PEERS + 500; i++)
        list += compact({10, 5, (i >> 8) & 0xFF, i & 0xFF, 0x1A, 0xE1});
    server.answerEach({reply("d8:intervali60e5:peers" + bstr(list) + "e")});
    Tracker_SetActive(tracker, 1);
    ASSERT_TRUE(announceOnce());
    server.join();
    EXPECT_EQ(peerCount(), TRACKER_MAX_PEERS);
}

TEST_F(TrackerTest, SecondParentIsFatal) {
    TrackerParent parent = {urls, peers, nullptr, fillInfo, &figures};
    // SetUp already gave this tracker a parent, so a second Tracker_SetParent ends the process
    // with exit code 1.
    EXPECT_EXIT(Tracker_SetParent(tracker, &parent), ::testing::ExitedWithCode(1), "");
}

} // namespace
