// The tracker client against a real tracker: opentracker from Debian,
// started by the test on a free port of 127.0.0.1 with its configuration and
// whitelist in the test's own folder, and stopped by it (by its process id).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "BASE/iplist.h"
#include "BASE/tracker.h"
#include "BASE/urllist.h"
#include "net/socket.h"
#include "net/webget.h"
#include "runtime/thread.h"
#include "runtime/vela-core.h"
#include "tests/interop/processes.h"

namespace fs = std::filesystem;

namespace {

// The address the tracker's peer list is matched against in knows(), together with a peer's
// listening port.
const uint8_t Loopback[4] = {127, 0, 0, 1};

// Holds a 0x20 byte (and a "+"), which a form encoding would turn into "+".
const uint8_t InfoHash[20] = {0x12, 0x20, 0x34, 0x2B, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0,
                              0x20, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};

// The tracker serves only the hash in its whitelist.
struct RunningTracker {
    // Holds the tracker's configuration and whitelist; it is declared before server, so it is
    // built first and destroyed last.
    interop::TempFolder folder{"tarn-opentracker-"};
    interop::OpenTracker server;
    bool start(const uint8_t* listedHash = InfoHash) {
        // The whitelist gets the hash as hex text, so passing a different hash makes the tracker
        // refuse InfoHash.
        return server.start(folder.path(), {interop::hexHash(listedHash)});
    }
};

// One tracker client with its own URL list and peer list; the fields below are what fill() reports
// on each announce.
struct Announcer {
    int port;
    int complete = 0;
    uint64_t uploaded = 0;
    URLList* urls = nullptr;
    IPList* peers = nullptr;
    Tracker* tracker = nullptr;

    // Called through the parent with this object as context to fill each announce. The peer id is
    // "-ZB0081-" and the port padded to 12 digits: port 41001 gives "-ZB0081-000000041001",
    // exactly 20 bytes, copied without the terminating zero. The key is also the port, so the two
    // announcers differ in id, key and port.
    static int fill(void* context, TrackerAnnounceInfo* info) {
        Announcer* self = (Announcer*)context;
        std::memcpy(info->infoHash, InfoHash, 20);
        char id[21];
        std::snprintf(id, sizeof id, "-ZB0081-%012d", self->port);
        std::memcpy(info->peerId, id, 20);
        info->key = (uint32_t)self->port;
        info->port = self->port;
        // A 4096-byte download: incomplete reports 4096 left and 0 downloaded, complete reports
        // the reverse.
        info->left = self->complete ? 0 : 4096;
        info->downloaded = self->complete ? 4096 : 0;
        info->uploaded = self->uploaded;
        info->complete = self->complete;
        return 1;
    }

    // The URL list and peer list must exist before Tracker_SetParent, which receives them with
    // fill and this object.
    Announcer(int listenPort, const std::string& url) : port(listenPort) {
        URLList_Create(&urls);
        URLList_Add(urls, url.c_str());
        IPList_Create(&peers);
        Tracker_Create(&tracker);
        TrackerParent parent = {urls, peers, nullptr, fill, this};
        Tracker_SetParent(tracker, &parent);
    }
    // Destroys in the reverse order of creation, the tracker first, since it was given the two
    // lists.
    ~Announcer() {
        Tracker_Destroy(&tracker);
        IPList_Destroy(&peers);
        URLList_Delete(&urls);
    }

