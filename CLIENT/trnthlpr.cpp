// Torrent set-up and save location: one Setup record carries the work of a
// set-up from the command line to the location that was accepted; the
// location steps loop until the existing data and the free space are
// accepted or the person cancels.
#include "CLIENT/trnthlpr.h"

#include <string>
#include <vector>

#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/content.h"
#include "BASE/engine.h"
#include "BASE/filelist.h"
#include "BASE/iplist.h"
#include "BASE/kickstrt.h"
#include "BASE/manager.h"
#include "BASE/metafile.h"
#include "BASE/storage.h"
#include "BASE/torrent.h"
#include "BASE/tracker.h"
#include "platform/file.h"
#include "runtime/bitfield.h"
#include "runtime/vela-core.h"
#include "runtime/winhelpr.h"

// Stored as the options' ClassHandle by TorrentOptions_Init; the public operations pass it to
// CHECK_HANDLE together with the options they receive.
static const char TorrentOptionsTag[] = "trnthlpr.cpp";

namespace {

const char* const SaveFileTitle =
    "Please select the name/location for the downloaded file to be saved in:";
const char* const FolderTitle =
    "Please select the location for the downloaded files to be saved in:";
const char* const FolderAgainTitle = "Please select the path downloads should be placed in:";
const char* const OverwriteText = "You are about to overwrite files\nthat do not appear to be the\n"
                                  "same file you are downloading.\n\nAre you sure?";
const char* const SpaceHeading = "The selected drive does not have enough free space.";
const char* const WarningCaption = "Warning";

// The code of the most recent failure of any set-up or check, shared by every TorrentOptions;
// Torrent_GetError reads it, while each options record keeps its own LastError as well.
std::atomic<int> lastError{TORRENT_ERROR_NONE};
// Becomes 1 the first time noteCacheCopy prints, so its message appears at most once however many
// set-ups run.
std::atomic<int> cacheCopyNoted{0};

enum {
    PATH_SIZE = TORRENT_PATH_SIZE,
    NUMBER_SIZE = 64,
};

// The outcome of one location step.
enum Step { STEP_ACCEPTED, STEP_CANCELLED };

// One set-up's working state, created and deleted within Torrent_Setup. Window, Engine and Options
// are the caller's; Object is added to the engine here and passes to the caller only when the
// set-up succeeds.
struct Setup {
    PlatformWindow* Window;
    Manager* Engine;
    TorrentOptions* Options;
    ManagerObject* Object;
    Base* Torrent;
    Content* Descriptor;
    // Filled by Torrent_ParseCommandLine; an Order or MaxPeers of -1 means the key was not given.
    TorrentCommandLine Keys;
    char FileName[PATH_SIZE];
    // Names are appended to this with no separator added (see joinPath), so it is used as a folder
    // prefix; empty until the command line or a location step fills it.
    char Folder[PATH_SIZE];
    // Set by resumeFolder when the save folder came from a stored output path; proposeFolder then
    // does not append the torrent's name.
    int Resumed;
    int64_t Total;
    // Bytes of this torrent already on disk at the accepted location; Torrent_Setup hands it to
    // the caller.
    int64_t Existing;
    std::vector<std::string> Created; // folders made for the chooser, outermost first
};

// ---- Small helpers ----

void fail(Setup* setup, int code) {
    // Records the code in both places: the caller's options and the shared lastError.
    setup->Options->LastError = code;
    lastError = code;
}

int cancelled(TorrentOptions* options) {
    // Polled before and after every dialog and step, so a Torrent_Cancel made meanwhile is seen at
    // the next check.
    return options->Cancelled.load() != 0;
}

void formatKiB(int64_t bytes, char* buffer, int size) {
    // Bytes are divided as integers before the conversion, so the fraction is dropped: 1536 bytes
    // shows as 1.
    String_FormatNumber((double)(bytes / 1024), buffer, size, 1, 0, 0);
}

int endsWithSeparator(const char* path) {
    int length = String_Length(path);
    // 0 for the empty string, so an empty save folder gets a '/' appended in proposeFolder.
    return length > 0 && path[length - 1] == '/';
}

// Joins folder and name into `buffer`; 0 when it does not fit.
int joinPath(char* buffer, int size, const char* folder, const char* name) {
    // Plain concatenation: the folder must already end in '/', as in "/d/" + "x.iso" giving
    // "/d/x.iso". The length test counts the terminator, so a result of exactly `size` characters
    // is refused.
    std::string joined = std::string(folder) + name;
    if ((int)joined.size() >= size) {
        Debug_Print("Path too long [%s%s]\n", folder, name);
        return 0;
    }
    String_Copy(buffer, joined.c_str(), size);
    return 1;
}

// A folder at the path counts as not found, so a folder named like the file adds 0 bytes.
int64_t fileSize(const char* path, int* found) {
    FileInfo info = {};
    *found = Path_Exists(path, &info) && !(info.attributes & FILE_ATTRIBUTE_FOLDER);
    return *found ? info.size : 0;
}

// The caller's MessageBox hook, when set, replaces the platform box; both get the same text,
// caption, icon, buttons and default.
PlatformBoxAnswer ask(Setup* setup, const char* text, PlatformBoxButtons buttons,
                      PlatformBoxAnswer defaultAnswer) {
    TorrentOptions* options = setup->Options;
    if (options->MessageBox)
        return options->MessageBox(options->MessageBoxContext, setup->Window, text, WarningCaption,
                                   PLATFORM_BOX_WARNING, buttons, defaultAnswer);
    return Platform_AskBox(setup->Window, text, WarningCaption, PLATFORM_BOX_WARNING, buttons,
                           defaultAnswer);
}

// A torrent name that can stand as one folder inside the save folder.
// The torrent's own "name": the proposed file name or top-level folder.
void torrentName(Content* content, char* buffer, int size) {
    // The buffer is emptied first, so a descriptor without a file list yields "" (which
    // safeComponent then refuses).
    FileList* files = nullptr;
    buffer[0] = 0;
    if (Content_GetFileList(content, &files)) FileList_GetTorrentName(files, buffer, size);
}

// Refuses the empty name, "." and "..", and any name containing '/' or '\\', so appending it to
// the save folder adds exactly one level.
int safeComponent(const char* name) {
    if (!name[0] || String_Equal(name, ".") || String_Equal(name, "..")) return 0;
    return !String_HasChar(name, '/') && !String_HasChar(name, '\\');
}

// ---- Command line ----

enum KeyKind { KEY_NONE, KEY_VALUE, KEY_TWO_VALUES };

struct KeyRule {
    const char* Name;
    KeyKind Kind;
};

// Names match without regard to case; the kind tells how many following command-line fields the
// key consumes as its values (none, one or two).
const KeyRule Keys[] = {
    {"MetaFile", KEY_VALUE},       {"MetaURL", KEY_VALUE},      {"Filename", KEY_VALUE},
    {"Path", KEY_VALUE},           {"Port", KEY_VALUE},         {"TorrentAgent", KEY_VALUE},
    {"RateLimit", KEY_TWO_VALUES}, {"Order", KEY_VALUE},        {"HaveSuppression", KEY_VALUE},
    {"MaxPeers", KEY_VALUE},       {"NotPureSource", KEY_NONE}, {"NoStrictEnforcement", KEY_NONE},
    {"NoReliable", KEY_NONE},      {"NoPeer", KEY_NONE},
};

// Called only with a name taken from Keys, so exactly one branch runs; value slots the key does
// not use hold "".
void applyKey(TorrentCommandLine* keys, const char* name, char values[2][PATH_SIZE]) {
    if (String_EqualNoCase(name, "MetaFile") || String_EqualNoCase(name, "MetaURL")) {
        int file = String_EqualNoCase(name, "MetaFile");
        // Whichever of MetaFile and MetaURL comes last wins, setting both the kind and the source;
        // only a file source is normalised as a path.
        keys->SourceKind = file ? CONTENT_SOURCE_FILE : CONTENT_SOURCE_URL;
        String_Copy(keys->Source, values[0], PATH_SIZE);
        if (file) Path_Normalize(keys->Source, PATH_SIZE, 0);
    } else if (String_EqualNoCase(name, "Filename")) {
        String_Copy(keys->FileName, values[0], PATH_SIZE);
        // The last argument of Path_Normalize is 0 here and 1 for Path below; Path's value is the
        // one later copied into Setup::Folder and used as a folder prefix.
        Path_Normalize(keys->FileName, PATH_SIZE, 0);
    } else if (String_EqualNoCase(name, "Path")) {
        String_Copy(keys->Path, values[0], PATH_SIZE);
        Path_Normalize(keys->Path, PATH_SIZE, 1);
    } else if (String_EqualNoCase(name, "Port")) {
        keys->Port = (int)String_ToInt(values[0]);
    } else if (String_EqualNoCase(name, "TorrentAgent")) {
        String_Copy(keys->Agent, values[0], TORRENT_NAME_SIZE);
    } else if (String_EqualNoCase(name, "RateLimit")) {
        keys->RateLimitGiven = 1;
        keys->RateFirst = String_ToFloat(values[0]);
        keys->RateSecond = String_ToFloat(values[1]);
    } else if (String_EqualNoCase(name, "Order")) {
        keys->Order = (int)String_ToInt(values[0]);
    } else if (String_EqualNoCase(name, "HaveSuppression")) {
        // Only switches suppression on, regardless of its value; applyCommandLine likewise only
        // ever sets it to 1.
        keys->HaveSuppression = 1;
    } else if (String_EqualNoCase(name, "MaxPeers")) {
        keys->MaxPeers = (int)String_ToInt(values[0]);
    } else if (String_EqualNoCase(name, "NotPureSource")) {
        keys->NotPureSource = 1;
    } else if (String_EqualNoCase(name, "NoStrictEnforcement")) {
        keys->NoStrict = 1;
    } else if (String_EqualNoCase(name, "NoReliable")) {
        keys->NoReliable = 1;
    } else if (String_EqualNoCase(name, "NoPeer")) {
        keys->NoPeer = 1;
    }
}

// Linear search of the fourteen rules; null for an unknown key, which the parser then skips.
const KeyRule* findKey(const char* name) {
    for (const KeyRule& rule : Keys)
        if (String_EqualNoCase(rule.Name, name)) return &rule;
    return nullptr;
}

// ---- Applying the options ----

int seedingModeNumber(const char* text) {
    // Any other text, including the default "Normal", gives 0.
    if (String_EqualNoCase(text, "Super")) return 1;
    if (String_EqualNoCase(text, "Stealth")) return 2;
    return 0;
}

// Reuses a swarm part already attached to the torrent and attaches one otherwise; null when
// attaching fails, and every caller then skips the swarm settings.
BitBase* swarmOf(Base* torrent) {
    const BasePartOps* ops = nullptr;
    void* part = nullptr;
    if (Base_GetPart(torrent, BASE_PART_SWARM, &ops, &part) && part) return (BitBase*)part;
    BitBase* swarm = nullptr;
    if (!BitBase_Attach(torrent, &swarm)) return nullptr;
    return swarm;
}

void applySwarmOptions(BitBase* swarm, const TorrentOptions* options) {
    BitBase_SetSeedingMode(swarm, seedingModeNumber(options->SeedingMode));
    BitBase_SetPureSource(swarm, options->PureSource);
    BitBase_SetHaveSuppression(swarm, options->HaveSuppression);
    BitBase_SetHaveQueue(swarm, options->HaveQueue);
    BitBase_SetHandOffOnChoke(swarm, options->HandOffOnChoke);
    BitBase_SetPeerLogs(swarm, options->PeerLogFiles);
    BitBase_SetMaxPeers(swarm, options->PeerLimit);
    BitBase_SetKeepAlive(swarm, options->KeepAliveInterval);
    BitBase_SetConnectTimeout(swarm, options->ConnectTimeout);
    BitBase_SetSeedingValue(swarm, options->SeedingValue);
    BitBase_SetContactInterval(swarm, options->ContactInterval);
    BitBase_SetDividedLimits(swarm, options->DividedRateLimits);
    // The options hold limits in KiB per second: 100 becomes 102400 bytes. 0 is the default for
    // both.
    BitBase_SetRateLimits(swarm, options->DownloadLimit * 1024, options->UploadLimit * 1024);
}

// Applies the stored options; Torrent_Setup calls this before applyCommandLine, so command-line
// keys override these settings.
void applyEngineOptions(Setup* setup) {
    TorrentOptions* options = setup->Options;
    Manager* engine = setup->Engine;
    // Listening settings change only while the engine is stopped.
    if (!Manager_IsRunning(engine)) {
        Manager_SetPort(engine, options->Port);
        Manager_SetBindAddress(engine, options->BindAddress);
    }
    if (Tracker* tracker = Base_GetTracker(setup->Torrent)) {
        Tracker_SetRetryInterval(tracker, options->TrackerRetryInterval);
        Tracker_SetMaxFailures(tracker, options->TrackerFailureLimit);
    }
    // Overridden later by the Order key when one was given.
    Base_SetChunkSelection(setup->Torrent, options->ChunkSelection);
    if (BitBase* swarm = swarmOf(setup->Torrent)) applySwarmOptions(swarm, options);
    IPList* candidates = Base_GetIPList(setup->Torrent);
    IPList_SetMaxAttempts(candidates, options->CandidateAttempts);
    IPList_SetRetryInterval(candidates, options->CandidateRetryInterval);
    Storage* storage = Manager_GetStorage(engine);
    Storage_SetSlots(storage, options->OpenFileLimit);
    // An empty extension is passed when partial naming is off, rather than the stored text.
    Storage_SetPartialExtension(storage,
                                options->PartialExtensionOn ? options->PartialExtension : "");
}

// Each command-line key changes a setting only when it was given; the defaults left by the parser
// (0, "" and -1) skip it.
void applyCommandLine(Setup* setup) {
    const TorrentCommandLine* keys = &setup->Keys;
    Base* torrent = setup->Torrent;
    // The port is set only when Manager_GetListenPort reports failure and the engine is not
    // running.
    int port = 0;
    if (keys->Port > 0 && !Manager_GetListenPort(setup->Engine, &port) &&
        !Manager_IsRunning(setup->Engine))
        Manager_SetPort(setup->Engine, keys->Port);
    if (keys->Agent[0]) Manager_SetAgent(setup->Engine, keys->Agent);
    if (keys->RateLimitGiven) Base_SetRateLimit(torrent, 1, keys->RateFirst, keys->RateSecond);
    if (keys->Order >= 0) Base_SetChunkSelection(torrent, keys->Order);
    BitBase* swarm = swarmOf(torrent);
    if (swarm && keys->HaveSuppression) BitBase_SetHaveSuppression(swarm, 1);
    if (swarm && keys->MaxPeers >= 0) BitBase_SetMaxPeers(swarm, keys->MaxPeers);
    if (swarm && keys->NotPureSource) BitBase_SetPureSource(swarm, 0);
    if (keys->NoReliable) Base_SetWebPeerEnable(torrent, 0);
    if (keys->NoPeer) Base_SetBitPeerEnable(torrent, 0);
    MetaFile* document = nullptr;
    if (Content_GetMetaFile(setup->Descriptor, &document))
        MetaFile_SetStrict(document, keys->NoStrict ? 0 : 1);
    // Only the last path component of Filename is kept as the file name; any folder part is
    // dropped here.
    if (keys->FileName[0]) Path_GetFileName(keys->FileName, setup->FileName, PATH_SIZE, 0);
    // Copied even when empty; an empty Folder makes the location steps use or propose the save
    // folder.
    String_Copy(setup->Folder, keys->Path, PATH_SIZE);
}

// Only reports that DHT is unavailable; nothing is switched on here.
void applyDHT(Setup* setup) {
    if (setup->Options->DHT && !Manager_GetDHT(setup->Engine))
        Debug_Print("DHT node is not part of this engine; left off\n");
}

// ---- Loading ----

int sameTorrentHeld(Setup* setup) {
    // Compares this descriptor's info hash with the content of every other engine object, stopping
    // at the first nonzero Memory_Compare; 0 when this hash or the first object cannot be read.
    uint8_t ours[CONTENT_HASH_SIZE];
    if (!Content_GetInfoHash(setup->Descriptor, ours, sizeof ours)) return 0;
    int found = 0;
    ManagerObject* object = nullptr;
    if (!Manager_FirstObject(setup->Engine, &object)) return 0;
    while (object && !found) {
        Base* other = nullptr;
        uint8_t theirs[CONTENT_HASH_SIZE];
        if (object != setup->Object && Manager_GetObjectBase(setup->Engine, object, &other) &&
            Content_GetInfoHash(Base_GetContent(other), theirs, sizeof theirs))
            found = Memory_Compare(ours, theirs, sizeof ours);
        ManagerObject* next = nullptr;
        // The walk ends at the last object, when Manager_NextObject fails.
        if (found || !Manager_NextObject(setup->Engine, object, &next)) {
            if (found) Manager_ReleaseObject(setup->Engine, &object);
            break;
        }
        object = next;
    }
    return found;
}

// ---- Folders made for the chooser ----

void createProposal(Setup* setup, const char* proposal) {
    // Creates each ancestor of the proposal in turn, outermost first, starting at index 1 so the
    // root "/" is never attempted. "/h/u/Album/" tries "/h", "/h/u", then "/h/u/Album".
    std::string path = proposal;
    for (size_t at = 1; at < path.size(); at++) {
        if (path[at] != '/') continue;
        std::string prefix = path.substr(0, at);
        int error = 0;
        PlatformFolderResult made = Platform_FolderCreate(prefix.c_str(), 0777, &error);
        // Only folders this call actually created are recorded, with a trailing '/'; ones that
        // already existed are left out and are never removed.
        if (made == PLATFORM_FOLDER_CREATED) setup->Created.push_back(prefix + "/");
        // Stops at the first failure; folders made before it stay recorded for removeCreated.
        if (made == PLATFORM_FOLDER_FAILED) {
            Debug_Print("Unable to create folder [%s] (%d)\n", prefix.c_str(), error);
            return;
        }
    }
}

// Only what the set-up made, deepest first, and each only while empty: a
// folder that gained a file (or a folder) is kept.
void removeCreated(Setup* setup) {
    // Reverse order visits the deepest folder first, so a parent is only attempted after its
    // children.
    for (auto folder = setup->Created.rbegin(); folder != setup->Created.rend(); ++folder) {
        Debug_Print("Removing temp [%s]\n", folder->c_str());
        // Drops the trailing '/' that createProposal added before asking for removal.
        std::string path = folder->substr(0, folder->size() - 1);
        int error = 0;
        if (!Platform_FolderRemove(path.c_str(), &error))
            Debug_Print("Temp folder kept, not empty [%s]\n", folder->c_str());
    }
    // Emptied so that a second call, or the failure path of Torrent_Setup, removes nothing again.
    setup->Created.clear();
}

// ---- Free space ----

int measureFreeSpace(Setup* setup, const char* folder, uint64_t* available) {
    // Only absolute paths are measured; for anything else this returns 0, and spaceAccepted then
    // accepts the location.
    if (folder[0] != '/') {
        Debug_Print("Path is invalid (%s)\n", folder);
        return 0;
    }
    // Ask of the nearest folder that exists: the save folder may not yet.
    std::string probe = folder;
    // Climbs one level at a time: "/a/b/c/" becomes "/a/b/", then "/a/", stopping at the first
    // that exists or at "/".
    while (probe.size() > 1 && !Path_Exists(probe.c_str(), nullptr)) {
        probe.pop_back();
        probe.erase(probe.find_last_of('/') + 1);
    }
    // The caller's FreeSpace hook, when set, replaces the platform measurement; its result is
    // returned unchanged.
    if (setup->Options->FreeSpace) return setup->Options->FreeSpace(probe.c_str(), available);
    uint64_t total = 0;
    int error = 0;
    if (!Platform_FreeSpace(probe.c_str(), available, &total, &error)) {
        Debug_Print("Unable to measure free space [%s] (%d)\n", probe.c_str(), error);
        return 0;
    }
    Debug_Print("Free Space    : [%s] (%I64dk) %I64d %I64d\n", probe.c_str(),
                (int64_t)(*available / 1024), (int64_t)*available, (int64_t)total);
    return 1;
}

// 1 when the space is enough or cannot be measured; otherwise the person is
// told the three figures.
int spaceAccepted(Setup* setup, int64_t existing) {
    uint64_t available = 0;
    // A folder whose space cannot be measured is accepted, so the free-space check never blocks
    // the set-up.
    if (!measureFreeSpace(setup, setup->Folder, &available)) return 1;
    // Only the bytes still to be written count: a total of 1000 MB with 400 MB already present
    // needs 600 MB. Needing nothing, or a negative amount, is accepted.
    int64_t needed = setup->Total - existing;
    if (needed <= 0 || available >= (uint64_t)needed) return 1;
    char total[NUMBER_SIZE], spare[NUMBER_SIZE], need[NUMBER_SIZE];
    formatKiB(setup->Total, total, sizeof total);
    formatKiB((int64_t)available, spare, sizeof spare);
    formatKiB(needed, need, sizeof need);
    // Joined by hand: the formatter turns tabs into spaces.
    std::string text = std::string(SpaceHeading) + "\n\n\tTotal filesize:\t" + total +
                       "k\n\tFree space:\t" + spare + "k\n\tSpace needed:\t" + need + "k";
    // The box offers only OK, so a shortfall always returns 0 and the caller asks for another
    // location.
    ask(setup, text.c_str(), PLATFORM_BUTTONS_OK, PLATFORM_ANSWER_OK);
    return 0;
}

int overwriteDeclined(Setup* setup, int64_t existing) {
    // Nothing present, or exactly the total, needs no question; only a partial amount asks, and
    // any answer but Yes declines.
    if (existing == 0 || existing == setup->Total) return 0;
    return ask(setup, OverwriteText, PLATFORM_BUTTONS_YES_NO, PLATFORM_ANSWER_NO) !=
           PLATFORM_ANSWER_YES;
}

// ---- Single-file location ----

// A chosen name that carries the partial extension loses it: the engine
// adds it back while the file is incomplete.
void stripPartialExtension(Setup* setup) {
    TorrentOptions* options = setup->Options;
    // Nothing is stripped when partial naming is off or the extension is empty.
    if (!options->PartialExtensionOn || !options->PartialExtension[0]) return;
    if (!String_EndsWithNoCase(setup->FileName, options->PartialExtension)) return;
    char original[PATH_SIZE];
    String_Copy(original, setup->FileName, PATH_SIZE);
    int length = String_Length(setup->FileName) - String_Length(options->PartialExtension);
    // A name that is only the extension, such as ".partial", is kept whole rather than emptied.
    if (length <= 0) return;
    // "movie.iso.partial" with ".partial" becomes "movie.iso".
    setup->FileName[length] = 0;
    Debug_Print("Partial extension removed from save file [%s] [%s]\n", original, setup->FileName);
}

// 0 when cancelled before or after the dialog or when the dialog is dismissed; the dialog edits
// Folder and FileName in place.
int chooseFile(Setup* setup) {
    if (cancelled(setup->Options)) return 0;
    if (!System_SaveFileDialog(setup->Window, SaveFileTitle, setup->Folder, PATH_SIZE,
                               setup->FileName, PATH_SIZE,
                               SAVE_DIALOG_ALL_FILES | SAVE_DIALOG_NO_OVERWRITE, 0, nullptr))
        return 0;
    stripPartialExtension(setup);
    return !cancelled(setup->Options);
}

// Tries the plain file first and then the name with the partial extension; 0 when neither is found
// or the path does not fit.
int64_t existingSingle(Setup* setup) {
    char path[PATH_SIZE];
    int found = 0;
    int64_t size = 0;
    if (joinPath(path, sizeof path, setup->Folder, setup->FileName)) size = fileSize(path, &found);
    TorrentOptions* options = setup->Options;
    if (!found && options->PartialExtensionOn &&
        joinPath(path, sizeof path, setup->Folder, setup->FileName) &&
        String_AppendBounded(path, options->PartialExtension, sizeof path))
        size = fileSize(path, &found);
    if (found)
        Debug_Print("Existing file [%s] [%I64d]\n", path, size);
    else
        Debug_Print("File doesn't exist [%s][%I64d]\n", path, size);
    return size;
}

// Fills in the torrent's own name and the save folder only where the command line left them empty,
// then loops until the existing data and the free space are accepted.
Step singleFileLocation(Setup* setup) {
    TorrentOptions* options = setup->Options;
    if (!setup->FileName[0]) torrentName(setup->Descriptor, setup->FileName, PATH_SIZE);
    if (!setup->Folder[0]) String_Copy(setup->Folder, options->SaveFolder, PATH_SIZE);
    if (options->PromptForLocation && !chooseFile(setup)) return STEP_CANCELLED;
    for (;;) {
        if (cancelled(options)) return STEP_CANCELLED;
        int64_t existing = existingSingle(setup);
        // The overwrite question comes first; a refusal on either sends the person back to the
        // save dialog.
        if (overwriteDeclined(setup, existing) || !spaceAccepted(setup, existing)) {
            if (!chooseFile(setup)) return STEP_CANCELLED;
            continue;
        }
        setup->Existing = existing;
        break;
    }
    char path[PATH_SIZE];
    if (joinPath(path, sizeof path, setup->Folder, setup->FileName))
        Debug_Print("Save file [%s]\n", path);
    // The descriptor gets only the name; chooseLocation sets the folder afterwards.
    Content_SetFileName(setup->Descriptor, setup->FileName);
    return STEP_ACCEPTED;
}

// ---- Multi-file location ----

int chooseFolder(Setup* setup, const char* title, const char* initial, char* chosen) {
    if (cancelled(setup->Options)) return 0;
    chosen[0] = 0;
    if (!System_BrowseFolderDialog(setup->Window, title, chosen, PATH_SIZE, initial)) return 0;
    return !cancelled(setup->Options);
}

// null both at the end of the list and when the next member cannot be read, either of which ends
// the loop.
FileMember* nextFile(FileList* files, FileMember* member) {
    FileMember* next = nullptr;
    if (!FileList_GetNext(files, member, &next)) return nullptr;
    return next;
}

// Sums the sizes of the included files already at the save folder, skipping pad files and paths
// that cannot be read or joined. Each file counts once, from its plain or partial-extension name.
int64_t existingMulti(Setup* setup) {
    FileList* files = nullptr;
    FileMember* member = nullptr;
    int64_t sum = 0;
    if (!Content_GetFileList(setup->Descriptor, &files) || !FileList_GetFirst(files, &member))
        return 0;
    const TorrentOptions* options = setup->Options;
    for (; member; member = nextFile(files, member)) {
        int include = 0, attributes = 0;
        FileList_GetInclude(files, member, &include);
        FileList_GetAttributes(files, member, &attributes);
        char relative[PATH_SIZE], path[PATH_SIZE];
        if (!include || (attributes & FILELIST_ATTR_PAD) ||
            !FileList_GetPath(files, member, relative, sizeof relative) ||
            !joinPath(path, sizeof path, setup->Folder, relative))
            continue;
        int found = 0;
        int64_t size = fileSize(path, &found);
        if (!found && options->PartialExtensionOn &&
            String_AppendBounded(path, options->PartialExtension, sizeof path))
            size = fileSize(path, &found);
        sum += size;
    }
    return sum;
}

// Builds the default folder from the save folder plus the torrent's name: "/home/u/Downloads" and
// "Album" give "/home/u/Downloads/Album/". A result too long to fit ends the set-up.
Step proposeFolder(Setup* setup, const char* name) {
    TorrentOptions* options = setup->Options;
    char proposal[PATH_SIZE];
    String_Copy(proposal, options->SaveFolder, PATH_SIZE);
    if (!endsWithSeparator(proposal)) String_AppendBounded(proposal, "/", PATH_SIZE);
    if (options->AppendTopDirectory && !setup->Resumed &&
        (!joinPath(proposal, PATH_SIZE, proposal, name) ||
         !String_AppendBounded(proposal, "/", PATH_SIZE)))
        return STEP_CANCELLED;
    // The proposal is created only when it is missing and suggesting is on, so the chooser can
    // open inside it.
    if (!Path_Exists(proposal, nullptr) && options->SuggestOutputPath)
        createProposal(setup, proposal);
    if (!options->PromptForLocation) {
        String_Copy(setup->Folder, proposal, PATH_SIZE);
        return STEP_ACCEPTED;
    }
    char chosen[PATH_SIZE];
    if (!chooseFolder(setup, FolderTitle, proposal, chosen)) return STEP_CANCELLED;
    // A different folder picked by the person also gets the torrent's name appended; choosing the
    // proposal itself adds nothing more.
    if (!String_Equal(chosen, proposal) && options->AppendTopDirectory &&
        (!joinPath(chosen, PATH_SIZE, chosen, name) ||
         !String_AppendBounded(chosen, "/", PATH_SIZE)))
        return STEP_CANCELLED;
    String_Copy(setup->Folder, chosen, PATH_SIZE);
    // A choice other than the proposal removes the folders made for it while they are still empty.
    if (!String_Equal(setup->Folder, proposal)) removeCreated(setup);
    return STEP_ACCEPTED;
}

Step multiFileLocation(Setup* setup) {
    char name[PATH_SIZE];
    torrentName(setup->Descriptor, name, sizeof name);
    // The name becomes one folder level inside the save folder, so a name that could escape it or
    // is empty stops the set-up.
    if (!safeComponent(name)) {
        Debug_Print("Torrent name cannot be a folder [%s]\n", name);
        return STEP_CANCELLED;
    }
    // A folder given on the command line skips the proposal and the first chooser entirely.
    if (!setup->Folder[0] && proposeFolder(setup, name) == STEP_CANCELLED) return STEP_CANCELLED;
    for (;;) {
        if (cancelled(setup->Options)) return STEP_CANCELLED;
        int64_t existing = existingMulti(setup);
        if (overwriteDeclined(setup, existing) || !spaceAccepted(setup, existing)) {
            char chosen[PATH_SIZE];
            if (!chooseFolder(setup, FolderAgainTitle, setup->Folder, chosen))
                return STEP_CANCELLED;
            String_Copy(setup->Folder, chosen, PATH_SIZE);
            continue;
        }
        setup->Existing = existing;
        return STEP_ACCEPTED;
    }
}

// ---- The set-up's steps ----

void noteCacheCopy(Setup* setup) {
    // Only a torrent read from a file, with copying switched on, is noted.
    if (!setup->Options->CopyCachedTorrent || setup->Keys.SourceKind != CONTENT_SOURCE_FILE) return;
    if (cacheCopyNoted.exchange(1)) return;
    Debug_Print("No browser cache on this system: torrent file not copied\n");
}

// Chooses single- or multi-file placement from the descriptor, then normalises the accepted folder
// and gives it to the descriptor; 0 with TORRENT_ERROR_CANCELLED when the person cancels.
int chooseLocation(Setup* setup) {
    TorrentOptions* options = setup->Options;
    int64_t total = 0;
    // The result is not checked: on failure the total stays 0, and the space and overwrite checks
    // then ask nothing.
    Content_GetTotalLength(setup->Descriptor, &total);
    setup->Total = total;
    Step step = Content_IsMultiFile(setup->Descriptor) ? multiFileLocation(setup)
                                                       : singleFileLocation(setup);
    if (step == STEP_CANCELLED) {
        fail(setup, TORRENT_ERROR_CANCELLED);
        return 0;
    }
    // A single-file step accepted with an empty folder falls back to the save folder here.
    if (!setup->Folder[0]) String_Copy(setup->Folder, options->SaveFolder, PATH_SIZE);
    Path_Normalize(setup->Folder, PATH_SIZE, 1);
    Debug_Print("Save path [%s]\n", setup->Folder);
    Content_SetSaveFolder(setup->Descriptor, setup->Folder);
    char totalText[NUMBER_SIZE], existingText[NUMBER_SIZE];
    formatKiB(setup->Total, totalText, sizeof totalText);
    formatKiB(setup->Existing, existingText, sizeof existingText);
    Debug_Print("Save space [%sk] [%sk]\n", totalText, existingText);
    return 1;
}

// Replaces the caller's SaveFolder with the output path the kickstart stored for this descriptor;
// this happens only when prompting is on, kickstart is enabled and a non-empty path is stored.
void resumeFolder(Setup* setup) {
    Kickstart* kickstart = Manager_GetKickstart(setup->Engine);
    int enabled = 0;
    char folder[PATH_SIZE];
    if (!setup->Options->PromptForLocation || !kickstart ||
        !Kickstart_IsEnabled(kickstart, &enabled) || !enabled ||
        !Kickstart_LoadOutputPath(kickstart, setup->Descriptor, folder, sizeof folder) ||
        !folder[0])
        return;
    String_Copy(setup->Options->SaveFolder, folder, PATH_SIZE);
    setup->Resumed = 1;
}

// Steps 4 to 9: 1 when the torrent is loaded and placed.
int loadAndPlace(Setup* setup) {
    // Order matters: the descriptor must be loaded before its hash can be compared with other
    // objects, and before its size and file list are available to the location steps.
    TorrentOptions* options = setup->Options;
    Event* ready = nullptr;
    // The ready event is created set and stored as the object's value; removeObject and
    // Torrent_Stop delete it when they clear that value.
    Event_Create(&ready);
    Event_Set(ready, 1);
    Manager_SetObjectValue(setup->Engine, setup->Object, ready);
    // The option is an exponent: the default 14 gives slices of 16384 bytes.
    Content_SetSliceSize(setup->Descriptor, 1 << options->SliceSizeExponent);
    Content_SetSource(setup->Descriptor, setup->Keys.SourceKind, setup->Keys.Source);
    if (cancelled(options)) {
        fail(setup, TORRENT_ERROR_CANCELLED);
        return 0;
    }
    if (!Content_Load(setup->Descriptor)) {
        // A load that failed because of a cancellation is reported as cancelled, not as a load
        // error.
        fail(setup, cancelled(options) ? TORRENT_ERROR_CANCELLED : TORRENT_ERROR_LOAD);
        return 0;
    }
    if (sameTorrentHeld(setup)) {
        Debug_Print("Torrent is already loaded\n");
        fail(setup, TORRENT_ERROR_DUPLICATE);
        return 0;
    }
    resumeFolder(setup);
    if (!chooseLocation(setup)) return 0;
    noteCacheCopy(setup);
    return 1;
}

// The value is cleared before the object is removed, and the event is deleted only afterwards.
void removeObject(Setup* setup) {
    void* value = nullptr;
    Manager_GetObjectValue(setup->Engine, setup->Object, &value);
    Manager_SetObjectValue(setup->Engine, setup->Object, nullptr);
    Manager_RemoveObject(setup->Engine, setup->Object);
    Manager_ReleaseObject(setup->Engine, &setup->Object);
    if (value) {
        auto* event = (Event*)value;
        Event_Delete(&event);
    }
}

// Integer percent, rounded down: 3 of 8 pieces gives 37; no pieces gives 0.
int64_t percentPresent(int present, int count) {
    return count > 0 ? (int64_t)present * 100 / count : 0;
}

// A torrent file the program fetched into its own temporary folder; the
// person's own torrent file is never deleted.
int temporaryTorrentFile(Content* content, char* source, int size) {
    int kind = 0;
    char temp[PATH_SIZE];
    if (!Content_GetSource(content, &kind, source, size) || kind != CONTENT_SOURCE_FILE) return 0;
    if (!System_GetTempFolder(temp, sizeof temp) || !temp[0]) return 0;
    return String_StartsWith(source, temp);
}

void deleteTorrentFile(Content* content) {
    char source[PATH_SIZE];
    if (!temporaryTorrentFile(content, source, sizeof source)) {
        Debug_Print("Torrent file kept: not a temporary copy\n");
        return;
    }
    Debug_Print("Autodelete torrect on success\n");
    int error = 0;
    if (!Platform_FileDelete(source, &error))
        Debug_Print("Unable to delete torrent file [%s] (%d)\n", source, error);
}

} // namespace

