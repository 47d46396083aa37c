// A whole engine for the peer tests: a manager on its own thread with one
// torrent and its swarm, listening on 127.0.0.1.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/content.h"
#include "BASE/iplist.h"
#include "BASE/manager.h"
#include "runtime/bitfield.h"
#include "tests/BASE/torrent_fixture.h"

namespace peers {

// Used both as the manager's bind address and as the address of every peer added with addPeer.
inline const uint8_t Loopback[4] = {127, 0, 0, 1};

// TARN_TEST_CONSOLE=1 shows the engine's diagnostics while a test runs.
inline void consoleIfAsked() {
    // Only a value starting with '1' turns the console on; it is OR'ed into the current options,
    // so the other options stay as they were.
    const char* asked = std::getenv("TARN_TEST_CONSOLE");
    if (asked && asked[0] == '1') Core_SetOptions(nullptr, Core_GetOptions() | CORE_OPTION_CONSOLE);
}

struct EngineOptions {
    int fast = 1;            // the engine's setting and the tracker's "UseFast"
    int fastFromTracker = 0; // 1: only the tracker's replies enable it
    int outgoingFlows = 0;   // 0: the engine's
};

class TestEngine {
  public:
    Manager* manager = nullptr;
    ManagerObject* object = nullptr;
    Base* base = nullptr;
    BitBase* swarm = nullptr;

    // The manager gets its peer ops, bind address and fast setting before the object is added, and
    // the swarm is attached to that object's base. Fast is offered directly only when it is not
    // left to the tracker. The save folder is saveFolder and the proposed folder concatenated with
    // no separator added between them.
    TestEngine(const std::string& torrentPath, const std::string& saveFolder,
               EngineOptions options = EngineOptions()) {
        consoleIfAsked();
        Manager_Create(&manager);
        Manager_SetPeerOps(manager, BitBase_ManagerOps());
        Manager_SetBindAddress(manager, Loopback);
        Manager_SetFastExtension(manager, options.fast);
        Manager_AddObject(manager, &object);
        Manager_GetObjectBase(manager, object, &base);
        EXPECT_EQ(BitBase_Attach(base, &swarm), 1);
        if (!options.fastFromTracker) BitBase_SetFastOffered(swarm, options.fast);
        BitBase_SetOutgoingFlows(swarm, options.outgoingFlows);
        Content* content = Base_GetContent(base);
        EXPECT_EQ(Content_SetSource(content, CONTENT_SOURCE_FILE, torrentPath.c_str()), 1);
        EXPECT_EQ(Content_Load(content), 1);
        // Loading proposes a folder of the torrent's own (multi-file torrents).
        char proposed[CONTENT_TEXT_SIZE] = "";
        Content_GetSaveFolder(content, proposed, sizeof proposed);
        EXPECT_EQ(Content_SetSaveFolder(content, (saveFolder + proposed).c_str()), 1);
        EXPECT_EQ(Content_Prepare(content, 1), 1);
    }
    // The object is released before the manager that owns it is destroyed.
    ~TestEngine() {
        Manager_ReleaseObject(manager, &object);
        Manager_Destroy(&manager);
    }

    // Without the engine thread: the test drives passes with step().
    void startManual() { ASSERT_EQ(Base_SetRunning(base, 1), 1); }
    // Every pass must return 1, with a 1 ms pause between passes.
    void step(int passes = 1) {
        for (int i = 0; i < passes; i++) {
            ASSERT_EQ(Manager_Step(manager), 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // The manager is set running before the base.
    void start() {
        ASSERT_EQ(Manager_SetRunning(manager, 1), 1);
        ASSERT_EQ(Base_SetRunning(base, 1), 1);
    }
    // Polls up to 2000 times at 5 ms, about 10 seconds, until a listen port is reported; returns 0
    // if none ever is.
    int port() {
        int port = 0;
        for (int i = 0; i < 2000 && !Manager_GetListenPort(manager, &port); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return port;
    }
    int connectionCount() {
        int count = 0;
        BitBase_GetConnectionCount(swarm, &count);
        return count;
    }
    void addPeer(int port) {
        IPListMember* member = nullptr;
        ASSERT_EQ(IPList_Add(Base_GetIPList(base), &member, IPLIST_PEER, Loopback, port), 1);
    }
    int64_t left() {
        int64_t value = -1;
        Content_GetLeft(Base_GetContent(base), &value);
        return value;
    }
    // A missing or zero-size have field counts as incomplete, even though an empty field could
    // pass as full.
    int complete() {
        BitField* have = nullptr;
        Content_GetHave(Base_GetContent(base), &have);
        return have && have->Size > 0 && BitField_IsFull(have);
    }
    // Waits until the content is complete; 0 after `seconds`.
    int waitComplete(double seconds) {
        // Besides a full have field, a completion time must also be recorded; the check repeats
        // every 20 ms and returns 1 as soon as both hold.
        auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds((int64_t)(seconds * 1000));
        while (std::chrono::steady_clock::now() < until) {
            if (complete() && Time_WasSet(Base_GetCompletionTime(base))) return 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }
    // Stops only the manager; the base's running flag is left as it was.
    void stop() { Manager_SetRunning(manager, 0); }
};

} // namespace peers
