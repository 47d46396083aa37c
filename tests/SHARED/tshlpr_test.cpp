// Traffic-shape rules read from skin documents into a torrent's own shaper,
// checked through the shaper's rule snapshots and the torrent's handles.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/torrent.h"
#include "BASE/trafshap.h"
#include "SHARED/tshlpr.h"
#include "platform/clock.h"
#include "runtime/xml.h"
#include "skin/ffscntnr.h"
#include "skin/skin.h"
#include "tests/BASE/torrent_fixture.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace {

namespace fs = std::filesystem;

// Hour the fake clock reports; SetUp puts it back to 12, and a test that changes it must do so
// before configure, since the rule set is chosen during that call.
int fakeHour = 12;

// Stands in for the platform time source and ignores its second argument; every field but the hour
// is fixed, so only fakeHour changes what the shaper sees.
void fakeLocalTime(PlatformTime* out, int) {
    *out = PlatformTime{2024, 5, 10, fakeHour, 0, 0, 130, 5};
}

// A document with the given TrafficShape content.
std::string document(const std::string& shape) {
    // The elements wrap the given content so that the path "Application.TrafficShape" used by
    // configure names it.
    return "<?xml version=\"1.0\"?>\n<Application>\n<TrafficShape>\n" + shape +
           "</TrafficShape>\n</Application>\n";
}

class ShapeRulesTest : public testing::Test {
  protected:
    Base* base = nullptr;
    XML* xml = nullptr;

    void SetUp() override {
        // The fake clock is installed before the base exists and removed only after it is
        // destroyed, so every call in between reads the fixed time.
        Platform_SetTimeSource(fakeLocalTime);
        fakeHour = 12;
        Base_Create(&base);
        // The bindings tests rely on the entry whose MetaFile is "ALBUM.torrent" matching this
        // path, although it differs in case and carries no folder.
        Content_SetSource(Base_GetContent(base), CONTENT_SOURCE_FILE, "/downloads/Album.torrent");
        XML_Create(&xml);
    }
    void TearDown() override {
        XML_Delete(&xml);
        Base_Destroy(&base);
        Platform_SetTimeSource(nullptr);
    }

    // EXPECT rather than ASSERT, because ASSERT macros only compile in functions returning void;
    // the result is what ShapeRules_Configure returns, 1 or 0 in these tests.
    int configure(const std::string& shape) {
        EXPECT_TRUE(XML_LoadString(xml, document(shape).c_str()));
        return ShapeRules_Configure(base, xml, "Application.TrafficShape",
                                    "Application.TrafficShape.Objects");
    }

    // The rules of the active outgoing set by ID.
    std::map<std::string, TrafficShapeRuleInfo> activeRules() {
        // Yields an empty map when there is no shaper or no active outgoing set; rule numbers
        // start at 1 and the loop stops at the first number GetRuleInfo refuses, and rules sharing
        // an ID would overwrite each other.
        std::map<std::string, TrafficShapeRuleInfo> rules;
        TrafficShapeRuleSet* set = nullptr;
        TrafficShape* shaper = Base_GetTrafficShape(base);
        if (!shaper || !TrafficShape_GetActiveRuleSet(shaper, TRAFFICSHAPE_OUTGOING, &set))
            return rules;
        TrafficShapeRuleInfo info;
        for (int number = 1; TrafficShape_GetRuleInfo(shaper, set, number, &info); number++)
            rules[info.id] = info;
        return rules;
    }

    // found starts at 0 and the call's own result is ignored, so a missing handle reads as 0.
    int handle(int kind, const char* key) {
        int found = 0;
        Base_GetShapeHandle(base, kind, TRAFFICSHAPE_OUTGOING, key, &found);
        return found;
    }
};

// One set with a 64 root and two leaves weighted 50 and 100; the second leaf turns borrowing off
// and the first sets priority 2.
const char* const TwoLeaves = R"(
<Enabled>1</Enabled>
<Rules>
  <RuleSet ID="Day">
    <RuleRoot ID="Root" Bandwidth="64">
      <Rule ID="Half" CeilingRate="50" Priority="2" />
      <Rule ID="Full" CeilingRate="100" AllowBorrow="0" />
    </RuleRoot>
    <Direction>Outgoing</Direction>
  </RuleSet>
</Rules>
)";