// ---- Public operations ----

int TorrentOptions_Init(TorrentOptions* options) {
    // Fills every field with its default and creates the cancel event; TorrentOptions_Release
    // deletes that event.
    CHECK_POINTER(options);
    options->ClassHandle = TorrentOptionsTag;
    options->PromptForLocation = 1;
    options->PromptOnExit = 0;
    options->SaveFolder[0] = 0;
    if (System_GetSpecialFolder(PLATFORM_FOLDER_DESKTOP, options->SaveFolder, PATH_SIZE))
        Path_Normalize(options->SaveFolder, PATH_SIZE, 1);
    options->AppendTopDirectory = 1;
    options->SuggestOutputPath = 1;
    options->CopyCachedTorrent = 1;
    options->PartialExtensionOn = 1;
    String_Copy(options->PartialExtension, ".partial", TORRENT_NAME_SIZE);
    options->Port = 6881;
    // An all-zero bind address.
    for (uint8_t& byte : options->BindAddress)
        byte = 0;
    options->TrackerRetryInterval = 30;
    options->TrackerFailureLimit = 3;
    options->DHT = 0;
    String_Copy(options->SeedingMode, "Normal", TORRENT_NAME_SIZE);
    options->ChunkSelection = 2;
    options->PureSource = 1;
    options->HaveSuppression = 1;
    options->HaveQueue = 16;
    options->HandOffOnChoke = 0;
    options->PeerLogFiles = 0;
    options->PeerLimit = 50;
    options->KeepAliveInterval = 120;
    options->ConnectTimeout = 15;
    options->SeedingValue = 30;
    options->ContactInterval = 2;
    options->DividedRateLimits = 1;
    options->UploadLimit = 0;
    options->DownloadLimit = 0;
    options->CandidateAttempts = 1;
    options->CandidateRetryInterval = 120;
    options->OpenFileLimit = 10;
    options->SliceSizeExponent = 14;
    options->AutoDeleteThreshold = 0;
    options->DeleteWhenEmpty = 0;
    options->DeleteTorrentOnSuccess = 0;
    options->ShapingConfigured = 0;
    options->MessageBox = nullptr;
    options->MessageBoxContext = nullptr;
    options->FreeSpace = nullptr;
    options->LastError = TORRENT_ERROR_NONE;
    options->DataChecked = 0;
    options->Cancelled = 0;
    options->CancelEvent = nullptr;
    // The event is created after Cancelled is cleared; Torrent_Cancel sets the event when one
    // exists.
    Event_Create(&options->CancelEvent);
    return 1;
}

