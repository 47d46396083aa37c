// Two engines over 127.0.0.1 that learn of each other from a scripted
// tracker: its "X-TrackerParam: UseFast" reply header decides whether their
// connections use the fast extension.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "BASE/bitpeer.h"
#include "BASE/bitpeer_record.h"
#include "BASE/tracker.h"
#include "tests/BASE/peer_engine.h"
#include "tests/support/scripted_tracker.h"

namespace {

using fixture::TorrentSpec;
using tracker_test::ScriptedTracker;

// One scripted tracker reply: header is added unchanged after the reply's headers, so it carries
// its own CRLF. expectFast is both the value BitBase_GetFastOffered must report afterwards and
// whether any connection may use the fast extension.
struct FastCase {
    const char* name;
    const char* header; // extra reply header
    int expectFast;
};

class TrackerFastTest : public testing::TestWithParam<FastCase> {};

// Polls the engine's tracker every 10 ms for up to `seconds`; returns 1 once its state is neither
// TRACKER_STARTING nor TRACKER_IDLE, that is once a reply was read, and 0 on timeout.
int trackerAnswered(peers::TestEngine& engine, double seconds) {
    auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds((int64_t)(seconds * 1000));
    while (std::chrono::steady_clock::now() < until) {
        // Starting from TRACKER_STARTING means a call that leaves the value unchanged counts as
        // not yet answered.
        int state = TRACKER_STARTING;
        Tracker_GetState(Base_GetTracker(engine.base), &state);
        if (state != TRACKER_STARTING && state != TRACKER_IDLE) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

// Connections of the swarm, and those of them that use the fast extension.
void countConnections(BitBase* swarm, int* connected, int* fast) {
    // Adds to the caller's counters rather than resetting them, so the caller must zero them
    // first.
    BitBaseMember* member = nullptr;
    for (int more = BitBase_FirstMember(swarm, &member); more;
         more = BitBase_NextMember(swarm, member, &member)) {
        BitPeer* peer = nullptr;
        BitBase_GetMemberPeer(swarm, member, &peer);
        if (!peer || !peer->HasPeerID) continue; // the handshake is done
        ++*connected;
        *fast += peer->Fast;
    }
}

// Waits for the leecher to complete, noting the most connections seen in
// each swarm and how many of them use the fast extension.
int watchTransfer(peers::TestEngine& seed, peers::TestEngine& leech, int counts[2][2]) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Index 0 is the seed and 1 the leecher, both here and in counts.
    peers::TestEngine* engines[2] = {&seed, &leech};
    while (std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 2; i++) {
            int connected = 0, fast = 0;
            countConnections(engines[i]->swarm, &connected, &fast);
            // Keeping the maxima means a connection seen in any poll still counts even if it is
            // gone by the last one.
            counts[i][0] = std::max(counts[i][0], connected);
            counts[i][1] = std::max(counts[i][1], fast);
        }
        // Both the complete flag and a set completion time are needed before the watch ends;
        // polling is every 2 ms for up to 60 seconds.
        if (leech.complete() && Time_WasSet(Base_GetCompletionTime(leech.base))) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
}

TEST_P(TrackerFastTest, TrackerHeaderDecidesTheFastExtension) {
    const FastCase& c = GetParam();
    ScriptedTracker tracker;
    fixture::TempFolder folder;
    TorrentSpec spec;
    spec.name = "clip.bin";
    spec.single = true;
    spec.pieceLength = 65536;
    spec.seed = 11;
    spec.files = {{{"clip.bin"}, 1048576 + 4321}};
    // The announce URL points at the scripted tracker, so both engines ask it for peers.
    spec.announce = tracker.url();
    std::string torrent = folder / "test.torrent";
    writeFile(torrent, fixture::encode(spec));
    std::string seedFolder = folder.folder() + "seed/", leechFolder = folder.folder() + "leech/";
    fixture::writeContent(spec, seedFolder);
    std::filesystem::create_directories(leechFolder);

    peers::EngineOptions options;
    options.fast = 1;
    options.fastFromTracker = 1;
    peers::TestEngine seed(torrent, seedFolder, options);
    peers::TestEngine leech(torrent, leechFolder, options);
    // With fastFromTracker set, options.fast alone does not make a swarm offer the extension
    // before any tracker reply.
    EXPECT_EQ(BitBase_GetFastOffered(seed.swarm), 0);
    EXPECT_EQ(BitBase_GetFastOffered(leech.swarm), 0);
    seed.start();
    int port = seed.port();
    ASSERT_GT(port, 0);
    // The reply names the seed's own loopback port as the peer, so the leecher learns where to
    // connect.
    tracker.answer(
        tracker_test::announceReply(tracker_test::compactPeer(peers::Loopback, port), c.header));
    // The seed hears its reply first, so that it already knows the tracker's
    // wish when the leecher calls.
    ASSERT_EQ(trackerAnswered(seed, 20), 1);
    leech.start();
    int counts[2][2] = {};
    int complete = watchTransfer(seed, leech, counts);
    for (int i = 0; i < 2; i++) {
        EXPECT_GE(counts[i][0], 1) << i;
        // Each side must have seen at least one finished handshake, and connections using the fast
        // extension only when the header asked for them.
        EXPECT_EQ(counts[i][1] > 0, c.expectFast == 1) << i;
    }
    EXPECT_EQ(BitBase_GetFastOffered(seed.swarm), c.expectFast);
    EXPECT_EQ(BitBase_GetFastOffered(leech.swarm), c.expectFast);
    leech.stop();
    seed.stop();
    tracker.stop();
    // Checked only after the engines and the tracker are stopped, so a failed transfer still shuts
    // everything down before the assertion aborts.
    ASSERT_EQ(complete, 1);
    std::vector<uint8_t> data = spec.content();
    // The single file lies directly in the leech folder; its bytes must equal the spec's content.
    EXPECT_TRUE(readFile(leechFolder + "clip.bin") ==
                std::string((const char*)data.data(), data.size()));
}

// AmongOthers shows that UseFast is found within a comma-separated list; OtherParams shows that
// other tokens alone leave the extension off.
INSTANTIATE_TEST_SUITE_P(
    Replies, TrackerFastTest,
    testing::Values(FastCase{"UseFast", "X-TrackerParam: UseFast\r\n", 1},
                    FastCase{"AmongOthers", "X-TrackerParam: outconn, UseFast\r\n", 1},
                    FastCase{"NoHeader", "", 0},
                    FastCase{"OtherParams", "X-TrackerParam: outconn\r\n", 0}),
    [](const testing::TestParamInfo<FastCase>& info) { return std::string(info.param.name); });

} // namespace
