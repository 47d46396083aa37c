// "tarn get": downloads one torrent's content into a folder, optionally
// seeding afterwards.
//
// The torrent comes from a file or an http URL. Data already in the folder
// is checked first, so a finished folder ends at once. The engine then runs
// on its own thread while the caller's thread shows the progress, watches
// for completion, write failures and stop signals, and finally takes the
// engine down (which sends the trackers' "stopped" announces).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/tarn/args.h"

struct GetOptions {
    std::string source;
    std::string output;
    std::string logFolder;
    std::vector<PeerAddress> peers;
    int port;        // 0: any free port
    uint8_t bind[4]; // listening address; 0.0.0.0: all
    int seed;        // keep serving after completion until stopped
    int noReliable;  // no HTTP sources
    int noPeer;      // no BitTorrent peers
    int allowLocal;  // several peers on one address (loopback)
    int64_t upKbps;  // 0: no limit
    int64_t downKbps;
};

// ---- Operate ------------------------------------------------------------------------
// Reads the arguments after "get"; 0 and a message on bad usage. *help is 1
// when help was asked for.
int Get_ParseOptions(ArgCursor* cursor, GetOptions* options, int* help, std::string* error);
// Runs a download; returns the process's exit status.
int Get_Run(const GetOptions& options);
// The whole sub-command: parse, help, run.
int Get_Main(int argc, char** argv);
