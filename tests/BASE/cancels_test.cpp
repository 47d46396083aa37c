#include <gtest/gtest.h>

#include "BASE/cancels.h"

namespace {

// The memory keeps the latest cancels up to its capacity: the oldest go
// first, and a block cancelled twice stays until its last cancel is old.
TEST(CancelMemory, KeepsTheLatestCancelsUpToItsCapacity) {
    CancelMemory* memory = nullptr;
    ASSERT_EQ(CancelMemory_Create(&memory, 3), 1);
    EXPECT_EQ(CancelMemory_Has(memory, 1, 0, 16384), 0);
    CancelMemory_Add(memory, 1, 0, 16384);
    CancelMemory_Add(memory, 1, 16384, 16384);
    CancelMemory_Add(memory, 2, 0, 16384);
    EXPECT_EQ(CancelMemory_Has(memory, 1, 0, 16384), 1);
    EXPECT_EQ(CancelMemory_Has(memory, 2, 16384, 16384), 0);
    CancelMemory_Add(memory, 1, 16384, 16384); // again: the oldest, (1, 0), goes
    EXPECT_EQ(CancelMemory_Has(memory, 1, 0, 16384), 0);
    EXPECT_EQ(CancelMemory_Count(memory), 3);
    CancelMemory_Add(memory, 3, 0, 16384);
    CancelMemory_Add(memory, 4, 0, 16384);
    EXPECT_EQ(CancelMemory_Has(memory, 1, 16384, 16384), 1) << "its second cancel is recent";
    CancelMemory_Add(memory, 5, 0, 16384);
    EXPECT_EQ(CancelMemory_Has(memory, 1, 16384, 16384), 0);
    EXPECT_EQ(CancelMemory_Has(memory, 5, 0, 16384), 1);
    CancelMemory_Destroy(&memory);
    EXPECT_EQ(memory, nullptr);
}

} // namespace
