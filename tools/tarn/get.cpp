#include "tools/tarn/get.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/bitpeer.h"
#include "BASE/content.h"
#include "BASE/filelist.h"
#include "BASE/iplist.h"
#include "BASE/manager.h"
#include "BASE/storage.h"
#include "BASE/tracker.h"
#include "BASE/trnsport.h"
#include "BASE/urllist.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "runtime/bitfield.h"
#include "runtime/vela-core.h"
#include "tools/tarn/engine_log.h"
#include "tools/tarn/progress.h"
#include "tools/tarn/status.h"
#include "tools/tarn/usage.h"

namespace fs = std::filesystem;

namespace {

const double ListenWaitSeconds = 5.0;      // for the listener to open
const double CompletedAnnounceWait = 10.0; // for the "completed" announce
const std::chrono::milliseconds Tick(100); // main loop period
// New connections as fast as candidates come, with about as many being set
// up at once as other clients allow themselves.
const int MaxConnecting = 20;
// Peers served at once besides the optimistic one (see bench row 13).
const int DefaultUploadSlots = 8;

// The engine objects of one download.
struct Session {
    Manager* manager = nullptr;
    ManagerObject* object = nullptr;
    Base* base = nullptr;
    BitBase* swarm = nullptr;
    Content* content = nullptr;
};

double now() {
    return Time_PreciseSeconds();
}

int stopStatus(int signal) {
    return signal == PLATFORM_STOP_TERMINATE ? TARN_TERMINATED : TARN_INTERRUPTED;
}

// The message with the engine's own words when it gave any.
std::string withReason(const std::string& message) {
    std::string reason = EngineLog_LastReason();
    return reason.empty() ? message : message + " (" + reason + ")";
}

// Reports a failure for the steps that answer 1 or 0.
int refuse(const std::string& message) {
    Args_Failure(message);
    return 0;
}

// Makes the folder when missing; 0 and a message when it cannot be used.
int prepareFolder(const std::string& folder, std::string* error) {
    std::error_code failure;
    fs::create_directories(folder, failure);
    if (!failure && fs::is_directory(folder, failure)) return 1;
    *error = "cannot use output folder '" + folder +
             "': " + (failure ? failure.message() : std::string("not a folder"));
    return 0;
}

int64_t existingSize(const std::string& path) {
    std::error_code failure;
    uintmax_t size = fs::file_size(path, failure);
    return failure ? 0 : (int64_t)size;
}

// Bytes the missing data still needs on disk, from the files in the save
// folder as they are (under their final or their partial names).
int64_t bytesToAllocate(Session* session, const std::string& saveFolder) {
    FileList* files = nullptr;
    Content_GetFileList(session->content, &files);
    char extension[STORAGE_EXTENSION_SIZE] = "";
    Storage_GetPartialExtension(Manager_GetStorage(session->manager), extension, sizeof extension);
    int64_t needed = 0;
    FileMember* member = nullptr;
    for (FileList_GetFirst(files, &member); member; FileList_GetNext(files, member, &member)) {
        char path[CONTENT_TEXT_SIZE] = "";
        int64_t length = 0;
        FileList_GetLength(files, member, &length);
        FileList_GetPath(files, member, path, sizeof path);
        std::string full = saveFolder + path;
        int64_t have = std::max(existingSize(full), existingSize(full + extension));
        if (length > have) needed += length - have;
    }
    return needed;
}

// The output folder exists; the torrent's own folder inside it may not yet.
int checkFreeSpace(Session* session, const std::string& output, const std::string& saveFolder) {
    std::error_code failure;
    fs::space_info space = fs::space(output, failure);
    if (failure) return 1; // unknown: the writes will tell
    int64_t needed = bytesToAllocate(session, saveFolder);
    if ((uintmax_t)needed <= space.available) return 1;
    return refuse("not enough free space in '" + output +
                  "': " + Progress_FormatSize((double)needed) + " needed, " +
                  Progress_FormatSize((double)space.available) + " available");
}

// Standard clients never answer the masked handshake, the engine's first by
// default: start with what they speak.
void setFlows(Manager* manager, int encryption) {
    switch (encryption) {
    case GET_ENCRYPTION_REQUIRE:
        Manager_SetOutgoingFlows(manager, BITPEER_FLOW_PE);
        Manager_SetIncomingFlows(manager, BITPEER_FLOW_PE);
        break;
    case GET_ENCRYPTION_OFF:
        Manager_SetOutgoingFlows(manager, BITPEER_FLOW_NORMAL);
        break;
    default:
        Manager_SetOutgoingFlows(manager, BITPEER_FLOW_PE_BOTH | BITPEER_FLOW_NORMAL);
        break;
    }
}

// A tracker hands out dozens of peers at once: reach them all.
void setContacts(Manager* manager) {
    Manager_SetContactInterval(manager, 0);
    Manager_SetContactsPerPass(manager, 0);
    Manager_SetMaxConnecting(manager, MaxConnecting);
}

int createEngine(Session* session, const GetOptions& options) {
    if (!Transport_Startup()) return 0;
    Manager_Create(&session->manager);
    Manager_SetPeerOps(session->manager, BitBase_ManagerOps());
    // Port matching in the candidate list follows this: set it before the torrent exists.
    Manager_SetAllowLocalIP(session->manager, options.allowLocal);
    if (options.port) Manager_SetPort(session->manager, options.port);
    Manager_SetBindAddress(session->manager, options.bind);
    setFlows(session->manager, options.encryption);
    setContacts(session->manager);
    Manager_AddObject(session->manager, &session->object);
    Manager_GetObjectBase(session->manager, session->object, &session->base);
    if (!BitBase_Attach(session->base, &session->swarm)) return 0;
    // Standard clients speak the fast extension whatever the tracker says; its
    // rejects are also how a peer's queue limit is learnt.
    BitBase_SetFastOffered(session->swarm, 1);
    BitBase_SetUploadSlots(session->swarm,
                           options.uploadSlots ? options.uploadSlots : DefaultUploadSlots);
    session->content = Base_GetContent(session->base);
    return 1;
}

void destroyEngine(Session* session) {
    if (!session->manager) return;
    if (session->object) Manager_ReleaseObject(session->manager, &session->object);
    // Stops the torrent, flushes its data and waits for the "stopped" announces.
    Manager_Destroy(&session->manager);
    Transport_Cleanup();
}

// Loads the torrent and checks what the folder already holds.
int loadTorrent(Session* session, const GetOptions& options, std::string* saveFolder) {
    Content* content = session->content;
    std::string error;
    if (!Args_IsUrl(options.source) && !Args_ReadableFile(options.source, &error))
        return refuse("cannot read the torrent '" + options.source + "': " + error);
    EngineLog_Mark();
    Content_SetSource(content,
                      Args_IsUrl(options.source) ? CONTENT_SOURCE_URL : CONTENT_SOURCE_FILE,
                      options.source.c_str());
    if (!Content_Load(content))
        return refuse(withReason("cannot read the torrent '" + options.source + "'"));
    if (!prepareFolder(options.output, &error)) return refuse(error);
    // Multi-file torrents propose a folder of their own inside the output folder.
    char proposed[CONTENT_TEXT_SIZE] = "";
    Content_GetSaveFolder(content, proposed, sizeof proposed);
    std::string folder = options.output;
    if (folder.back() != '/') folder += '/';
    folder += proposed;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    *saveFolder = folder;
    if (!Content_SetSaveFolder(content, folder.c_str()))
        return refuse(withReason("cannot save into '" + folder + "'"));
    if (!checkFreeSpace(session, options.output, folder)) return 0;
    EngineLog_Mark();
    if (!Content_Prepare(content, 1))
        return refuse(withReason("cannot open the files in '" + folder + "'"));
    return 1;
}

void configure(Session* session, const GetOptions& options) {
    if (options.noPeer) Base_SetBitPeerEnable(session->base, 0);
    if (options.noReliable) Base_SetWebPeerEnable(session->base, 0);
    if (options.upKbps || options.downKbps)
        Base_SetRateLimit(session->base, 1, (double)options.downKbps * 1024,
                          (double)options.upKbps * 1024);
    IPList* candidates = Base_GetIPList(session->base);
    for (const PeerAddress& peer : options.peers) {
        IPListMember* member = nullptr;
        if (!IPList_Add(candidates, &member, IPLIST_PEER, peer.address, peer.port))
            fprintf(stderr, "tarn: peer %d.%d.%d.%d:%d cannot be used\n", peer.address[0],
                    peer.address[1], peer.address[2], peer.address[3], peer.port);
        else
            IPList_SetOrigin(candidates, member, IPLIST_FROM_USER);
    }
}

int isComplete(Session* session) {
    BitField* have = nullptr;
    Content_GetHave(session->content, &have);
    return have && have->Size > 0 && BitField_IsFull(have);
}

// Waits for the listener; 0 and a message when it cannot open on the asked port.
int waitListening(Session* session, const GetOptions& options, int* port) {
    double until = now() + ListenWaitSeconds;
    while (!Manager_GetListenPort(session->manager, port)) {
        if (now() > until || Platform_StopSignalReceived()) {
            return refuse(withReason(options.port
                                         ? "cannot listen on port " + std::to_string(options.port)
                                         : std::string("cannot listen for peers")));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The engine falls back to another port when the asked one is taken.
    if (options.port && *port != options.port)
        return Args_Failure("port " + std::to_string(options.port) +
                            " is already in use; choose another with --port") == TARN_OK;
    return 1;
}

ProgressFigures gather(Session* session, const GetOptions& options) {
    ProgressFigures f = {};
    Content_GetTotalLength(session->content, &f.total);
    Content_GetLeft(session->content, &f.left);
    BaseRates rates = {};
    if (Base_GetReadRates(session->base, &rates)) f.downRate = rates.Current;
    if (Base_GetWriteRates(session->base, &rates)) f.upRate = rates.Current;
    BitBase_GetConnectionCount(session->swarm, &f.peers);
    const BasePartOps* ops = nullptr;
    void* web = nullptr;
    int64_t incoming = 0, outgoing = 0;
    if (Base_GetPart(session->base, BASE_PART_WEB, &ops, &web) && ops->GetConnectionCounts &&
        ops->GetConnectionCounts(web, &incoming, &outgoing))
        f.sources = (int)(incoming + outgoing);
    f.complete = f.left == 0;
    f.seeding = f.complete && options.seed;
    return f;
}

int writeFailures(Session* session) {
    FileList* files = nullptr;
    int failures = 0;
    Content_GetFileList(session->content, &files);
    if (files) FileList_GetWriteFailures(files, &failures);
    return failures;
}

// Lets the tracker send "completed" before the torrent stops.
void awaitCompletedAnnounce(Session* session) {
    Tracker* tracker = Base_GetTracker(session->base);
    if (!tracker) return;
    double until = now() + CompletedAnnounceWait;
    int state = TRACKER_IDLE;
    while (Tracker_GetState(tracker, &state) && state == TRACKER_COMPLETED && now() < until &&
           !Platform_StopSignalReceived())
        std::this_thread::sleep_for(Tick);
}

// Runs until complete (or, seeding, until stopped); the exit status.
int transfer(Session* session, const GetOptions& options, const std::string& folder) {
    ProgressLine line;
    Progress_Init(&line, Platform_ErrorIsTerminal());
    int64_t leftAtStart = 0;
    Content_GetLeft(session->content, &leftAtStart);
    double started = now();
    int announcedDone = 0;
    for (;;) {
        if (int signal = Platform_StopSignalReceived()) {
            Progress_Show(&line, gather(session, options), now(), 1);
            Progress_Finish(&line);
            fprintf(stderr, "tarn: stopping (%s)\n",
                    signal == PLATFORM_STOP_TERMINATE ? "terminated" : "interrupted");
            return stopStatus(signal);
        }
        if (writeFailures(session) > 0) {
            Progress_Finish(&line);
            return Args_Failure(
                withReason("cannot write the data into '" + folder + "' (is the disk full?)"));
        }
        int done = isComplete(session) && Time_WasSet(Base_GetCompletionTime(session->base));
        Progress_Show(&line, gather(session, options), now(), done && !announcedDone);
        if (done && !announcedDone) {
            announcedDone = 1;
            Progress_Finish(&line);
            if (leftAtStart > 0)
                fprintf(stderr, "tarn: complete: %s\n",
                        Progress_FormatSummary(leftAtStart, now() - started).c_str());
            else
                fprintf(stderr, "tarn: all data present and verified\n");
            if (!options.seed) {
                awaitCompletedAnnounce(session);
                return TARN_OK;
            }
            fprintf(stderr, "tarn: seeding; press Ctrl-C to stop\n");
        }
        std::this_thread::sleep_for(Tick);
    }
}

int describeStart(Session* session, int port) {
    char name[CONTENT_TEXT_SIZE] = "";
    int64_t total = 0, left = 0;
    int pieces = 0;
    FileList* files = nullptr;
    Content_GetFileList(session->content, &files);
    FileList_GetTorrentName(files, name, sizeof name);
    Content_GetTotalLength(session->content, &total);
    Content_GetLeft(session->content, &left);
    Content_GetPieceCount(session->content, &pieces);
    fprintf(stderr, "tarn: %s: %s in %d pieces, %s to fetch; listening on port %d\n", name,
            Progress_FormatSize((double)total).c_str(), pieces,
            Progress_FormatSize((double)left).c_str(), port);
    return 1;
}

// Where the missing data can come from; 0 and a message when from nowhere.
int checkSources(Session* session, const GetOptions& options) {
    URLList* reliables = nullptr;
    int count = 0;
    Content_GetReliables(session->content, &reliables);
    URLList_GetCount(reliables, &count);
    if (options.noPeer && count == 0)
        return refuse("the torrent names no HTTP source and --no-peer turns peers off");
    return 1;
}

// Stopping may take a while when trackers must hear "stopped".
void announceClosing(Session* session) {
    URLList* trackers = nullptr;
    int count = 0;
    if (session->content && Content_GetTrackers(session->content, &trackers))
        URLList_GetCount(trackers, &count);
    if (count > 0) fprintf(stderr, "tarn: telling the trackers \"stopped\"\n");
}

int runSession(Session* session, const GetOptions& options) {
    if (!createEngine(session, options)) return Args_Failure("cannot start the engine");
    std::string folder;
    if (!loadTorrent(session, options, &folder)) return TARN_FAILED;
    if (isComplete(session) && !options.seed) {
        int64_t total = 0;
        Content_GetTotalLength(session->content, &total);
        fprintf(stderr, "tarn: already complete: %s verified in '%s'\n",
                Progress_FormatSize((double)total).c_str(), folder.c_str());
        return TARN_OK;
    }
    if (int signal = Platform_StopSignalReceived()) return stopStatus(signal);
    if (!checkSources(session, options)) return TARN_FAILED;
    configure(session, options);
    EngineLog_Mark();
    if (!Manager_SetRunning(session->manager, 1))
        return Args_Failure(withReason("cannot start the engine thread"));
    int port = 0;
    if (!waitListening(session, options, &port)) return TARN_FAILED;
    Base_SetRunning(session->base, 1);
    describeStart(session, port);
    return transfer(session, options, folder);
}

} // namespace

int Get_Run(const GetOptions& options) {
    std::string error;
    if (!options.logFolder.empty() && !EngineLog_UseFolder(options.logFolder, &error))
        return Args_Failure(error);
    Platform_StopSignalsInstall();
    Session session;
    int status = runSession(&session, options);
    if (status == TARN_INTERRUPTED || status == TARN_TERMINATED) announceClosing(&session);
    destroyEngine(&session);
    EngineLog_Close();
    return status;
}

int Get_Main(int argc, char** argv) {
    ArgCursor cursor = {argc, argv, 0};
    GetOptions options;
    int help = 0;
    std::string error;
    if (!GetOptions_Parse(&cursor, &options, &help, &error)) return Args_UsageError("get", error);
    if (help) {
        Usage_PrintHelp("get");
        return TARN_OK;
    }
    return Get_Run(options);
}