void TorrentOptions_Release(TorrentOptions* options) {
    CHECK_HANDLE(options, TorrentOptionsTag);
    Event_Delete(&options->CancelEvent);
}

// Field 0 is skipped. Each key field has its first character dropped before lookup, then consumes
// the value fields its kind asks for. "-Path /tmp/ -NoPeer" sets Path and NoPeer. Fields that
// match no key are skipped one by one.
int Torrent_ParseCommandLine(const char* commandLine, TorrentCommandLine* keys) {
    CHECK_POINTER(commandLine);
    CHECK_POINTER(keys);
    *keys = TorrentCommandLine{};
    keys->Order = -1;
    keys->MaxPeers = -1;
    int count = 0;
    CmdLine_CountFields(commandLine, &count);
    char field[PATH_SIZE];
    for (int index = 1; index < count; index++) {
        if (!CmdLine_GetField(commandLine, index, field, sizeof field)) {
            Debug_Print("Couldn't get field (%d)\n", index);
            return 0;
        }
        // Only the first character is the key's mark, whatever it is.
        const KeyRule* rule = field[0] ? findKey(field + 1) : nullptr;
        if (!rule) continue;
        char values[2][PATH_SIZE] = {"", ""};
        int needed = rule->Kind == KEY_TWO_VALUES ? 2 : rule->Kind == KEY_VALUE ? 1 : 0;
        for (int value = 0; value < needed; value++) {
            // A key missing one of its values fails the whole parse; keys applied before it keep
            // their values.
            if (++index >= count ||
                !CmdLine_GetField(commandLine, index, values[value], PATH_SIZE)) {
                Debug_Print("Couldn't get field (%d)\n", index);
                return 0;
            }
        }
        applyKey(keys, rule->Name, values);
    }
    return 1;
}