TEST_F(ShapeRulesTest, CeilingsAreSharesOfTheRootAndPriorityDefaultsToFive) {
    ASSERT_EQ(1, configure(TwoLeaves));
    auto rules = activeRules();
    ASSERT_EQ(3u, rules.size());
    // Bandwidth 64 becomes 64 * 1024 = 65536.
    EXPECT_EQ(65536, rules["Root"].ceiling);
    // Leaf ceilings split the root by weight: 50 of 50 + 100 is a third, 21845, and 100 of 150 is
    // 43690.
    EXPECT_EQ(65536 / 3, rules["Half"].ceiling);
    EXPECT_EQ(65536 * 2 / 3, rules["Full"].ceiling);
    EXPECT_EQ(2, rules["Half"].priority);
    EXPECT_EQ(5, rules["Full"].priority);
    // AllowBorrow="0" reads as lend 0, while a leaf without it lends.
    EXPECT_EQ(0, rules["Full"].lend);
    EXPECT_EQ(1, rules["Half"].lend);
    // Half hangs under rule number 1 in the order activeRules walks.
    EXPECT_EQ(1, rules["Half"].parent == 1);
}

// The unnamed rule and its child "Lost" vanish, leaving Root and Kept; Kept's 50 is then the only
// weight, so it gets all of 8 * 1024 = 8192, and a set without Direction still shows as the active
// outgoing one.
TEST_F(ShapeRulesTest, ARuleWithoutIDIsSkippedWithItsSubtree) {
    ASSERT_EQ(1, configure(R"(<Rules><RuleSet><RuleRoot ID="Root" Bandwidth="8">
        <Rule CeilingRate="50"><Rule ID="Lost" CeilingRate="10" /></Rule>
        <Rule ID="Kept" CeilingRate="50" /></RuleRoot></RuleSet></Rules>)"));
    auto rules = activeRules();
    EXPECT_EQ(2u, rules.size());
    EXPECT_EQ(0u, rules.count("Lost"));
    EXPECT_EQ(8192, rules["Kept"].ceiling);
}

TEST_F(ShapeRulesTest, TwoRuleSetsMakeTwoSetsAndTheWindowPicksOne) {
    const char* shape = R"(<Rules>
      <RuleSet ID="Office"><RuleRoot ID="OfficeRoot" Bandwidth="10" />
        <TimeSpan><StartTime>08:00</StartTime><EndTime>18:00</EndTime></TimeSpan>
        <Direction>Outgoing</Direction></RuleSet>
      <RuleSet ID="Always"><RuleRoot ID="AlwaysRoot" Bandwidth="20" />
        <Direction>Outgoing</Direction></RuleSet>
    </Rules>)";
    struct Case {
        int hour;
        const char* root;
    } cases[] = {{12, "OfficeRoot"}, {20, "AlwaysRoot"}};
    for (const Case& c : cases) {
        // Each pass reconfigures the same base: at 12 the 08:00 to 18:00 window holds and Office
        // wins, at 20 only Always is left, and the size of 1 shows the earlier pass's rules were
        // replaced.
        fakeHour = c.hour;
        ASSERT_EQ(1, configure(shape));
        auto rules = activeRules();
        EXPECT_EQ(1u, rules.count(c.root)) << c.hour;
        EXPECT_EQ(1u, rules.size()) << c.hour;
    }
}

// The rule parser logs Objects as unknown like any stray child, since bindings are read only
// through the separate Objects path, and an empty Objects still leaves the call successful.
TEST_F(ShapeRulesTest, UnknownChildrenAreReportedAndObjectsOnlyBind) {
    LogCapture log;
    ASSERT_EQ(1, configure(std::string(TwoLeaves) + "<Surprise /><Objects />"));
    EXPECT_EQ(1, log.count("Unknown config traffic shape function [Surprise]\n"));
    EXPECT_EQ(1, log.count("Unknown config traffic shape function [Objects]\n"));
    EXPECT_EQ(1, log.count("Successfully parsed traffic shape rules\n"));
}

// Only the second entry matches the fixture's source; a binding with no Type goes to the swarm and
// a ReliableSource binding goes to the web part under its ID.
const char* const Bindings = R"(<Objects>
  <Torrent><MetaFile>other.torrent</MetaFile><TrafficShapeRule>Full</TrafficShapeRule></Torrent>
  <Torrent><MetaFile>ALBUM.torrent</MetaFile>
    <Note>before the bindings: not one</Note>
    <TrafficShapeRule>Half</TrafficShapeRule>
    <TrafficShapeRule Type="ReliableSource" ID="first">Full</TrafficShapeRule>
    <TrafficShapeRule Type="ReliableSource" ID="mirror">Half</TrafficShapeRule>
    <TrafficShapeRule Type="ReliableSource" ID="second">Full</TrafficShapeRule>
    <TrafficShapeRule Type="Other">Root</TrafficShapeRule>
  </Torrent>
