/*
 * Tests for a Base built on a four-piece torrent, with fake swarm, HTTP-source and tracker records
 * attached in place of the real network parts. SetUp creates the Base, loads the torrent, turns
 * echo on and points all three fakes' destroy counters at one shared integer. Each test sets
 * fields on the fakes, calls Base functions, then checks what the fakes recorded and what
 * LogCapture caught in the log. TearDown destroys the Base only when a test has not already done
 * so. The shape-ID and death tests also build a Manager and give the Base a parent.
 */
#include <gtest/gtest.h>

#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/manager.h"
#include "BASE/piece.h"
#include "BASE/trafshap.h"
#include "runtime/bitfield.h"
#include "tests/BASE/base_fixture.h"
#include "tests/BASE/engine_support.h"

namespace {

using engine::FakePart;
using engine::FakeTracker;

class BaseTest : public testing::Test {
  protected:
    fixture::TempFolder folder;
    Base* base = nullptr;
    FakePart swarm, web;
    FakeTracker tracker;
    // Shared by swarm, web and tracker, so it counts every record the Base releases.
    int destroyed = 0;
    void SetUp() override {
        Base_Create(&base);
        // 4 * 32768 bytes in pieces of 32768 gives exactly four pieces; the completion log line
        // shows this name cut to "movie-fil".
        engine::loadTorrent(base, folder, 32768, 4 * 32768, "movie-file.bin");
        Base_SetEcho(base, 1);
        swarm.destroyed = web.destroyed = tracker.destroyed = &destroyed;
    }
    void TearDown() override {
        // Some tests destroy the Base themselves before this runs.
        if (base) Base_Destroy(&base);
    }
    void attachAll() {
        Base_AttachPart(base, BASE_PART_SWARM, engine::fakePartOps(), &swarm);
        Base_AttachPart(base, BASE_PART_WEB, engine::fakePartOps(), &web);
        Base_AttachTracker(base, engine::fakeTrackerOps(), &tracker);
    }
    int running() {
        // Stays -1 when Base_IsRunning does not fill the flag.
        int flag = -1;
        Base_IsRunning(base, &flag);
        return flag;
    }
    int stopSignalled() {
        int signalled = 0;
        Event_Wait(Base_GetStopEvent(base), &signalled, 0, __FILE__, __LINE__);
        return signalled;
    }
};

TEST_F(BaseTest, StartAndStopAreIdempotent) {
    attachAll();
    EXPECT_EQ(stopSignalled(), 0) << "not signalled at creation";
    ASSERT_EQ(Base_SetRunning(base, 1), 1);
    // The repeated start is checked below: the swarm still saw only one running call.
    ASSERT_EQ(Base_SetRunning(base, 1), 1);
    EXPECT_EQ(running(), 1);
    EXPECT_EQ(stopSignalled(), 0);
    EXPECT_EQ(swarm.runningCalls, std::vector<int>{1}) << "a second start changes nothing";
    EXPECT_EQ(tracker.running, 1);
    ASSERT_EQ(Base_SetRunning(base, 0), 1);
    ASSERT_EQ(Base_SetRunning(base, 0), 1);
    EXPECT_EQ(swarm.runningCalls, (std::vector<int>{1, 0}));
    EXPECT_EQ(web.runningCalls, (std::vector<int>{1, 0}));
    EXPECT_EQ(stopSignalled(), 1);
    // Resets the event so the next stop's signal can be observed.
    Event_Set(Base_GetStopEvent(base), 0);
    Base_SetRunning(base, 0);
    EXPECT_EQ(stopSignalled(), 1) << "stopping a stopped torrent still signals";
    Base_Destroy(&base);
    // 3 is one destroy call each for swarm, web and tracker.
    EXPECT_EQ(destroyed, 3) << "the Base owns its parts";
}

TEST_F(BaseTest, SwitchesWhileStoppedApplyAtTheNextStart) {
    attachAll();
    // While stopped, the switch makes no running call at all; the start then passes 0 to the swarm
    // instead of 1.
    Base_SetBitPeerEnable(base, 0);
    EXPECT_TRUE(swarm.runningCalls.empty());
    Base_SetRunning(base, 1);
    EXPECT_EQ(swarm.runningCalls, std::vector<int>{0}) << "the swarm stays off";
    EXPECT_EQ(web.runningCalls, std::vector<int>{1});
    Base_SetWebPeerEnable(base, 0);
    EXPECT_EQ(web.runningCalls, (std::vector<int>{1, 0})) << "applied at once while running";
    Base_SetBitPeerEnable(base, 1);
    EXPECT_EQ(swarm.runningCalls, (std::vector<int>{0, 1}));
}

TEST_F(BaseTest, ChunkSelectionHandsOnOneOrderPerKindOfSource) {
    attachAll();
    const struct {
        int mode;
        const char* name;
        int swarmOrder, webOrder;
    } cases[] = {{0, "Sequential", 0, 0}, {1, "Random", 1, 1},           {2, "Scarcity", 2, 2},
                 {3, "Backward", 3, 3},   {5, "SequentialRanged", 5, 5}, {4, "Scissor", 3, 5},
                 {7, "Unknown", 7, 7}};
    for (const auto& c : cases) {
        LogCapture log;
        Base_SetChunkSelection(base, c.mode);
        EXPECT_TRUE(log.has(std::string("Base chunk selection set to ") + c.name + "\n")) << c.mode;
        EXPECT_EQ(swarm.order, c.swarmOrder) << c.mode;
        EXPECT_EQ(web.order, c.webOrder) << c.mode;
        int order = -1;
        Base_GetPieceOrder(base, BASE_PART_WEB, &order);
        EXPECT_EQ(order, c.webOrder);
    }
    // "Scissor" switched the priority list off.
    EXPECT_EQ(PiecePicker_SetPriority(Base_GetPiecePicker(base), 1), 1);
    SliceQueue* priority = nullptr;
    PiecePicker_GetPriorityList(Base_GetPiecePicker(base), &priority);
    EXPECT_EQ(SliceQueue_IsEmpty(priority), 1);
}

TEST_F(BaseTest, RateLimitGoesToTheSwarm) {
    attachAll();
    // Rates are cut to integers toward zero (3.9 becomes 3, 12.2 becomes 12); with the switch at 0
    // the swarm gets 0 and 0 whatever rates are given.
    Base_SetRateLimit(base, 1, 3.9, 12.2);
    EXPECT_EQ(swarm.rateLimit[0], 3);
    EXPECT_EQ(swarm.rateLimit[1], 12);
    Base_SetRateLimit(base, 0, 5, 5);
    EXPECT_EQ(swarm.rateLimit[0], 0);
    EXPECT_EQ(swarm.rateLimit[1], 0);
}

TEST_F(BaseTest, CompleteAtStartSwitchesToSeedingOnTheFirstPass) {
    attachAll();
    // An empty list marks all four pieces as had.
    engine::haveAllBut(base, {});
    LogCapture log;
    Base_SetRunning(base, 1);
    Base_Process(base);
    EXPECT_TRUE(log.has(" movie-fil: Download completed (session time ")) << log.all();
    EXPECT_TRUE(log.has("Cache efficiency at 100.00% / Usage 0.0 megs"));
    EXPECT_FALSE(log.has("Performance:")) << "nothing was read";
    EXPECT_FALSE(log.has("TrafficShape efficiency"));
    EXPECT_TRUE(log.has("Active as pure content source (seed mode)."));
    EXPECT_EQ(tracker.completions, 1);
    EXPECT_TRUE(Time_WasSet(Base_GetCompletionTime(base)));
    Base_Process(base);
    // A second pass within the same run logs nothing further.
    EXPECT_EQ(log.count("Download completed"), 1) << "once per start";
    Base_SetRunning(base, 0);
    Base_SetRunning(base, 1);
    EXPECT_FALSE(Time_WasSet(Base_GetCompletionTime(base))) << "cleared at every start";
    Base_Process(base);
    EXPECT_EQ(log.count("Download completed"), 2);
    // Three Process calls in all, each passed once to both parts.
    EXPECT_EQ(swarm.processed, 3);
    EXPECT_EQ(web.processed, 3);
}

TEST_F(BaseTest, CompletionWithTrafficWritesPerformanceAndShaperLines) {
    attachAll();
    // Totals are read, sent, confirmed, corrupt, discarded in that order; 2048k sent over 4096k
    // read gives the 0.50 ratio.
    swarm.totals = {4096 * 1024, 2048 * 1024, 4000 * 1024, 10 * 1024, 96 * 1024};
    engine::haveAllBut(base, {});
    Base_SetShapeID(base, BASE_PART_WEB, "http://127.0.0.1/a", "web");
    Base_CreateTrafficShape(base);
    LogCapture log;
    Base_SetRunning(base, 1);
    Base_Process(base);
    EXPECT_TRUE(log.has("Performance: 2048k sent / 4096k read / 4000k confirmed / 10k corrupt / "
                        "96k discarded (Ratio 0.50:1)"))
        << log.all();
    EXPECT_TRUE(log.has("TrafficShape efficiency - bitpeer(0/0 0.00) webpeer (ID "
                        "http://127.0.0.1/a 0/0 0.00)\n"));
}

TEST_F(BaseTest, NoCompletionWhilePiecesAreMissing) {
    // No parts are attached here, so only the missing piece 2 stops completion.
    LogCapture log;
    engine::haveAllBut(base, {2});
    Base_SetRunning(base, 1);
    Base_Process(base);
    EXPECT_FALSE(log.has("Download completed"));
    EXPECT_FALSE(Time_WasSet(Base_GetCompletionTime(base)));
}

TEST_F(BaseTest, ReportAtStop) {
    attachAll();
    Base_SetRunning(base, 1);
    LogCapture log;
    Base_SetRunning(base, 0);
    EXPECT_TRUE(log.has("Operational         : ")) << log.all();
    EXPECT_TRUE(log.has("Hash Failures       : 0"));
    // With every total at zero, neither transfer line is written.
    EXPECT_FALSE(log.has("WebPeer Transfer")) << "the HTTP sources moved nothing";
    EXPECT_FALSE(log.has("BitPeer Transfer"));

    // Total read is 1024k + 3072k = 4096k, so the HTTP sources' share is 25.0% and the swarm's
    // 75.0%.
    web.totals = {1024 * 1024, 0, 1024 * 1024, 0, 0};
    swarm.totals = {3 * 1024 * 1024, 512 * 1024, 3 * 1024 * 1024, 0, 0};
    // The second rate, 2048, shows as overall In 2.0k and the third, 4096, as Max In 4.0k.
    swarm.readRates = {0, 2048, 4096};
    swarm.accepted = 2;
    swarm.made = 5;
    // The report is written at stop, so a fresh start and stop is needed to see the new figures.
    Base_SetRunning(base, 1);
    log.clear();
    Base_SetRunning(base, 0);
    EXPECT_TRUE(log.has("WebPeer Transfer    : 0k sent / 1024k read / 1024k confirmed / 0k "
                        "corrupt / 0k discarded (25.0%)"))
        << log.all();
    EXPECT_TRUE(log.has("BitPeer Transfer    : 512k sent / 3072k read / 3072k confirmed / 0k "
                        "corrupt / 0k discarded (75.0%)"));
    EXPECT_TRUE(log.has("BitPeer Performance : Overall (In: 2.0k  Out: 0.0k)  Max (In: 4.0k  "
                        "Out: 0.0k)"));
    EXPECT_TRUE(log.has("BitPeer Connections : 2 incoming / 5 outgoing"));
}

TEST_F(BaseTest, FiguresSumTheParts) {
    attachAll();
    swarm.incoming = 3;
    swarm.outgoing = 4;
    web.outgoing = 2;
    web.incoming = 1; // an HTTP source is never incoming
    int64_t in = 0, out = 0;
    Base_GetConnectionCounts(base, &in, &out);
    EXPECT_EQ(in, 3);
    // 4 from the swarm plus 2 from the HTTP sources.
    EXPECT_EQ(out, 7);
    swarm.totals = {1, 2, 3, 4, 5};
    web.totals = {10, 20, 30, 40, 50};
    BaseTotals totals;
    Base_GetDetailedTotals(base, &totals);
    // First fields 1 + 10; the discarded fifth fields 5 + 50 give 55.
    EXPECT_EQ(totals.Read, 11u);
    EXPECT_EQ(totals.Discarded, 55u);
    swarm.writeRates = {1, 2, 3};
    web.writeRates = {10, 20, 30};
    BaseRates rates;
    Base_GetWriteRates(base, &rates);
    // Third fields 3 + 30.
    EXPECT_EQ(rates.Maximum, 33);
    Base_LogPeerStates(base);
    // Each attached part is asked once.
    EXPECT_EQ(swarm.peerStateLogs + web.peerStateLogs, 2);
}

// Busy: anything that moves on with every pass of the engine loop.
TEST_F(BaseTest, BusyWhileAConnectionOrAnAnnounceIsUnderWay) {
    attachAll();
    struct Case {
        const char* what;
        int64_t swarmIn, swarmOut;
        int connecting;
        int64_t webOut;
        int announcing, busy;
    };
    const Case cases[] = {
        {"nothing", 0, 0, 0, 0, 0, 0},       {"incoming peer", 1, 0, 0, 0, 0, 1},
        {"outgoing peer", 0, 1, 0, 0, 0, 1}, {"peer being contacted", 0, 0, 1, 0, 0, 1},
        {"HTTP source", 0, 0, 0, 1, 0, 1},   {"announce", 0, 0, 0, 0, 1, 1},
    };
    // Each case sets exactly one source of activity, and any single one makes the Base busy.
    for (const Case& c : cases) {
        swarm.incoming = c.swarmIn;
        swarm.outgoing = c.swarmOut;
        swarm.connecting = c.connecting;
        web.outgoing = c.webOut;
        tracker.announcing = c.announcing;
        EXPECT_EQ(Base_IsBusy(base), c.busy) << c.what;
    }
}

TEST_F(BaseTest, NotBusyWithoutParts) {
    EXPECT_EQ(Base_IsBusy(base), 0);
}

// Rule sets are chosen by the time of day: the test must not depend on the hour it runs at.
static void noon(PlatformTime* out, int) {
    *out = PlatformTime{2026, 6, 15, 12, 0, 0, 165, 1};
}

TEST_F(BaseTest, ShapeIds) {
    // The rule set spans 00:00 to 23:59, so a fixed noon always falls inside it.
    Platform_SetTimeSource(noon);
    Manager* manager = nullptr;
    Manager_Create(&manager);
    Base* owned = nullptr;
    Base_Create(&owned);
    Base_SetParent(owned, manager);
    TrafficShape* shaper = Manager_GetTrafficShape(manager);
    TrafficShapeRuleSet* set = nullptr;
    int root = 0, leaf = 0;
    TrafficShape_AddRuleSet(shaper, "day", &set);
    TrafficShape_SetRuleSetDirection(shaper, set, TRAFFICSHAPE_INCOMING);
    TrafficShape_SetRuleSetTimes(shaper, set, "00:00", "23:59");
    TrafficShape_CreateRoot(shaper, set, "root", &root);
    TrafficShape_AddRule(shaper, set, "web", root, &leaf);
    TrafficShape_ApplyRates(shaper, set);

    int handle = -1;
    // Kind 3 is refused, and a failed lookup leaves the handle at 0.
    EXPECT_EQ(Base_SetShapeID(owned, 3, "x", "web"), 0) << "unknown kind";
    EXPECT_EQ(Base_GetShapeHandle(owned, 3, TRAFFICSHAPE_INCOMING, nullptr, &handle), 0);
    EXPECT_EQ(handle, 0);
    ASSERT_EQ(Base_SetShapeID(owned, BASE_PART_WEB, "http://127.0.0.1/one", "web"), 1);
    // With a single ID set, even a key that was never registered gets a handle.
    EXPECT_EQ(Base_GetShapeHandle(owned, BASE_PART_WEB, TRAFFICSHAPE_INCOMING,
                                  "http://127.0.0.1/other", &handle),
              1)
        << "a map of one entry answers for every key";
    EXPECT_GT(handle, 0);
    ASSERT_EQ(Base_SetShapeID(owned, BASE_PART_WEB, "http://127.0.0.1/two", "web"), 1);
    // Once there are two IDs, only an exact key matches; a miss returns 0 and resets the handle.
    EXPECT_EQ(Base_GetShapeHandle(owned, BASE_PART_WEB, TRAFFICSHAPE_INCOMING,
                                  "http://127.0.0.1/other", &handle),
              0);
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(Base_GetShapeHandle(owned, BASE_PART_WEB, TRAFFICSHAPE_INCOMING,
                                  "http://127.0.0.1/two", &handle),
              1);
    Base_Destroy(&owned);
    Manager_Destroy(&manager);
    // Restores the default time source so later tests see the real clock.
    Platform_SetTimeSource(nullptr);
}

TEST_F(BaseTest, RequestedStopHappensOnTheNextPass) {
    attachAll();
    Base_SetRunning(base, 1);
    // The request only takes effect on the next Process pass.
    ASSERT_EQ(Base_RequestStop(base), 1);
    EXPECT_EQ(running(), 1);
    Base_Process(base);
    EXPECT_EQ(running(), 0);
    EXPECT_EQ(stopSignalled(), 1);
    // Issued while stopped; the start that follows discards it.
    Base_RequestStop(base);
    Base_SetRunning(base, 1);
    Base_Process(base);
    EXPECT_EQ(running(), 1) << "a request made before the start does not stop it";
}

// The swarm holds its own lock while it works and while it is started or
// stopped; at completion with seeding off it asks the torrent to stop. Start
// and stop from another thread meanwhile must never deadlock.
TEST_F(BaseTest, SwarmSeedShutdownAndSetRunningNeverDeadlock) {
    attachAll();
    // The hook holds the part's lock while it calls into the Base, and the running op takes the
    // same lock from the other thread, which creates the lock-order hazard under test.
    swarm.onProcess = [this](FakePart* part) {
        std::lock_guard<std::mutex> hold(part->lock);
        int flag = 0;
        Base_IsRunning(base, &flag);
        if (flag) {
            Base_Message(base, "Seed mode disabled, shutting down transfer.");
            Base_RequestStop(base);
        }
    };
    std::atomic<bool> done{false};
    auto work = std::async(std::launch::async, [&] {
        std::thread engineThread([&] {
            while (!done)
                Base_Process(base);
        });
        // Waits for the first pass so the toggling overlaps a loop that is already running.
        while (swarm.processed == 0)
            std::this_thread::yield();
        for (int i = 0; i < 2000; i++) {
            Base_SetRunning(base, 1);
            Base_SetBitPeerEnable(base, i % 2);
            Base_SetRunning(base, 0);
        }
        done = true;
        engineThread.join();
    });
    // On timeout the threads cannot be joined and the future's destructor would block, so the
    // process exits at once.
    if (work.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "start, stop and the swarm's seed shut-down deadlocked";
        fflush(stdout);
        std::_Exit(1);
    }
    EXPECT_GT(swarm.processed, 0);
}

// Setting a parent a second time must end the process with code 1 and the message checked below.
void parentTwice() {
    Manager* manager = nullptr;
    Manager_Create(&manager);
    Base* base = nullptr;
    Base_Create(&base);
    Base_SetParent(base, manager);
    Base_SetParent(base, manager);
}

TEST(BaseDeath, SecondParent) {
    EXPECT_EXIT(parentTwice(), testing::ExitedWithCode(1), "Parent handle already set");
}

} // namespace
