/*
 * Exercises two handle-based lists: an association list that maps names to values with
 * case-insensitive lookup, and a URL list that keeps unique URLs, each with a counter, a flag and
 * an extra text. Each test gets a handle from a Create call and drives the list through Set/Add
 * and the GetFirst/GetNext walk. It ends with Delete, which the tests expect to reset the handle
 * to null. Calls return 1 on success and 0 on refusal. LogCapture lets refusals such as too-long
 * texts, full lists and duplicates also be checked by counting their log lines.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BASE/assoclst.h"
#include "BASE/urllist.h"
#include "runtime/vela-core.h"
#include "tests/support/log_capture.h"

// ---- AssocList ----------------------------------------------------------------------

TEST(AssocList, SetsAndGetsValuesByNameIgnoringLetterCase) {
    // The list comes back through an out-parameter; ASSERT stops the test before a null handle
    // could be used if Create fails.
    AssocList* list = nullptr;
    ASSERT_EQ(AssocList_Create(&list), 1);
    EXPECT_EQ(AssocList_Set(list, "Key", "1"), 1);
    EXPECT_EQ(AssocList_Set(list, "Other", "x"), 1);
    // "KEY" matches the stored "Key" regardless of case, so it replaces that value instead of
    // adding a third entry, which is why the count below is 2.
    EXPECT_EQ(AssocList_Set(list, "KEY", "2"), 1);
    int count = 0;
    AssocList_GetCount(list, &count);
    EXPECT_EQ(count, 2);

    char name[32], value[32];
    AssocListEntry* entry = nullptr;
    // The first entry in the walk is "Key" because it was set first: entries keep insertion order.
    ASSERT_EQ(AssocList_GetFirst(list, &entry), 1);
    ASSERT_EQ(AssocList_GetEntry(list, entry, name, sizeof name, value, sizeof value), 1);
    EXPECT_STREQ(name, "Key") << "the entry keeps its first spelling";
    EXPECT_STREQ(value, "2");
    ASSERT_EQ(AssocList_GetNext(list, entry, &entry), 1);
    // GetNext returns 0 once the second and last entry has been passed.
    EXPECT_EQ(AssocList_GetNext(list, entry, &entry), 0);

    // Each case gives a lookup spelling, whether it should be found, and the text expected in the
    // buffer afterwards; a miss is expected to leave an empty string.
    const struct {
        const char* name;
        int found;
        const char* value;
    } cases[] = {{"KEY", 1, "2"}, {"key", 1, "2"}, {"other", 1, "x"}, {"Missing", 0, ""}};
    for (const auto& c : cases) {
        // Prefilling with "stale" makes the miss case meaningful: a failed lookup must clear the
        // buffer, not leave what was there before.
        strcpy(value, "stale");
        EXPECT_EQ(AssocList_Get(list, c.name, value, sizeof value), c.found) << c.name;
        EXPECT_STREQ(value, c.value) << c.name;
    }
    // Delete takes the handle's address so it can reset it to null, as checked next.
    AssocList_Delete(&list);
    EXPECT_EQ(list, nullptr);
}

TEST(AssocList, RefusesTextsTooLongForTheirFieldsOrBuffers) {
    AssocList* list = nullptr;
    AssocList_Create(&list);
    // longest has exactly ASSOCLIST_TEXT_MAX characters, the largest accepted; tooLong has one
    // more and must be refused whether it is used as a name or as a value.
    std::string longest(ASSOCLIST_TEXT_MAX, 'v'), tooLong(ASSOCLIST_TEXT_MAX + 1, 'w');
    LogCapture log(LogCapture::KeepOutputs);
    EXPECT_EQ(AssocList_Set(list, "name", longest.c_str()), 1);
    EXPECT_EQ(AssocList_Set(list, "name", tooLong.c_str()), 0);
    EXPECT_EQ(AssocList_Set(list, tooLong.c_str(), "v"), 0);
    // The two refusals log one line each; the accepted Set logs nothing with that text.
    EXPECT_EQ(log.printsWith("Name or value too long"), 2);

    // One byte beyond ASSOCLIST_TEXT_MAX leaves room for the terminating null of the longest
    // value.
    char value[ASSOCLIST_TEXT_MAX + 1];
    EXPECT_EQ(AssocList_Get(list, "name", value, sizeof value), 1);
    EXPECT_EQ(value, longest) << "the refused value left the old one";
    // A buffer of exactly ASSOCLIST_TEXT_MAX bytes has no room for the terminator, so the lookup
    // fails and blanks the buffer instead of returning a cut value.
    EXPECT_EQ(AssocList_Get(list, "name", value, ASSOCLIST_TEXT_MAX), 0);
    EXPECT_STREQ(value, "");
    AssocListEntry* entry = nullptr;
    AssocList_GetFirst(list, &entry);
    char name[8];
    // The 8-byte name buffer could hold "name" plus its null, but 10 bytes cannot hold the long
    // value, so the whole call fails and both outputs come back empty rather than one being
    // filled.
    EXPECT_EQ(AssocList_GetEntry(list, entry, name, sizeof name, value, 10), 0);
    EXPECT_STREQ(name, "");
    EXPECT_STREQ(value, "");
    AssocList_Delete(&list);
}

TEST(AssocList, RefusesNewNamesBeyondItsLimit) {
    AssocList* list = nullptr;
    AssocList_Create(&list);
    // Fills the list with exactly ASSOCLIST_MAX_COUNT distinct names, n0 upward.
    for (int i = 0; i < ASSOCLIST_MAX_COUNT; i++)
        ASSERT_EQ(AssocList_Set(list, ("n" + std::to_string(i)).c_str(), "v"), 1);
    LogCapture log(LogCapture::KeepOutputs);
    // A new name at the limit is refused, and the single log line names the limit.
    EXPECT_EQ(AssocList_Set(list, "new", "v"), 0);
    EXPECT_EQ(log.printsWith("Association list full (10000)"), 1);
    // Updating a held name needs no new slot, so it works even when full; "N9999" matches the
    // stored "n9999" ignoring case.
    EXPECT_EQ(AssocList_Set(list, "N9999", "changed"), 1) << "a held name still takes values";
    char value[16];
    EXPECT_EQ(AssocList_Get(list, "n9999", value, sizeof value), 1);
    EXPECT_STREQ(value, "changed");
    AssocList_Delete(&list);
}

// ---- URLList ------------------------------------------------------------------------

namespace {

// Gives every test a fresh URL list and checks after each test that Delete resets the handle.
class URLListTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(URLList_Create(&list), 1); }
    void TearDown() override {
        URLList_Delete(&list);
        EXPECT_EQ(list, nullptr);
    }
    // Collects entries in walk order so tests can address them by index; when GetFirst returns 0
    // on an empty list the vector stays empty.
    std::vector<URLListEntry*> entries() {
        std::vector<URLListEntry*> all;
        URLListEntry* entry = nullptr;
        for (int more = URLList_GetFirst(list, &entry); more;
             more = URLList_GetNext(list, entry, &entry))
            all.push_back(entry);
        return all;
    }
    URLList* list = nullptr;
};

} // namespace

TEST_F(URLListTest, AddsUniqueURLsWithFreshCountersAndFlags) {
    {
        LogCapture log(LogCapture::KeepOutputs);
        EXPECT_EQ(URLList_Add(list, "http://127.0.0.1:8080/announce"), 1);
        EXPECT_EQ(URLList_Add(list, "http://127.0.0.1:9090/seed"), 1);
        // Differs from the first URL only in letter case, so it is logged as a duplicate and
        // skipped; Add still returns 1, and the count of 2 shows nothing was added.
        EXPECT_EQ(URLList_Add(list, "HTTP://127.0.0.1:8080/ANNOUNCE"), 1);
        EXPECT_EQ(log.printsWith("New URL [http://127.0.0.1:8080/announce]"), 1);
        EXPECT_EQ(log.printsWith("Duplicate string - skipped [HTTP://127.0.0.1:8080/ANNOUNCE]"), 1);
    }
    int count = 0;
    URLList_GetCount(list, &count);
    EXPECT_EQ(count, 2);

    URLListEntry* last = nullptr;
    // GetLast yields the most recently added entry, the one for port 9090, which is also the
    // second in the walk.
    ASSERT_EQ(URLList_GetLast(list, &last), 1);
    EXPECT_EQ(last, entries()[1]);
    int counter = -1, flag = -1;
    const char *url = nullptr, *extra = nullptr;
    URLList_GetCounter(list, last, &counter);
    URLList_GetFlag(list, last, &flag);
    URLList_GetURL(list, last, &url);
    URLList_GetExtra(list, last, &extra);
    // A freshly added entry starts with counter 0, flag 1 and empty extra text.
    EXPECT_EQ(counter, 0);
    EXPECT_EQ(flag, 1);
    EXPECT_STREQ(url, "http://127.0.0.1:9090/seed");
    EXPECT_STREQ(extra, "");

    URLList_SetExtra(list, last, "id-7");
    URLList_GetExtra(list, last, &extra);
    EXPECT_STREQ(extra, "id-7");

    {
        LogCapture log(LogCapture::KeepOutputs);
        URLList_SetCounter(list, entries()[0], 3);
        URLList_Dump(list);
        EXPECT_EQ(log.printsWith("String 1: (3) http://127.0.0.1:8080/announce"), 1);
        EXPECT_EQ(log.printsWith("String 2: (0) http://127.0.0.1:9090/seed"), 1);
    }

    // Clear empties the list but keeps it usable; with no entries, GetFirst and GetLast return 0.
    URLList_Clear(list);
    URLList_GetCount(list, &count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(URLList_GetFirst(list, &last), 0);
    EXPECT_EQ(URLList_GetLast(list, &last), 0);
    EXPECT_EQ(URLList_Add(list, "http://127.0.0.1:8080/announce"), 1) << "usable after a clear";
}

TEST_F(URLListTest, RefusesURLsAndTextsTooLongToHoldWhole) {
    LogCapture log(LogCapture::KeepOutputs);
    std::string longest = "http://127.0.0.1/" + std::string(URLLIST_TEXT_MAX - 17, 'a');
    std::string tooLong = longest + "b";
    EXPECT_EQ(URLList_Add(list, tooLong.c_str()), 0);
    // The log line gives the refused length and the maximum: tooLong is URLLIST_TEXT_MAX + 1
    // characters.
    EXPECT_EQ(log.printsWith("URL too long - skipped (320 > 319)"), 1);
    EXPECT_EQ(URLList_Add(list, longest.c_str()), 1);
    URLListEntry* entry = entries().at(0);
    // Extra text is held to the same length limit and refused whole when over it.
    EXPECT_EQ(URLList_SetExtra(list, entry, tooLong.c_str()), 0);

    char buffer[URLLIST_TEXT_MAX + 1];
    EXPECT_EQ(URLList_CopyURL(list, entry, buffer, sizeof buffer), 1);
    EXPECT_EQ(buffer, longest);
    // A buffer one byte short of URL plus terminator makes CopyURL fail and blank the buffer.
    EXPECT_EQ(URLList_CopyURL(list, entry, buffer, URLLIST_TEXT_MAX), 0);
    EXPECT_STREQ(buffer, "") << "never a cut URL";
}

TEST_F(URLListTest, PicksTheFirstEntryWithTheLowestCounter) {
    // Each case gives per-entry counters and flags, whether only flagged entries may be picked,
    // and the expected index. {3,1,1} picks 1, the first of the equal lows. {3,0,-5} picks 1
    // because a counter of 0 ends the walk before -5 is seen. {1,2} with flags {0,1} picks 0
    // because flags are ignored when flaggedOnly is 0. {0,5,4} with flaggedOnly skips the
    // unflagged 0 and picks 4 at index 2. No flagged or no entries picks none.
    const struct {
        std::vector<int> counters, flags;
        int flaggedOnly;
        int picked; // index, -1 for none
    } cases[] = {
        {{3, 1, 1}, {1, 1, 1}, 0, 1},
        {{3, 0, -5}, {1, 1, 1}, 0, 1}, // the walk stops at a counter of 0
        {{2, 2, 2}, {1, 1, 1}, 1, 0},
        {{1, 2}, {0, 1}, 0, 0},
        {{0, 5, 4}, {0, 1, 1}, 1, 2}, // an unflagged first entry is not picked
        {{1, 1}, {0, 0}, 1, -1},
        {{}, {}, 0, -1},
    };
    for (const auto& c : cases) {
        // Each case rebuilds the list from empty so that entries()[i] lines up with counters[i]
        // and flags[i].
        URLList_Clear(list);
        for (size_t i = 0; i < c.counters.size(); i++) {
            // Distinct URLs keep Add from skipping an entry as a duplicate.
            std::string url = "http://127.0.0.1/" + std::to_string(i);
            URLList_Add(list, url.c_str());
            URLListEntry* entry = nullptr;
            URLList_GetLast(list, &entry);
            URLList_SetCounter(list, entry, c.counters[i]);
            URLList_SetFlag(list, entry, c.flags[i]);
        }
        URLListEntry* picked = nullptr;
        // PickLowest is expected to return 1 exactly when the case expects an index.
        EXPECT_EQ(URLList_PickLowest(list, c.flaggedOnly, &picked), c.picked >= 0);
        if (c.picked >= 0) {
            EXPECT_EQ(picked, entries()[c.picked]);
        }
    }
}

TEST_F(URLListTest, RefusesEntriesBeyondItsLimitAndWrongHandles) {
    // Short strings such as "u0" are accepted as URLs; filling to URLLIST_MAX_COUNT leaves no room
    // for one more.
    for (int i = 0; i < URLLIST_MAX_COUNT; i++)
        ASSERT_EQ(URLList_Add(list, ("u" + std::to_string(i)).c_str()), 1);
    LogCapture log(LogCapture::KeepOutputs);
    EXPECT_EQ(URLList_Add(list, "http://127.0.0.1/more"), 0);
    EXPECT_EQ(log.printsWith("URL list full (10000)"), 1);

    // An association-list handle cast to a URL list must be rejected: the call is expected to end
    // the process with code 1 and a "Class mismatch" message, which EXPECT_EXIT checks in a child
    // process.
    AssocList* other = nullptr;
    AssocList_Create(&other);
    EXPECT_EXIT(URLList_Clear((URLList*)other), testing::ExitedWithCode(1), "Class mismatch");
    // A null URL is likewise expected to end the process, with "Pointer is NULL".
    EXPECT_EXIT(URLList_Add(list, nullptr), testing::ExitedWithCode(1), "Pointer is NULL");
    AssocList_Delete(&other);
}
