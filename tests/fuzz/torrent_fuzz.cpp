// Torrent loading from memory: the metainfo interpreted and laid over its
// files (nothing is opened on disk), then the geometry and lists queried.
#include "BASE/content.h"
#include "BASE/urllist.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Content* content = nullptr;
    Content_Create(&content);
    Content_SetSaveFolder(content, "/nonexistent/fuzz/");
    if (Content_LoadBuffer(content, data, (int64_t)size)) {
        int count = 0, pieceSize = 0;
        Content_GetPieceCount(content, &count);
        Content_GetPieceSize(content, count - 1, &pieceSize);
        char text[CONTENT_TEXT_SIZE];
        Content_GetName(content, text, sizeof text);
        Content_GetFirstReliable(content, text, sizeof text);
        Content_GetInfoHashText(content, text, sizeof text);
    }
    Content_Delete(&content);
    return 0;
}
