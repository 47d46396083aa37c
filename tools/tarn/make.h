// "tarn make": writes a torrent for a file or a folder.
//
// The metainfo holds the trackers ("announce", and "announce-list" with one
// tier per tracker when there are several), the HTTP sources the engine reads
// ("reliable", and "reliable-list" when there are several), the web seeds
// other programs read ("url-list": one URL, or a list of several), "created by",
// "creation date" and the info dictionary. It is written with the engine's
// own bencode writer and loaded back as the engine loads torrents before it
// takes its name and its info hash is printed, so a torrent that our engine
// could not load is never reported as made.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/tarn/args.h"

struct MakeOptions {
    std::string path;
    std::string output;
    std::vector<std::string> trackers;
    std::vector<std::string> reliables;
    std::vector<std::string> webSeeds;
    int64_t pieceSize; // 0: chosen from the content's size
};

// ---- Operate ------------------------------------------------------------------------
int Make_ParseOptions(ArgCursor* cursor, MakeOptions* options, int* help, std::string* error);
// Returns the process's exit status; prints the info hash on stdout.
int Make_Run(const MakeOptions& options);
int Make_Main(int argc, char** argv);
