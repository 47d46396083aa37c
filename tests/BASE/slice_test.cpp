/*
 * Tests the slice queue, a list of (piece, offset, length) request entries that takes its piece
 * sizes from a parent Base holding a loaded torrent. The fixture creates the Base, loads the
 * torrent, then creates the queue and sets that Base as its parent. Teardown empties the queue
 * before destroying it, then destroys the Base. entries() walks the queue from head to tail, so
 * each test compares the whole contents in order. The tests cover cutting pieces into 16384-byte
 * slices, pad files, duplicates, the ordering rule, sent flags, removal, request checks, and use
 * without a parent, where setting the parent twice ends the process.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "BASE/base.h"
#include "BASE/slice.h"
#include "tests/BASE/base_fixture.h"
#include "tests/BASE/torrent_fixture.h"
#include "tests/BASE/engine_support.h"

namespace {

using Entry = std::tuple<int, int, int>;

// A torrent of 100000 bytes in pieces of 40000: pieces of 40000, 40000, 20000.
class SliceQueueTest : public testing::Test {
  protected:
    fixture::TempFolder folder;
    Base* base = nullptr;
    SliceQueue* queue = nullptr;
    void SetUp() override {
        Base_Create(&base);
        engine::loadTorrent(base, folder, 40000, 100000);
        SliceQueue_Create(&queue);
        // The parent supplies the torrent geometry; without it AddPiece and IsValidRequest return
        // 0, as WithoutTorrentNoGeometry shows.
        SliceQueue_SetParent(queue, base);
    }
    void TearDown() override {
        // Destroying a queue that still holds entries logs "Member list count not empty", so the
        // queue is emptied first.
        SliceQueue_Clear(queue);
        SliceQueue_Destroy(&queue);
        // The Base goes last because the queue was given it as parent.
        Base_Destroy(&base);
    }
    std::vector<Entry> entries() {
        std::vector<Entry> found;
        SliceQueueEntry* entry = nullptr;
        // First returns nonzero while an entry exists and Next moves on from the given one; an
        // empty queue yields an empty vector.
        for (int more = SliceQueue_First(queue, &entry); more;
             more = SliceQueue_Next(queue, entry, &entry)) {
            int index, offset, length;
            SliceQueue_Get(queue, entry, &index, &offset, &length);
            found.emplace_back(index, offset, length);
        }
        return found;
    }
};

TEST_F(SliceQueueTest, AddPieceCutsIntoSlicesWithRemainder) {
    ASSERT_EQ(SliceQueue_AddPiece(queue, 0), 1);
    // 40000 = 16384 + 16384 + 7232: whole slices first, then the remainder as a shorter last
    // slice.
    EXPECT_EQ(entries(), (std::vector<Entry>{{0, 0, 16384}, {0, 16384, 16384}, {0, 32768, 7232}}));
    int64_t bytes = 0;
    SliceQueue_Bytes(queue, &bytes);
    EXPECT_EQ(bytes, 40000);
    SliceQueue_Clear(queue);
    // Piece 2 spans bytes 80000 to 100000, so 20000 = 16384 + 3616.
    ASSERT_EQ(SliceQueue_AddPiece(queue, 2), 1) << "the last, shorter piece";
    EXPECT_EQ(entries(), (std::vector<Entry>{{2, 0, 16384}, {2, 16384, 3616}}));
    // Pieces run from 0 to 2, so index 3 is one past the end.
    EXPECT_EQ(SliceQueue_AddPiece(queue, 3), 0) << "outside the torrent";
    EXPECT_EQ(SliceQueue_AddPiece(queue, -1), 0);
}

// Slices wholly in pad files are zeros known without asking; a piece that is
// all padding still has its slices, or nothing would ever complete it.
TEST_F(SliceQueueTest, AddPieceLeavesOutSlicesOfPadFiles) {
    fixture::TorrentSpec spec;
    spec.name = "padded";
    spec.pieceLength = 40000;
    // Entries marked "p" are the pad files. Pieces of 40000 give: piece 1 is bytes 40000–80000,
    // with a.bin to 50000 and padding after it, so only its first slice touches real data. Piece 2
    // lies wholly in b.bin, and piece 3 lies wholly in the 40000-byte pad.
    spec.files = {{{"a.bin"}, 50000},
                  {{".pad", "30000"}, 30000, "p"},
                  {{"b.bin"}, 40000},
                  {{".pad", "40000"}, 40000, "p"},
                  {{"c.bin"}, 10}};
    std::string path = folder / "padded.torrent";
    writeFile(path, fixture::encode(spec));
    Content* content = Base_GetContent(base);
    // The padded torrent replaces the fixture's torrent in the Base's content; Load must follow
    // SetSource.
    ASSERT_EQ(Content_SetSource(content, CONTENT_SOURCE_FILE, path.c_str()), 1);
    ASSERT_EQ(Content_Load(content), 1);
    struct Case {
        int piece;
        std::vector<Entry> slices;
    } cases[] = {
        {1, {{1, 0, 16384}}}, // 10000 bytes of a.bin, then padding
        {2, {{2, 0, 16384}, {2, 16384, 16384}, {2, 32768, 7232}}},
        {3, {{3, 0, 16384}, {3, 16384, 16384}, {3, 32768, 7232}}}, // all padding
    };
    for (const Case& c : cases) {
        // Each case starts from an empty queue so only that piece's slices are compared.
        SliceQueue_Clear(queue);
        ASSERT_EQ(SliceQueue_AddPiece(queue, c.piece), 1);
        EXPECT_EQ(entries(), c.slices) << c.piece;
    }
}

TEST_F(SliceQueueTest, DuplicateIsRefusedAndReported) {
    LogCapture log;
    ASSERT_EQ(SliceQueue_Add(queue, 1, 0, 16384), 1);
    // A duplicate is an exact match of index, offset and length; it returns 0 and logs once.
    EXPECT_EQ(SliceQueue_Add(queue, 1, 0, 16384), 0);
    EXPECT_EQ(log.count("Duplicate request made [1:0:16384]"), 1);
    int count = 0;
    SliceQueue_Count(queue, &count);
    EXPECT_EQ(count, 1);
    // Piece 1 is 40000 bytes, so three slices; 1:0:16384 is already present, so the count goes
    // from 1 to 3 and not 4.
    ASSERT_EQ(SliceQueue_AddPiece(queue, 1), 1);
    SliceQueue_Count(queue, &count);
    EXPECT_EQ(count, 3) << "the slice already present is skipped";
    EXPECT_EQ(log.count("Duplicate request made"), 1) << "silently";
}

// A new entry goes after the last entry of its piece with a smaller offset,
// else at the end.
TEST_F(SliceQueueTest, EntriesStayInPieceOrder) {
    // Traced: 1:16384 goes to the empty queue; 2:0 has no entry of its piece, so it goes to the
    // end. 1:0 has no smaller offset in piece 1, so it also goes to the end. 1:32768 follows 1:0,
    // the last entry of piece 1 with a smaller offset. 2:16384 follows 2:0.
    const std::vector<Entry> added = {
        {1, 16384, 16384}, {2, 0, 16384}, {1, 0, 16384}, {1, 32768, 7232}, {2, 16384, 16384}};
    for (const auto& [index, offset, length] : added)
        ASSERT_EQ(SliceQueue_Add(queue, index, offset, length), 1);
    EXPECT_EQ(
        entries(),
        (std::vector<Entry>{
            {1, 16384, 16384}, {2, 0, 16384}, {2, 16384, 16384}, {1, 0, 16384}, {1, 32768, 7232}}));
    int pieces = 0, first = -1;
    // The runs are 1, 2, 1, so piece 1 is counted twice: CountPieces counts runs, not distinct
    // pieces.
    SliceQueue_CountPieces(queue, &pieces);
    EXPECT_EQ(pieces, 3) << "runs of one piece";
    SliceQueue_FirstPiece(queue, &first);
    EXPECT_EQ(first, 1);
}

TEST_F(SliceQueueTest, SentCountFollowsTheFlags) {
    SliceQueue_AddPiece(queue, 0);
    SliceQueueEntry *a = nullptr, *b = nullptr;
    SliceQueue_Find(queue, 0, 0, 16384, &a);
    SliceQueue_Find(queue, 0, 16384, 16384, &b);
    ASSERT_TRUE(a && b);
    // Marking the same entry sent twice counts it once, so two distinct entries give 2.
    SliceQueue_SetSent(queue, a, 1);
    SliceQueue_SetSent(queue, a, 1);
    SliceQueue_SetSent(queue, b, 1);
    int sent = 0;
    SliceQueue_SentCount(queue, &sent);
    EXPECT_EQ(sent, 2);
    EXPECT_EQ(SliceQueue_IsSent(queue, a), 1);
    ASSERT_EQ(SliceQueue_RemoveEntry(queue, a), 1);
    SliceQueue_SentCount(queue, &sent);
    EXPECT_EQ(sent, 1) << "a removed sent entry leaves the count";
    // RemoveEntry checks that the handle is still in the queue rather than trusting it.
    EXPECT_EQ(SliceQueue_RemoveEntry(queue, a), 0) << "no longer in the queue";
    int pieces = 0;
    SliceQueue_CountPieces(queue, &pieces);
    SliceQueue_SentCount(queue, &sent);
    EXPECT_EQ(sent, 0) << "counting pieces marks every entry unsent";
    SliceQueue_SetSent(queue, b, 1);
    SliceQueue_MarkAllUnsent(queue);
    EXPECT_EQ(SliceQueue_IsSent(queue, b), 0);
}

TEST_F(SliceQueueTest, FindRemoveAndPieces) {
    SliceQueue_AddPiece(queue, 0);
    SliceQueue_AddPiece(queue, 2);
    SliceQueueEntry* entry = nullptr;
    EXPECT_EQ(SliceQueue_FindPiece(queue, 2, &entry), 1);
    int index, offset, length;
    SliceQueue_Get(queue, entry, &index, &offset, &length);
    EXPECT_EQ(std::make_tuple(index, offset, length), std::make_tuple(2, 0, 16384));
    EXPECT_EQ(SliceQueue_ContainsPiece(queue, 1), 0);
    EXPECT_EQ(SliceQueue_Remove(queue, 0, 16384, 16384), 1);
    EXPECT_EQ(SliceQueue_Remove(queue, 0, 16384, 16384), 0);
    // Slice 0:32768 is 7232 bytes long, so a 16384-byte removal finds nothing.
    EXPECT_EQ(SliceQueue_Remove(queue, 0, 32768, 16384), 0) << "length must match";
    int removed = 0;
    SliceQueue_RemovePiece(queue, 0, &removed);
    // Only 0:0 and 0:32768 were left of piece 0 after the removal above.
    EXPECT_EQ(removed, 2);
    EXPECT_EQ(entries(), (std::vector<Entry>{{2, 0, 16384}, {2, 16384, 3616}}));
    SliceRequest copies[1];
    int copied = 0;
    SliceQueue_CopyEntries(queue, copies, 1, &copied);
    EXPECT_EQ(copied, 1) << "bounded by the capacity";
    EXPECT_EQ(copies[0].Length, 16384);
    SliceQueue_Clear(queue);
    EXPECT_EQ(SliceQueue_IsEmpty(queue), 1);
    int first = -1;
    SliceQueue_FirstPiece(queue, &first);
    // An empty queue reports piece 0 as its first piece, not the -1 the variable started with.
    EXPECT_EQ(first, 0);
}

// Removing the head, a middle entry or the last one keeps the chain whole
// in both directions: later additions still land by the piece-order rule and
// every remaining entry is still found.
TEST_F(SliceQueueTest, RemovalsKeepOrderForLaterAdditions) {
    struct Case {
        const char* name;
        Entry removed;
        std::vector<Entry> expected;
    };
    const std::vector<Case> cases = {
        {"head",
         {0, 0, 16384},
         {{0, 16384, 16384}, {0, 32768, 7232}, {1, 0, 16384}, {2, 0, 16384}}},
        {"middle",
         {0, 16384, 16384},
         {{0, 0, 16384}, {0, 32768, 7232}, {1, 0, 16384}, {2, 0, 16384}}},
        {"last",
         {1, 0, 16384},
         {{0, 0, 16384}, {0, 16384, 16384}, {0, 32768, 7232}, {2, 0, 16384}}},
    };
    // Every case starts from piece 0's three slices followed by 1:0. For head and middle, 1 and 2
    // are removed and re-added so that both land again at the end by the ordering rule. The final
    // order then only holds if the links around the removed entry were mended.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SliceQueue_Clear(queue);
        SliceQueue_AddPiece(queue, 0);
        SliceQueue_Add(queue, 1, 0, 16384);
        const auto& [index, offset, length] = c.removed;
        ASSERT_EQ(SliceQueue_Remove(queue, index, offset, length), 1);
        // Removing 1:0, the tail, needs only one addition to reach four entries.
        if (index == 1) {
            ASSERT_EQ(SliceQueue_Add(queue, 2, 0, 16384), 1);
        } else {
            ASSERT_EQ(SliceQueue_Add(queue, 2, 0, 16384), 1);
            ASSERT_EQ(SliceQueue_Remove(queue, 1, 0, 16384), 1);
            ASSERT_EQ(SliceQueue_Add(queue, 1, 0, 16384), 1);
            ASSERT_EQ(SliceQueue_Remove(queue, 2, 0, 16384), 1);
            ASSERT_EQ(SliceQueue_Add(queue, 2, 0, 16384), 1);
        }
        EXPECT_EQ(entries(), c.expected);
        for (const auto& [i, o, l] : c.expected) {
            SliceQueueEntry* entry = nullptr;
            EXPECT_EQ(SliceQueue_Find(queue, i, o, l, &entry), 1);
        }
        SliceQueueEntry* gone = nullptr;
        EXPECT_EQ(SliceQueue_Find(queue, index, offset, length, &gone), 0);
        int count = 0;
        SliceQueue_Count(queue, &count);
        EXPECT_EQ(count, 4);
    }
}

// The request pipeline's walk: only entries not yet sent, in queue order,
// starting after a given entry; a handle no longer in the queue ends it.
TEST_F(SliceQueueTest, NextUnsentSkipsSentEntries) {
    SliceQueue_AddPiece(queue, 0);
    SliceQueueEntry *first = nullptr, *second = nullptr, *third = nullptr;
    SliceQueue_Find(queue, 0, 0, 16384, &first);
    SliceQueue_Find(queue, 0, 16384, 16384, &second);
    SliceQueue_Find(queue, 0, 32768, 7232, &third);
    ASSERT_TRUE(first && second && third);
    SliceQueue_SetSent(queue, first, 1);
    SliceQueue_SetSent(queue, third, 1);
    SliceQueueEntry* entry = nullptr;
    // A null start walks from the head; first is sent, so second is returned.
    EXPECT_EQ(SliceQueue_NextUnsent(queue, nullptr, &entry), 1);
    EXPECT_EQ(entry, second);
    EXPECT_EQ(SliceQueue_NextUnsent(queue, second, &entry), 0) << "the rest is sent";
    EXPECT_EQ(entry, nullptr);
    // After the addition, the walk from second skips the sent third slice and reaches 1:0.
    SliceQueue_AddPiece(queue, 1);
    ASSERT_EQ(SliceQueue_NextUnsent(queue, second, &entry), 1);
    int index = -1, offset = -1, length = -1;
    SliceQueue_Get(queue, entry, &index, &offset, &length);
    EXPECT_EQ(std::make_tuple(index, offset, length), std::make_tuple(1, 0, 16384));
    ASSERT_EQ(SliceQueue_RemoveEntry(queue, second), 1);
    // Once removed, second is no longer found, so the walk ends instead of following its old link.
    EXPECT_EQ(SliceQueue_NextUnsent(queue, second, &entry), 0) << "a stale handle";
    SliceQueue_MarkAllUnsent(queue);
    EXPECT_EQ(SliceQueue_NextUnsent(queue, nullptr, &entry), 1);
    EXPECT_EQ(entry, first);
}

// Piece 0 is 40000 bytes: 23616 + 16384 = 40000 fits exactly, one byte more does not. Piece 2 is
// 20000 bytes, so 4000 + 16384 = 20384 is too long. In the last case, offset plus length goes
// beyond the int range and must still be refused.
TEST_F(SliceQueueTest, ValidRequestsFitThePiece) {
    const struct {
        int index, offset, length, valid;
    } cases[] = {
        {0, 0, 16384, 1},  {0, 23616, 16384, 1}, {0, 23617, 16384, 0},  // up to the end
        {2, 0, 20000, 1},  {2, 4000, 16384, 0},  {3, 0, 16, 0},         // last piece, beyond
        {-1, 0, 16, 0},    {0, -1, 16, 0},       {0, 0, 0, 0},          // negatives, empty
        {0, 0, 131072, 0}, {0, 0, 131073, 0},    {0, 2147483647, 1, 0}, // too long, overflow
    };
    for (const auto& c : cases)
        EXPECT_EQ(SliceQueue_IsValidRequest(queue, c.index, c.offset, c.length), c.valid)
            << c.index << ":" << c.offset << ":" << c.length;
}

TEST(SliceQueue, WithoutTorrentNoGeometry) {
    SliceQueue* queue = nullptr;
    SliceQueue_Create(&queue);
    EXPECT_EQ(SliceQueue_AddPiece(queue, 0), 0);
    EXPECT_EQ(SliceQueue_IsValidRequest(queue, 0, 0, 16), 0);
    // Plain Add needs no piece sizes, so it works without a parent and leaves one entry behind.
    EXPECT_EQ(SliceQueue_Add(queue, 0, 0, 16), 1) << "plain entries need no geometry";
    // The capture starts here so that it records the message Destroy logs for the leftover entry.
    LogCapture log;
    SliceQueue_Destroy(&queue);
    EXPECT_TRUE(log.has("Member list count not empty (1)"));
    EXPECT_EQ(queue, nullptr);
}

// This runs inside the death test's child process, where the second SetParent must end the
// process.
void parentTwice() {
    Base* base = nullptr;
    Base_Create(&base);
    SliceQueue* queue = nullptr;
    SliceQueue_Create(&queue);
    SliceQueue_SetParent(queue, base);
    SliceQueue_SetParent(queue, base);
}

TEST(SliceQueueDeath, SecondParent) {
    EXPECT_EXIT(parentTwice(), testing::ExitedWithCode(1), "Parent handle already set");
}

} // namespace