</Objects>)";

TEST_F(ShapeRulesTest, BindingsOfTheMatchingTorrentReachTheTorrent) {
    ASSERT_EQ(1, configure(std::string(TwoLeaves) + Bindings));
    // A binding without Type binds the peers, to "Half" of the matching entry.
    int peers = handle(BASE_PART_SWARM, nullptr);
    EXPECT_NE(0, peers);
    // The second ReliableSource binding of the same rule replaced the key.
    EXPECT_NE(0, handle(BASE_PART_WEB, "second"));
    // "mirror" binds a different rule, Half, so its key stays alongside "second".
    EXPECT_NE(0, handle(BASE_PART_WEB, "mirror"));
    EXPECT_EQ(0, handle(BASE_PART_WEB, "first"));
}

TEST_F(ShapeRulesTest, NoMatchingTorrentKeepsNoBindingsAndSucceeds) {
    // A Windows-style path to a name no entry lists: configure still returns 1, but neither part
    // gets a handle.
    Content_SetSource(Base_GetContent(base), CONTENT_SOURCE_FILE, "C:\\films\\unknown.torrent");
    ASSERT_EQ(1, configure(std::string(TwoLeaves) + Bindings));
    EXPECT_EQ(0, handle(BASE_PART_SWARM, nullptr));
    EXPECT_EQ(0, handle(BASE_PART_WEB, "second"));
}

// With an empty source the rules are still installed, all three of them, yet the call reports 0.
TEST_F(ShapeRulesTest, WithoutASourceTheRulesStayButTheResultIsZero) {
    Content_SetSource(Base_GetContent(base), CONTENT_SOURCE_FILE, "");
    LogCapture log;
    EXPECT_EQ(0, configure(TwoLeaves));
    EXPECT_EQ(1, log.count("Content does not contain source\n"));
    EXPECT_EQ(3u, activeRules().size());
}

// Through the skin: the document comes from the program's container.
class ShapeRulesLoadTest : public testing::Test {
  protected:
    fixture::TempFolder temp;
    // Taken when the fixture is built, before load changes folder, so TearDown can go back.
    fs::path previous = fs::current_path();
    Skin* skin = nullptr;
    Base* base = nullptr;

    // Writes settings.xml into the temporary folder and makes that the current folder, relying on
    // the opened container to serve the file from there; a failed ASSERT returns early with skin
    // and base still null, which TearDown checks.
    void load(const std::string& settings) {
        writeFile(temp.path() / "settings.xml", settings);
        fs::current_path(temp.path());
        ASSERT_TRUE(FFS_Open("", 0, 1));
        Skin_Create(&skin);
        Base_Create(&base);
        // Matches the "ALBUM.torrent" entry of Bindings, again differing only in case and folder.
        Content_SetSource(Base_GetContent(base), CONTENT_SOURCE_FILE, "/x/album.torrent");
    }
    // Undoes load in reverse: base, skin, container, then the working folder.
    void TearDown() override {
        if (base) Base_Destroy(&base);
        if (skin) Skin_Delete(&skin);
        FFS_Close();
        fs::current_path(previous);
    }
};

TEST_F(ShapeRulesLoadTest, ADocumentWithoutTrafficShapeHasNoRules) {
    load("<?xml version=\"1.0\"?>\n<Application><User /></Application>\n");
    LogCapture log;
    // A settings document with no TrafficShape element makes the load return 0 and log why.
    EXPECT_EQ(0, ShapeRules_Load(skin, nullptr, base));
    EXPECT_EQ(1, log.count("No traffic shape rules detected\n"));
}

TEST_F(ShapeRulesLoadTest, TheSkinDocumentsRulesReachTheTorrent) {
    load(document(std::string(TwoLeaves) + Bindings));
    EXPECT_EQ(1, ShapeRules_Load(skin, nullptr, base));
    int peers = 0;
    // Asked directly, as this fixture has no handle helper; a non-zero swarm handle shows the
    // Bindings entry reached the torrent through the skin.
    Base_GetShapeHandle(base, BASE_PART_SWARM, TRAFFICSHAPE_OUTGOING, nullptr, &peers);
    EXPECT_NE(0, peers);
}

} // namespace