// Adds an engine object, applies options and command line, then loads and places the torrent. On
// success the object and existing byte count pass to the caller; on failure the made folders and
// the object are removed.
int Torrent_Setup(PlatformWindow* window, const char* commandLine, Manager* manager,
                  TorrentOptions* options, ManagerObject** object, int64_t* existing) {
    CHECK_POINTER(commandLine);
    CHECK_POINTER(manager);
    CHECK_HANDLE(options, TorrentOptionsTag);
    CHECK_POINTER(object);
    CHECK_POINTER(existing);
    *object = nullptr;
    *existing = 0;
    options->LastError = TORRENT_ERROR_NONE;
    options->DataChecked = 0;
    // Normalised here as well, since the caller may have changed SaveFolder after
    // TorrentOptions_Init.
    Path_Normalize(options->SaveFolder, PATH_SIZE, 1);
    auto* setup = new Setup{};
    setup->Window = window;
    setup->Engine = manager;
    setup->Options = options;
    Manager_AddObject(manager, &setup->Object);
    Manager_GetObjectBase(manager, setup->Object, &setup->Torrent);
    setup->Descriptor = Base_GetContent(setup->Torrent);
    // Loading and the existing-data check stop when the set-up is cancelled.
    Content_SetStopEvent(setup->Descriptor, options->CancelEvent);
    Base_SetEcho(setup->Torrent, 1);
    applyEngineOptions(setup);
    // The result is ignored: a failed parse leaves keys with partial values, and a missing source
    // is caught just below.
    Torrent_ParseCommandLine(commandLine, &setup->Keys);
    applyCommandLine(setup);
    applyDHT(setup);
    int result = 0;
    // A source kind of 0 or an empty source ends the set-up with result 0.
    if (setup->Keys.SourceKind == 0 || !setup->Keys.Source[0]) {
        Debug_Print("No source specified\n");
    } else {
        result = loadAndPlace(setup);
    }
    // The torrent's own stop event cancels its scans again.
    Content_SetStopEvent(setup->Descriptor, Base_GetStopEvent(setup->Torrent));
    if (result) {
        *object = setup->Object;
        *existing = setup->Existing;
    } else {
        // The removal of folders comes first, while the object still exists.
        removeCreated(setup);
        removeObject(setup);
    }
    delete setup;
    return result;
}

