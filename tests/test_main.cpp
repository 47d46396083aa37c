// Test entry: every test program starts the runtime quietly (no log output),
// with memory tracking on, as the product does.
#include <gtest/gtest.h>

#include "platform/process.h"
#include "runtime/vela-core.h"

int main(int argc, char** argv) {
    Platform_SetArgs(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    Core_Init("debug.log", 0);
    Memory_SetTracking(1);
    Memory_Init(2147483647, 0);
    return RUN_ALL_TESTS();
}
