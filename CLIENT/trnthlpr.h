// Torrent set-up and save location.
//
// Before the one download of the process starts, the controller hands
// Torrent_Setup a command line of options, the main window and a
// TorrentOptions record. The set-up creates the torrent object in the engine,
// applies the options and the command line's keys to it, loads the torrent
// from a file or a URL, refuses a torrent the engine already holds, decides
// where the data goes (asking the person when the options say so), warns
// before existing files of another size are overwritten and checks the free
// space of the file system that will hold the data. Torrent_Check then checks
// the data already on disk, and Torrent_Stop at the end of the process stops
// the torrent, applies the auto-delete rules and removes it from the engine.
//
// Threads: the set-up and the check run on the controller's set-up thread;
// choosers and message boxes carry their work to the window thread and wait
// for the answer. Torrent_Cancel may be called from any thread while they
// run: the set-up stops at its next step (a chooser or box already open is
// answered first) and a check in progress stops with its scan; both then
// fail with TORRENT_ERROR_CANCELLED.
//
// Paths use "/" and folders end with "/"; paths from the command line may
// use "\", turned into "/" where they enter. A folder that the set-up makes
// so that the folder chooser can show the proposal is removed again when the
// person picks another one or the set-up fails: only the folders it created
// itself, deepest first, and each only while empty.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/dialog.h"

struct Event;
struct Manager;
struct ManagerObject;
struct PlatformWindow;

// Error codes left for the controller after a failure.
enum TorrentError {
    TORRENT_ERROR_NONE = 0,
    TORRENT_ERROR_LOAD = 1001,      // the torrent could not be loaded
    TORRENT_ERROR_DUPLICATE = 1002, // the engine already holds this info hash
    TORRENT_ERROR_CANCELLED = 1003, // a dialog was cancelled or a warning declined
};

enum {
    TORRENT_PATH_SIZE = 320,
    TORRENT_NAME_SIZE = 80,
};

// Asked instead of the system message box when set; answers like it.
typedef PlatformBoxAnswer (*TorrentMessageBox)(void* context, PlatformWindow* owner,
                                               const char* text, const char* caption,
                                               PlatformBoxStyle style, PlatformBoxButtons buttons,
                                               PlatformBoxAnswer defaultAnswer);
// Bytes available to the user on the file system holding `folder` (an
// existing folder); a seam for tests, null for the system's answer.
typedef int (*TorrentFreeSpace)(const char* folder, uint64_t* available);

struct TorrentOptions {
    const char* ClassHandle;

    // Location
    int PromptForLocation;              // ask for the save file or folder
    int PromptOnExit;                   // the controller's
    char SaveFolder[TORRENT_PATH_SIZE]; // the desktop folder by default, ends with "/"
    int AppendTopDirectory;             // multi-file: add the torrent's top folder
    int SuggestOutputPath;              // multi-file: make the proposal so the chooser shows it
    int CopyCachedTorrent;              // no browser cache on this system: logged, skipped
    int PartialExtensionOn;             // incomplete files carry the extension
    char PartialExtension[TORRENT_NAME_SIZE]; // ".partial"

    // Engine and tracker
    int Port;                 // 6881
    uint8_t BindAddress[4];   // 0.0.0.0
    int TrackerRetryInterval; // seconds, 30
    int TrackerFailureLimit;  // 3
    int DHT;                  // 0: the DHT node stays off

    // Swarm
    char SeedingMode[TORRENT_NAME_SIZE]; // "Normal", "Super", "Stealth"
    int ChunkSelection;                  // 2
    int PureSource;                      // 1
    int HaveSuppression;                 // 1
    int HaveQueue;                       // 16
    int HandOffOnChoke;                  // 0
    int PeerLogFiles;                    // 0
    int PeerLimit;                       // 50
    int KeepAliveInterval;               // seconds, 120
    int ConnectTimeout;                  // seconds, 15
    int SeedingValue;                    // 30
    int ContactInterval;                 // seconds, 2
    int DividedRateLimits;               // 1: the limits are split among the peers
    int UploadLimit;                     // kB/s, 0 is none
    int DownloadLimit;                   // kB/s, 0 is none

    // Candidates and storage
    int CandidateAttempts;      // 1
    int CandidateRetryInterval; // seconds, 120
    int OpenFileLimit;          // 10
    int SliceSizeExponent;      // 14: 16384-byte requests

    // Stop rules
    int AutoDeleteThreshold;    // percent present below which the data goes, 0
    int DeleteWhenEmpty;        // no piece present: the data goes, 0
    int DeleteTorrentOnSuccess; // complete: a fetched torrent file goes, 0

    int ShapingConfigured; // 2 once traffic-shape rules were loaded

    TorrentMessageBox MessageBox;
    void* MessageBoxContext;
    TorrentFreeSpace FreeSpace;

    // Kept by the set-up and the check
    int LastError;   // a TorrentError
    int DataChecked; // the existing-data check ran to its end
    std::atomic<int> Cancelled;
    Event* CancelEvent; // signalled by Torrent_Cancel
};

// The keys of a set-up command line, as read.
struct TorrentCommandLine {
    int SourceKind; // CONTENT_SOURCE_FILE or CONTENT_SOURCE_URL; 0: none given
    char Source[TORRENT_PATH_SIZE];
    char FileName[TORRENT_PATH_SIZE];
    char Path[TORRENT_PATH_SIZE];
    int Port; // 0: not given
    char Agent[TORRENT_NAME_SIZE];
    int RateLimitGiven;
    double RateFirst, RateSecond;
    int Order;    // -1: not given
    int MaxPeers; // -1: not given
    int HaveSuppression, NotPureSource, NoStrict, NoReliable, NoPeer;
};

// ---- Create and delete ----------------------------------------------------------

// The defaults; makes the cancel event.
int TorrentOptions_Init(TorrentOptions* options);
// Frees the cancel event.
void TorrentOptions_Release(TorrentOptions* options);

// ---- Operate ----------------------------------------------------------------------

// 1 with the torrent object in the manager, ready to be checked and started,
// and the bytes of data that already exist; 0 after a failure, with the
// object removed again and the error code kept.
int Torrent_Setup(PlatformWindow* window, const char* commandLine, Manager* manager,
                  TorrentOptions* options, ManagerObject** object, int64_t* existing);
// Checks the data already on disk (with the resume file when the engine
// allows it); 0 when the check failed or was cancelled.
int Torrent_Check(Manager* manager, ManagerObject* object, TorrentOptions* options);
// From any thread: the set-up or the check stops as soon as it can.
int Torrent_Cancel(TorrentOptions* options);
// Stops the torrent, applies the auto-delete rules and removes the object.
int Torrent_Stop(Manager* manager, ManagerObject* object, TorrentOptions* options);

// Reads the keys of a command line (field 0 is the program name); 0 when a
// field could not be read (the keys before it are kept).
int Torrent_ParseCommandLine(const char* commandLine, TorrentCommandLine* keys);

// ---- Query --------------------------------------------------------------------------

// The code of the last failure of this process.
int Torrent_GetError(int* code);
