// A torrent file loaded the way the engine loads it, for the commands that
// describe torrents rather than download them: a content descriptor over a
// storage of its own, with no files opened.
#pragma once
#include <string>

struct Content;
struct Storage;

struct LoadedTorrent {
    Storage* storage;
    Content* content;
};

// ---- Create and delete ----------------------------------------------------------------
// 0 and the reason (the engine's words when it gave any) when the file cannot
// be read or is no torrent our engine accepts; nothing is left to free then.
int Descriptor_Load(const std::string& path, LoadedTorrent* loaded, std::string* reason);
void Descriptor_Free(LoadedTorrent* loaded);

// ---- Query ----------------------------------------------------------------------------
// The info hash in lower-case hex.
std::string Descriptor_InfoHash(const LoadedTorrent& loaded);
