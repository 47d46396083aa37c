/*
 * Drives the traffic shaper through its C API with a fake millisecond clock and a fake time of
 * day, so token refill, time windows and one-second periods behave the same on every run. Each
 * fixture test gets a fresh shaper and its own folder for the log. The usual order is: build a
 * rule set with addSet and addRule, call TrafficShape_ApplyRates, bind a leaf name to a handle,
 * enable shaping with start(), then move the clock with run(), which calls TrafficShape_Process on
 * each pass. Checks come from return values, TrafficShape_GetRuleInfo snapshots, captured printed
 * lines and the text of the log file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "BASE/trafshap.h"
#include "platform/clock.h"
#include "runtime/vela-core.h"
#include "runtime/winhelpr.h"
#include "tests/support/log_capture.h"
#include "tests/support/files.h"

namespace fs = std::filesystem;

namespace {

// The engine clock in milliseconds and the local time of day, both injected.
std::atomic<uint64_t> fakeMs{1000000};
// SetUp resets these three values before each test, so a test that changes the hour or minute does
// not affect the next one.
std::atomic<int> fakeHour{12};
std::atomic<int> fakeMinute{0};

// Handed to Platform_SetTickSource, so engine time only moves when a test adds to fakeMs.
uint64_t fakeTick(void) {
    return fakeMs.load();
}

// Only hour and minute vary; the other fields are fixed and the int argument is ignored, so window
// checks depend only on fakeHour and fakeMinute.
void fakeLocalTime(PlatformTime* out, int) {
    *out = PlatformTime{2008, 5, 2, fakeHour.load(), fakeMinute.load(), 0, 122, 5};
}

// Counts overlapping matches, because the search resumes one character after the last hit: "aaa"
// holds "aa" twice.
int countOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

// Fixture that gives each test a new shaper with a log file in a folder named after the test, and
// helpers that wrap each setup call in an EXPECT.
class ShaperTest : public testing::Test {
  protected:
    void SetUp() override {
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        // A folder per test name, emptied first, so a log left by an earlier run cannot affect the
        // log checks.
        folder = fs::current_path() / (std::string("trafshap-") + info->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
        fakeMs = 1000000;
        fakeHour = 12;
        fakeMinute = 0;
        // The fake sources are installed before TrafficShape_Create, so every time the shaper
        // reads, from creation on, comes from the fakes.
        Platform_SetTickSource(fakeTick);
        Platform_SetTimeSource(fakeLocalTime);
        // If creation fails, ASSERT ends SetUp, shaper stays null and TearDown skips Destroy.
        ASSERT_EQ(1, TrafficShape_Create(&shaper));
        TrafficShape_SetLogPath(shaper, logPath().c_str());
    }
    void TearDown() override {
        // Destroy takes the pointer's address and must leave it null, which the next line checks.
        if (shaper) TrafficShape_Destroy(&shaper);
        EXPECT_EQ(nullptr, shaper);
        // The sources are unset only after the shaper is gone, so no engine call made during
        // Destroy misses the fakes.
        Platform_SetTickSource(nullptr);
        Platform_SetTimeSource(nullptr);
        fs::remove_all(folder);
    }

    std::string logPath() const { return (folder / "trafficshape.log").string(); }
    std::string logText() const { return readFile(folder / "trafficshape.log"); }

    // An Outgoing set whose root has `rootBytes` per second.
    TrafficShapeRuleSet* addSet(const char* id, int64_t rootBytes, int direction = 0) {
        // Set up a rule set, give it a direction, create its root and set the root's rate in bytes
        // per second. Direction 0 is Outgoing, as TrafficShape_ParseDirection shows.
        TrafficShapeRuleSet* set = nullptr;
        EXPECT_EQ(1, TrafficShape_AddRuleSet(shaper, id, &set));
        EXPECT_EQ(1, TrafficShape_SetRuleSetDirection(shaper, set, direction));
        int root = 0;
        EXPECT_EQ(1, TrafficShape_CreateRoot(shaper, set, "Root", &root));
        // Pins the root's number at 1; every addRule call in these tests passes parent 1 on that
        // basis.
        EXPECT_EQ(1, root);
        EXPECT_EQ(1, TrafficShape_SetRootBandwidthBytes(shaper, set, root, rootBytes));
        return set;
    }
    // percent is a share relative to its siblings, not of the root: siblings at 30 and 10 get 75%
    // and 25% of the parent once rates are applied. Numbers are handed out from 2 in order of
    // addition.
    int addRule(TrafficShapeRuleSet* set, const char* id, int parent, int64_t percent) {
        int number = 0;
        EXPECT_EQ(1, TrafficShape_AddRule(shaper, set, id, parent, &number));
        EXPECT_EQ(1, TrafficShape_SetCeilingRate(shaper, set, number, percent));
        return number;
    }
    // Looks up a leaf by name in the given direction. Handles start at 1, and binding the same
    // name again returns the same handle.
    int bind(const char* id, int direction = 0) {
        int handle = 0;
        EXPECT_EQ(1, TrafficShape_GetLookupHandleFromID(shaper, direction, id, &handle));
        return handle;
    }
    // Returns a copy taken at the moment of the call, so each check needs a new info() call after
    // the state changes.
    TrafficShapeRuleInfo info(TrafficShapeRuleSet* set, int number) {
        TrafficShapeRuleInfo result;
        EXPECT_EQ(1, TrafficShape_GetRuleInfo(shaper, set, number, &result));
        return result;
    }
    // Runs the engine loop for `seconds` in passes of `stepMs`.
    void run(double seconds, int stepMs = 1) {
        // The +0.5 rounds to the nearest pass count: run(16.3, 100) gives 163 passes, where plain
        // truncation of 162.999... would give 162. run(1.5, 10) gives 150 passes.
        int64_t passes = (int64_t)(seconds * 1000.0 / stepMs + 0.5);
        for (int64_t pass = 0; pass < passes; pass++) {
            fakeMs += (uint64_t)stepMs;
            TrafficShape_Process(shaper);
        }
    }
    // Right after start() no time has passed, so leaves hold no tokens until run() moves the
    // clock.
    void start() {
        TrafficShape_SetEnabled(shaper, 1);
        TrafficShape_Process(shaper); // the first pass only notes the time
    }

    fs::path folder;
    TrafficShape* shaper = nullptr;
};

// ---- Letting traffic through --------------------------------------------------------------

TEST_F(ShaperTest, WithoutShapingEveryRequestPasses) {
    // Root 1000 bytes per second with one leaf holding all of it, bound by name to a handle.
    TrafficShapeRuleSet* set = addSet("Up", 1000);
    int leaf = addRule(set, "peer", 1, 100);
    TrafficShape_ApplyRates(shaper, set);
    int handle = bind("peer");
    // Disabled: no tokens at all, yet everything passes.
    for (int round = 0; round < 3; round++)
        EXPECT_EQ(1, TrafficShape_AllowSend(shaper, handle, TRAFFICSHAPE_OUTGOING, 100000));
    // Enabled but with no time passed, the leaf holds no tokens, so the same request is now
    // refused.
    start();
    EXPECT_EQ(0, TrafficShape_AllowSend(shaper, handle, TRAFFICSHAPE_OUTGOING, 100000));
    // No Incoming set, a zero length, an unknown handle, an unregulated leaf.
    EXPECT_EQ(1, TrafficShape_AllowSend(shaper, handle, TRAFFICSHAPE_INCOMING, 100000));
    // A zero length passes even with no tokens.
    EXPECT_EQ(1, TrafficShape_AllowSend(shaper, handle, TRAFFICSHAPE_OUTGOING, 0));
    // Handle 77 was never handed out; unknown handles are let through rather than refused.
    EXPECT_EQ(1, TrafficShape_AllowSend(shaper, 77, TRAFFICSHAPE_OUTGOING, 100000));
    // An unregulated leaf is skipped by the token check, so the request passes with an empty
    // bucket.
    TrafficShape_SetRegulated(shaper, set, leaf, 0);
    EXPECT_EQ(1, TrafficShape_AllowSend(shaper, handle, TRAFFICSHAPE_OUTGOING, 100000));
}

// ---- Time windows ---------------------------------------------------------------------

struct WindowCase {
    // Window start and end as text, the fake time of day, and the expected result (1 means the set
    // should be returned as active).
    const char* start;
    const char* end;
    int hour;
    int minute;
    int active;
};

// Lets gtest show a failing case as "start-end at h:m" instead of raw bytes.
void PrintTo(const WindowCase& c, std::ostream* out) {
    *out << c.start << "-" << c.end << " at " << c.hour << ":" << c.minute;
}

// Each parameter runs on a fresh fixture, so every case starts with one new set and reset clocks.
class ShaperWindowTest : public ShaperTest, public testing::WithParamInterface<WindowCase> {};

TEST_P(ShaperWindowTest, TheWindowDecidesWhetherTheSetIsActive) {
    const WindowCase& c = GetParam();
    TrafficShapeRuleSet* set = addSet("Up", 1000);
    // The window is set before the time, since only GetActiveRuleSet reads the fake hour and
    // minute.
    TrafficShape_SetRuleSetTimes(shaper, set, c.start, c.end);
    fakeHour = c.hour;
    fakeMinute = c.minute;
    TrafficShapeRuleSet* active = nullptr;
    EXPECT_EQ(c.active, TrafficShape_GetActiveRuleSet(shaper, TRAFFICSHAPE_OUTGOING, &active));
    EXPECT_EQ(c.active ? set : nullptr, active);
}

// The cases show the rules: the start minute is inside and the end minute is outside, so "23:59"
// leaves out 23:59 while "24:00" keeps it; an end earlier than the start wraps past midnight
// (22:00-06:00 holds 23:00 and 03:00, but not 06:00 or 12:00); single-digit fields such as "9:5"
// parse as 09:05.
INSTANTIATE_TEST_SUITE_P(
    Windows, ShaperWindowTest,
    testing::Values(WindowCase{"00:00", "23:59", 0, 0, 1}, WindowCase{"00:00", "23:59", 23, 58, 1},
                    WindowCase{"00:00", "23:59", 23, 59, 0},
                    WindowCase{"00:00", "24:00", 23, 59, 1}, WindowCase{"08:30", "17:00", 8, 29, 0},
                    WindowCase{"08:30", "17:00", 8, 30, 1}, WindowCase{"08:30", "17:00", 16, 59, 1},
                    WindowCase{"08:30", "17:00", 17, 0, 0}, WindowCase{"22:00", "06:00", 23, 0, 1},
                    WindowCase{"22:00", "06:00", 3, 0, 1}, WindowCase{"22:00", "06:00", 6, 0, 0},
                    WindowCase{"22:00", "06:00", 12, 0, 0}, WindowCase{"9:5", "10:00", 9, 5, 1}));

// A set with no times set behaves like 00:00-23:59. Once a set has been active, it stays the
// active set when no window holds the current minute.
TEST_F(ShaperTest, TheDefaultWindowMissesTheLastMinuteButAnActiveSetStays) {
    TrafficShapeRuleSet* set = addSet("Up", 1000);
    TrafficShapeRuleSet* active = nullptr;
    fakeHour = 23;
    fakeMinute = 59;
    // No set has been active yet, so 23:59 finds nothing.
    EXPECT_EQ(0, TrafficShape_GetActiveRuleSet(shaper, TRAFFICSHAPE_OUTGOING, &active));
    fakeHour = 0;
    fakeMinute = 0;
    EXPECT_EQ(1, TrafficShape_GetActiveRuleSet(shaper, TRAFFICSHAPE_OUTGOING, &active));
    fakeHour = 23;
    fakeMinute = 59;
    // The same minute now returns 1 and the set found at 00:00, because the last active set is
    // kept.
    EXPECT_EQ(1, TrafficShape_GetActiveRuleSet(shaper, TRAFFICSHAPE_OUTGOING, &active));
    EXPECT_EQ(set, active);
}

// Each text below must be reported once and read as 00:00, which makes the window 00:00-01:00.
// Rules are cleared each round, so no earlier set stays active.
TEST_F(ShaperTest, AFaultyTimeIsLoggedAndCountsAsMidnight) {
    const char* faulty[] = {"25:00", "12:61", "noon", "12", ":30", "12:30pm", "", "123456:00"};
    for (const char* text : faulty) {
        TrafficShape_ClearRules(shaper);
        TrafficShapeRuleSet* set = addSet("Up", 1000);
        LogCapture printed(LogCapture::KeepOutputs);
        // From a faulty start to 01:00: active only between midnight and one.
        TrafficShape_SetRuleSetTimes(shaper, set, text, "01:00");
        // The message quotes the faulty text exactly, including the empty string.
        EXPECT_EQ(1, printed.printsWith("Error parsing time '" + std::string(text) + "'")) << text;
        TrafficShapeRuleSet* active = nullptr;
        fakeHour = 12;
        fakeMinute = 30;
        // 12:30 lies outside 00:00-01:00.
        EXPECT_EQ(0, TrafficShape_GetActiveRuleSet(shaper, TRAFFICSHAPE_OUTGOING, &active)) << text;
        fakeHour = 0;
        // fakeMinute is still 30, so this checks 00:30, which is inside.
        EXPECT_EQ(1, TrafficShape_GetActiveRuleSet(shaper, TRAFFICSHAPE_OUTGOING, &active)) << text;
    }
}

// Two Outgoing sets whose windows together cover the day, each with a leaf named "peer". At 12:00
// Day applies; after the clock goes to 21:00, Night applies.
TEST_F(ShaperTest, TheFirstSetWhoseWindowHoldsTheTimeWinsAndHandlesFollowIt) {
    TrafficShapeRuleSet* day = addSet("Day", 1000);
    int dayLeaf = addRule(day, "peer", 1, 100);
    TrafficShape_SetRuleSetTimes(shaper, day, "08:00", "20:00");
    TrafficShapeRuleSet* night = addSet("Night", 5000);
    int nightLeaf = addRule(night, "peer", 1, 100);
    TrafficShape_SetRuleSetTimes(shaper, night, "20:00", "08:00");
    TrafficShape_ApplyRates(shaper, day);
    TrafficShape_ApplyRates(shaper, night);
    // Binding is by name, so this one handle charges whichever set's "peer" leaf is active when
    // AllowSend runs.
    int handle = bind("peer");
    start();
    run(1.0);
    EXPECT_EQ(1, TrafficShape_AllowSend(shaper, handle, TRAFFICSHAPE_OUTGOING, 800));
    EXPECT_EQ(800, info(day, dayLeaf).sent);
    // At 21:00 the Night window holds; 4000 fits Night's 5000 per second but could never fit Day's
    // 1000.
    fakeHour = 21;
    run(1.0);
    EXPECT_EQ(1, TrafficShape_AllowSend(shaper, handle, TRAFFICSHAPE_OUTGOING, 4000));
    EXPECT_EQ(4000, info(night, nightLeaf).sent);
    EXPECT_EQ(800, info(day, dayLeaf).sent); // the inactive set is left as it was
}

// ---- Rates ----------------------------------------------------------------------------

TEST_F(ShaperTest, CeilingsAreSharesOfTheRootInProportion) {
    // Root rate 0, then replaced by 100 KB, which becomes 102400 bytes: the 30:10 shares give a
    // 76800 and b 25600.
    TrafficShapeRuleSet* set = addSet("Up", 0);
    TrafficShape_SetRootBandwidthKB(shaper, set, 1, 100);
    int a = addRule(set, "a", 1, 30);
    int b = addRule(set, "b", 1, 10);
    TrafficShape_ApplyRates(shaper, set);
    EXPECT_EQ(75 * 1024, info(set, a).ceiling);
    EXPECT_EQ(25 * 1024, info(set, b).ceiling);
    int64_t root = 0;
    EXPECT_EQ(1, TrafficShape_GetRootBandwidth(shaper, set, 1, &root));
    EXPECT_EQ(100 * 1024, root);
}

// A two-level tree: assured rates set on leaves, a priority set on b, and checks on what the inner
// class and the root end up with.
TEST_F(ShaperTest, AssuredRatesScaleWithTheCeilingsAndInnerClassesGatherThem) {
    TrafficShapeRuleSet* set = addSet("Up", 10000);
    int inner = addRule(set, "inner", 1, 50);
    int other = addRule(set, "other", 1, 50);
    int a = addRule(set, "a", inner, 50);
    int b = addRule(set, "b", inner, 50);
    TrafficShape_SetAssuredRate(shaper, set, a, 20);
    TrafficShape_SetAssuredRate(shaper, set, b, 80);
    TrafficShape_SetAssuredRate(shaper, set, other, 35);
    // Priority 3 on b is the only priority set anywhere in the tree.
    TrafficShape_SetPriority(shaper, set, b, 3);
    TrafficShape_ApplyRates(shaper, set);
    // Root 10000: inner and other 5000 each; a and b share inner's 5000.
    EXPECT_EQ(5000, info(set, inner).ceiling);
    EXPECT_EQ(2500, info(set, a).ceiling);
    EXPECT_EQ(2500, info(set, b).ceiling);
    // 20% and 80% of 10000, scaled by 5000/10000.
    EXPECT_EQ(1000, info(set, a).assured);
    EXPECT_EQ(2500, info(set, b).assured); // 4000, cut to its ceiling
    EXPECT_EQ(3500, info(set, inner).assured);
    // The root's assured rate is inner's 3500 plus other's 3500.
    EXPECT_EQ(7000, info(set, 1).assured);
    EXPECT_EQ(3500, info(set, other).assured);
    // inner and the root take 3, the value set on b, while other, with nothing set on it, keeps
    // the default, the largest int.
    EXPECT_EQ(3, info(set, inner).priority);
    EXPECT_EQ(3, info(set, 1).priority);
    EXPECT_EQ(2147483647, info(set, other).priority);
}

// A default rate given in KB replaces the root rate of the single Outgoing set, but only takes
// effect on ApplyRates: 8 KB is 8192 bytes, and the lone leaf at 100% gets all of it.
TEST_F(ShaperTest, DefaultBandwidthSetsTheOnlyRootOfADirection) {
    TrafficShapeRuleSet* set = addSet("Up", 1000);
    addRule(set, "peer", 1, 100);
    EXPECT_EQ(1, TrafficShape_SetDefaultBandwidthKB(shaper, TRAFFICSHAPE_OUTGOING, 8));
    int64_t root = 0;
    TrafficShape_GetRootBandwidth(shaper, set, 1, &root);
    EXPECT_EQ(0, root); // nothing computed before the rates are applied
    TrafficShape_ApplyRates(shaper, set);
    TrafficShape_GetRootBandwidth(shaper, set, 1, &root);
    EXPECT_EQ(8192, root);
    EXPECT_EQ(8192, info(set, 2).ceiling);
}

// A default rate needs exactly one valid set in its direction; otherwise the call returns 0 and
// logs, and the test carries on.
TEST_F(ShaperTest, DefaultBandwidthOnAComplexTreeIsRefusedNotFatal) {
    addSet("Up", 1000);
    addSet("Up2", 1000);
    LogCapture printed(LogCapture::KeepOutputs);
    EXPECT_EQ(0, TrafficShape_SetDefaultBandwidthBytes(shaper, TRAFFICSHAPE_OUTGOING, 5000));
    EXPECT_EQ(1, printed.printsWith("can only be used on simple trees"));
    // No Incoming set exists yet, so this is refused too.
    EXPECT_EQ(0, TrafficShape_SetDefaultBandwidthBytes(shaper, TRAFFICSHAPE_INCOMING, 5000));
    fakeHour = 23;
    fakeMinute = 59; // no window holds this minute
    // After clearing, the only set is Incoming, but its default window leaves out 23:59, so it
    // does not count as a valid Incoming set.
    TrafficShape_ClearRules(shaper);
    addSet("Down", 1000, TRAFFICSHAPE_INCOMING);
    EXPECT_EQ(0, TrafficShape_SetDefaultBandwidthBytes(shaper, TRAFFICSHAPE_INCOMING, 5000));
    EXPECT_EQ(1, printed.printsWith("does not contain a valid Incoming ruleset"));
}

// A parent number with no rule behind it, 9 or 0, makes AddRule fail, log, and write 0 as the
// number.
TEST_F(ShaperTest, ARuleWithAMissingParentIsRefusedAndLogged) {
    TrafficShapeRuleSet* set = addSet("Up", 1000);
    LogCapture printed(LogCapture::KeepOutputs);
    int number = -1;
    EXPECT_EQ(0, TrafficShape_AddRule(shaper, set, "orphan", 9, &number));
    EXPECT_EQ(0, TrafficShape_AddRule(shaper, set, "orphan", 0, &number));
    // Two failed calls, two log lines; the next successful rule still gets number 2.
    EXPECT_EQ(0, number);
    EXPECT_EQ(2, printed.printsWith("Unable to find parent rule"));
    // The tree is unharmed and numbering goes on.
    EXPECT_EQ(2, addRule(set, "peer", 1, 100));
}

// ---- Tokens ---------------------------------------------------------------------------

TEST_F(ShaperTest, AnIdleLeafHoldsOneSecondsWorth) {
    // After 10 s at 1000 per second, leaf and root each hold 1000, not 10000: an idle bucket stops
    // at one second's worth.
    TrafficShapeRuleSet* set = addSet("Up", 1000);
    int leaf = addRule(set, "peer", 1, 100);
    TrafficShape_ApplyRates(shaper, set);
    start();
    run(10.0, 100);
    EXPECT_EQ(1000, info(set, leaf).tokens);
    EXPECT_EQ(1000, info(set, 1).tokens);
}

// 500 bytes per second is half a byte per 1 ms pass, yet 100-byte sends must still go through.
TEST_F(ShaperTest, ASlowLeafStillMovesDataInMillisecondPasses) {
    TrafficShapeRuleSet* set = addSet("Up", 500);
    addRule(set, "peer", 1, 100);
    TrafficShape_ApplyRates(shaper, set);
    int handle = bind("peer");
    start();
    int64_t moved = 0;
    // Over 20 s at most 10000 bytes can be earned. The lower bound allows one 100-byte send to be
    // missed near the end.
    for (int pass = 0; pass < 20000; pass++) { // 20 s of 1 ms passes
        fakeMs += 1;
        TrafficShape_Process(shaper);
        if (TrafficShape_AllowSend(shaper, handle, TRAFFICSHAPE_OUTGOING, 100)) moved += 100;
    }
    EXPECT_GE(moved, 9900);
    EXPECT_LE(moved, 10000);
}

// An overdraft of 16384 on the Outgoing side lets one 16384-byte send through an empty bucket,
// which then goes negative.
TEST_F(ShaperTest, OverdraftLetsABlockThroughAndIsPaidBackFirst) {
    TrafficShapeRuleSet* set = addSet("Up", 1000);
    addRule(set, "peer", 1, 100);
    TrafficShape_ApplyRates(shaper, set);
    int handle = bind("peer");
    EXPECT_EQ(1, TrafficShape_SetOverdraft(shaper, handle, TRAFFICSHAPE_OUTGOING, 16384));
    int64_t overdraft = 0;
    EXPECT_EQ(1, TrafficShape_GetOverdraft(shaper, handle, TRAFFICSHAPE_OUTGOING, &overdraft));
    EXPECT_EQ(16384, overdraft);
    // No overdraft was set on the Incoming side of this handle, so the getter returns 0.
    EXPECT_EQ(0, TrafficShape_GetOverdraft(shaper, handle, TRAFFICSHAPE_INCOMING, &overdraft));
    start();
    // Zero tokens right after start, yet the send passes and the leaf drops to -16384.
    EXPECT_EQ(1, TrafficShape_AllowSend(shaper, handle, TRAFFICSHAPE_OUTGOING, 16384));
    EXPECT_EQ(-16384, info(set, 2).tokens);
    // 163 passes of 100 ms at 1000 per second add 16300, leaving -84, so the next block is
    // refused.
    run(16.3, 100);
    EXPECT_EQ(0, TrafficShape_AllowSend(shaper, handle, TRAFFICSHAPE_OUTGOING, 16384));
    // One more pass brings the bucket to +16, and the overdraft lets the block through again.
    run(0.1, 100);
    EXPECT_EQ(1, TrafficShape_AllowSend(shaper, handle, TRAFFICSHAPE_OUTGOING, 16384));
}

// Root 2000 split 50:50; after 1.5 s each leaf is capped at 1000 and the root at 2000.
TEST_F(ShaperTest, ALeafBorrowsItsShortfallFromASibling) {
    TrafficShapeRuleSet* set = addSet("Up", 2000);
    int a = addRule(set, "a", 1, 50);
    int b = addRule(set, "b", 1, 50);
    TrafficShape_ApplyRates(shaper, set);
    TrafficShape_SetLogging(shaper, 1);
    int handle = bind("a");
    start();
    // Logging is on, so the log file records each decision, checked below.
    run(1.5, 10);
    EXPECT_EQ(1, TrafficShape_AllowSend(shaper, handle, TRAFFICSHAPE_OUTGOING, 700));
    // a has 300 left after the 700, so 600 of these 900 come from b: b drops to 400, and the root,
    // charged for all 1600, to 400.
    EXPECT_EQ(1, TrafficShape_AllowSend(shaper, handle, TRAFFICSHAPE_OUTGOING, 900));
    // a had 300 left: b lends the other 600.
    EXPECT_EQ(0, info(set, a).tokens);
    EXPECT_EQ(400, info(set, b).tokens);
    EXPECT_EQ(400, info(set, 1).tokens);
    EXPECT_EQ(1600, info(set, a).sent);
    std::string log = logText();
    // The marker line must be the very first thing in a fresh log.
    EXPECT_EQ(0u, log.find("TrafficShape_InternalDebugPrint::First\n"));
    EXPECT_EQ(1, countOf(log, "TrafficShape_InternalAllowSend leaf success 'a' Length 700\n"));
    EXPECT_EQ(1,
              countOf(log, "TrafficShape_InternalAllowSend borrow success 'a' 'Root' Length 900"));
    // The verbose line names borrower, lender and the share.
    size_t line = log.find("TrafficShape 'a'");
    ASSERT_NE(std::string::npos, line) << log;
    std::string borrowLine = log.substr(line, log.find('\n', line) - line);
    EXPECT_NE(std::string::npos, borrowLine.find("Borrow"));
    EXPECT_NE(std::string::npos, borrowLine.find("'b'"));
    EXPECT_NE(std::string::npos, borrowLine.find("600"));
}

// Root 4000: group 2000 shared by a and a2 at 1000 each, b and c 1000 each. a2 is barred from
// lending, so a must go above group to find lenders.
TEST_F(ShaperTest, BorrowingClimbsPastAnEmptyClassAndSpreadsOverLenders) {
    TrafficShapeRuleSet* set = addSet("Up", 4000);
    int group = addRule(set, "group", 1, 50);
    int a = addRule(set, "a", group, 50);
    int a2 = addRule(set, "a2", group, 50);
    int b = addRule(set, "b", 1, 25);
    int c = addRule(set, "c", 1, 25);
    // a2 lends nothing, so its bucket stays full after a borrows.
    TrafficShape_SetAllowBorrow(shaper, set, a2, 0); // a2 never lends
    TrafficShape_ApplyRates(shaper, set);
    int handle = bind("a");
    start();
    run(1.5, 10);
    // a: 1000 tokens, b and c 1000 each (root 4000: group 2000, b and c 1000).
    EXPECT_EQ(1000, info(set, b).ceiling);
    // a pays 1000 itself and the 600 shortfall is spread evenly, 300 from b and 300 from c; the
    // root is charged all 1600: 4000 - 1600 = 2400.
    EXPECT_EQ(1, TrafficShape_AllowSend(shaper, handle, TRAFFICSHAPE_OUTGOING, 1600));
    EXPECT_EQ(0, info(set, a).tokens);
    EXPECT_EQ(1000, info(set, a2).tokens);
    EXPECT_EQ(700, info(set, b).tokens);
    EXPECT_EQ(700, info(set, c).tokens);
    // Now b and c can lend 1400 between them, less than the 1500 asked, so the whole request is
    // refused.
    EXPECT_EQ(2400, info(set, 1).tokens);
    // Nothing left anywhere that lends enough: refused, counted as denied.
    EXPECT_EQ(0, TrafficShape_AllowSend(shaper, handle, TRAFFICSHAPE_OUTGOING, 1500));
    uint64_t allowed = 0, denied = 0;
    TrafficShape_GetCounters(shaper, &allowed, &denied);
    EXPECT_EQ(1600u, allowed);
    EXPECT_EQ(1500u, denied);
}

// b may not lend, so once a's own 1000 is used, even 10 bytes is refused.
TEST_F(ShaperTest, ARuleThatDoesNotLendIsNeverCharged) {
    TrafficShapeRuleSet* set = addSet("Up", 2000);
    int a = addRule(set, "a", 1, 50);
    int b = addRule(set, "b", 1, 50);
    TrafficShape_SetAllowBorrow(shaper, set, b, 0);
    TrafficShape_ApplyRates(shaper, set);
    int handle = bind("a");
    start();
    run(1.5, 10);
    EXPECT_EQ(1, TrafficShape_AllowSend(shaper, handle, TRAFFICSHAPE_OUTGOING, 1000));
    // The refused 10 bytes still count as requested, so requested exceeds sent by exactly 10.
    EXPECT_EQ(0, TrafficShape_AllowSend(shaper, handle, TRAFFICSHAPE_OUTGOING, 10));
    EXPECT_EQ(1000, info(set, b).tokens);
    EXPECT_EQ(10, info(set, a).requested - info(set, a).sent);
}

TEST_F(ShaperTest, AssuredRatesAreKeptBackFromLending) {
    // Runs the same tree with assured borrowing off, then on. Rules are cleared and shaping is
    // disabled each round, so the next round's start() begins fresh.
    for (int assuredBorrow = 0; assuredBorrow <= 1; assuredBorrow++) {
        TrafficShape_ClearRules(shaper);
        TrafficShapeRuleSet* set = addSet("Up", 2000);
        addRule(set, "a", 1, 50);
        int b = addRule(set, "b", 1, 50);
        TrafficShape_SetAssuredRate(shaper, set, b, 30); // 30% of 2000
        // A shaper-wide switch, not tied to the set.
        TrafficShape_SetAllowAssuredBorrow(shaper, assuredBorrow);
        TrafficShape_ApplyRates(shaper, set);
        int handle = bind("a");
        start();
        run(1.5, 10);
        // b keeps 600 back unless assured borrowing lends from an idle rule.
        EXPECT_EQ(600, info(set, b).assured);
        // With the switch off, b can lend only its 1000 minus its assured 600; with it on, all
        // 1000 can be lent.
        EXPECT_EQ(assuredBorrow ? 1000 : 400, info(set, b).lendable) << assuredBorrow;
        EXPECT_EQ(1, TrafficShape_AllowSend(shaper, handle, TRAFFICSHAPE_OUTGOING, 1000));
        EXPECT_EQ(assuredBorrow,
                  TrafficShape_AllowSend(shaper, handle, TRAFFICSHAPE_OUTGOING, 500));
        // Disabling here lets the next round's start() do its first, time-noting pass again.
        TrafficShape_SetEnabled(shaper, 0);
    }
}

// ---- Counters and periods -------------------------------------------------------------

TEST_F(ShaperTest, CountersGoPastTwoGibibytes) {
    // A root of 2^36 bytes per second fills the leaf far beyond three blocks of 2^30 within one
    // second.
    TrafficShapeRuleSet* set = addSet("Up", (int64_t)1 << 36);
    int leaf = addRule(set, "peer", 1, 100);
    TrafficShape_ApplyRates(shaper, set);
    int handle = bind("peer");
    start();
    run(1.0, 100);
    // Three 1 GiB sends total 3 GiB, beyond what a signed 32-bit counter can hold.
    const int block = 1 << 30;
    for (int round = 0; round < 3; round++)
        EXPECT_EQ(1, TrafficShape_AllowSend(shaper, handle, TRAFFICSHAPE_OUTGOING, block));
    uint64_t allowed = 0, requested = 0;
    EXPECT_EQ(1, TrafficShape_GetHandleCounters(shaper, handle, &allowed, &requested));
    EXPECT_EQ(3ull << 30, allowed);
    EXPECT_EQ(3ull << 30, requested);
    uint64_t total = 0, denied = 0;
    TrafficShape_GetCounters(shaper, &total, &denied);
    EXPECT_EQ(3ull << 30, total);
    EXPECT_EQ(3ll << 30, info(set, leaf).sent);
    // Ending the period moves each rule's sent count into its running total, read through
    // totalSent and totalRequested.
    TrafficShape_EndPeriod(shaper);
    EXPECT_EQ(3ull << 30, info(set, leaf).totalSent);
    EXPECT_EQ(3ull << 30, info(set, 1).totalRequested);
}

// Periods end on the fake clock once per second, moving the current counts into the last-period
// fields.
TEST_F(ShaperTest, EachSecondEndsAPeriod) {
    TrafficShapeRuleSet* set = addSet("Up", 4000);
    int a = addRule(set, "a", 1, 50);
    int b = addRule(set, "b", 1, 50);
    TrafficShape_ApplyRates(shaper, set);
    int ha = bind("a");
    int hb = bind("b");
    start();
    // Only 500 ms have passed since start, so no period has ended and lastSent is still 0.
    run(0.5, 10);
    TrafficShape_AllowSend(shaper, ha, TRAFFICSHAPE_OUTGOING, 300);
    TrafficShape_AllowSend(shaper, hb, TRAFFICSHAPE_OUTGOING, 200);
    TrafficShape_AllowSend(shaper, hb, TRAFFICSHAPE_OUTGOING, 5000); // refused
    EXPECT_EQ(0, info(set, a).lastSent);
    // The clock passes 1.1 s, ending the first period: a sent 300, b asked for 200 + 5000, the
    // root saw 500 of 5500, and current counts start again at 0.
    run(0.6, 10);
    EXPECT_EQ(300, info(set, a).lastSent);
    EXPECT_EQ(5200, info(set, b).lastRequested);
    EXPECT_EQ(500, info(set, 1).lastSent);
    EXPECT_EQ(5500, info(set, 1).lastRequested);
    EXPECT_EQ(0, info(set, b).sent);
    // A period with no traffic brings the last-period counts back to 0, while the totals keep 300
    // and 5500.
    run(1.0, 10);
    EXPECT_EQ(0, info(set, a).lastSent);
    EXPECT_EQ(300u, info(set, a).totalSent);
    EXPECT_EQ(5500u, info(set, 1).totalRequested);
}

// ---- Handles --------------------------------------------------------------------------

TEST_F(ShaperTest, HandlesBindToLeavesByName) {
    // A group with two leaves, used to show which names can and cannot be bound.
    TrafficShapeRuleSet* set = addSet("Up", 1000);
    int group = addRule(set, "group", 1, 100);
    addRule(set, "peer", group, 50);
    addRule(set, "web", group, 50);
    LogCapture printed(LogCapture::KeepOutputs);
    int handle = -1;
    // An unknown name fails, writes handle 0 and logs the class and set names.
    EXPECT_EQ(0, TrafficShape_GetLookupHandleFromID(shaper, 0, "nobody", &handle));
    EXPECT_EQ(0, handle);
    EXPECT_EQ(1, printed.printsWith("TrafficShape unable to find class 'nobody' for RuleSet 'Up'"));
    // Only leaves can be bound; an inner class is refused with its own message.
    EXPECT_EQ(0, TrafficShape_GetLookupHandleFromID(shaper, 0, "group", &handle));
    EXPECT_EQ(1, printed.printsWith("TrafficShape cannot bind class 'group' - is not a leaf"));
    // Direction 1, Incoming, has no set at all, so even a real leaf name fails.
    EXPECT_EQ(0, TrafficShape_GetLookupHandleFromID(shaper, 1, "peer", &handle));
    EXPECT_EQ(1, bind("peer"));
    EXPECT_EQ(2, bind("web"));
    // Binding "peer" again returns its first handle, not a new one.
    EXPECT_EQ(1, bind("peer"));
    uint64_t allowed = 1, requested = 1;
    // Handle 3 was never handed out: the call fails and zeroes both outputs.
    EXPECT_EQ(0, TrafficShape_GetHandleCounters(shaper, 3, &allowed, &requested));
    EXPECT_EQ(0u, allowed);
    EXPECT_EQ(0u, requested);
}

// A handle refers to a leaf name, so it stays usable when the rules are cleared and rebuilt.
TEST_F(ShaperTest, HandlesSurviveClearedRules) {
    TrafficShapeRuleSet* set = addSet("Up", 1000);
    addRule(set, "peer", 1, 100);
    TrafficShape_ApplyRates(shaper, set);
    int handle = bind("peer");
    start();
    // No time has passed since start, so the leaf is empty.
    EXPECT_EQ(0, TrafficShape_AllowSend(shaper, handle, TRAFFICSHAPE_OUTGOING, 10));
    TrafficShape_ClearRules(shaper);
    // With no rules left, nothing regulates the handle and the send passes.
    EXPECT_EQ(1, TrafficShape_AllowSend(shaper, handle, TRAFFICSHAPE_OUTGOING, 10));
    set = addSet("Up", 1000);
    int leaf = addRule(set, "peer", 1, 100);
    TrafficShape_ApplyRates(shaper, set);
    run(1.0, 10);
    // After rebuilding, the old handle charges the new "peer" leaf, which shows sent 10.
    EXPECT_EQ(1, TrafficShape_AllowSend(shaper, handle, TRAFFICSHAPE_OUTGOING, 10));
    EXPECT_EQ(10, info(set, leaf).sent);
}

// ---- Status and log -------------------------------------------------------------------

TEST_F(ShaperTest, StatusLinesGoToBothLogs) {
    // Two leaves at equal shares of 1000 (500 each), one of them unregulated, with status lines
    // every 2.5 s.
    TrafficShapeRuleSet* set = addSet("Up", 1000);
    addRule(set, "peer", 1, 100);
    int quiet = addRule(set, "quiet", 1, 100);
    TrafficShape_SetRegulated(shaper, set, quiet, 0);
    TrafficShape_ApplyRates(shaper, set);
    TrafficShape_SetLogging(shaper, 1);
    TrafficShape_SetStatusInterval(shaper, 2.5);
    int handle = bind("peer");
    start();
    run(1.5, 10);
    TrafficShape_AllowSend(shaper, handle, TRAFFICSHAPE_OUTGOING, 400);
    TrafficShape_AllowSend(shaper, handle, TRAFFICSHAPE_OUTGOING, 5000);
    LogCapture printed(LogCapture::KeepOutputs);
    // The captured output holds the summary of 400 sent out of 5400 asked, then a tree line per
    // rule.
    run(1.2, 10);
    EXPECT_EQ(1, printed.printsWith("'Up' Direction Outgoing Rate 400/5400 Bytes sent 400 "
                                    "Bytes dropped 5000\n"));
    EXPECT_EQ(1, printed.printsWith("ID 'Root' CR/AR/PRIO(1000/0/2147483647)"));
    EXPECT_EQ(1, printed.printsWith("\tID 'peer' CR/AR/PRIO(500/0/2147483647)"));
    // 7.41 is 400 of 5400 as a percentage; the root and the leaf both print it.
    EXPECT_EQ(2, printed.printsWith("Rate-400/5400-7.41")); // the root and its leaf
    EXPECT_EQ(2, printed.printsWith("M-Yellow\n"));
    EXPECT_EQ(1, printed.printsWith("M-Green Unregulated\n"));
    std::string log = logText();
    EXPECT_EQ(1, countOf(log, "'Up' Direction Outgoing Rate 400/5400"));
    // The log also gets one comma-separated request line for the 400-byte send.
    EXPECT_EQ(1, countOf(log, "TR,peer,400,"));
    uint64_t allowed = 1, denied = 1;
    TrafficShape_GetCounters(shaper, &allowed, &denied);
    // Both global counters read zero again by the time the status line is out.
    EXPECT_EQ(0u, allowed);
    EXPECT_EQ(0u, denied);
    // Without verbose: no status lines and no request lines.
    TrafficShape_SetVerbose(shaper, 0);
    // With verbose off, the next status line and the request lines stay out of the log, while the
    // plain per-send line is still written.
    TrafficShape_AllowSend(shaper, handle, TRAFFICSHAPE_OUTGOING, 1);
    run(2.5, 10);
    log = logText();
    EXPECT_EQ(1, countOf(log, "Direction Outgoing"));
    EXPECT_EQ(0, countOf(log, "TR,peer,1,"));
    // The 1-byte send is still recorded by the non-verbose success line.
    EXPECT_EQ(1, countOf(log, "leaf success 'peer' Length 1\n"));
}

// The first shaper to write truncates the shared log and writes the marker line; a second shaper
// on the same path appends rather than starting over.
TEST_F(ShaperTest, TheLogStartsAfreshOncePerRun) {
    fs::path path = folder / "shared.log";
    {
        // Stale text that must not appear in the final log.
        std::ofstream old(path);
        old << "left from an earlier run\n";
    }
    TrafficShape_SetLogPath(shaper, path.string().c_str());
    TrafficShape_SetLogging(shaper, 1);
    TrafficShape_InternalDebugPrint(shaper, 0, "one %d\n", 1);
    // The return value of Create is not checked here.
    TrafficShape* second = nullptr;
    TrafficShape_Create(&second);
    TrafficShape_SetLogPath(second, path.string().c_str());
    TrafficShape_SetLogging(second, 1);
    TrafficShape_InternalDebugPrint(second, 0, "two %s\n", "b");
    // With verbose off, a level 1 print is dropped and only level 0 prints are written.
    TrafficShape_SetVerbose(second, 0);
    TrafficShape_InternalDebugPrint(second, 1, "verbose only\n");
    TrafficShape_Destroy(&second);
    // Only the fixture's shaper wrote the marker, and the stale line is gone.
    EXPECT_EQ("TrafficShape_InternalDebugPrint::First\none 1\ntwo b\n", readFile(path));
}

// An empty log path makes the shaper write trafficshape.log into the program folder.
TEST_F(ShaperTest, TheLogLivesInTheProgramFolderByDefault) {
    char folderText[320];
    ASSERT_EQ(1, System_GetProgramFolder(folderText, sizeof(folderText)));
    fs::path path = fs::path(folderText) / "trafficshape.log";
    // The path must be set before logging is turned on, since the first print opens the file.
    TrafficShape_SetLogPath(shaper, "");
    TrafficShape_SetLogging(shaper, 1);
    TrafficShape_InternalDebugPrint(shaper, 0, "into the program folder\n");
    std::string text = readFile(path);
    // The file is removed before the check, so a failure still leaves the program folder clean.
    fs::remove(path);
    EXPECT_NE(std::string::npos, text.find("into the program folder\n"));
}

// ---- Concurrency ----------------------------------------------------------------------

TEST_F(ShaperTest, SendersOnSeveralThreadsNeverExceedTheTokens) {
    // 100000 bytes per second is 100 bytes per 1 ms pass, split 50:50 across two leaves that can
    // borrow from each other.
    TrafficShapeRuleSet* set = addSet("Up", 100000);
    int a = addRule(set, "a", 1, 50);
    int b = addRule(set, "b", 1, 50);
    TrafficShape_ApplyRates(shaper, set);
    int ha = bind("a");
    int hb = bind("b");
    start();
    std::atomic<bool> stop{false};
    std::atomic<int64_t> moved{0};
    // Each sender keeps asking for 100 bytes until stopped and counts only what passes.
    auto sender = [&](int handle) {
        while (!stop)
            if (TrafficShape_AllowSend(shaper, handle, TRAFFICSHAPE_OUTGOING, 100)) moved += 100;
    };
    std::thread first(sender, ha), second(sender, hb);
    // The loop goes on until the senders have had a fair share of the tokens.
    int64_t passes = 0;
    // At least 5000 passes, then more until 200000 bytes have moved, with a cap of 1e8 passes so a
    // stuck sender cannot hang the test.
    while (passes < 5000 || (moved < 200000 && passes < 100000000)) {
        fakeMs += 1;
        TrafficShape_Process(shaper);
        passes++;
        // The yield gives the sender threads a chance to run between passes.
        std::this_thread::yield();
    }
    stop = true;
    first.join();
    second.join();
    // 100000 bytes per second is 100 per pass: never more than that.
    EXPECT_LE(moved.load(), 100 * passes);
    // The requested value is overwritten by the second call; only the allowed sums are checked.
    uint64_t allowedA = 0, allowedB = 0, requested = 0;
    TrafficShape_GetHandleCounters(shaper, ha, &allowedA, &requested);
    TrafficShape_GetHandleCounters(shaper, hb, &allowedB, &requested);
    EXPECT_EQ((uint64_t)moved.load(), allowedA + allowedB);
    // Moving the period into totals lets the per-rule sums be compared with the handle counters.
    TrafficShape_EndPeriod(shaper);
    EXPECT_EQ(allowedA + allowedB, info(set, a).totalSent + info(set, b).totalSent);
}

// ---- Names and fatal reports ----------------------------------------------------------

TEST(ShaperNames, DirectionsAndPriorityModes) {
    // Parsing ignores case: "outgoing" is 0, "INCOMING" is 1, and an unknown word returns 0.
    int value = -5;
    EXPECT_EQ(1, TrafficShape_ParseDirection("outgoing", &value));
    EXPECT_EQ(0, value);
    EXPECT_EQ(1, TrafficShape_ParseDirection("INCOMING", &value));
    EXPECT_EQ(1, value);
    EXPECT_EQ(0, TrafficShape_ParseDirection("sideways", &value));
    EXPECT_EQ(1, TrafficShape_ParsePriorityMode("steal", &value));
    EXPECT_EQ(1, value);
    EXPECT_EQ(1, TrafficShape_ParsePriorityMode("Ignore", &value));
    EXPECT_EQ(0, value);
    // An unknown priority mode returns 0 and writes -1.
    EXPECT_EQ(0, TrafficShape_ParsePriorityMode("Grab", &value));
    EXPECT_EQ(-1, value);
    EXPECT_STREQ("Steal", TrafficShape_PriorityModeName(1));
    EXPECT_STREQ("Ignore", TrafficShape_PriorityModeName(0));
}

using ShaperDeathTest = ShaperTest;

// Misuse ends the process with exit code 1 and a message: a mode that is neither 0 nor 1,
// direction 2, and zeroed memory passed as a shaper, which must fail with one of the two messages
// in the pattern.
TEST_F(ShaperDeathTest, ProgrammingErrorsAreFatal) {
    EXPECT_EXIT(TrafficShape_PriorityModeName(2), testing::ExitedWithCode(1),
                "TRAFFICSHAPE_PRIORITYMODE error");
    EXPECT_EXIT(TrafficShape_AllowSend(shaper, 1, 2, 100), testing::ExitedWithCode(1),
                "neither Outgoing nor Incoming");
    EXPECT_EXIT(
        {
            int fake[8] = {};
            TrafficShape_Process((TrafficShape*)fake);
        },
        testing::ExitedWithCode(1), "Pointer is NULL|Class mismatch");
}

} // namespace
