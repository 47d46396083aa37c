// The files of a torrent to be made and the SHA-1 of each of its pieces.
//
// A single file is its own content; a folder contributes every regular file
// below it, in sorted order of their relative paths (compared byte by byte),
// symbolic links left out so that nothing outside the folder is shared. The
// files are read as one stream cut into pieces of a fixed size, the last one
// shorter.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct SourceFile {
    std::string diskPath;
    std::vector<std::string> components; // path inside the torrent
    int64_t length;
};

struct SourceContent {
    std::string name; // the file's or the folder's name
    int single;       // one file, no path lists
    std::vector<SourceFile> files;
    int64_t total;
};

enum {
    HASHER_MIN_PIECE = 16 * 1024,
    HASHER_MAX_PIECE = 16 * 1024 * 1024,
    // Powers of two halve or double the count, so the count lands between
    // 1200 and 2400 (about 1700 in the middle) once the content is large
    // enough for the smallest piece.
    HASHER_MAX_CHOSEN_PIECES = 2400,
    HASHER_MAX_FILES = 100000,
};

// ---- Operate ------------------------------------------------------------------------
// Collects the files under `path`, leaving out `exclude` (the torrent being
// written); 0 and a message when there is nothing usable.
int Hasher_Collect(const std::string& path, const std::string& exclude, SourceContent* content,
                   std::string* error);
// The smallest power of two from 16 KiB to 16 MiB giving at most 2400 pieces.
int64_t Hasher_ChoosePieceSize(int64_t total);
// The 20-byte digests of all pieces, concatenated; 0 and a message when a
// file cannot be read or changed its size.
int Hasher_HashPieces(const SourceContent& content, int64_t pieceSize, std::string* hashes,
                      std::string* error);
