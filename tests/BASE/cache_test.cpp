/*
 * Drives the block cache through its public calls against real files in a temporary folder,
 * checking sizes, free and dirty block counts, statistics and log lines. The fixture creates
 * zero-filled files and registers each one with the cache. Every read and write in these tests
 * goes through the cache, so reading the file straight from disk shows what has actually been
 * written out. Table-driven cases cover size checks and a seeded random comparison against an
 * in-memory model. Single tests trace eviction, read-ahead, failed writes and closing, and death
 * tests expect misuse to exit with code 1.
 */
#include "BASE/cache.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/BASE/torrent_fixture.h"

using namespace fixture;

namespace {

// Each test gets a fresh temporary folder and engine; file(), freeCount() and dirty() wrap the
// cache's out-parameter queries so checks read as plain values.
class CacheTest : public testing::Test {
  protected:
    // Restores the default tick source, so the frozen clock installed by the eviction test cannot
    // leak into later tests.
    void TearDown() override { Platform_SetTickSource(nullptr); }
    // Writes a zero-filled file of the given size and registers it with the cache, so later reads
    // of untouched ranges return zeros. Returns the path that the cache calls take as the file's
    // key.
    std::string file(const std::string& name, int64_t size) {
        const std::string path = temp / name;
        writeFile(path, std::string((size_t)size, '\0'));
        Cache_AddFile(engine.cache, path.c_str(), size, 262144);
        return path;
    }
    int freeCount() {
        int count = 0;
        Cache_GetFreeCount(engine.cache, &count);
        return count;
    }
    int dirty(const std::string& path) {
        int count = 0;
        Cache_GetDirtyCount(engine.cache, path.c_str(), &count);
        return count;
    }
    TempFolder temp;
    Engine engine;
};

// One row of the size table: the bytes handed to Cache_SetSize, its expected return, the free
// block count that should follow, and a log fragment to find, or an empty string when no log check
// applies.
struct SizeCase {
    const char* name;
    int64_t bytes;
    int result;
    int blocks;
    const char* message;
};

class CacheSizes : public CacheTest, public testing::WithParamInterface<SizeCase> {};

// A refused size leaves the cache off, so the size reads back as 0 and no blocks are free; an
// accepted size is kept exactly.
TEST_P(CacheSizes, AreTakenOrLoggedWithTheCacheOff) {
    LogCapture capture(LogCapture::KeepOutputs);
    EXPECT_EQ(Cache_SetSize(engine.cache, GetParam().bytes), GetParam().result);
    int64_t size = -1;
    Cache_GetSize(engine.cache, &size);
    EXPECT_EQ(size, GetParam().result ? GetParam().bytes : 0);
    EXPECT_EQ(freeCount(), GetParam().blocks);
    if (GetParam().message[0]) {
        EXPECT_EQ(capture.printsWith(GetParam().message), 1);
    }
}

// With the default 16384-byte block, 163840 bytes gives exactly 10 blocks and is accepted. 100000
// bytes gives only 6 whole blocks and is refused. 1000 bytes is less than one block.
INSTANTIATE_TEST_SUITE_P(
    Table, CacheSizes,
    testing::Values(SizeCase{"Off", 0, 1, 0, ""}, SizeCase{"TenBlocks", 163840, 1, 10, ""},
                    SizeCase{"NineBlocks", 100000, 0, 0,
                             "A minimum of 10 blocks must be specified"},
                    SizeCase{"BelowOneBlock", 1000, 0, 0, "An invalid buffer size for cache"},
                    SizeCase{"Negative", -5, 0, 0, "An invalid buffer size for cache"},
                    SizeCase{"AboveTheLimit", CACHE_MAX_SIZE + 1, 0, 0, "above the limit"}),
    [](const testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

// The cache is sized first, so each block size is checked against it: 163840 / 32768 = 5 blocks,
// below the minimum of 10, and the log ends with that 5. A 200000-byte block is larger than the
// whole cache. 163840 / 4096 = 40 blocks is accepted.
TEST_F(CacheTest, BlockSizesThatLeaveFewerThanTenBlocksAreRefused) {
    ASSERT_EQ(Cache_SetSize(engine.cache, 163840), 1);
    LogCapture capture(LogCapture::KeepOutputs);
    EXPECT_EQ(Cache_SetBlockSize(engine.cache, 32768), 0);
    EXPECT_EQ(capture.printsWith(
                  "A minimum of 10 blocks must be specified (163840 bytes:32768 bytes) - 5"),
              1);
    EXPECT_EQ(Cache_SetBlockSize(engine.cache, 200000), 0);
    ASSERT_EQ(Cache_SetBlockSize(engine.cache, 4096), 1);
    EXPECT_EQ(freeCount(), 40);
}

// 40000 bytes from offset 0 touch three 16384-byte blocks (0-16383, 16384-32767, 32768-39999), so
// three blocks are dirty and the capacity is 49152. Efficiency is the bytes used over that
// capacity: 40000 * 100 / 49152 is about 81.38.
TEST_F(CacheTest, WrittenBlocksStayDirtyUntilOneRunWritesThem) {
    ASSERT_EQ(Cache_SetSize(engine.cache, 1 << 20), 1);
    const std::string path = file("w.bin", 100000);
    const std::vector<uint8_t> data = bytes(40000, 3);
    ASSERT_EQ(Cache_Write(engine.cache, path.c_str(), 0, data.data(), 40000), 1);
    EXPECT_EQ(dirty(path), 3);
    double efficiency = 0;
    int64_t capacity = 0;
    Cache_GetFileStats(engine.cache, path.c_str(), &efficiency, &capacity);
    EXPECT_EQ(capacity, 3 * 16384);
    EXPECT_NEAR(efficiency, 40000.0 * 100 / (3 * 16384), 0.001);
    // Nothing reaches the disk until the flush; the file is still all zeros.
    EXPECT_EQ(readFile(path), std::string(100000, '\0'));
    ASSERT_EQ(Cache_FlushFile(engine.cache, path.c_str()), 1);
    EXPECT_EQ(dirty(path), 0);
    EXPECT_EQ(readFile(path).substr(0, 40000), std::string(data.begin(), data.end()));
    LogCapture capture(LogCapture::KeepOutputs);
    Cache_ReportFile(engine.cache, path.c_str());
    EXPECT_EQ(capture.printsWith("Cache write averaged combining 3.0 pieces"), 1) << capture.all();
}

// The first read misses and loads a full 16384-byte block starting at offset 0. The second read,
// at 1000, falls inside that block and hits, so only one block's capacity is held.
TEST_F(CacheTest, AMissReadsAWholeBlockAheadAndTheNextReadHits) {
    ASSERT_EQ(Cache_SetSize(engine.cache, 1 << 20), 1);
    const std::string path = file("r.bin", 1000000);
    std::vector<uint8_t> buffer(1000);
    ASSERT_EQ(Cache_Read(engine.cache, path.c_str(), 0, buffer.data(), 1000), 1);
    ASSERT_EQ(Cache_Read(engine.cache, path.c_str(), 1000, buffer.data(), 1000), 1);
    double efficiency = 0;
    int64_t capacity = 0;
    Cache_GetFileStats(engine.cache, path.c_str(), &efficiency, &capacity);
    EXPECT_EQ(capacity, 16384);
    LogCapture capture(LogCapture::KeepOutputs);
    Cache_ReportFile(engine.cache, path.c_str());
    EXPECT_EQ(capture.printsWith("(1 hits, 1 misses, 2 avg)"), 1) << capture.all();
}

// The miss at 19000 loads a block that starts there and is cut at the file's end of 20000. That
// leaves 1000 bytes, so efficiency is 1000 * 100 / 16384, about 6.10.
TEST_F(CacheTest, TheLastBlockEndsWithTheFile) {
    ASSERT_EQ(Cache_SetSize(engine.cache, 1 << 20), 1);
    const std::string path = file("end.bin", 20000);
    std::vector<uint8_t> buffer(10);
    ASSERT_EQ(Cache_Read(engine.cache, path.c_str(), 19000, buffer.data(), 10), 1);
    double efficiency = 0;
    int64_t capacity = 0;
    Cache_GetFileStats(engine.cache, path.c_str(), &efficiency, &capacity);
    EXPECT_NEAR(efficiency, 1000.0 * 100 / 16384, 0.001);
    // Bytes 19995 to 20005 run past the 20000-byte end, so the read is refused.
    EXPECT_EQ(Cache_Read(engine.cache, path.c_str(), 19995, buffer.data(), 10), 0);
}

// A fixed tick value: every block used while it is installed looks equally recent to the eviction
// choice.
static uint64_t frozenNow = 5000;
static uint64_t frozenTicks() {
    return frozenNow;
}

// With the clock frozen, a 10-block cache takes an 11-block write. No block is older than another,
// so the log reports the fallback and the file's first block is written to disk to make room.
// Reading all 11 blocks back must still return the written data.
TEST_F(CacheTest, WhenEveryBlockWasJustUsedTheFilesFirstBlockIsReused) {
    Platform_SetTickSource(frozenTicks);
    ASSERT_EQ(Cache_SetSize(engine.cache, 163840), 1);
    const std::string path = file("full.bin", 20 * 16384);
    const std::vector<uint8_t> data = bytes(11 * 16384, 4);
    LogCapture capture(LogCapture::KeepOutputs);
    ASSERT_EQ(Cache_Write(engine.cache, path.c_str(), 0, data.data(), 11 * 16384), 1);
    EXPECT_EQ(capture.printsWith("*** Failed into random free"), 1);
    // The first block went to disk to make room; nothing was lost.
    EXPECT_EQ(readFile(path).substr(0, 16384), std::string(data.begin(), data.begin() + 16384));
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(Cache_Read(engine.cache, path.c_str(), 0, back.data(), (int64_t)back.size()), 1);
    EXPECT_EQ(back, data);
}

// Random reads and writes through the cache must read back exactly what a
// plain in-memory model of the files holds, and leave it on disk.
struct ModelCase {
    // Used only as the test's display name.
    const char* name;
    // Bytes for Cache_SetSize; 0 runs the traffic with the cache off.
    int64_t cacheSize;
    // Block size to set first, or 0 to keep the default.
    int blockSize;
    // Passed to Cache_SetWriteBack; 0 selects the write-through case.
    int writeBack;
};

class CacheModel : public CacheTest, public testing::WithParamInterface<ModelCase> {};

// The block size is set while the cache is still off, then the size is applied. With 40960 and
// 4096 this gives 10 blocks, the least the size check accepts.
TEST_P(CacheModel, MatchesPlainFilesUnderRandomTraffic) {
    const ModelCase& c = GetParam();
    if (c.blockSize) {
        ASSERT_EQ(Cache_SetBlockSize(engine.cache, c.blockSize), 1);
    }
    ASSERT_EQ(Cache_SetSize(engine.cache, c.cacheSize), 1);
    Cache_SetWriteBack(engine.cache, c.writeBack);
    // Three sizes, one of them not a multiple of any block size, so partial last blocks occur.
    const int64_t sizes[] = {70000, 12345, 200000};
    std::vector<std::string> paths;
    std::vector<std::vector<uint8_t>> model;
    for (int i = 0; i < 3; i++) {
        paths.push_back(file("m" + std::to_string(i), sizes[i]));
        model.push_back(std::vector<uint8_t>((size_t)sizes[i], 0));
    }
    // A fixed seed makes the 3000 steps repeatable, so the step number in a failure message is
    // enough to replay it.
    std::mt19937 random(12345);
    for (int step = 0; step < 3000; step++) {
        int f = (int)(random() % 3);
        int64_t size = sizes[f];
        // Offset falls in [0, size); length is 1 to 40000 and is clipped so the access ends at or
        // before the file's end, which the cache requires.
        int64_t offset = (int64_t)(random() % (uint32_t)size);
        int64_t length = 1 + (int64_t)(random() % 40000);
        if (length > size - offset) length = size - offset;
        if (random() % 2) {
            // The pattern is seeded by the step number, so each write differs from the data it
            // replaces.
            std::vector<uint8_t> data = bytes(length, (uint32_t)step);
            ASSERT_EQ(
                Cache_Write(engine.cache, paths[(size_t)f].c_str(), offset, data.data(), length),
                1);
            std::copy(data.begin(), data.end(), model[(size_t)f].begin() + offset);
        } else {
            std::vector<uint8_t> back((size_t)length);
            ASSERT_EQ(
                Cache_Read(engine.cache, paths[(size_t)f].c_str(), offset, back.data(), length), 1);
            ASSERT_TRUE(std::equal(back.begin(), back.end(), model[(size_t)f].begin() + offset))
                << "step " << step;
        }
    }
    // Everything dirty is written out before the files are read from disk and compared with the
    // model byte for byte.
    ASSERT_EQ(Cache_FlushAll(engine.cache), 1);
    for (int i = 0; i < 3; i++) {
        const std::string disk = readFile(paths[(size_t)i]);
        EXPECT_TRUE(std::equal(disk.begin(), disk.end(), (const char*)model[(size_t)i].data()))
            << i;
    }
}

// The small cases hold 10 blocks of 4096 bytes, so accesses of up to 40000 bytes keep evicting.
// The large case uses the default block with 64 blocks. Write-back and write-through are compared
// at the small size.
INSTANTIATE_TEST_SUITE_P(Table, CacheModel,
                         testing::Values(ModelCase{"Off", 0, 0, 1},
                                         ModelCase{"SmallWriteBack", 40960, 4096, 1},
                                         ModelCase{"SmallWriteThrough", 40960, 4096, 0},
                                         ModelCase{"LargeWriteBack", 1 << 20, 0, 1}),
                         [](const testing::TestParamInfo<ModelCase>& info) {
                             return std::string(info.param.name);
                         });

// Ten 4096-byte blocks; the 20000 bytes fill blocks 0 through 4, so five blocks are dirty before
// any write is attempted.
TEST_F(CacheTest, AFailedWriteKeepsItsDataDirtyUntilItSucceeds) {
    ASSERT_EQ(Cache_SetBlockSize(engine.cache, 4096), 1);
    ASSERT_EQ(Cache_SetSize(engine.cache, 40960), 1);
    const std::string path = file("fail.bin", 100000);
    const std::vector<uint8_t> data = bytes(20000, 9);
    ASSERT_EQ(Cache_Write(engine.cache, path.c_str(), 0, data.data(), 20000), 1);
    Storage_InjectWriteFailures(engine.storage, 1000000);
    LogCapture capture(LogCapture::KeepOutputs);
    // With failures injected, the flush fails and all five blocks stay dirty, and the file's
    // failure counter rises.
    EXPECT_EQ(Cache_FlushFile(engine.cache, path.c_str()), 0);
    EXPECT_GE(capture.printsWith("IO Failure, write not successfully performed"), 1);
    EXPECT_EQ(dirty(path), 5);
    int failures = 0;
    Cache_GetWriteFailures(engine.cache, path.c_str(), &failures);
    EXPECT_GE(failures, 1);
    // Traffic that needs blocks cannot evict the unwritten ones: it goes
    // around them, and reads still see the unwritten data.
    const std::string other = file("other.bin", 200000);
    std::vector<uint8_t> buffer(100000);
    ASSERT_EQ(Cache_Read(engine.cache, other.c_str(), 0, buffer.data(), 100000), 1);
    EXPECT_EQ(dirty(path), 5);
    std::vector<uint8_t> back(20000);
    ASSERT_EQ(Cache_Read(engine.cache, path.c_str(), 0, back.data(), 20000), 1);
    EXPECT_EQ(back, data);
    // Turning the cache off is refused while unwritten blocks remain.
    EXPECT_EQ(Cache_SetSize(engine.cache, 0), 0);
    // A count of 0 stops the injected failures, so the next flush succeeds and the data reaches
    // disk.
    Storage_InjectWriteFailures(engine.storage, 0);
    ASSERT_EQ(Cache_FlushFile(engine.cache, path.c_str()), 1);
    EXPECT_EQ(readFile(path).substr(0, 20000), std::string(data.begin(), data.end()));
}

// Closing flushes the file's one dirty block and releases it: with 1 << 20 bytes of 16384-byte
// blocks, all 64 blocks are free again.
TEST_F(CacheTest, ClosingAFileWritesItOut) {
    ASSERT_EQ(Cache_SetSize(engine.cache, 1 << 20), 1);
    const std::string path = file("close.bin", 1000);
    const std::vector<uint8_t> data = bytes(1000, 5);
    ASSERT_EQ(Cache_Write(engine.cache, path.c_str(), 0, data.data(), 1000), 1);
    ASSERT_EQ(Cache_CloseFile(engine.cache, path.c_str()), 1);
    EXPECT_EQ(readFile(path), std::string(data.begin(), data.end()));
    EXPECT_EQ(freeCount(), 64);
}

// The engine already attaches a storage to its cache, so this second call must end the process
// with exit code 1.
TEST(CacheDeath, ASecondStorageIsAProgrammingError) {
    EXPECT_EXIT(
        {
            Engine engine;
            Cache_SetStorage(engine.cache, engine.storage);
        },
        testing::ExitedWithCode(1), "");
}

// An eviction batch of 0 must end the process with exit code 1.
TEST(CacheDeath, AnEmptyEvictionBatchIsAProgrammingError) {
    EXPECT_EXIT(
        {
            Engine engine;
            Cache_SetEvictionBatch(engine.cache, 0);
        },
        testing::ExitedWithCode(1), "");
}

} // namespace
