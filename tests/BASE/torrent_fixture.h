// Helpers for the engine's storage tests: private temporary folders, captured
// diagnostics, content bytes and torrents made with our own bencode writer.
#pragma once
#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/log_capture.h"

#include <cstdint>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BASE/metafile.h"
#include "runtime/sha1.h"
#include "runtime/vela-core.h"

namespace fixture {

namespace fs = std::filesystem;

// A folder of its own under the system's temporary folder, removed afterwards.
class TempFolder {
  public:
    TempFolder() {
        std::random_device seed;
        std::mt19937_64 random(seed());
        fs::path base = fs::temp_directory_path();
        for (int attempt = 0; attempt < 100 && root.empty(); attempt++) {
            fs::path candidate = base / ("tarn-base-" + std::to_string(random()));
            std::error_code error;
            if (fs::create_directory(candidate, error)) root = candidate;
        }
        EXPECT_FALSE(root.empty());
        fs::permissions(root, fs::perms::owner_all);
    }
    ~TempFolder() {
        std::error_code error;
        fs::remove_all(root, error);
    }
    const fs::path& path() const { return root; }
    // The folder as the engine writes folders: ending with "/".
    std::string folder() const { return root.string() + "/"; }
    std::string operator/(const std::string& name) const { return (root / name).string(); }

  private:
    fs::path root;
};

// Deterministic content bytes.
inline std::vector<uint8_t> bytes(int64_t length, uint32_t seed) {
    std::vector<uint8_t> data((size_t)length);
    uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : data) {
        state = state * 1103515245u + 12345u;
        byte = (uint8_t)(state >> 16);
    }
    return data;
}

inline std::vector<uint8_t> sha1(const uint8_t* data, size_t length) {
    Sha1* context = nullptr;
    Sha1_Create(&context);
    Sha1_Update(context, data, (int64_t)length);
    Sha1_Final(context);
    std::vector<uint8_t> digest(20);
    Sha1_GetDigest(context, digest.data(), 20);
    Sha1_Delete(&context);
    return digest;
}

inline std::string hex(const std::vector<uint8_t>& digest) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t byte : digest) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

struct TorrentFile {
    std::vector<std::string> path; // components
    int64_t length;
    std::string attr = ""; // the "attr" key when not empty ("p": a pad file of zeros)
};

// What goes into a torrent; the content is `bytes(total, seed)` cut into files.
struct TorrentSpec {
    std::string name = "content";
    int64_t pieceLength = 16384;
    std::vector<TorrentFile> files; // one file without path: a single-file torrent
    bool single = false;
    uint32_t seed = 1;
    std::string announce = "http://127.0.0.1:6969/announce";

    int64_t total() const {
        int64_t sum = 0;
        for (const auto& f : files)
            sum += f.length;
        return sum;
    }
    std::vector<uint8_t> content() const {
        std::vector<uint8_t> data = bytes(total(), seed);
        int64_t at = 0;
        for (const auto& f : files) {
            if (f.attr.find('p') != std::string::npos)
                std::fill(data.begin() + at, data.begin() + at + f.length, 0);
            at += f.length;
        }
        return data;
    }
    std::string pieces() const {
        std::vector<uint8_t> data = content();
        std::string hashes;
        for (int64_t at = 0; at < (int64_t)data.size(); at += pieceLength) {
            int64_t size = std::min<int64_t>(pieceLength, (int64_t)data.size() - at);
            std::vector<uint8_t> digest = sha1(data.data() + at, (size_t)size);
            hashes.append((const char*)digest.data(), 20);
        }
        return hashes;
    }
};

// Builds the metainfo in a document; `extraInfo` may add keys to "info".
template <typename Extra> inline std::string encode(const TorrentSpec& spec, Extra extraInfo) {
    MetaFile* doc = nullptr;
    MetaFile_Create(&doc);
    MetaMember *root, *info, *member, *list, *entry, *path;
    MetaFile_AddDictionary(doc, nullptr, nullptr, &root);
    if (!spec.announce.empty()) {
        MetaFile_AddString(doc, root, nullptr, "announce", &member);
        MetaFile_AddString(doc, root, nullptr, spec.announce.c_str(), &member);
    }
    MetaFile_AddString(doc, root, nullptr, "info", &member);
    MetaFile_AddDictionary(doc, root, nullptr, &info);
    MetaFile_AddString(doc, info, nullptr, "name", &member);
    MetaFile_AddBytes(doc, info, nullptr, spec.name.data(), (int)spec.name.size(), &member);
    MetaFile_AddString(doc, info, nullptr, "piece length", &member);
    MetaFile_AddInteger(doc, info, nullptr, spec.pieceLength, &member);
    std::string hashes = spec.pieces();
    MetaFile_AddString(doc, info, nullptr, "pieces", &member);
    MetaFile_AddBytes(doc, info, nullptr, hashes.data(), (int)hashes.size(), &member);
    if (spec.single) {
        MetaFile_AddString(doc, info, nullptr, "length", &member);
        MetaFile_AddInteger(doc, info, nullptr, spec.files.at(0).length, &member);
    } else {
        MetaFile_AddString(doc, info, nullptr, "files", &member);
        MetaFile_AddList(doc, info, nullptr, &list);
        for (const auto& f : spec.files) {
            MetaFile_AddDictionary(doc, list, nullptr, &entry);
            MetaFile_AddString(doc, entry, nullptr, "length", &member);
            MetaFile_AddInteger(doc, entry, nullptr, f.length, &member);
            if (!f.attr.empty()) {
                MetaFile_AddString(doc, entry, nullptr, "attr", &member);
                MetaFile_AddString(doc, entry, nullptr, f.attr.c_str(), &member);
            }
            MetaFile_AddString(doc, entry, nullptr, "path", &member);
            MetaFile_AddList(doc, entry, nullptr, &path);
            for (const auto& part : f.path)
                MetaFile_AddBytes(doc, path, nullptr, part.data(), (int)part.size(), &member);
        }
    }
    extraInfo(doc, info);
    std::vector<char> buffer(hashes.size() + 65536 + spec.files.size() * 1024);
    int length = 0;
    EXPECT_EQ(MetaFile_Serialize(doc, buffer.data(), (int)buffer.size(), &length), 1);
    MetaFile_Delete(&doc);
    return std::string(buffer.data(), (size_t)length);
}

