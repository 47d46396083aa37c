// Content scan throughput: hashing a 1 GiB torrent whose data already exists
// (on tmpfs, so it is all in memory), beside SHA-1's own figure for the same
// piece size in memory. The goal is a scan at 0.85 times SHA-1's speed or
// better. Figures are MB/s of 10^6 bytes, best of the runs.
//
//   bench_content_scan [runs, default 5] [MiB, default 1024] [folder, default /dev/shm]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BASE/cache.h"
#include "BASE/content.h"
#include "BASE/metafile.h"
#include "BASE/storage.h"
#include "platform/process.h"
#include "runtime/bitfield.h"
#include "runtime/sha1.h"
#include "runtime/vela-core.h"

namespace fs = std::filesystem;

namespace {

// Pieces are 256 KiB, so the default 1 GiB makes 4096 pieces.
const int PieceLength = 262144;
const int FileCount = 4;

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A xorshift step fills the chunk 8 bytes at a time, so its size must be a multiple of 8. The
// state carries over between calls, so each piece differs.
void fill(std::vector<uint8_t>& chunk, uint64_t& state) {
    uint64_t* words = (uint64_t*)chunk.data();
    for (size_t i = 0; i < chunk.size() / 8; i++) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        words[i] = state;
    }
}

// Writes the content files and returns the piece hashes.
std::string makeData(const fs::path& folder, int64_t total, Sha1* sha) {
    std::string hashes;
    std::vector<uint8_t> piece(PieceLength);
    // The fixed seed gives the same content, and the same hashes, on every run.
    uint64_t state = 88172645463325252ull;
    // Each file gets MiB × 2^18 bytes, which is always a whole number of pieces, so no piece spans
    // two files. With the defaults that is 1024 pieces per file.
    int64_t perFile = total / FileCount;
    for (int f = 0; f < FileCount; f++) {
        std::ofstream out(folder / ("part" + std::to_string(f) + ".bin"), std::ios::binary);
        for (int64_t done = 0; done < perFile; done += PieceLength) {
            fill(piece, state);
            out.write((const char*)piece.data(), PieceLength);
            // Each piece is hashed as it is written. The 20-byte digests are appended in file
            // order and become the "pieces" value.
            Sha1_Reset(sha);
            Sha1_Update(sha, piece.data(), PieceLength);
            Sha1_Final(sha);
            char digest[20];
            Sha1_GetDigest(sha, digest, 20);
            hashes.append(digest, 20);
        }
    }
    return hashes;
}

std::string makeTorrent(const std::string& hashes, int64_t total) {
    MetaFile* doc = nullptr;
    MetaFile_Create(&doc);
    MetaMember *root, *info, *m, *files, *entry, *path;
    // Each dictionary entry is added as a key string followed by its value, so the order of the
    // calls is the order of the keys.
    MetaFile_AddDictionary(doc, nullptr, nullptr, &root);
    MetaFile_AddString(doc, root, nullptr, "info", &m);
    MetaFile_AddDictionary(doc, root, nullptr, &info);
    MetaFile_AddString(doc, info, nullptr, "name", &m);
    MetaFile_AddString(doc, info, nullptr, "scan", &m);
    MetaFile_AddString(doc, info, nullptr, "piece length", &m);
    MetaFile_AddInteger(doc, info, nullptr, PieceLength, &m);
    MetaFile_AddString(doc, info, nullptr, "pieces", &m);
    MetaFile_AddBytes(doc, info, nullptr, hashes.data(), (int)hashes.size(), &m);
    MetaFile_AddString(doc, info, nullptr, "files", &m);
    MetaFile_AddList(doc, info, nullptr, &files);
    for (int f = 0; f < FileCount; f++) {
        MetaFile_AddDictionary(doc, files, nullptr, &entry);
        MetaFile_AddString(doc, entry, nullptr, "length", &m);
        // Each listed length is total / FileCount, the same as makeData writes, so the torrent
        // describes the files exactly.
        MetaFile_AddInteger(doc, entry, nullptr, total / FileCount, &m);
        MetaFile_AddString(doc, entry, nullptr, "path", &m);
        MetaFile_AddList(doc, entry, nullptr, &path);
        MetaFile_AddString(doc, path, nullptr, ("part" + std::to_string(f) + ".bin").c_str(), &m);
    }
    // The buffer holds the hash string plus 64 KiB for everything else. Only `length` bytes of the
    // result are kept.
    std::vector<char> buffer(hashes.size() + 65536);
    int length = 0;
    MetaFile_Serialize(doc, buffer.data(), (int)buffer.size(), &length);
    MetaFile_Delete(&doc);
    return std::string(buffer.data(), (size_t)length);
}

