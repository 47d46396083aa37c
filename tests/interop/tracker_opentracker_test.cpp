// The tracker client against a real tracker: opentracker from Debian,
// started by the test on a free port of 127.0.0.1 with its configuration and
// whitelist in the test's own folder, and stopped by it (by its process id).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "BASE/iplist.h"
#include "BASE/tracker.h"
#include "BASE/urllist.h"
#include "net/socket.h"
#include "net/webget.h"
#include "runtime/thread.h"
#include "runtime/vela-core.h"

namespace fs = std::filesystem;

namespace {

const uint8_t Loopback[4] = {127, 0, 0, 1};
const char Program[] = "/usr/bin/opentracker";

// Holds a 0x20 byte (and a "+"), which a form encoding would turn into "+".
const uint8_t InfoHash[20] = {0x12, 0x20, 0x34, 0x2B, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0,
                              0x20, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int freePort() {
    Socket* probe;
    Socket_Create(&probe);
    Socket_Open(probe, SOCKET_PROTOCOL_TCP);
    Socket_Bind(probe, Loopback, 0);
    uint8_t address[4];
    int port = 0;
    Socket_GetLocalAddress(probe, address, &port);
    Socket_Destroy(&probe);
    return port;
}

bool accepting(int port) {
    Socket* probe;
    Socket_Create(&probe);
    Socket_Open(probe, SOCKET_PROTOCOL_TCP);
    Socket_SetTimeouts(probe, 500, 500, 500);
    bool connected = Socket_Connect(probe, Loopback, port) == 1;
    Socket_Destroy(&probe);
    return connected;
}

std::string hex(const uint8_t* bytes, int length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < length; i++) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

class OpenTracker {
  public:
    // The tracker serves only the hash in its whitelist.
    bool start(const uint8_t* listedHash = InfoHash) {
        std::random_device random;
        folder = fs::temp_directory_path() / ("tarn-opentracker-" + std::to_string(random()));
        fs::create_directories(folder);
        std::ofstream(folder / "whitelist.txt") << hex(listedHash, 20) << "\n";
        std::ofstream(folder / "opentracker.conf")
            << "access.whitelist /whitelist.txt\n"; // read inside its chroot, the folder
        for (int tries = 0; tries < 5; tries++) {
            port = freePort();
            std::string f = folder.string();
            std::string p = std::to_string(port);
            std::string command = std::string(Program) + " -i 127.0.0.1 -p " + p + " -P " + p +
                                  " -d " + f + " -f " + f + "/opentracker.conf >>" + f +
                                  "/out.log 2>&1 & echo $! >" + f + "/pid";
            if (std::system(command.c_str()) != 0) continue;
            for (int wait = 0; wait < 100 && !accepting(port); wait++)
                Thread_Sleep(50);
            if (accepting(port)) return true;
            stop();
        }
        return false;
    }
    void stop() {
        std::string pid = readFile(folder / "pid");
        int id = std::atoi(pid.c_str());
        if (id > 0) std::system(("kill " + std::to_string(id) + " 2>/dev/null").c_str());
        fs::remove(folder / "pid");
    }
    ~OpenTracker() {
        stop();
        std::error_code ignored;
        if (!folder.empty()) fs::remove_all(folder, ignored);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    fs::path folder;
    int port = 0;
};

struct Announcer {
    int port;
    int complete = 0;
    uint64_t uploaded = 0;
    URLList* urls = nullptr;
    IPList* peers = nullptr;
    Tracker* tracker = nullptr;

    static int fill(void* context, TrackerAnnounceInfo* info) {
        Announcer* self = (Announcer*)context;
        std::memcpy(info->infoHash, InfoHash, 20);
        char id[21];
        std::snprintf(id, sizeof id, "-ZB0081-%012d", self->port);
        std::memcpy(info->peerId, id, 20);
        info->key = (uint32_t)self->port;
        info->port = self->port;
        info->left = self->complete ? 0 : 4096;
        info->downloaded = self->complete ? 4096 : 0;
        info->uploaded = self->uploaded;
        info->complete = self->complete;
        return 1;
    }

    Announcer(int listenPort, const std::string& url) : port(listenPort) {
        URLList_Create(&urls);
        URLList_Add(urls, url.c_str());
        IPList_Create(&peers);
        Tracker_Create(&tracker);
        TrackerParent parent = {urls, peers, nullptr, fill, this};
        Tracker_SetParent(tracker, &parent);
    }
    ~Announcer() {
        Tracker_Destroy(&tracker);
        IPList_Destroy(&peers);
        URLList_Delete(&urls);
    }

    int state() {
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

std::string scrape(const OpenTracker& server) {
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
    ASSERT_TRUE(fs::exists(Program)) << "opentracker is not installed (scripts/deps)";
    OpenTracker server;
    ASSERT_TRUE(server.start()) << readFile(server.folder / "out.log");
    Announcer first(41001, server.url("/announce"));
    Announcer second(41002, server.url("/announce"));

    // "started" with a 0x20 byte in the hash is accepted; the tracker lists
    // the announcer itself, which is skipped as its own address and port.
    Tracker_SetActive(first.tracker, 1);
    ASSERT_TRUE(first.announce());
    EXPECT_EQ(first.state(), TRACKER_LEECHING) << first.status();
    EXPECT_EQ(first.peerCount(), 0);

    Tracker_SetActive(second.tracker, 1);
    ASSERT_TRUE(second.announce());
    EXPECT_EQ(second.state(), TRACKER_LEECHING) << second.status();
    EXPECT_TRUE(second.knows(41001));
    EXPECT_EQ(second.peerCount(), 1);

    Tracker_ContactNow(first.tracker);
    ASSERT_TRUE(first.announce());
    EXPECT_TRUE(first.knows(41002)) << first.status();

    // "completed": the tracker counts one finished download and one seed.
    first.complete = 1;
    Tracker_ContactNow(first.tracker);
    ASSERT_TRUE(first.announce());
    EXPECT_EQ(first.state(), TRACKER_SEEDING) << first.status();
    std::string counts = scrape(server);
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
    EXPECT_NE(counts.find("8:completei0e10:downloadedi1e10:incompletei0e"), std::string::npos)
        << counts;
}

TEST(TrackerOpenTracker, UnlistedHashIsRefusedWithItsReason) {
    ASSERT_TRUE(fs::exists(Program)) << "opentracker is not installed (scripts/deps)";
    uint8_t otherHash[20];
    std::memcpy(otherHash, InfoHash, 20);
    otherHash[19] ^= 0xFF;
    OpenTracker server;
    ASSERT_TRUE(server.start(otherHash)) << readFile(server.folder / "out.log");
    Announcer announcer(41003, server.url("/announce"));
    Tracker_SetActive(announcer.tracker, 1);
    ASSERT_TRUE(announcer.announce());
    EXPECT_EQ(announcer.state(), TRACKER_STARTING);
    EXPECT_EQ(announcer.status().rfind("Tracker returned failure (1 time)", 0), 0u)
        << announcer.status();
    char reason[TRACKER_TEXT_SIZE];
    Tracker_GetFailureReason(announcer.tracker, reason, sizeof reason);
    EXPECT_NE(std::string(reason), "");
}

} // namespace