// Scans the existing data with the cancel event as stop event, then restores the torrent's own.
// DataChecked becomes 1 only for a scan that succeeded without cancellation, which Torrent_Stop
// requires before deleting anything.
int Torrent_Check(Manager* manager, ManagerObject* object, TorrentOptions* options) {
    CHECK_POINTER(manager);
    CHECK_POINTER(object);
    CHECK_HANDLE(options, TorrentOptionsTag);
    Base* torrent = nullptr;
    Manager_GetObjectBase(manager, object, &torrent);
    Content* content = Base_GetContent(torrent);
    options->DataChecked = 0;
    Content_SetStopEvent(content, options->CancelEvent);
    int result = !cancelled(options) && Content_Prepare(content, 1);
    Content_SetStopEvent(content, Base_GetStopEvent(torrent));
    // A cancellation overrides the scan's result, even when the scan itself succeeded.
    if (cancelled(options)) {
        options->LastError = TORRENT_ERROR_CANCELLED;
        lastError = TORRENT_ERROR_CANCELLED;
        return 0;
    }
    options->DataChecked = result;
    return result;
}

// Sets the flag polled by the set-up steps and signals the event that stops loading and data
// checks.
int Torrent_Cancel(TorrentOptions* options) {
    CHECK_HANDLE(options, TorrentOptionsTag);
    options->Cancelled = 1;
    if (options->CancelEvent) Event_Set(options->CancelEvent, 1);
    return 1;
}

