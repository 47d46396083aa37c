/*
 * Tests the metafile reader and writer, which turn bencoded byte strings, integers, lists and
 * dictionaries into a tree of members and back. Each test gets a fresh MetaFile, fills it with
 * MetaFile_LoadBuffer or the Add calls, and walks it with GetRoot, GetChild and GetNext. A
 * dictionary's first child is its first key, and each key's next sibling is its value. Malformed
 * input must return 0 and log a given text, checked through a table of cases. Other tests cover
 * per-container digests, key search, path joining, key-sorted serialization, and a forbidden add
 * that must end the process.
 */
#include "BASE/metafile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/BASE/torrent_fixture.h"

namespace {

class MetaFileTest : public testing::Test {
  protected:
    // Create and Delete both take the pointer's address, and every test starts from its own empty
    // document.
    void SetUp() override { MetaFile_Create(&doc); }
    void TearDown() override { MetaFile_Delete(&doc); }
    // The length is passed explicitly rather than relying on a terminator, so inputs holding NUL
    // bytes reach the parser whole; the result is the library's 1 for success or 0 for refusal.
    int load(const std::string& text) {
        return MetaFile_LoadBuffer(doc, text.data(), (int64_t)text.size());
    }
    MetaMember* root() {
        MetaMember* member = nullptr;
        MetaFile_GetRoot(doc, &member);
        return member;
    }
    // For a dictionary the first child is its first key; calling next on a key gives its value,
    // and calling it again gives the following key.
    static MetaMember* child(MetaFile* d, MetaMember* m) {
        MetaMember* c = nullptr;
        MetaFile_GetChild(d, m, &c);
        return c;
    }
    static MetaMember* next(MetaFile* d, MetaMember* m) {
        MetaMember* n = nullptr;
        MetaFile_GetNext(d, m, &n);
        return n;
    }
    // The string is built from the pointer and the reported length, not from a terminator, so
    // embedded NUL bytes survive and integers come back as the digits written in the input.
    std::string text(MetaMember* m) {
        const char* t = nullptr;
        int length = 0;
        MetaFile_GetText(doc, m, &t, &length);
        return std::string(t, (size_t)length);
    }
    int type(MetaMember* m) {
        int t = 0;
        MetaFile_GetType(doc, m, &t);
        return t;
    }
    // Writes into a fixed 4096-byte buffer and expects success; the returned string is cut to the
    // length reported, so bytes past the output are never read.
    std::string serialize() {
        std::vector<char> buffer(4096);
        int length = 0;
        EXPECT_EQ(MetaFile_Serialize(doc, buffer.data(), (int)buffer.size(), &length), 1);
        return std::string(buffer.data(), (size_t)length);
    }
    MetaFile* doc = nullptr;
};

// The digest is SHA-1 over the exact 12 bytes from the opening 'd' to the closing 'e'; an output
// buffer of 19 bytes, one short of a digest, is refused with 0.
TEST_F(MetaFileTest, DictionaryDigestCoversItsRawBytes) {
    const std::string input = "d3:foo3:bare";
    ASSERT_EQ(load(input), 1);
    MetaMember* dict = root();
    ASSERT_EQ(type(dict), META_DICTIONARY);
    EXPECT_EQ(text(child(doc, dict)), "foo");
    EXPECT_EQ(text(next(doc, child(doc, dict))), "bar");
    uint8_t digest[20];
    ASSERT_EQ(MetaFile_GetDigest(doc, dict, digest, sizeof digest), 1);
    EXPECT_EQ(std::vector<uint8_t>(digest, digest + 20),
              fixture::sha1((const uint8_t*)input.data(), input.size()));
    EXPECT_EQ(MetaFile_GetDigest(doc, dict, digest, 19), 0);
}

// The list is the value of key "list", and its digest covers only its own 11 bytes "l4:spami7ee",
// not the dictionary around it.
TEST_F(MetaFileTest, NestedContainersEachKeepTheirOwnDigest) {
    const std::string inner = "l4:spami7ee";
    const std::string input = "d4:list" + inner + "e";
    ASSERT_EQ(load(input), 1);
    MetaMember* list = next(doc, child(doc, root()));
    uint8_t digest[20];
    ASSERT_EQ(MetaFile_GetDigest(doc, list, digest, 20), 1);
    EXPECT_EQ(std::vector<uint8_t>(digest, digest + 20),
              fixture::sha1((const uint8_t*)inner.data(), inner.size()));
}

// Leading zeros and the sign are kept as text; loading again into the same document replaces the
// previous root.
TEST_F(MetaFileTest, IntegersKeepTheirTextAsWritten) {
    ASSERT_EQ(load("i-42e"), 1);
    EXPECT_EQ(type(root()), META_INTEGER);
    EXPECT_EQ(text(root()), "-42");
    ASSERT_EQ(load("i007e"), 1);
    EXPECT_EQ(text(root()), "007");
}

// The prefix 5 counts both NUL bytes, and the std::string is built with an explicit length of 7 so
// the input is not cut at the first NUL.
TEST_F(MetaFileTest, ByteStringsMayHoldNulBytes) {
    const std::string input = std::string("5:a\0b\0c", 7);
    ASSERT_EQ(load(input), 1);
    EXPECT_EQ(text(root()), std::string("a\0b\0c", 5));
}

// name becomes the test's suffix; message is a piece of text the refusal must log.
struct BadInput {
    const char* name;
    std::string bytes;
    const char* message;
};

class MetaFileRefuses : public MetaFileTest, public testing::WithParamInterface<BadInput> {};

// Every row must fail to load, and its message must be found in the captured log; on failure the
// whole log is printed to help diagnosis.
TEST_P(MetaFileRefuses, Input) {
    LogCapture capture(LogCapture::KeepOutputs);
    EXPECT_EQ(load(GetParam().bytes), 0);
    EXPECT_EQ(capture.printsWith(GetParam().message), 1) << capture.all();
}

// Builds depth nested empty lists, e.g. depth 3 gives "llleee".
std::string deepList(int depth) {
    return std::string((size_t)depth, 'l') + std::string((size_t)depth, 'e');
}

// The 16-digit length passes the digit read but fails the length check, while a 17-digit length or
// integer is refused already while reading. "5:abc" claims 5 bytes where 3 remain. In
// "l4:spam\r\ne" the '\r' sits at offset 7: 'l' at 0, '4' at 1, ':' at 2, "spam" at 3 to 6.
INSTANTIATE_TEST_SUITE_P(
    Table, MetaFileRefuses,
    testing::Values(
        BadInput{"LengthPastEnd", "5:abc", "Field length invalid"},
        BadInput{"HugeLength", "9999999999999999:x", "Field length invalid"},
        BadInput{"SeventeenDigitLength", "12345678901234567:x", "Failed on string read [17"},
        BadInput{"SeventeenDigitInteger", "i12345678901234567e", "Failed on integer read [17"},
        BadInput{"IntegerWithoutEnd", "i12", "Failed on integer read"},
        BadInput{"UnclosedDictionary", "d3:foo3:bar", "Container not closed"},
        BadInput{"UnclosedList", "l4:spam", "Container not closed"},
        BadInput{"GarbageInsideList", "l4:spam\r\ne", "Unknown field type at 7"},
        BadInput{"IntegerKey", "di1e3:fooe", "Dictionary key is not a string"},
        BadInput{"KeyWithoutValue", "d3:fooe", "Dictionary key without value"},
        BadInput{"TooDeep", deepList(METAFILE_MAX_DEPTH + 1), "Nesting too deep"},
        BadInput{"CorruptStart", "x", "Metafile appears to be corrupt [120]"}),
    [](const testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

// Exactly METAFILE_MAX_DEPTH levels load, while one more is refused by the TooDeep row above.
TEST_F(MetaFileTest, NestingUpToTheLimitIsAccepted) {
    EXPECT_EQ(load(deepList(METAFILE_MAX_DEPTH)), 1);
}

// The dictionary ends at offset 12, where '\r' begins the 2 trailing bytes. By default this is
// only logged and the load still returns 1; with strict mode set, the same input is refused.
TEST_F(MetaFileTest, TrailingBytesAfterACompleteValueAreLenientOnlyOutsideStrictMode) {
    LogCapture capture(LogCapture::KeepOutputs);
    EXPECT_EQ(load("d3:foo3:bare\r\n"), 1);
    EXPECT_EQ(capture.printsWith("Unknown field type at 12 [13:"), 1);
    EXPECT_EQ(capture.printsWith("2 bytes from end of file"), 1);
    MetaFile_SetStrict(doc, 1);
    EXPECT_EQ(load("d3:foo3:bare\r\n"), 0);
}

// Several top-level values load as a chain of siblings that starts at the root: integer, then
// string, then an empty list.
TEST_F(MetaFileTest, TopLevelValuesFormTheRootChain) {
    ASSERT_EQ(load("i1e3:abcle"), 1);
    MetaMember* first = root();
    EXPECT_EQ(type(first), META_INTEGER);
    EXPECT_EQ(type(next(doc, first)), META_STRING);
    EXPECT_EQ(type(next(doc, next(doc, first))), META_LIST);
}

// A missing file and a file one byte over METAFILE_MAX_INPUT are both refused, each with its own
// log text. A valid file loads, and GetName gives back the path exactly as it was passed.
TEST_F(MetaFileTest, LoadFileRefusesMissingAndOversizedFiles) {
    fixture::TempFolder temp;
    LogCapture capture(LogCapture::KeepOutputs);
    EXPECT_EQ(MetaFile_LoadFile(doc, (temp / "missing.torrent").c_str()), 0);
    EXPECT_EQ(capture.printsWith("Unable to open datafile"), 1);
    std::string big = temp / "big.torrent";
    writeFile(big, "");
    fixture::fs::resize_file(big, (uintmax_t)METAFILE_MAX_INPUT + 1);
    EXPECT_EQ(MetaFile_LoadFile(doc, big.c_str()), 0);
    EXPECT_EQ(capture.printsWith("Datafile size refused"), 1);
    std::string good = temp / "good.torrent";
    writeFile(good, "d1:ai1ee");
    EXPECT_EQ(MetaFile_LoadFile(doc, good.c_str()), 1);
    char name[METAFILE_NAME_SIZE];
    MetaFile_GetName(doc, name, sizeof name);
    EXPECT_EQ(std::string(name), good);
}

// ---- Find ---------------------------------------------------------------------

TEST_F(MetaFileTest, FindMatchesKeysIgnoringCaseAndTakesTheShallowest) {
    // The arguments are key, depth limit, skip-first flag, start member and result. "NAME" matches
    // "name" regardless of case, and the key under info comes first in the input but is deeper, so
    // the top-level key wins, its value being "outer".
    ASSERT_EQ(load("d4:infod4:name5:innere4:name5:outere"), 1);
    MetaMember* found = nullptr;
    ASSERT_EQ(MetaFile_Find(doc, "NAME", METAFILE_ANY_DEPTH, 0, nullptr, &found), 1);
    EXPECT_EQ(text(next(doc, found)), "outer");
}

// "name" first appears as the value of "comment", but only keys are compared, so the key inside
// info is returned. A plain list has no keys, so the search fails and sets found to nullptr.
TEST_F(MetaFileTest, FindNeverMatchesValues) {
    ASSERT_EQ(load("d7:comment4:name4:infod4:name4:realee"), 1);
    MetaMember* found = nullptr;
    ASSERT_EQ(MetaFile_Find(doc, "name", METAFILE_ANY_DEPTH, 0, nullptr, &found), 1);
    EXPECT_EQ(text(next(doc, found)), "real");
    ASSERT_EQ(load("l4:namee"), 1);
    EXPECT_EQ(MetaFile_Find(doc, "name", METAFILE_ANY_DEPTH, 0, nullptr, &found), 0);
    EXPECT_EQ(found, nullptr);
}

// The first key is the 6 bytes "name", NUL, 'x'. A terminator-based compare would stop at the NUL
// and match it, but lengths differ, so the 4-byte key holding "good" is found.
TEST_F(MetaFileTest, FindComparesLengthsSoNulBytesDoNotCut) {
    ASSERT_EQ(load("d6:name" + std::string("\0x", 2) + "3:bad4:name4:goode"), 1);
    MetaMember* found = nullptr;
    ASSERT_EQ(MetaFile_Find(doc, "name", METAFILE_ANY_DEPTH, 0, nullptr, &found), 1);
    EXPECT_EQ(text(next(doc, found)), "good");
}

// "b" lies in the dictionary under "a" and is reached only with a limit of 2. Starting at keyA
// with the skip flag set leaves keyA itself out, so "a" is not found; without the flag keyA is
// returned.
TEST_F(MetaFileTest, FindHonoursTheDepthLimitAndSkipFirst) {
    ASSERT_EQ(load("d1:ad1:bi1eee"), 1);
    MetaMember* found = nullptr;
    EXPECT_EQ(MetaFile_Find(doc, "b", 0, 0, nullptr, &found), 0);
    EXPECT_EQ(MetaFile_Find(doc, "b", 1, 0, nullptr, &found), 0);
    EXPECT_EQ(MetaFile_Find(doc, "b", 2, 0, nullptr, &found), 1);
    MetaMember* keyA = child(doc, root());
    EXPECT_EQ(MetaFile_Find(doc, "a", 5, 1, keyA, &found), 0);
    EXPECT_EQ(MetaFile_Find(doc, "a", 5, 0, keyA, &found), 1);
    EXPECT_EQ(found, keyA);
}

// Both "k" keys are at the same depth, and the one earlier in the input, under "x", is returned.
TEST_F(MetaFileTest, FindTakesTheFirstInInputOrderAmongEquals) {
    ASSERT_EQ(load("d1:xd1:k5:firste1:yd1:k6:secondee"), 1);
    MetaMember* found = nullptr;
    ASSERT_EQ(MetaFile_Find(doc, "k", METAFILE_ANY_DEPTH, 0, nullptr, &found), 1);
    EXPECT_EQ(text(next(doc, found)), "first");
}

// ---- Paths ----------------------------------------------------------------------

TEST_F(MetaFileTest, GetPathJoinsWithTheSeparatorAndNeverCuts) {
    // The list's strings are joined with '/', so "dir/file.txt" needs 13 bytes with its
    // terminator. An 8-byte buffer fails, logs, and leaves an empty string rather than a cut path,
    // while an empty list joins to "" with success.
    ASSERT_EQ(load("l3:dir8:file.txte"), 1);
    char buffer[64];
    ASSERT_EQ(MetaFile_GetPath(doc, root(), buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "dir/file.txt");
    LogCapture capture(LogCapture::KeepOutputs);
    EXPECT_EQ(MetaFile_GetPath(doc, root(), buffer, 8), 0);
    EXPECT_EQ(capture.printsWith("Out of path space"), 1);
    EXPECT_STREQ(buffer, "");
    ASSERT_EQ(load("le"), 1);
    EXPECT_EQ(MetaFile_GetPath(doc, root(), buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "");
}

// Refused: a dictionary instead of a list, a list holding an integer, and a list whose string
// holds a NUL byte.
TEST_F(MetaFileTest, GetPathRefusesWhatItCannotJoin) {
    char buffer[64];
    LogCapture capture(LogCapture::KeepOutputs);
    ASSERT_EQ(load("d1:a1:be"), 1);
    EXPECT_EQ(MetaFile_GetPath(doc, root(), buffer, sizeof buffer), 0);
    EXPECT_EQ(capture.printsWith("Member is not a list"), 1);
    ASSERT_EQ(load("l3:diri5ee"), 1);
    EXPECT_EQ(MetaFile_GetPath(doc, root(), buffer, sizeof buffer), 0);
    EXPECT_EQ(capture.printsWith("Invalid member type in path [2]"), 1);
    ASSERT_EQ(load(std::string("l3:a\0be", 7)), 1);
    EXPECT_EQ(MetaFile_GetPath(doc, root(), buffer, sizeof buffer), 0);
}

// ---- Writer ---------------------------------------------------------------------

TEST_F(MetaFileTest, SerializeSortsKeysAsRawBytes) {
    // The arguments are parent, previous sibling, value and result. Keys are added as "b", "ab",
    // "a" with their lengths as values and come out in byte order "a" < "ab" < "b", each still
    // paired with its own value.
    MetaMember *dict, *m;
    MetaFile_AddDictionary(doc, nullptr, nullptr, &dict);
    for (const char* key : {"b", "ab", "a"}) {
        MetaFile_AddString(doc, dict, nullptr, key, &m);
        MetaFile_AddInteger(doc, dict, nullptr, (int64_t)strlen(key), &m);
    }
    EXPECT_EQ(serialize(), "d1:ai1e2:abi2e1:bi1ee");
}

// Keys come out as "empty" before "list"; the integer beyond 32 bits and the two raw bytes written
// via AddBytes keep their form, and the empty dictionary writes "de". The 36 bytes are 8 for
// "5:empty", 2 for "de", 6 for "4:list", 1 for 'l', 13 for the integer, 4 for the bytes and 2
// closing 'e'. Loading them and writing again gives the same bytes.
TEST_F(MetaFileTest, SerializeRoundTripsEveryType) {
    MetaMember *dict, *list, *m;
    MetaFile_AddDictionary(doc, nullptr, nullptr, &dict);
    MetaFile_AddString(doc, dict, nullptr, "list", &m);
    MetaFile_AddList(doc, dict, nullptr, &list);
    MetaFile_AddInteger(doc, list, nullptr, -9000000000LL, &m);
    MetaFile_AddBytes(doc, list, nullptr, "\0\1", 2, &m);
    MetaFile_AddString(doc, dict, nullptr, "empty", &m);
    MetaFile_AddDictionary(doc, dict, nullptr, &m);
    const std::string written = serialize();
    EXPECT_EQ(written, std::string("d5:emptyde4:listli-9000000000e2:\0\1ee", 36));
    ASSERT_EQ(load(written), 1);
    EXPECT_EQ(serialize(), written);
}

// With no parent and first as the previous sibling, the new member goes right after first inside
// the same list, giving 1, 2, 3.
TEST_F(MetaFileTest, AddPlacesAfterThePreviousSibling) {
    MetaMember *list, *first, *third, *second;
    MetaFile_AddList(doc, nullptr, nullptr, &list);
    MetaFile_AddInteger(doc, list, nullptr, 1, &first);
    MetaFile_AddInteger(doc, list, nullptr, 3, &third);
    MetaFile_AddInteger(doc, nullptr, first, 2, &second);
    EXPECT_EQ(serialize(), "li1ei2ei3ee");
}

// An empty document fails and resets the reported length from 7 to 0. A dictionary key without a
// value cannot be written. After Reset, a 200-byte string needs "200:" plus 200 bytes, 204 in all,
// which does not fit in 150.
TEST_F(MetaFileTest, SerializeRefusesWhatItCannotWrite) {
    LogCapture capture(LogCapture::KeepOutputs);
    std::vector<char> buffer(4096);
    int length = 7;
    EXPECT_EQ(MetaFile_Serialize(doc, buffer.data(), (int)buffer.size(), &length), 0);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(capture.printsWith("MetaFile is empty"), 1);
    MetaMember *dict, *m;
    MetaFile_AddDictionary(doc, nullptr, nullptr, &dict);
    MetaFile_AddString(doc, dict, nullptr, "lonely", &m);
    EXPECT_EQ(MetaFile_Serialize(doc, buffer.data(), (int)buffer.size(), &length), 0);
    EXPECT_EQ(capture.printsWith("NULL pairing"), 1);
    MetaFile_Reset(doc);
    MetaFile_AddString(doc, nullptr, nullptr, std::string(200, 'x').c_str(), &m);
    EXPECT_EQ(MetaFile_Serialize(doc, buffer.data(), 150, &length), 0);
    EXPECT_EQ(capture.printsWith("Out of buffer space"), 1);
}

// An empty document is refused; a loaded one prints its digest and each key in brackets.
TEST_F(MetaFileTest, ListWritesTheTree) {
    LogCapture capture(LogCapture::KeepOutputs);
    EXPECT_EQ(MetaFile_List(doc), 0);
    EXPECT_EQ(capture.printsWith("MetaFile is empty"), 1);
    ASSERT_EQ(load("d3:foo3:bare"), 1);
    EXPECT_EQ(MetaFile_List(doc), 1);
    EXPECT_EQ(capture.printsWith("SHA1:"), 1);
    EXPECT_EQ(capture.printsWith("[foo]"), 1);
}

// Runs inside the death test's child process; adding an integer under a byte string is expected to
// end the process, so the document is never deleted.
void addIntoString() {
    MetaFile* doc = nullptr;
    MetaFile_Create(&doc);
    MetaMember* text = nullptr;
    MetaMember* member = nullptr;
    MetaFile_AddString(doc, nullptr, nullptr, "x", &text);
    MetaFile_AddInteger(doc, text, nullptr, 1, &member);
}

// Only the exit code 1 is checked; the empty pattern accepts any output.
TEST(MetaFileDeath, AddingIntoAByteStringIsAProgrammingError) {
    EXPECT_EXIT(addIntoString(), testing::ExitedWithCode(1), "");
}

} // namespace
