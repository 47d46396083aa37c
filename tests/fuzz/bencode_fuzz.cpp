// Bencoded documents (torrents, tracker replies): parse in both modes, then
// walk the tree and ask for every text and digest.
#include "BASE/metafile.h"
#include "tests/fuzz/fuzz_support.h"

// Calls GetType, GetText and a 20-byte GetDigest on every sibling through GetNext, ignoring their
// results so that only faults matter, and recurses into children only below depth 64, so nesting
// in the input cannot deepen the recursion past that.
static void walk(MetaFile* document, MetaMember* member, int depth) {
    for (; member; MetaFile_GetNext(document, member, &member)) {
        const char* text = nullptr;
        int length = 0;
        int type = 0;
        uint8_t digest[20];
        MetaFile_GetType(document, member, &type);
        MetaFile_GetText(document, member, &text, &length);
        MetaFile_GetDigest(document, member, digest, sizeof digest);
        MetaMember* child = nullptr;
        if (depth < 64 && MetaFile_GetChild(document, member, &child))
            walk(document, child, depth + 1);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MetaFile* document = nullptr;
    MetaFile_Create(&document);
    MetaFile_SetVerbose(document, 0);
    // Loose mode first, then strict, on the same object; a buffer one mode rejects skips the walk
    // for that mode only.
    for (int strict = 0; strict <= 1; strict++) {
        MetaFile_SetStrict(document, strict);
        if (!MetaFile_LoadBuffer(document, data, (int64_t)size)) continue;
        MetaMember* root = nullptr;
        if (MetaFile_GetRoot(document, &root)) walk(document, root, 0);
    }
    MetaFile_Delete(&document);
    return 0;
}
