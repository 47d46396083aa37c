// A torrent as today's clients make it, for the interop tests: a folder of
// files of uneven sizes (one executable), made into a torrent by libtorrent's
// Python binding with its defaults (both metadata versions, pad files that
// align each file to a piece), and the checks of a copy of it.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BASE/content.h"
#include "tests/BASE/torrent_fixture.h"
#include "tests/interop/processes.h"

namespace hybrid {

namespace fs = std::filesystem;

using interop::Python;
const int PieceSize = 65536;

struct AlbumFile {
    const char* name;
    int64_t size;
    bool executable;
};

inline const std::vector<AlbumFile>& albumFiles() {
    static const std::vector<AlbumFile> files = {
        {"one.bin", 300001, false}, {"three.sh", 1000, true}, {"two.bin", 170000, false}};
    return files;
}

inline int64_t albumBytes() {
    int64_t total = 0;
    for (const AlbumFile& file : albumFiles())
        total += file.size;
    return total;
}

// Writes the album under `folder` + "album/".
inline void writeAlbum(const std::string& folder) {
    uint32_t seed = 31;
    for (const AlbumFile& file : albumFiles()) {
        std::string path = folder + "album/" + file.name;
        std::vector<uint8_t> data = fixture::bytes(file.size, seed++);
        writeFile(path, std::string((const char*)data.data(), data.size()));
        if (file.executable) fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add);
    }
}

// Makes the torrent of `folder` + "album" with libtorrent, `url` its web seed
// (empty: none); the exit code of the maker.
inline int makeTorrent(const std::string& folder, const std::string& torrent,
                       const std::string& url, const std::string& log) {
    std::vector<std::string> argv =
        interop::ltPeerCommand({"make", folder + "album", torrent, std::to_string(PieceSize)});
    if (!url.empty()) argv.push_back(url);
    return interop::runToEnd(argv, log, std::chrono::seconds(60));
}

// The copy in `saved` + "album/" holds the files byte for byte, nothing else
// (no pad file), the executable one executable; the content counts only them.
inline void expectAlbum(const std::string& original, const std::string& saved, Content* content) {
    std::vector<std::string> names;
    for (const AlbumFile& file : albumFiles()) {
        names.push_back(file.name);
        std::string copy = saved + "album/" + file.name;
        EXPECT_EQ(interop::compareFiles(original + "album/" + file.name, copy), "") << copy;
        bool executable =
            (fs::status(copy).permissions() & fs::perms::owner_exec) != fs::perms::none;
        EXPECT_EQ(executable, file.executable) << copy;
    }
    EXPECT_EQ(fixture::tree(saved + "album"), names);
    int64_t total = 0, left = -1;
    Content_GetTotalLength(content, &total);
    Content_GetLeft(content, &left);
    EXPECT_EQ(total, albumBytes());
    EXPECT_EQ(left, 0);
}

} // namespace hybrid
