// Runtime start for fuzz targets: quiet (no log output), with a memory limit
// well above what any bounded parser may take, and without per-block tracking,
// which would only slow down millions of runs.
#include "tests/fuzz/fuzz_support.h"

#include "platform/process.h"
#include "runtime/vela-core.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    Platform_SetArgs(*argc, *argv);
    Core_Init("debug.log", 0);
    Memory_SetTracking(0);
    Memory_Init(2147483647, 0);
    return 0;
}
