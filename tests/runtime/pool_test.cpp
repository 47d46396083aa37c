/*
 * Tests the Pool allocator through POOL_CREATE, POOL_ALLOC and POOL_FREE, which pass a size
 * checked against the pool and a source location used in its messages. In fixed mode every member
 * has the set size and a chunk holds growCount members; in linear mode runs of any length are
 * packed into chunks. The fixture reads four counters: chunk count, chunk bytes, members in use
 * and most in use. The tests trace these counters through allocation, free, reset, resize, mode
 * change and delete. Wrong sizes, double frees and foreign pointers end the process with code 1.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "runtime/pool.h"
#include "tests/support/log_capture.h"
#include "runtime/vela-core.h"

namespace {

// Each getter starts its output at -1, so a getter that fails to fill it shows up as -1 in the
// checks.
struct PoolFixture : testing::Test {
    Pool* pool = nullptr;
    void SetUp() override { ASSERT_EQ(1, POOL_CREATE(&pool)); }
    void TearDown() override {
        if (pool) Pool_Delete(&pool);
    }
    void makeFixed(int memberSize, int growCount) {
        Pool_SetMemberSize(pool, memberSize);
        Pool_SetGrowCount(pool, growCount);
    }
    int chunkCount() {
        int count = -1;
        Pool_GetChunkCount(pool, &count);
        return count;
    }
    int64_t chunkBytes() {
        int64_t bytes = -1;
        Pool_GetChunkBytes(pool, &bytes);
        return bytes;
    }
    int inUse() {
        int count = -1;
        Pool_GetCount(pool, &count);
        return count;
    }
    int mostInUse() {
        int count = -1;
        Pool_GetMaxCount(pool, &count);
        return count;
    }
};

// chunkBytes follows chunks × ((member size rounded up to 8, plus 8) × growCount + 20). For size
// 20 that is (24 + 8) × 10 + 20 = 340 per chunk.
struct FixedCase {
    int memberSize, growCount, allocations, chunks;
    int64_t chunkBytes;
};

class PoolFixedGrowth : public PoolFixture, public testing::WithParamInterface<FixedCase> {};

// Members must be 8-byte aligned. After all are freed, in use falls to 0 while most in use keeps
// the peak.
TEST_P(PoolFixedGrowth, ChunksHoldGrowCountMembersAndCountTheirBytes) {
    const FixedCase& c = GetParam();
    makeFixed(c.memberSize, c.growCount);
    std::vector<uint8_t*> members;
    for (int i = 0; i < c.allocations; i++) {
        uint8_t* member = (uint8_t*)POOL_ALLOC(pool, c.memberSize);
        ASSERT_NE(nullptr, member);
        EXPECT_EQ(0u, (uintptr_t)member % 8) << "member " << i;
        memset(member, 0xA0 + i, (size_t)c.memberSize);
        members.push_back(member);
    }
    EXPECT_EQ(c.chunks, chunkCount());
    EXPECT_EQ(c.chunkBytes, chunkBytes());
    EXPECT_EQ(c.allocations, inUse());
    // Every member kept what was written into it: none overlaps another.
    for (int i = 0; i < c.allocations; i++)
        for (int b = 0; b < c.memberSize; b++)
            ASSERT_EQ((uint8_t)(0xA0 + i), members[i][b]) << "member " << i << " byte " << b;
    for (uint8_t*& member : members)
        POOL_FREE(pool, &member, c.memberSize);
    EXPECT_EQ(0, inUse());
    EXPECT_EQ(c.allocations, mostInUse());
}

// 11 members at 10 per chunk need 2 chunks, or 680 bytes. 9 members at 4 per chunk need 3. Size 1
// rounds to 8, giving 3 × 36. Size 100 rounds to 104, so 4 members at 3 per chunk need 2 × 356.
INSTANTIATE_TEST_SUITE_P(Table, PoolFixedGrowth,
                         testing::Values(FixedCase{20, 10, 1, 1, 340},
                                         FixedCase{20, 10, 10, 1, 340},
                                         FixedCase{20, 10, 11, 2, 680},
                                         FixedCase{8, 4, 9, 3, 3 * ((8 + 8) * 4 + 20)},
                                         FixedCase{1, 1, 3, 3, 3 * ((8 + 8) * 1 + 20)},
                                         FixedCase{100, 3, 4, 2, 2 * ((104 + 8) * 3 + 20)}));

// Freeing a null pointer returns 1 and changes no count; a real free sets the caller's pointer to
// null.
TEST_F(PoolFixture, FreeClearsThePointerAndNullDoesNothing) {
    makeFixed(16, 4);
    void* member = POOL_ALLOC(pool, 16);
    void* none = nullptr;
    EXPECT_EQ(1, POOL_FREE(pool, &none, 16));
    EXPECT_EQ(1, inUse());
    EXPECT_EQ(1, POOL_FREE(pool, &member, 16));
    EXPECT_EQ(nullptr, member);
    EXPECT_EQ(0, inUse());
}

// At 64 members per chunk, 1000 members span several chunks, and all 1000 addresses must differ.
TEST_F(PoolFixture, ManyMembersAcrossBucketsAllComeBack) {
    makeFixed(24, 64);
    std::vector<void*> members;
    std::set<void*> distinct;
    for (int i = 0; i < 1000; i++) {
        members.push_back(POOL_ALLOC(pool, 24));
        distinct.insert(members.back());
    }
    EXPECT_EQ(1000u, distinct.size());
    // Release in an order unrelated to the order of allocation.
    for (size_t i = 0; i < members.size(); i += 2)
        POOL_FREE(pool, &members[i], 24);
    // i is unsigned. Starting at 999, it steps down through the odd indices to 1, then wraps past
    // zero to a value above the size, which ends the loop; the loop before it freed the even
    // indices.
    for (size_t i = members.size() - 1; i < members.size(); i -= 2)
        POOL_FREE(pool, &members[i], 24);
    EXPECT_EQ(0, inUse());
    EXPECT_EQ(1000, mostInUse());
    // Reallocating the same number of members must reuse the freed ones, so the chunk count does
    // not grow.
    int chunks = chunkCount();
    for (int i = 0; i < 1000; i++)
        members[i] = POOL_ALLOC(pool, 24);
    EXPECT_EQ(chunks, chunkCount()) << "freed members are reused before growing";
    for (void*& member : members)
        POOL_FREE(pool, &member, 24);
}

// POOL_FREE accepts the address of a typed pointer, not only a void*, and clears it as well.
TEST_F(PoolFixture, TypedPointersAreClearedToo) {
    makeFixed((int)sizeof(double), 2);
    double* value = (double*)POOL_ALLOC(pool, (int)sizeof(double));
    *value = 1.5;
    POOL_FREE(pool, &value, (int)sizeof(double));
    EXPECT_EQ(nullptr, value);
}

// At 10 per chunk, 15 members need 2 chunks. Reset returns every member and zeroes both counters
// but keeps the chunks, so 20 new members fit without growth. 15 of them still hold the 'x'
// written before, since a reset does not clear memory.
TEST_F(PoolFixture, ResetFreesEveryMemberAndKeepsFixedChunks) {
    makeFixed(20, 10);
    for (int i = 0; i < 15; i++) {
        char* member = (char*)POOL_ALLOC(pool, 20);
        member[0] = 'x';
    }
    ASSERT_EQ(2, chunkCount());
    EXPECT_EQ(1, Pool_Reset(pool));
    EXPECT_EQ(0, inUse());
    EXPECT_EQ(0, mostInUse());
    std::vector<void*> members;
    for (int i = 0; i < 20; i++) {
        char* member = (char*)POOL_ALLOC(pool, 20);
        members.push_back(member);
    }
    EXPECT_EQ(2, chunkCount()) << "all twenty members of the two chunks are free again";
    int keptBytes = 0;
    for (void* member : members)
        keptBytes += ((char*)member)[0] == 'x';
    EXPECT_EQ(15, keptBytes) << "a reset does not clear members";
    for (void*& member : members)
        POOL_FREE(pool, &member, 20);
}

struct ResizeCase {
    int from, to;
    bool keepsChunks;
};

class PoolResize : public PoolFixture, public testing::WithParamInterface<ResizeCase> {};

// Member sizes round up to 8. 17, 22 and 24 round to 24 like 20, so the empty chunk stays with its
// 340 bytes. 16 and 28 round to 16 and 32, so the chunk is dropped and the next allocation makes a
// new one.
TEST_P(PoolResize, ChunksStayOnlyWhileTheRoundedSizeStays) {
    const ResizeCase& c = GetParam();
    makeFixed(c.from, 10);
    void* member = POOL_ALLOC(pool, c.from);
    POOL_FREE(pool, &member, c.from);
    ASSERT_EQ(1, chunkCount());
    Pool_SetMemberSize(pool, c.to);
    EXPECT_EQ(c.keepsChunks ? 1 : 0, chunkCount());
    EXPECT_EQ(c.keepsChunks ? 340 : 0, chunkBytes());
    member = POOL_ALLOC(pool, c.to);
    EXPECT_EQ(1, chunkCount());
    POOL_FREE(pool, &member, c.to);
}

INSTANTIATE_TEST_SUITE_P(Table, PoolResize,
                         testing::Values(ResizeCase{20, 22, true}, ResizeCase{20, 24, true},
                                         ResizeCase{20, 17, true}, ResizeCase{20, 28, false},
                                         ResizeCase{20, 16, false}));

// Linear mode with growCount 0 gives each run a chunk of its own, even a run of size 0. For the
// first run, 10 bytes plus 4 rounds to 16, and with 20 for the chunk that makes 36.
TEST_F(PoolFixture, LinearGrowZeroServesOneRunPerChunk) {
    Pool_SetLinear(pool, 1);
    Pool_SetGrowCount(pool, 0);
    POOL_ALLOC(pool, 10);
    EXPECT_EQ(1, chunkCount());
    EXPECT_EQ(20 + 16, chunkBytes());
    for (int size : {0, 1, 10, 300}) {
        int before = chunkCount();
        POOL_ALLOC(pool, size);
        EXPECT_EQ(before + 1, chunkCount()) << "size " << size;
    }
    EXPECT_EQ(5, inUse());
}

// Runs must be 8-byte aligned and followed by a zero byte, so text copied without its terminator
// reads back as a C string. All five runs fit in one chunk. Freeing a run clears the pointer and
// drops in use to 4. In linear mode a reset drops every chunk and its bytes.
TEST_F(PoolFixture, LinearRunsShareAChunkAlignedAndZeroTerminated) {
    Pool_SetLinear(pool, 1);
    Pool_SetGrowCount(pool, 64);
    const char* texts[] = {"a", "bencode", "", "a somewhat longer text", "xyz"};
    std::vector<char*> runs;
    for (const char* text : texts) {
        int length = (int)strlen(text);
        char* run = (char*)POOL_ALLOC(pool, length);
        EXPECT_EQ(0u, (uintptr_t)run % 8);
        memcpy(run, text, (size_t)length); // no terminator copied
        runs.push_back(run);
    }
    EXPECT_EQ(1, chunkCount());
    EXPECT_EQ(8 + 8 * 64 + 20, chunkBytes()) << "the first run (1 + 4) rounds to 8";
    for (size_t i = 0; i < runs.size(); i++)
        EXPECT_STREQ(texts[i], runs[i]);
    void* run = runs[0];
    POOL_FREE(pool, &run, 1);
    EXPECT_EQ(nullptr, run);
    EXPECT_EQ(4, inUse());
    EXPECT_EQ(1, Pool_Reset(pool));
    EXPECT_EQ(0, chunkCount());
    EXPECT_EQ(0, chunkBytes());
}

// Switching to linear mode drops the fixed chunks even though they are empty, and the next run
// makes a new chunk.
TEST_F(PoolFixture, ChangingModeDropsChunks) {
    makeFixed(20, 10);
    void* member = POOL_ALLOC(pool, 20);
    POOL_FREE(pool, &member, 20);
    Pool_SetLinear(pool, 1);
    EXPECT_EQ(0, chunkCount());
    char* run = (char*)POOL_ALLOC(pool, 20);
    memset(run, 1, 20);
    EXPECT_EQ(1, chunkCount());
}

// Deleting with six members still out frees both chunks and the pool record, three memory blocks
// in all, and clears the pointer. It also prints the outstanding count with a location in this
// file.
TEST_F(PoolFixture, DeleteWithMembersInUseReleasesEverything) {
    LogCapture printed(LogCapture::KeepOutputs);
    makeFixed(32, 4);
    for (int i = 0; i < 6; i++)
        POOL_ALLOC(pool, 32);
    ASSERT_EQ(2, chunkCount());
    int64_t blocksBefore = 0, blocksAfter = 0, bytes = 0;
    Memory_GetUsage(&blocksBefore, &bytes);
    Pool_Delete(&pool);
    EXPECT_EQ(nullptr, pool);
    Memory_GetUsage(&blocksAfter, &bytes);
    EXPECT_EQ(blocksBefore - 3, blocksAfter) << "both chunks and the record are freed";
    EXPECT_EQ(1, printed.printsWith("Not all pool memory was freed (6) for ("));
    EXPECT_EQ(1, printed.printsWith("pool_test.cpp/"));
}

// After every member has been returned, delete prints no warning.
TEST_F(PoolFixture, DeleteOfAnEmptiedPoolSaysNothing) {
    LogCapture printed(LogCapture::KeepOutputs);
    makeFixed(32, 4);
    void* member = POOL_ALLOC(pool, 32);
    POOL_FREE(pool, &member, 32);
    Pool_Delete(&pool);
    EXPECT_EQ(0, printed.printsWith("Not all pool memory was freed"));
}

using PoolDeathTest = PoolFixture;

// Each death test runs in a child process. The copy still holds the address after the first free
// clears member, so the second free finds no such member.
TEST_F(PoolDeathTest, FreeingAMemberTwiceIsFatal) {
    makeFixed(20, 10);
    EXPECT_EXIT(
        {
            void* member = POOL_ALLOC(pool, 20);
            void* copy = member;
            POOL_FREE(pool, &member, 20);
            POOL_FREE(pool, &copy, 20);
        },
        testing::ExitedWithCode(1), "Unable to find member to free");
}

// An address the pool never handed out is likewise not found.
TEST_F(PoolDeathTest, FreeingAStrangerIsFatal) {
    makeFixed(20, 10);
    EXPECT_EXIT(
        {
            int stranger = 0;
            void* pointer = &stranger;
            POOL_FREE(pool, &pointer, 20);
        },
        testing::ExitedWithCode(1), "Unable to find member to free");
}

// The size given to POOL_ALLOC or POOL_FREE must equal the member size. The message gives both
// sizes and, for the allocation, the calling file and line.
TEST_F(PoolDeathTest, AWrongSizeIsFatal) {
    makeFixed(20, 10);
    EXPECT_EXIT(POOL_ALLOC(pool, 24), testing::ExitedWithCode(1),
                "Invalid pool member size \\(24 != 20\\) from \\(.*pool_test.cpp/[0-9]+\\)");
    EXPECT_EXIT(
        {
            void* member = POOL_ALLOC(pool, 20);
            POOL_FREE(pool, &member, 16);
        },
        testing::ExitedWithCode(1), "Invalid pool member size \\(16 != 20\\)");
}

} // namespace