// One pass of SHA-1 over as many bytes as the scan hashes, piece by piece.
double sha1Figure(Sha1* sha, int64_t total) {
    std::vector<uint8_t> piece(PieceLength);
    // One piece is filled once and hashed over and over. This gives the same number of pieces as
    // the scan, but with no reads.
    uint64_t state = 1;
    fill(piece, state);
    auto start = std::chrono::steady_clock::now();
    for (int64_t done = 0; done < total; done += PieceLength) {
        Sha1_Reset(sha);
        Sha1_Update(sha, piece.data(), PieceLength);
        Sha1_Final(sha);
    }
    return (double)total / seconds(start) / 1e6;
}

// Runs alternate between the scan and SHA-1 alone, so a change in the
// machine's other load touches both figures alike.
double scanFigure(const fs::path& folder, const std::string& torrentPath, int runs, int64_t total,
                  Sha1* sha, double* sha1Best, int* had) {
    Storage* storage = nullptr;
    Cache* cache = nullptr;
    Storage_Create(&storage);
    Cache_Create(&cache);
    Cache_SetStorage(cache, storage);
    Content* content = nullptr;
    Content_Create(&content);
    Content_SetStorage(content, storage, cache);
    Content_SetSource(content, CONTENT_SOURCE_FILE, torrentPath.c_str());
    double best = 0;
    if (Content_Load(content)) {
        // The save folder is where makeData wrote the parts, so the scan finds complete data to
        // hash.
        Content_SetSaveFolder(content, (folder / "scan/").string().c_str());
        Content_Prepare(content, 0);
        for (int run = 0; run < runs; run++) {
            // SHA-1 alone is timed just before each scan, and the best of each kept.
            double alone = sha1Figure(sha, total);
            if (alone > *sha1Best) *sha1Best = alone;
            auto start = std::chrono::steady_clock::now();
            // A failed scan ends the runs early; best stays 0 if the first scan fails.
            if (!Content_Scan(content)) break;
            double rate = (double)total / seconds(start) / 1e6;
            if (rate > best) best = rate;
        }
        *had = 0;
        BitField* have = nullptr;
        Content_GetHave(content, &have);
        BitField_GetCount(have, had);
    }
    Content_Delete(&content);
    Cache_Delete(&cache);
    Storage_Delete(&storage);
    return best;
}

fs::path privateFolder(const fs::path& base) {
    std::random_device seed;
    // create_directory returns false for an existing name, so a folder already there is never
    // reused. After 100 taken names the result is an empty path.
    for (int attempt = 0; attempt < 100; attempt++) {
        fs::path folder = base / ("tarn-bench-scan-" + std::to_string(seed()));
        std::error_code error;
        if (fs::create_directory(folder, error)) {
            fs::permissions(folder, fs::perms::owner_all, error);
            return folder;
        }
    }
    return {};
}

} // namespace

int main(int argc, char** argv) {
    Platform_SetArgs(argc, argv);
    Core_Init("bench_content_scan.log", 0);
    Memory_Init(4LL * 1024 * 1024 * 1024, 0);
    // A non-numeric argument gives 0 runs, so no scan is timed and both figures stay 0.
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    // The argument is in MiB and is turned into bytes here.
    const int64_t total = (argc > 2 ? std::atoll(argv[2]) : 1024) * 1024 * 1024;
    const fs::path base = argc > 3 ? fs::path(argv[3]) : fs::path("/dev/shm");
#ifndef NDEBUG
    printf("note: this is not an optimised build; figures are not representative\n");
#endif
    const fs::path folder = privateFolder(base);
    if (folder.empty()) {
        printf("unable to make a folder under %s\n", base.string().c_str());
        return 1;
    }
    Sha1* sha = nullptr;
    Sha1_Create(&sha);
    fs::create_directory(folder / "scan");
    const std::string hashes = makeData(folder / "scan", total, sha);
    const std::string torrentPath = (folder / "scan.torrent").string();
    std::ofstream(torrentPath, std::ios::binary) << makeTorrent(hashes, total);
    double sha1 = 0;
    int had = 0;
    const double scan = scanFigure(folder, torrentPath, runs, total, sha, &sha1, &had);
    Sha1_Delete(&sha);
    std::error_code error;
    // The data is removed before printing, so nothing is left behind under /dev/shm.
    fs::remove_all(folder, error);

    printf("Content scan of %lld MiB in %d files, pieces of %d KiB, best of %d runs\n",
           (long long)(total >> 20), FileCount, PieceLength / 1024, runs);
    printf("processor SHA instructions: %s\n", Sha1_HasHardware() ? "present" : "absent");
    printf("%-22s %10.1f MB/s\n", "SHA-1 in memory", sha1);
    printf("%-22s %10.1f MB/s  (%d of %lld pieces passed)\n", "Content_Scan", scan, had,
           (long long)(total / PieceLength));
    // With no SHA-1 run the ratio prints 0 rather than dividing by zero.
    printf("%-22s %10.2f  (goal 0.85)\n", "ratio", sha1 > 0 ? scan / sha1 : 0);
    return 0;
}