// Stops the transfer and deletes the stored event. It may erase the data and delete a temporary
// torrent file, then removes and releases the object, which the caller must not use afterwards.
int Torrent_Stop(Manager* manager, ManagerObject* object, TorrentOptions* options) {
    CHECK_POINTER(manager);
    CHECK_POINTER(object);
    CHECK_HANDLE(options, TorrentOptionsTag);
    Base* torrent = nullptr;
    Manager_GetObjectBase(manager, object, &torrent);
    Debug_Print("Transfer stop\n");
    Base_SetRunning(torrent, 0);
    void* value = nullptr;
    Manager_GetObjectValue(manager, object, &value);
    Manager_SetObjectValue(manager, object, nullptr);
    if (value) {
        auto* event = (Event*)value;
        Event_Delete(&event);
    }
    Content* content = Base_GetContent(torrent);
    int count = 0, present = 0;
    BitField* have = nullptr;
    Content_GetPieceCount(content, &count);
    if (Content_GetHave(content, &have) && have) BitField_GetCount(have, &present);
    // The pieces present are counted from the have bit field; without one the count stays 0.
    int64_t percent = percentPresent(present, count);
    Debug_Print("Autodelete test (%d/%d:%d)[%I64d < %d]\n", count, present,
                options->DeleteWhenEmpty, percent, options->AutoDeleteThreshold);
    // With the default threshold 0 the percentage test never holds; a threshold of 50 with 3 of 8
    // pieces (37) makes the data wanted for deletion.
    int wanted =
        percent < options->AutoDeleteThreshold || (present == 0 && options->DeleteWhenEmpty == 1);
    // Until the check has run to its end the pieces present are unknown:
    // nothing is deleted on a guess.
    if (wanted && !options->DataChecked) {
        Debug_Print("Autodelete skipped: existing data was not checked\n");
    } else if (wanted) {
        Debug_Print("Autodelete activated\n");
        FileList* files = nullptr;
        if (Content_GetFileList(content, &files)) FileList_Erase(files);
    }
    // The torrent file is deleted only when every piece is present and the option is exactly 1.
    if (count > 0 && present == count && options->DeleteTorrentOnSuccess == 1)
        deleteTorrentFile(content);
    Manager_RemoveObject(manager, object);
    Manager_ReleaseObject(manager, &object);
    return 1;
}

// Reports the shared lastError, which may come from any set-up or check, not only the latest one
// for a given options record.
int Torrent_GetError(int* code) {
    CHECK_POINTER(code);
    *code = lastError.load();
    return 1;
}
