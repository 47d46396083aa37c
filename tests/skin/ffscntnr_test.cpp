// The resource container: containers laid out byte by byte here, opened from
// files and from memory, looked up by name, and damaged in every way the
// reader has to survive.
#include "skin/ffscntnr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "runtime/crc32.h"
#include "skin/ffs-cmp2.h"
#include "tests/BASE/torrent_fixture.h"
#include "tests/skin/ffs_builder.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using ffs_builder::buildContainer;
using ffs_builder::Entry;
using ffs_builder::keyOf;
using ffs_builder::setLe32;

Bytes textBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes randomBytes(size_t length, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes data(length);
    for (uint8_t& byte : data)
        byte = (uint8_t)random();
    return data;
}

Bytes encoded(const Bytes& data) {
    Bytes out;
    EXPECT_TRUE(Comp2_Encode(data.data(), (int64_t)data.size(), &out));
    return out;
}

// Reopening a container drops its registered codecs, so this has to run after every open before an
// encoded entry can be read.
void registerComp2() {
    FFS_RegisterCodec("Comp2", "1.00", Comp2_Create, Comp2_Destroy, Comp2_Decode, Comp2_GetSize,
                      Comp2_Identify);
}

FFS* global() {
    FFS* container = nullptr;
    EXPECT_TRUE(FFS_GetGlobal(&container));
    return container;
}

// 1 and the content when the name reads back through size and read.
int readNamed(const char* name, Bytes* content) {
    FFS* container = global();
    int64_t size = 0;
    if (!FFS_GetSize(container, name, &size)) return 0;
    content->assign((size_t)size, 0);
    return FFS_Read(container, name, content->data(), size);
}

struct FFSTest : testing::Test {
    Bytes memory; // what FFS_OpenMemory reads; kept until the test ends
    int openMemory(const Bytes& bytes, int verify) {
        memory = bytes;
        int opened = FFS_OpenMemory(memory.data(), (int64_t)memory.size(), verify);
        registerComp2();
        return opened;
    }
    void TearDown() override { FFS_Close(); }
};

// Entry sizes of 1, 4095 and 4096 bytes sit alongside a short text.
const std::vector<Entry> SkinEntries = {
    {"settings.xml", textBytes("<Application><User Torrent=\"a.torrent\"/></Application>")},
    {"images/Logo.bmp", randomBytes(4096, 1)},
    {"one", Bytes{0x7F}},
    {"almost a page", randomBytes(4095, 2)},
};

TEST_F(FFSTest, ReadsEveryEntryFromAFileAfterAProgram) {
    fixture::TempFolder temp;
    // The literal is split after the escape because "\x7FELF" would read the E as another hex
    // digit of the same escape.
    const Bytes program = textBytes("\x7F"
                                    "ELF and the rest of a program");
    const fs::path path = temp.path() / "drover";
    const Bytes file = buildContainer(SkinEntries, FFS_FLAG_FOLD_CASE, program);
    writeFile(path, std::string(file.begin(), file.end()));

    int64_t start = -1;
    // The start is taken from the trailer at the file's end; here it must equal the program's
    // length.
    ASSERT_TRUE(FFS_FindStart(path.c_str(), &start));
    EXPECT_EQ((int64_t)program.size(), start);
    ASSERT_TRUE(FFS_Open(path.c_str(), start, 1));
    registerComp2();
    for (const Entry& entry : SkinEntries) {
        Bytes content;
        ASSERT_TRUE(readNamed(entry.name.c_str(), &content)) << entry.name;
        EXPECT_TRUE(content == entry.data) << entry.name;
    }
    Bytes missing;
    EXPECT_FALSE(readNamed("absent.png", &missing));
}

