// Status keywords: the live values the skin's language strings show about
// the download ({Overall.Percent}, {Transfer.Speed-Precision0}, ...). They
// are registered in the skin's keyword list; each evaluation gathers the
// figures of the controller's transfer (state, pieces, sizes, rates, times)
// and computes its text from them, then passes it through the keyword's
// argument (ScriptList_FormatValue). The demonstration mode shows made-up
// values driven by the controller's tick counter.
//
// The percentage keywords also detect completion: while downloading, the
// evaluation that finds every piece present moves the transfer to complete
// (once, SkinDL_Complete) and starts "MainDownloadComplete".
//
// Evaluations run on whatever thread expands a template (painting, script
// steps); the figures are read under the controller's lock, so a transfer
// being freed is never read.
#pragma once
#include <cstdint>

struct ScriptList;

enum SkinKey {
    SKINKEY_SYSTEM_RANDOM,
    SKINKEY_SYSTEM_INCREMENTOR,
    SKINKEY_SYSTEM_PERCENT,
    SKINKEY_SYSTEM_OUTPUT_FILE,
    SKINKEY_SYSTEM_OUTPUT_PATH,
    SKINKEY_SYSTEM_INSTALL_FILE,
    SKINKEY_OVERALL_PERCENT,
    SKINKEY_DOWNLOAD_PERCENT,
    SKINKEY_SCANNING_PERCENT,
    SKINKEY_TRANSFER_SPEED,
    SKINKEY_TRANSFER_SPEED_UP,
    SKINKEY_TRANSFER_DAMPED_SPEED,
    SKINKEY_TRANSFER_TOTAL_MBYTES,
    SKINKEY_TRANSFER_MBYTES_LEFT,
    SKINKEY_TRANSFER_TIME_LEFT,
    SKINKEY_TRANSFER_PEERS,   // connected BitTorrent peers
    SKINKEY_TRANSFER_SOURCES, // connected HTTP sources
    SKINKEY_COUNT,
};

enum { SKINKEYS_TEXT_SIZE = 320 };

// What one evaluation looks at.
struct SkinKeysFigures {
    int State; // SKINDL_STATE_*
    int Demo;
    int Ticks;
    int Loaded; // a torrent object exists
    int PieceCount, PiecesPresent, PiecesChecked;
    int64_t Total, Left;        // bytes
    double ReadRate, WriteRate; // overall rates, bytes per second
    uint64_t BytesRead;
    double Elapsed; // seconds since the download began
    int Peers, Sources;
};

// What evaluations carry to the next one.
struct SkinKeysMemory {
    double DampedSpeed;
    double EstimatedSecondsLeft;
};

// ---- Configure ---------------------------------------------------------------------------
// Registers every keyword (and the wildcards User.* and Language.*). The
// expansion context must be one SkinDL_FromContext recognises.
int SkinKeys_Register(ScriptList* list);

// ---- Operate -----------------------------------------------------------------------------
// The text of a figure keyword. *complete becomes 1 when a percentage found
// every piece present while downloading (the caller then completes the
// transfer). Updates the damped speed and the estimate in `memory`.
int SkinKeys_Compute(int key, const SkinKeysFigures* figures, SkinKeysMemory* memory, char* text,
                     int size, int* complete);
// The keyword of a class and name ("Transfer", "TimeLeft"); 0 when unknown.
int SkinKeys_Find(const char* className, const char* name, int* key);
