// The command line of "tarn get": the torrent, the output folder and the
// options, checked and bounded before anything starts.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/tarn/args.h"

// How peer connections are encrypted.
enum GetEncryption {
    // The encrypted handshake offering plain text and RC4 (the peer
    // chooses), then the plain handshake.
    GET_ENCRYPTION_PREFER = 0,
    // RC4 only, both ways; nothing else is tried or accepted.
    GET_ENCRYPTION_REQUIRE = 1,
    // The plain handshake only (incoming encrypted ones are still accepted).
    GET_ENCRYPTION_OFF = 2,
};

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
    int encryption;  // GET_ENCRYPTION_*
    int uploadSlots; // peers served at once besides the optimistic one; 0: tarn's default
};

// ---- Operate ------------------------------------------------------------------------
// Reads the arguments after "get"; 0 and a message on bad usage. *help is 1
// when help was asked for.
int GetOptions_Parse(ArgCursor* cursor, GetOptions* options, int* help, std::string* error);