// With folding, case and either slash match; without it, either slash still matches but the case
// must be exact.
TEST_F(FFSTest, NamesMatchAsTheFlagsSay) {
    const Bytes logo = randomBytes(300, 3);
    struct Case {
        uint32_t flags;
        const char* lookup;
        bool found;
    };
    const Case cases[] = {
        {FFS_FLAG_FOLD_CASE, "skin/Logo.ICO", true},
        {FFS_FLAG_FOLD_CASE, "SKIN\\logo.ico", true},
        {FFS_FLAG_FOLD_CASE, "skin\\LOGO.ico", true},
        {0, "skin/Logo.ICO", true},
        {0, "skin\\Logo.ICO", true},
        {0, "skin/logo.ico", false},
        {0, "SKIN\\LOGO.ICO", false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(openMemory(buildContainer({{"skin/Logo.ICO", logo}}, c.flags), 1));
        Bytes content;
        EXPECT_EQ(c.found, readNamed(c.lookup, &content) == 1) << c.lookup << " " << c.flags;
        if (c.found) {
            EXPECT_TRUE(content == logo) << c.lookup;
        }
    }
    // The key is the checksum of the name as hashed.
    const char hashed[] = "SKIN\\LOGO.ICO";
    // Folding upper-cases the name and turns '/' into '\\' before taking the CRC-32.
    EXPECT_EQ(Crc32_Buffer(hashed, strlen(hashed)), keyOf("skin/Logo.ICO", FFS_FLAG_FOLD_CASE));
    uint32_t key = 0;
    LogCapture log;
    // Names of up to 319 characters get a key; 320 is refused.
    EXPECT_FALSE(FFS_NameKey(std::string(320, 'a').c_str(), 1, &key));
    EXPECT_TRUE(FFS_NameKey(std::string(319, 'a').c_str(), 1, &key));
}

TEST_F(FFSTest, ReadOrderHintHoldsInOrderAndDropsOutOfOrder) {
    // Reading entries 0 and 1 in stored order keeps the read-order flag set.
    ASSERT_TRUE(openMemory(buildContainer(SkinEntries, FFS_FLAG_READ_ORDER), 1));
    FFS* container = global();
    for (size_t i = 0; i < 2; i++) {
        Bytes content;
        ASSERT_TRUE(readNamed(SkinEntries[i].name.c_str(), &content));
        EXPECT_TRUE(content == SkinEntries[i].data);
        EXPECT_TRUE(container->Flags & FFS_FLAG_READ_ORDER) << "in order after entry " << i;
    }
    Bytes content;
    // Going back to entry 0 reads against stored order, and the container clears the flag.
    ASSERT_TRUE(readNamed(SkinEntries[0].name.c_str(), &content));
    EXPECT_FALSE(container->Flags & FFS_FLAG_READ_ORDER);
    // Every entry is still found, in any order.
    for (int i = (int)SkinEntries.size() - 1; i >= 0; i--) {
        ASSERT_TRUE(readNamed(SkinEntries[i].name.c_str(), &content)) << i;
        EXPECT_TRUE(content == SkinEntries[i].data) << i;
    }
}

TEST_F(FFSTest, EncodedEntryReadsDecodedWithItsDecodedSize) {
    const Bytes text = textBytes(std::string(2000, ' ') + "<Skin>" + std::string(500, 'x'));
    const Bytes stored = encoded(text);
    ASSERT_LT(stored.size(), text.size());
    ASSERT_TRUE(openMemory(buildContainer({{"settings.xml", stored}}, FFS_FLAG_FOLD_CASE), 1));
    int64_t size = 0;
    // The reported size is that of the decoded text, not of the stored stream.
    ASSERT_TRUE(FFS_GetSize(global(), "settings.xml", &size));
    EXPECT_EQ((int64_t)text.size(), size);
    Bytes content;
    ASSERT_TRUE(readNamed("settings.xml", &content));
    EXPECT_TRUE(content == text);

    FFSEntryInfo info;
    ASSERT_TRUE(FFS_GetEntryInfo(global(), 0, &info));
    EXPECT_EQ((int64_t)stored.size(), info.StoredSize);
    EXPECT_EQ((int64_t)text.size(), info.Size);
    EXPECT_STREQ("Comp2", info.Method);

    LogCapture log;
    // A buffer one byte short of the decoded size is refused by the codec, which checks it against
    // its own declared size.
    Bytes wrong(text.size() - 1);
    EXPECT_FALSE(FFS_Read(global(), "settings.xml", wrong.data(), (int64_t)wrong.size()));
    EXPECT_TRUE(log.has("[Comp2] Memory size not same"));
}

TEST_F(FFSTest, StoredEntryReadWithAnotherSizeFails) {
    ASSERT_TRUE(openMemory(buildContainer(SkinEntries, 0), 1));
    LogCapture log;
    Bytes buffer(5000);
    // A stored entry must be read with its exact size; the message carries both sizes, 4096 being
    // Logo.bmp's.
    EXPECT_FALSE(FFS_Read(global(), "images/Logo.bmp", buffer.data(), 4000));
    EXPECT_TRUE(log.has("Incompatible sizes (4096 != 4000)"));
    // The container stays usable.
    Bytes content;
    EXPECT_TRUE(readNamed("one", &content));
}

struct OpenFailure {
    const char* name;
    Bytes file;
    const char* message;
};

TEST_F(FFSTest, DamagedContainersDoNotOpen) {
    const Bytes program = textBytes("a program of some length");
    const Bytes good = buildContainer(SkinEntries, 0, program);
    const size_t start = program.size();
    // Offsets follow the builder's layout from `start`: count at 4, its complement at 8, length at
    // 12, its complement at 16, flags at 20, directory at 24, and in the trailer the start offset
    // 8 bytes from the end.
    auto with = [&](size_t at, uint32_t value) {
        Bytes changed = good;
        setLe32(&changed, at, value);
        return changed;
    };
    const uint32_t count = (uint32_t)SkinEntries.size();
    // The length covers the container from its tag through its checksum, without the trailer.
    const uint32_t length = (uint32_t)(good.size() - start - FFS_TRAILER_SIZE);
    // For the count case, the complement field holds ~count + 1, so its complement is count - 1:
    // with four entries the message reads 4 != 3.
    const OpenFailure cases[] = {
        {"trailer offset 0", with(good.size() - 8, 0), "doesn't contain FFS data!"},
        {"trailer past the end", with(good.size() - 8, (uint32_t)good.size()),
         "doesn't contain FFS data!"},
        {"trailer off the tag", with(good.size() - 8, (uint32_t)start + 1),
         "FFS Does not contain proper tag"},
        {"count complement", with(start + 8, ~count + 1), "FFS: CMatch Fail 4 != 3"},
        {"length complement", with(start + 16, length), "FFS: SMatch Fail"},
        {"length past the file", with(start + 12, length + 100), "FFS: SMatch Fail"},
        {"too small for the file",
         [&] {
             // Both length fields agree here but claim 100 bytes more than the data holds, so the
             // open fails on size rather than on the pair.
             Bytes changed = with(start + 12, length + 100);
             setLe32(&changed, start + 16, ~(length + 100));
             return changed;
         }(),
         "do not fit"},
        {"directory larger than the length",
         [&] {
             // A consistent count of 100000 needs an 800000-byte directory, more than the length
             // allows.
             Bytes changed = with(start + 4, 100000);
             setLe32(&changed, start + 8, ~100000u);
             return changed;
         }(),
         "do not fit"},
        {"directory out of order",
         [&] {
             Bytes changed = good;
             // Swapping the first two 8-byte directory entries breaks the ascending order of keys.
             std::swap_ranges(changed.begin() + (long)start + 24,
                              changed.begin() + (long)start + 32,
                              changed.begin() + (long)start + 32);
             return changed;
         }(),
         "Directory out of order"},
        {"no data at all", Bytes{}, "doesn't contain FFS data!"},
        {"cut in the directory", Bytes(good.begin(), good.begin() + (long)start + 30),
         "doesn't contain FFS data!"},
    };
    for (const OpenFailure& c : cases) {
        LogCapture log;
        EXPECT_FALSE(openMemory(c.file, 0)) << c.name;
        EXPECT_TRUE(log.has(c.message)) << c.name << ": " << log.all();
        // After a refused open, no lookup may succeed.
        EXPECT_FALSE(readNamed("one", &memory)) << c.name;
    }
}

TEST_F(FFSTest, EveryChangedByteFailsVerificationAlone) {
    const Bytes good = buildContainer(SkinEntries, FFS_FLAG_FOLD_CASE);
    const size_t length = good.size();
    // Everything between the tag and the checksum, and the checksum itself.
    for (size_t at = 0; at < length; at++) {
        Bytes damaged = good;
        damaged[at] ^= 0x20;
        LogCapture log;
        EXPECT_FALSE(openMemory(damaged, 1)) << at;
    }
    // Bytes that the opening does not read otherwise: only the checksum
    // finds them.
    const size_t data = FFS_HEADER_SIZE + 8 * SkinEntries.size();
    // These are the flags, an offset byte in the directory, the first entry's key, its size and
    // its data, further data, the last data byte and the checksum's last byte.
    const size_t positions[] = {20,       FFS_HEADER_SIZE + 5, data,       data + 4,
                                data + 8, data + 100,          length - 5, length - 1};
    for (size_t at : positions) {
        Bytes damaged = good;
        damaged[at] ^= 0x01;
        LogCapture log;
        EXPECT_FALSE(openMemory(damaged, 1)) << at;
        EXPECT_TRUE(log.has("FFS: CMatch2 Fail")) << at;
        // With verification off, each of these containers still opens, which shows that only the
        // checksum catches them.
        EXPECT_TRUE(openMemory(damaged, 0)) << at;
    }
}

TEST_F(FFSTest, CutContainersNeverOpen) {
    const Bytes program = textBytes("program");
    // Cuts are tried on a bare container and on one after a program, where every cut also loses
    // the trailer.
    for (const Bytes& good :
         {buildContainer(SkinEntries, 0), buildContainer(SkinEntries, 0, program)}) {
        for (size_t keep : {(size_t)0, (size_t)3, (size_t)10, (size_t)40, good.size() / 2,
                            good.size() - 9, good.size() - 1}) {
            LogCapture log;
            Bytes cut(good.begin(), good.begin() + (long)keep);
            EXPECT_FALSE(openMemory(cut, 0)) << keep;
            EXPECT_FALSE(openMemory(cut, 1)) << keep;
        }
    }
}

// Damage inside an unverified container shows at the lookup: that lookup
// fails, the others still work.
TEST_F(FFSTest, DamagedEntriesFailTheirLookupOnly) {
    const std::vector<Entry> entries = {
        {"first", randomBytes(100, 4)},
        {"packed", encoded(textBytes(std::string(3000, 'z') + "end"))},
        {"last", randomBytes(50, 5)},
    };
    const Bytes good = buildContainer(entries, 0);
    const size_t directory = FFS_HEADER_SIZE;
    // The directory is sorted by key, not in entry order, so a slot is found by comparing the
    // key's low two bytes; a miss falls back to slot 0.
    auto indexOf = [&](const char* name) {
        uint32_t key = keyOf(name, 0);
        for (size_t i = 0; i < entries.size(); i++)
            if (good[directory + 8 * i] == (uint8_t)key &&
                good[directory + 8 * i + 1] == (uint8_t)(key >> 8))
                return i;
        return (size_t)0;
    };
    const size_t firstAt = FFS_HEADER_SIZE + 8 * entries.size();
    // The packed entry starts after the first entry's 8-byte header and its 100 data bytes.
    const size_t packedAt = firstAt + 8 + 100;
    struct Case {
        const char* name;
        size_t at;
        uint32_t value;
        const char* message;
    };
    // packedAt + 12 is the declared size inside the packed stream (tag, then complemented size),
    // here set to 300 MiB; packedAt + 4 is the stored size, cut to 12.
    const Case cases[] = {
        {"offset past the end", directory + 8 * indexOf("first") + 4, 0x7FFFFFF0, "FFS: Pos Fail"},
        {"offset into the directory", directory + 8 * indexOf("first") + 4, FFS_HEADER_SIZE,
         "FFS: Pos Fail"},
        {"key of another entry", firstAt, keyOf("last", 0), "FFS: Pos Fail"},
        {"stored size past the end", firstAt + 4, 0x10000, "lies outside the container"},
        {"stored size 2^32 - 1", firstAt + 4, 0xFFFFFFFF, "lies outside the container"},
        {"decoded size above the cap", packedAt + 12, ~(uint32_t)(300 << 20),
         "[Comp2] Unable to get size"},
        {"stream cut short", packedAt + 4, 12, "[Comp2] Failed to decompress"},
    };
    for (const Case& c : cases) {
        Bytes damaged = good;
        setLe32(&damaged, c.at, c.value);
        ASSERT_TRUE(openMemory(damaged, 0)) << c.name;
        LogCapture log;
        // Damage at or after packedAt belongs to the packed entry; anything earlier belongs to the
        // first.
        const char* victim = c.at >= packedAt ? "packed" : "first";
        Bytes content;
        EXPECT_FALSE(readNamed(victim, &content)) << c.name;
        EXPECT_TRUE(log.has(c.message)) << c.name << ": " << log.all();
        // The last entry must read correctly each time, showing that damage stays inside one
        // lookup.
        ASSERT_TRUE(readNamed("last", &content)) << c.name;
        EXPECT_TRUE(content == entries[2].data) << c.name;
    }
}

// Random damage with the checksum left unchecked: every lookup ends, with
// or without a result, and nothing is read out of bounds.
TEST_F(FFSTest, RandomDamageNeverReadsOutOfBounds) {
    const std::vector<Entry> entries = {
        {"a", encoded(textBytes(std::string(800, 'q') + "tail"))},
        {"b", randomBytes(64, 6)},
        {"c", encoded(randomBytes(300, 7))},
    };
    const Bytes good = buildContainer(entries, FFS_FLAG_READ_ORDER, textBytes("prog"));
    std::mt19937 random(17);
    LogCapture log;
    // Each round XORs one to three random bytes with a non-zero value; results are ignored, since
    // only finishing without out-of-bounds access counts.
    for (int round = 0; round < 400; round++) {
        Bytes damaged = good;
        for (int flips = 1 + (int)(random() % 3); flips > 0; flips--)
            damaged[random() % damaged.size()] ^= (uint8_t)(1 + random() % 255);
        if (!openMemory(damaged, 0)) continue;
        int count = 0;
        FFS_GetEntryCount(global(), &count);
        for (int i = 0; i < count; i++) {
            FFSEntryInfo info;
            if (!FFS_GetEntryInfo(global(), i, &info)) continue;
            // The buffer follows the reported decoded size, so reads by index are sized just as
            // the container describes them.
            Bytes content((size_t)info.Size);
            FFS_ReadEntry(global(), i, content.data(), info.Size);
        }
        Bytes content;
        for (const char* name : {"a", "b", "c"})
            readNamed(name, &content);
    }
}

TEST_F(FFSTest, OpenChecksTheFileAndTheStart) {
    fixture::TempFolder temp;
    const Bytes file = buildContainer(SkinEntries, 0);
    const std::string path = temp / "skin.ffs";
    writeFile(path, std::string(file.begin(), file.end()));
    LogCapture log;
    // A start one byte past the file's end is refused before any read.
    EXPECT_FALSE(FFS_Open(path.c_str(), (int64_t)file.size() + 1, 1));
    EXPECT_TRUE(log.has("Offset too large for flat file"));
    EXPECT_FALSE(FFS_Open((temp / "missing").c_str(), 0, 1));
    EXPECT_TRUE(log.has("Couldn't open flat file"));
    FFS* container = global();
    int64_t size = 0;
    // After the failed opens there is a global object but no open container, so lookups report
    // that it is not open.
    EXPECT_FALSE(FFS_GetSize(container, "one", &size));
    EXPECT_TRUE(log.has("is not open"));
    ASSERT_TRUE(FFS_Open(path.c_str(), 0, 1));
    EXPECT_TRUE(FFS_GetSize(global(), "one", &size));
    EXPECT_EQ(1, size);
    FFS_Close();
    // Closing removes the global container, so later lookups have nothing to use.
    EXPECT_FALSE(FFS_GetGlobal(&container));
    EXPECT_TRUE(log.has("Flat/Fast File System Removed...\n"));
    EXPECT_FALSE(log.has("not properly closed")) << log.all();
}

// A folder to work in for the length of a test.
class WorkingFolder {
  public:
    // Switches the process's working folder and restores the previous one when destroyed, so a
    // failing test cannot leave it changed.
    explicit WorkingFolder(const fs::path& folder) : previous(fs::current_path()) {
        fs::current_path(folder);
    }
    ~WorkingFolder() { fs::current_path(previous); }

  private:
    fs::path previous;
};

TEST_F(FFSTest, EmptyPathReadsPlainFiles) {
    fixture::TempFolder temp;
    writeFile(temp.path() / "settings.xml", "<Application/>");
    writeFile(temp.path() / "images" / "logo.bmp", "BM");
    WorkingFolder inside(temp.path());
    LogCapture log;
    // An empty path bypasses the container, and names are read as files relative to the working
    // folder.
    ASSERT_TRUE(FFS_Open("", 0, 1));
    EXPECT_TRUE(log.has("Flat/Fast File System Bypassed...\n"));
    Bytes content;
    ASSERT_TRUE(readNamed("settings.xml", &content));
    EXPECT_EQ("<Application/>", std::string(content.begin(), content.end()));
    // A backslash in the name reaches the file in the subfolder.
    ASSERT_TRUE(readNamed("images\\logo.bmp", &content));
    EXPECT_EQ("BM", std::string(content.begin(), content.end()));
    Bytes longer(20);
    // Asking for 20 bytes of a 14-byte file fails rather than returning a short read.
    EXPECT_FALSE(FFS_Read(global(), "settings.xml", longer.data(), 20));
    EXPECT_TRUE(log.has("Unable to read from file 'settings.xml'"));
    EXPECT_FALSE(readNamed("missing.xml", &content));
}

TEST_F(FFSTest, ReopeningRemovesTheMethods) {
    ASSERT_TRUE(openMemory(buildContainer(SkinEntries, 0), 1));
    EXPECT_NE(nullptr, global()->Codecs);
    memory = buildContainer(SkinEntries, 0);
    // Opening again without calling registerComp2 leaves no codecs, showing that each open clears
    // them.
    ASSERT_TRUE(FFS_OpenMemory(memory.data(), (int64_t)memory.size(), 1));
    EXPECT_EQ(nullptr, global()->Codecs);
}

} // namespace
