/*
 * Tests the Accelerator, which indexes noted keys of a caller's sorted list. Callers Note key and
 * member pairs. Seek returns a member noted below a key, answered either by the last noted member
 * or by the bucket lists, and sets the member to null on a miss. SetBuckets clamps the count and
 * derives the bucket width, Reset forgets every note, and SetDebug logs which source answered.
 */
#include <gtest/gtest.h>

#include <thread>

#include "runtime/lista.h"
#include "runtime/vela-core.h"
#include "tests/support/log_capture.h"

namespace {

class AcceleratorTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(Accelerator_Create(&index), 1); }
    void TearDown() override {
        Accelerator_Delete(&index);
        // Accelerator_Delete must also null the caller's pointer.
        EXPECT_EQ(index, nullptr);
    }
    Accelerator* index = nullptr;
};

} // namespace

TEST_F(AcceleratorTest, BucketCountsAreClampedAndSetTheWidth) {
    const struct {
        int requested, count;
        uint32_t width;
    } cases[] = {
        {-3, 5, 858993459},    {0, 5, 858993459},     {6, 6, 715827882},      {256, 256, 16777215},
        {65535, 65535, 65537}, {65536, 65536, 65535}, {100000, 65536, 65535}, {5, 5, 858993459},
    };
    for (const auto& c : cases) {
        // Width is 0xFFFFFFFF divided by the count, rounded down: 256 buckets give 16777215, 65535
        // give 65537 and 5 give 858993459. Requests of 0 or less become 5, and any above 65536
        // become 65536.
        Accelerator_SetBuckets(index, c.requested);
        int count = 0;
        uint32_t width = 0;
        Accelerator_GetBuckets(index, &count, &width);
        EXPECT_EQ(count, c.count) << c.requested;
        EXPECT_EQ(width, c.width) << c.requested;
    }
}

TEST_F(AcceleratorTest, SeekAnswersTheNearestNotedMemberBelowTheKey) {
    // The caller's sorted list; the accelerator only ever hands back members.
    uint32_t members[] = {10, 20, 0x01000000, 0x05000000};
    Accelerator_SetBuckets(index, 256);
    for (uint32_t& member : members)
        Accelerator_Note(index, member, &member);
    const struct {
        uint32_t key;
        int member; // index into members, -1 for none
    } cases[] = {
        {5, -1},         {10, -1},        {15, 0},         {25, 0}, // a bucket keeps its smallest
        {0x03000000, 2}, {0x06000000, 3}, {0xFFFFFFFF, 3},
    };
    for (const auto& c : cases) {
        // The node starts non-null, so a miss must overwrite it with null. Key 10 finds nothing,
        // so a member answers only keys strictly above it. Key 25 finds 10, not 20, because both
        // share bucket 0.
        void* node = (void*)&cases;
        EXPECT_EQ(Accelerator_Seek(index, c.key, &node), c.member >= 0) << c.key;
        EXPECT_EQ(node, c.member >= 0 ? (void*)&members[c.member] : nullptr) << c.key;
    }
    Accelerator_Reset(index);
    void* node = nullptr;
    EXPECT_EQ(Accelerator_Seek(index, 0x06000000, &node), 0);
}

TEST_F(AcceleratorTest, PrefersTheLastNotedMemberWhenItIsCloser) {
    uint32_t first = 0x01000000, later = 0x01000010;
    Accelerator_SetBuckets(index, 256);
    Accelerator_SetDebug(index, 1);
    Accelerator_Note(index, first, &first);
    Accelerator_Note(index, later, &later);
    LogCapture log(LogCapture::KeepOutputs);
    void* node = nullptr;
    // 0x01000010 lies closer to 0x02000000 than the bucket list's answer, so the last noted member
    // answers.
    ASSERT_EQ(Accelerator_Seek(index, 0x02000000, &node), 1);
    EXPECT_EQ(node, &later);
    EXPECT_EQ(log.printsWith("Seek [1 (1) (Prev)]"), 1);
    // This key lies below the last noted member, so the bucket list answers with first.
    ASSERT_EQ(Accelerator_Seek(index, 0x01000008, &node), 1);
    EXPECT_EQ(node, &first);
    EXPECT_EQ(log.printsWith("Seek [1 (0) (List)]"), 1);
}

TEST_F(AcceleratorTest, KeysFallInTheirBucket) {
    // With 256 buckets an address 127.0.0.1 lands in bucket 127.
    uint32_t member = 0x7F000001;
    Accelerator_SetBuckets(index, 256);
    Accelerator_SetDebug(index, 1);
    Accelerator_Note(index, member, &member);
    Accelerator_Reset(index); // forget the last noted member, empty buckets
    Accelerator_Note(index, member, &member);
    uint32_t other = 0;
    Accelerator_Note(index, 0x10, &other); // now the last noted
    LogCapture log(LogCapture::KeepOutputs);
    void* node = nullptr;
    ASSERT_EQ(Accelerator_Seek(index, 0x7F000002, &node), 1);
    EXPECT_EQ(node, &member);
    EXPECT_EQ(log.printsWith("Seek [127 (0) (List)]"), 1);
}

TEST_F(AcceleratorTest, ThreadsMayNoteAndSeekTogether) {
    static uint32_t members[4096];
    Accelerator_SetBuckets(index, 64);
    auto note = [this](int from) {
        for (int i = from; i < 4096; i += 2) {
            // Keys run up to 4095 << 20 = 0xFFF00000, so the final seek must return a member below
            // the highest key.
            members[i] = (uint32_t)i << 20;
            Accelerator_Note(index, members[i], &members[i]);
        }
    };
    std::thread a(note, 0), b(note, 1);
    void* node = nullptr;
    // These seeks run only to overlap with the notes; their results are not checked.
    for (int i = 0; i < 2000; i++)
        Accelerator_Seek(index, (uint32_t)i << 21, &node);
    a.join();
    b.join();
    ASSERT_EQ(Accelerator_Seek(index, 0xFFFFFFFF, &node), 1);
    EXPECT_LT(*(uint32_t*)node, 0xFFFFFFFFu);
}

TEST_F(AcceleratorTest, NotingNoMemberIsFatal) {
    // The fatal message shows the key as eight hex digits: 42 is 0000002A.
    EXPECT_EXIT(Accelerator_Note(index, 42, nullptr), testing::ExitedWithCode(1),
                "NULL handle passed to accelerator \\[0000002A\\]");
}
