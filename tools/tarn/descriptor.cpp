/*
 * Loads a torrent file into a fresh storage and content pair for the describing commands, and
 * releases that pair. Descriptor_Load resets the output first, and on an engine failure it has
 * already called Descriptor_Free, so the caller frees nothing after a 0.
 */
#include "tools/tarn/descriptor.h"

#include "BASE/content.h"
#include "BASE/storage.h"
#include "runtime/vela-str.h"
#include "tools/tarn/args.h"
#include "tools/tarn/engine_log.h"

int Descriptor_Load(const std::string& path, LoadedTorrent* loaded, std::string* reason) {
    *loaded = LoadedTorrent{};
    reason->clear();
    if (!Args_ReadableFile(path, reason)) return 0;
    Storage_Create(&loaded->storage);
    Content_Create(&loaded->content);
    Content_SetStorage(loaded->content, loaded->storage, nullptr);
    Content_SetSource(loaded->content, CONTENT_SOURCE_FILE, path.c_str());
    // Clears the remembered engine lines so that the reason taken on failure comes from this load
    // only.
    EngineLog_Mark();
    if (Content_Load(loaded->content)) return 1;
    *reason = EngineLog_LastReason();
    Descriptor_Free(loaded);
    return 0;
}

void Descriptor_Free(LoadedTorrent* loaded) {
    if (loaded->content) Content_Delete(&loaded->content);
    if (loaded->storage) Storage_Delete(&loaded->storage);
}

std::string Descriptor_InfoHash(const LoadedTorrent& loaded) {
    char hash[CONTENT_TEXT_SIZE] = "";
    Content_GetInfoHashText(loaded.content, hash, sizeof hash);
    String_Lower(hash);
    return hash;
}
