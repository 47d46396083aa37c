// The resource container in memory: open it with and without its checksum,
// with the "Comp2" method registered, and read every entry it lists.
#include <vector>

#include "runtime/vela-core.h"
#include "skin/ffs-cmp2.h"
#include "skin/ffscntnr.h"
#include "tests/fuzz/fuzz_support.h"

// Entries above this are not read: the size comes from the input.
static const int64_t ReadLimit = 1 << 20;

static void readEntries() {
    FFS* container = nullptr;
    int count = 0;
    if (!FFS_GetGlobal(&container) || !FFS_GetEntryCount(container, &count)) return;
    for (int index = 0; index < count && index < 64; index++) {
        FFSEntryInfo info = {};
        if (!FFS_GetEntryInfo(container, index, &info) || info.Size > ReadLimit) continue;
        std::vector<uint8_t> content((size_t)info.Size + 1);
        FFS_ReadEntry(container, index, content.data(), info.Size);
    }
    int64_t size = 0;
    if (FFS_GetSize(container, "settings.xml", &size) && size <= ReadLimit) {
        std::vector<uint8_t> content((size_t)size + 1);
        FFS_Read(container, "settings.xml", content.data(), size);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (int verify = 1; verify >= 0; verify--) {
        if (FFS_OpenMemory(data, (int64_t)size, verify)) {
            FFS_RegisterCodec("Comp2", "1.00", Comp2_Create, Comp2_Destroy, Comp2_Decode,
                              Comp2_GetSize, Comp2_Identify);
            readEntries();
        }
        FFS_Close();
    }
    return 0;
}
