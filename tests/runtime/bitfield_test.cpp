/*
 * Tests the bit-set runtime through its C calls. A Field wrapper creates, sizes and frees each
 * set, and helpers read a set back in three independent ways: its saved bytes, its stored count
 * and a walk with Get. Each test can therefore check that storage, count and byte image agree. The
 * cases cover the byte layout, count upkeep, zeroed spare bits, set algebra, copying, resizing,
 * searches and the Clears counter, and death tests pin down the fatal messages.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "runtime/bitfield.h"
#include "runtime/vela-core.h"

namespace {

// A field that deletes itself at the end of the test.
struct Field {
    BitField* field = nullptr;
    // The size is set before any bit, since BitField_Set at or past the size exits; Field(10, {3,
    // 4}) gives a 10-bit set holding 3 and 4.
    explicit Field(int bits, std::initializer_list<int> set = {}) {
        BitField_Create(&field);
        BitField_SetSize(field, bits);
        for (int index : set)
            BitField_Set(field, index);
    }
    ~Field() {
        if (field) BitField_Delete(&field);
    }
    operator BitField*() const { return field; }
};

// The buffer is one byte longer than needed and pre-filled with 0xAA, then trimmed to the byte
// length. A byte that Save leaves unwritten therefore shows as 0xAA instead of passing as zero,
// and a 0-bit set still gets a non-null buffer.
std::vector<uint8_t> bytesOf(const BitField* field) {
    int length = 0;
    BitField_GetByteLength(field, &length);
    std::vector<uint8_t> bytes((size_t)length + 1, 0xAA);
    BitField_Save(field, bytes.data(), length);
    bytes.resize((size_t)length);
    return bytes;
}

// Starts at -1 so a GetCount that writes nothing cannot match any real count.
int countOf(const BitField* field) {
    int count = -1;
    BitField_GetCount(field, &count);
    return count;
}

// Uses BitField_Get alone, never the stored count, so comparing it with countOf checks that the
// two agree.
std::vector<int> membersOf(const BitField* field) {
    int size = 0;
    BitField_GetSize(field, &size);
    std::vector<int> members;
    for (int i = 0; i < size; i++)
        if (BitField_Get(field, i)) members.push_back(i);
    return members;
}

// The last byte holds 7, 1, 0, 7 and 6 spare bits for these sizes.
const int Sizes[] = {1, 7, 8, 9, 10};

// The whole-field bytes: every bit of the set on, the spare bits of the last
// byte off.
std::vector<uint8_t> fullBytes(int bits) {
    std::vector<uint8_t> bytes((size_t)(bits + 7) / 8, 0xFF);
    // For 10 bits the last byte keeps its top 2 bits: 0xFF << 6 truncated to a byte is 0xC0,
    // giving {0xFF, 0xC0}; 8 bits need no trim.
    if (bits % 8) bytes.back() = (uint8_t)(0xFF << (8 - bits % 8));
    return bytes;
}

} // namespace

TEST(BitField, EachBitHasItsOwnMaskMostSignificantFirst) {
    for (int bits : Sizes) {
        Field field(bits);
        int byteLength = 0;
        BitField_GetByteLength(field, &byteLength);
        EXPECT_EQ(byteLength, (bits + 7) / 8) << bits;
        for (int i = 0; i < bits; i++) {
            BitField_ClearAll(field);
            BitField_Set(field, i);
            std::vector<uint8_t> expected((size_t)byteLength, 0);
            // Bit i lives in byte i / 8 under mask 0x80 >> (i % 8): bit 9 is byte 1, mask 0x40.
            expected[(size_t)i / 8] = (uint8_t)(0x80 >> (i % 8));
            EXPECT_EQ(bytesOf(field), expected) << "size " << bits << " bit " << i;
            EXPECT_EQ(membersOf(field), std::vector<int>{i});
            EXPECT_EQ(countOf(field), 1);
        }
    }
}

TEST(BitField, CountFollowsOnlyRealChanges) {
    for (int bits : Sizes) {
        Field field(bits);
        for (int i = 0; i < bits; i++) {
            BitField_Set(field, i);
            // A repeated Set must not add again, so after index i the count is i + 1.
            BitField_Set(field, i);
            EXPECT_EQ(countOf(field), i + 1);
        }
        EXPECT_TRUE(BitField_IsFull(field));
        BitField_Clear(field, 0);
        // Clearing the same bit twice lowers the count only once; only a 1-bit set is then empty.
        BitField_Clear(field, 0);
        int missing = 0;
        BitField_GetMissing(field, &missing);
        EXPECT_EQ(countOf(field), bits - 1);
        EXPECT_EQ(missing, 1);
        EXPECT_FALSE(BitField_IsFull(field));
        EXPECT_EQ(BitField_IsEmpty(field), bits == 1);
    }
}

TEST(BitField, WholeFieldOperationsKeepSpareBitsZero) {
    for (int bits : Sizes) {
        Field field(bits);
        BitField_SetAll(field);
        EXPECT_EQ(bytesOf(field), fullBytes(bits)) << bits;
        EXPECT_EQ(countOf(field), bits);
        // Invert must flip only real bits; spare bits flipped on would show up in these saved
        // bytes.
        BitField_Invert(field);
        EXPECT_EQ(bytesOf(field), std::vector<uint8_t>(fullBytes(bits).size(), 0)) << bits;
        EXPECT_EQ(countOf(field), 0);
        EXPECT_TRUE(BitField_IsEmpty(field));
        BitField_Invert(field);
        EXPECT_EQ(bytesOf(field), fullBytes(bits)) << bits;
        EXPECT_TRUE(BitField_IsFull(field));

        // Bytes from outside may carry spare bits; they are dropped on the way in.
        std::vector<uint8_t> allOnes(fullBytes(bits).size(), 0xFF);
        BitField_ClearAll(field);
        // For 10 bits, 16 ones are loaded, but the count is 10 and the saved image is {0xFF,
        // 0xC0}.
        BitField_Load(field, allOnes.data(), (int)allOnes.size());
        EXPECT_EQ(countOf(field), bits);
        EXPECT_EQ(bytesOf(field), fullBytes(bits)) << bits;
    }
}

TEST(BitField, SizeTenByteLayout) {
    Field field(10);
    BitField_Set(field, 9);
    EXPECT_EQ(bytesOf(field), (std::vector<uint8_t>{0x00, 0x40}));
    BitField_SetAll(field);
    EXPECT_EQ(bytesOf(field), (std::vector<uint8_t>{0xFF, 0xC0}));
    EXPECT_EQ(countOf(field), 10);
    BitField_Invert(field);
    EXPECT_EQ(bytesOf(field), (std::vector<uint8_t>{0x00, 0x00}));
    EXPECT_EQ(countOf(field), 0);
    const uint8_t loaded[] = {0xA5, 0x7F};
    // 0xA5 is 10100101, giving bits 0, 2, 5 and 7. In 0x7F only the top two positions are bits 8
    // and 9, so bit 9 joins and the six spare ones are dropped: count 5, saved {0xA5, 0x40}.
    BitField_Load(field, loaded, 2);
    EXPECT_EQ(membersOf(field), (std::vector<int>{0, 2, 5, 7, 9}));
    EXPECT_EQ(countOf(field), 5);
    EXPECT_EQ(bytesOf(field), (std::vector<uint8_t>{0xA5, 0x40}));
}

TEST(BitField, SetOperations) {
    enum Operation { COMBINE, EXCEPT, INTERSECT };
    const struct {
        Operation operation;
        std::initializer_list<int> a, b;
        std::vector<int> result;
    } cases[] = {
        {EXCEPT, {0, 1, 5}, {1, 2}, {0, 5}}, {COMBINE, {0, 1, 5}, {1, 2}, {0, 1, 2, 5}},
        {INTERSECT, {0, 1, 5}, {1, 2}, {1}}, {EXCEPT, {8, 9}, {}, {8, 9}},
        {INTERSECT, {0, 9}, {9}, {9}},       {COMBINE, {}, {}, {}},
    };
    // Each operation changes a in place with b as its operand: {0, 1, 5} except {1, 2} is {0, 5},
    // combine gives their union and intersect keeps {1}.
    for (const auto& c : cases) {
        Field a(10, c.a), b(10, c.b);
        if (c.operation == COMBINE) BitField_Combine(a, b);
        if (c.operation == EXCEPT) BitField_Except(a, b);
        if (c.operation == INTERSECT) BitField_Intersect(a, b);
        EXPECT_EQ(membersOf(a), c.result) << "operation " << c.operation;
        EXPECT_EQ(countOf(a), (int)c.result.size());
    }
}

TEST(BitField, CopyTakesSizeBytesAndCount) {
    Field source(9, {0, 8}), destination(3, {1});
    // Copy takes the source's size too: the 3-bit destination becomes 9 bits, and bits 0 and 8
    // save as {0x80, 0x80}.
    BitField_Copy(destination, source);
    int size = 0;
    BitField_GetSize(destination, &size);
    EXPECT_EQ(size, 9);
    EXPECT_EQ(bytesOf(destination), (std::vector<uint8_t>{0x80, 0x80}));
    EXPECT_EQ(countOf(destination), 2);
    BitField_Set(destination, 4);
    EXPECT_EQ(membersOf(source), (std::vector<int>{0, 8})) << "the copy owns its bytes";
}

TEST(BitField, ResizingStartsEmptyAndTheSameSizeKeepsTheBits) {
    Field field(10, {3, 4});
    BitField_SetSize(field, 10);
    EXPECT_EQ(membersOf(field), (std::vector<int>{3, 4}));
    // A different size starts over, so growing to 12 drops bits 3 and 4, while resizing to the
    // same 10 kept them.
    BitField_SetSize(field, 12);
    EXPECT_EQ(countOf(field), 0);
    EXPECT_EQ(bytesOf(field), (std::vector<uint8_t>{0, 0}));
}

TEST(BitField, SizeZeroWorks) {
    Field field(10, {1});
    BitField_SetSize(field, 0);
    int size = -1, byteLength = -1;
    BitField_GetSize(field, &size);
    BitField_GetByteLength(field, &byteLength);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(byteLength, 0);
    EXPECT_EQ(countOf(field), 0);
    BitField_SetAll(field);
    BitField_Invert(field);
    BitField_ClearAll(field);
    EXPECT_EQ(countOf(field), 0);
    EXPECT_TRUE(BitField_IsEmpty(field));
    // Size and count are both 0, so the set is empty and full at once.
    EXPECT_TRUE(BitField_IsFull(field));
    EXPECT_EQ(BitField_Load(field, nullptr, 0), 1);
    EXPECT_EQ(BitField_Save(field, nullptr, 0), 1);
    Field other(0);
    BitField_Combine(field, other);
    BitField_Copy(other, field);
    BitField_SetSize(field, 3);
    EXPECT_EQ(bytesOf(field), (std::vector<uint8_t>{0}));
}

// Word-by-word searches agree with a bit-by-bit walk, at word edges and in
// the short tail alike.
TEST(BitField, SearchesAgreeWithABitWalk) {
    for (int bits : {1, 7, 63, 64, 65, 130, 1000}) {
        std::vector<int> set;
        // For 130 bits the set is {0, 63, 126, 127, 129}: bits on both sides of each 64-bit
        // boundary, plus one in the short tail.
        for (int i = 0; i < bits; i++)
            if (i % 63 == 0 || i % 64 == 63 || i == bits - 1) set.push_back(i);
        Field field(bits);
        for (int index : set)
            BitField_Set(field, index);
        int count = 0;
        BitField_GetCount(field, &count);
        ASSERT_EQ(count, (int)set.size()) << bits;
        for (int from = 0; from < bits; from++) {
            int expected = -1;
            for (int index : set)
                if (index >= from && expected < 0) expected = index;
            ASSERT_EQ(BitField_NextSet(field, from), expected) << bits << " from " << from;
        }
        // Starting from an index equal to the size, NextSet gives -1 rather than exiting as Get
        // does.
        EXPECT_EQ(BitField_NextSet(field, bits), -1);
        // NthSet counts from zero; k equal to the count gives -1.
        for (size_t k = 0; k < set.size(); k++)
            ASSERT_EQ(BitField_NthSet(field, (int)k), set[k]) << bits << " k " << k;
        EXPECT_EQ(BitField_NthSet(field, (int)set.size()), -1);
    }
}

// Holders of derived state read Clears to tell gains from possible losses.
TEST(BitField, ClearsCountsEveryOperationThatMayTakeBitsAway) {
    Field field(100), other(100, {1});
    // cleared() reports whether Clears moved since its previous call, then records the new value.
    uint32_t last = field.field->Clears;
    auto cleared = [&] {
        uint32_t now = field.field->Clears;
        bool changed = now != last;
        last = now;
        return changed;
    };
    BitField_Set(field, 3);
    BitField_SetAll(field);
    BitField_Combine(field, other);
    EXPECT_FALSE(cleared()) << "only gains";
    BitField_Clear(field, 3);
    EXPECT_TRUE(cleared());
    BitField_Clear(field, 3);
    EXPECT_FALSE(cleared()) << "already clear";
    BitField_Except(field, other);
    EXPECT_TRUE(cleared());
    BitField_Intersect(field, other);
    EXPECT_TRUE(cleared());
    BitField_ClearAll(field);
    // The set is already empty here, yet ClearAll counts; the following Copy only adds bit 1 and
    // counts too.
    EXPECT_TRUE(cleared());
    BitField_Copy(field, other);
    EXPECT_TRUE(cleared());
    uint8_t bytes[13] = {0};
    BitField_Load(field, bytes, 13);
    EXPECT_TRUE(cleared());
}

TEST(BitFieldDeath, IndexOutsideTheField) {
    Field field(10);
    EXPECT_EXIT(BitField_Get(field, 10), testing::ExitedWithCode(1),
                "Bit outside boundary 10 >= 10");
    EXPECT_EXIT(BitField_Get(field, -1), testing::ExitedWithCode(1),
                "Bit outside boundary -1 >= 10");
    EXPECT_EXIT(BitField_Set(field, 10), testing::ExitedWithCode(1), "Bit outside boundary");
    EXPECT_EXIT(BitField_Clear(field, 11), testing::ExitedWithCode(1), "Bit outside boundary");
    Field empty(0);
    EXPECT_EXIT(BitField_Set(empty, 0), testing::ExitedWithCode(1), "Bit outside boundary 0 >= 0");
}

TEST(BitFieldDeath, MismatchedSizesAndLengths) {
    Field a(10), b(9);
    uint8_t bytes[3] = {};
    EXPECT_EXIT(BitField_Combine(a, b), testing::ExitedWithCode(1),
                "Bit mismatch on combine \\(10 != 9\\)");
    EXPECT_EXIT(BitField_Except(a, b), testing::ExitedWithCode(1),
                "Bit mismatch on except \\(10 != 9\\)");
    EXPECT_EXIT(BitField_Intersect(a, b), testing::ExitedWithCode(1), "Bit mismatch");
    // 10 bits take 2 bytes; any other length is fatal for both Save and Load.
    EXPECT_EXIT(BitField_Save(a, bytes, 3), testing::ExitedWithCode(1), "length");
    EXPECT_EXIT(BitField_Load(a, bytes, 1), testing::ExitedWithCode(1), "length");
    EXPECT_EXIT(BitField_SetSize(a, -1), testing::ExitedWithCode(1), "negative");
}

TEST(BitFieldDeath, WrongHandle) {
    // Tags compare by identity: the same text elsewhere is another tag.
    static char lookAlike[] = "bitfield.cpp";
    // The rest of the record is zeroed, and the expected exit with the class message shows the tag
    // is checked before those members are read.
    BitField impostor = {lookAlike, nullptr, 0, 0, 0, 0};
    EXPECT_EXIT(BitField_SetAll(&impostor), testing::ExitedWithCode(1), "Class mismatch");
    EXPECT_EXIT(BitField_SetAll(nullptr), testing::ExitedWithCode(1), "Pointer is NULL");
}