    int state() {
        // Stays -1 if Tracker_GetState does not write a state.
        int value = -1;
        Tracker_GetState(tracker, &value);
        return value;
    }
    std::string status() {
        char text[TRACKER_TEXT_SIZE];
        Tracker_GetStatusText(tracker, text, sizeof text);
        return text;
    }
    // Steps until the announce that starts now has ended.
    bool announce() {
        int before = 0;
        Tracker_GetStatusCount(tracker, &before);
        for (int i = 0; i < 20000; i++) {
            Tracker_Process(tracker);
            int count = 0;
            Tracker_GetStatusCount(tracker, &count);
            std::string text = status();
            if (count > before + 1 && text.rfind("Contacting", 0) != 0 &&
                text.rfind("Processing", 0) != 0)
                return true;
            Thread_Sleep(1);
        }
        return false;
    }
    bool knows(int peerPort) {
        IPListMember* member = nullptr;
        return IPList_Find(peers, &member, IPLIST_PEER, Loopback, peerPort) == 1;
    }
    int peerCount() {
        int count = 0;
        IPList_GetCount(peers, &count);
        return count;
    }
};

// Asks the tracker's scrape page for InfoHash and returns the body, or an empty string if the
// fetch fails. Every byte is percent-encoded, so the 0x20 and "+" bytes reach the tracker
// unchanged; 20 bytes give 60 characters.
std::string scrape(const interop::OpenTracker& server) {
    char hash[61];
    std::string escaped;
    for (uint8_t byte : InfoHash) {
        std::snprintf(hash, sizeof hash, "%%%02X", byte);
        escaped += hash;
    }
    WebGet* webget;
    WebGet_Create(&webget);
    WebGet_SetAttempts(webget, 1);
    WebGet_SetTimeout(webget, 5);
    int success = 0;
    WebGet_Fetch(webget, server.url("/scrape?info_hash=" + escaped).c_str(), 0, &success);
    const uint8_t* body = nullptr;
    uint64_t length = 0;
    WebGet_GetBody(webget, &body, &length);
    std::string text = success ? std::string((const char*)body, (size_t)length) : "";
    WebGet_Destroy(&webget);
    return text;
}

TEST(TrackerOpenTracker, TwoAnnouncersStartCompleteAndStop) {
    ASSERT_TRUE(fs::exists(interop::OpenTracker::Program))
        << "opentracker is not installed (scripts/deps)";
    RunningTracker tracker;
    ASSERT_TRUE(tracker.start()) << tracker.server.log();
    const interop::OpenTracker& server = tracker.server;
    Announcer first(41001, server.url("/announce"));
    Announcer second(41002, server.url("/announce"));

    // "started" with a 0x20 byte in the hash is accepted; the tracker lists
    // the announcer itself, which is skipped as its own address and port.
    Tracker_SetActive(first.tracker, 1);
    // Fails the test if no announce ends within the step limit.
    ASSERT_TRUE(first.announce());
    EXPECT_EQ(first.state(), TRACKER_LEECHING) << first.status();
    EXPECT_EQ(first.peerCount(), 0);

    Tracker_SetActive(second.tracker, 1);
    ASSERT_TRUE(second.announce());
    EXPECT_EQ(second.state(), TRACKER_LEECHING) << second.status();
    // The second announcer learns the first from the tracker, and only it, since its own entry is
    // skipped.
    EXPECT_TRUE(second.knows(41001));
    EXPECT_EQ(second.peerCount(), 1);

    // Forces an announce now instead of waiting for the tracker's interval, so the first learns
    // the second.
    Tracker_ContactNow(first.tracker);
    ASSERT_TRUE(first.announce());
    EXPECT_TRUE(first.knows(41002)) << first.status();

    // "completed": the tracker counts one finished download and one seed.
    first.complete = 1;
    Tracker_ContactNow(first.tracker);
    ASSERT_TRUE(first.announce());
    EXPECT_EQ(first.state(), TRACKER_SEEDING) << first.status();
    std::string counts = scrape(server);
    // Bencoded scrape counts: one seed (the first), one finished download, one leecher (the
    // second).
    EXPECT_NE(counts.find("8:completei1e10:downloadedi1e10:incompletei1e"), std::string::npos)
        << counts;

    // "stopped": both leave the swarm.
    Tracker_SetActive(first.tracker, 0);
    ASSERT_TRUE(first.announce());
    EXPECT_EQ(first.state(), TRACKER_IDLE);
    EXPECT_EQ(first.status(), "Tracker idle...");
    Tracker_SetActive(second.tracker, 0);
    ASSERT_TRUE(second.announce());
    EXPECT_EQ(second.state(), TRACKER_IDLE);
    counts = scrape(server);
    // After both stop, seeds and leechers drop to zero while the finished download stays counted.
    EXPECT_NE(counts.find("8:completei0e10:downloadedi1e10:incompletei0e"), std::string::npos)
        << counts;
}

TEST(TrackerOpenTracker, UnlistedHashIsRefusedWithItsReason) {
    ASSERT_TRUE(fs::exists(interop::OpenTracker::Program))
        << "opentracker is not installed (scripts/deps)";
    uint8_t otherHash[20];
    std::memcpy(otherHash, InfoHash, 20);
    // Flipping the last byte gives a hash that differs from InfoHash, so the tracker whitelists
    // only that hash.
    otherHash[19] ^= 0xFF;
    RunningTracker tracker;
    ASSERT_TRUE(tracker.start(otherHash)) << tracker.server.log();
    const interop::OpenTracker& server = tracker.server;
    Announcer announcer(41003, server.url("/announce"));
    Tracker_SetActive(announcer.tracker, 1);
    ASSERT_TRUE(announcer.announce());
    // A refused "started" announce leaves the client in its starting state instead of leeching.
    EXPECT_EQ(announcer.state(), TRACKER_STARTING);
    EXPECT_EQ(announcer.status().rfind("Tracker returned failure (1 time)", 0), 0u)
        << announcer.status();
    char reason[TRACKER_TEXT_SIZE];
    Tracker_GetFailureReason(announcer.tracker, reason, sizeof reason);
    EXPECT_NE(std::string(reason), "");
}

} // namespace