inline std::string encode(const TorrentSpec& spec) {
    return encode(spec, [](MetaFile*, MetaMember*) {});
}

// Calls `each(path, bytes)` for every file of a torrent description but its
// pad files, with its path under `folder` (which ends in "/").
template <typename Each>
void forEachFile(const TorrentSpec& spec, const std::string& folder, Each each) {
    std::vector<uint8_t> data = spec.content();
    int64_t at = 0;
    for (const auto& f : spec.files) {
        std::string path = folder;
        for (size_t i = 0; i < f.path.size(); i++)
            path += (i ? "/" : "") + f.path[i];
        if (f.attr.find('p') == std::string::npos)
            each(path, std::string((const char*)data.data() + at, (size_t)f.length));
        at += f.length;
    }
}

// Writes a torrent description's content as files under `folder`; pad files
// are not written, as they never are.
inline void writeContent(const TorrentSpec& spec, const std::string& folder) {
    forEachFile(spec, folder,
                [](const std::string& path, const std::string& bytes) { writeFile(path, bytes); });
}

// Empty when every file of the description lies under `folder` with its
// bytes; otherwise the first path that is missing or differs.
inline std::string contentMismatch(const TorrentSpec& spec, const std::string& folder) {
    std::string first;
    forEachFile(spec, folder, [&first](const std::string& path, const std::string& bytes) {
        std::error_code error;
        bool same = fs::exists(path, error) && readFile(path) == bytes;
        if (!same && first.empty()) first = path;
    });
    return first;
}

} // namespace fixture

#include "BASE/cache.h"
#include "BASE/content.h"
#include "BASE/filelist.h"
#include "BASE/kickstrt.h"
#include "BASE/storage.h"
#include "runtime/bitfield.h"

namespace fixture {

// The engine-wide services a torrent uses: storage, block cache, resume store
// and the torrent's stop event.
struct Engine {
    Storage* storage = nullptr;
    Cache* cache = nullptr;
    Kickstart* kickstart = nullptr;
    Event* stop = nullptr;
    Engine() {
        Storage_Create(&storage);
        Cache_Create(&cache);
        Cache_SetStorage(cache, storage);
        Kickstart_Create(&kickstart);
        Event_Create(&stop);
    }
    ~Engine() {
        Event_Delete(&stop);
        Kickstart_Delete(&kickstart);
        Cache_Delete(&cache);
        Storage_Delete(&storage);
    }
    Content* newContent() {
        Content* content = nullptr;
        Content_Create(&content);
        Content_SetStorage(content, storage, cache);
        Content_SetKickstart(content, kickstart);
        Content_SetStopEvent(content, stop);
        return content;
    }
};

// Writes the torrent file and loads it into a new content whose save folder
// is `saveFolder` (for multi-file content, the torrent's own folder in it).
inline Content* loadContent(Engine& engine, const std::string& torrentPath,
                            const std::string& torrent, const std::string& saveFolder) {
    writeFile(torrentPath, torrent);
    Content* content = engine.newContent();
    Content_SetSource(content, CONTENT_SOURCE_FILE, torrentPath.c_str());
    if (!Content_Load(content)) {
        Content_Delete(&content);
        return nullptr;
    }
    char folder[CONTENT_TEXT_SIZE];
    Content_GetSaveFolder(content, folder, sizeof folder);
    Content_SetSaveFolder(content, (saveFolder + folder).c_str());
    return content;
}

inline int haveCount(Content* content) {
    BitField* have = nullptr;
    Content_GetHave(content, &have);
    int count = 0;
    BitField_GetCount(have, &count);
    return count;
}

// Lists every path under a folder, relative to it.
inline std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        found.push_back(fs::relative(entry.path(), root).string());
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace fixture
