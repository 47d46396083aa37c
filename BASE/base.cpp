/*
 * Ties one torrent's content, piece picker, candidate list, tracker and two pluggable transfer
 * parts (the swarm and the HTTP sources) into one object driven by the engine's periodic calls.
 * Parts and trackers plug in through operation tables with opaque records, and optional operations
 * are checked before each call. Figures such as totals, rates, connections and availability are
 * summed over both parts. Starting and stopping take the Transition mutex before Lock; Lock guards
 * the run state and the status text. Base_Process collects verified pieces, runs both parts,
 * carries out stop requests and notes completion once per run.
 */
#include "BASE/base.h"

#include <cstring>
#include <initializer_list>

#include "BASE/assoclst.h"
#include "BASE/content.h"
#include "BASE/engine.h"
#include "BASE/filelist.h"
#include "BASE/iplist.h"
#include "BASE/piece.h"
#include "BASE/tracker.h"
#include "BASE/trafshap.h"
#include "BASE/verifier.h"
#include "BASE/webbase.h"
#include "net/socket.h"
#include "runtime/bitfield.h"
#include "runtime/random.h"
#include "runtime/vela-core.h"

static const char BaseTag[] = "base.cpp";

// The name in status lines is cut to this many characters.
static const int SHORT_NAME = 9;

// One plugged-in part: its operation table and the record handed back to each operation. Both are
// null until the part is attached, and again after destroyPart.
struct BasePart {
    const BasePartOps* Ops;
    void* Record;
};

struct Base {
    const char* ClassHandle;
    // 1 between a start and the next stop; it changes only in Base_SetRunning, which holds both
    // mutexes.
    int Running;
    int Echo;
    Mutex* Lock;       // running, the switches, the status text; never held while calling out
    Mutex* Transition; // serialises starting and stopping the parts
    Event* Stop;       // signalled while stopped
    Random* Generator;
    // The chosen BASE_CHUNK_* mode; ordersOf turns it into the piece orders for the swarm and for
    // the HTTP sources.
    int ChunkSelection;
    // A part runs only while the torrent runs and its own switch is on.
    int BitPeerEnable;
    int WebPeerEnable;
    // Set by Base_RequestStop and consumed by the next Base_Process.
    int StopRequested;
    double StartTime;
    // CompletionTime stays TIME_NEVER until the download is noted complete in the current run, and
    // every start resets it.
    double CompletionTime;
    double StopTime;
    int RateLimitOn;
    // Passed to the swarm as ints; both are 0 while the limit is off.
    double RateLimit[2];
    // Holds the last message. MessageCount rises with each message, so a reader of Base_GetStatus
    // can tell a new message from a repeat.
    char Status[BASE_STATUS_SIZE];
    int MessageCount;
    PiecePicker* Picker;
    Manager* Parent;
    Content* Torrent;
    IPList* Candidates;
    BasePart Swarm;
    BasePart Web;
    // Opaque tracker record, destroyed through TrackerOps.
    void* Tracker;
    const BaseTrackerOps* TrackerOps;
    int TrackerUseFast; // the tracker's "UseFast" as last passed to the swarm
    TrafficShape* Shaper;
    Verifier* Hasher; // checks finished pieces beside the engine thread
    // The swarm has one shape ID; WebPeerShapeIDs maps each HTTP source key to its own ID.
    char BitPeerShapeID[BASE_SHAPE_ID_SIZE];
    AssocList* WebPeerShapeIDs;
};
CLASS_HANDLE_FIRST(Base);

// ---- Helpers -------------------------------------------------------------------------

static BasePart* partOf(Base* base, int kind) {
    // Only the two known kinds map to a part. Any other kind gives null, which callers treat as
    // fatal or as no part.
    if (kind == BASE_PART_SWARM) return &base->Swarm;
    if (kind == BASE_PART_WEB) return &base->Web;
    return nullptr;
}

// Unattached parts are skipped. SetRunning is a required operation, so it is not checked here.
static void partRunning(BasePart* part, int on) {
    if (part->Ops) part->Ops->SetRunning(part->Record, on);
}

static void partOrder(BasePart* part, int order) {
    // SetOrder is optional, unlike SetRunning.
    if (part->Ops && part->Ops->SetOrder) part->Ops->SetOrder(part->Record, order);
}

// Clears the slot after Destroy so that later calls see no part.
static void destroyPart(BasePart* part) {
    if (part->Ops) part->Ops->Destroy(&part->Record);
    part->Ops = nullptr;
    part->Record = nullptr;
}

static FileList* filesOf(Base* base) {
    FileList* files = nullptr;
    // Null when the content has no file list; callers then skip the file work.
    Content_GetFileList(base->Torrent, &files);
    return files;
}

static void duration(double seconds, char* text, int size) {
    // Negative spans are shown as zero.
    String_FormatDuration(seconds < 0 ? 0 : seconds, DURATION_ELAPSED, text, size);
}

// Whole kibibytes, rounded down: 1535 bytes gives 1.
static uint64_t kib(uint64_t bytes) {
    return bytes / 1024;
}

// The piece orders of the swarm and of the HTTP sources for a chunk selection.
static void ordersOf(int mode, int* swarm, int* web) {
    // Scissor splits the work: the swarm picks backward while the HTTP sources fetch sequential
    // ranges. Every other mode is passed on unchanged as the picker order for both parts.
    if (mode == BASE_CHUNK_SCISSOR) {
        *swarm = PICKER_BACKWARD;
        *web = PICKER_SEQUENTIAL_RANGED;
        return;
    }
    *swarm = *web = mode;
}

static void addTotals(BaseTotals* sum, const BaseTotals& more) {
    sum->Read += more.Read;
    sum->Sent += more.Sent;
    sum->Confirmed += more.Confirmed;
    sum->Corrupt += more.Corrupt;
    sum->Discarded += more.Discarded;
}

// All fields are zero for an unattached part or one without GetTotals, so sums over both parts
// need no extra checks.
static BaseTotals totalsOf(BasePart* part) {
    BaseTotals totals = {};
    if (part->Ops && part->Ops->GetTotals) part->Ops->GetTotals(part->Record, &totals);
    return totals;
}

// A nonzero reading selects the read rates, otherwise the write rates. The result is zero when the
// part or that operation is absent.
static BaseRates ratesOf(BasePart* part, int reading) {
    BaseRates rates = {};
    if (!part->Ops) return rates;
    auto get = reading ? part->Ops->GetReadRates : part->Ops->GetWriteRates;
    if (get) get(part->Record, &rates);
    return rates;
}

// ---- The tracker client --------------------------------------------------------------

static Tracker* trackerOf(void* record) {
    return static_cast<Tracker*>(record);
}

// The tracker client plugs in like any other tracker.
static const BaseTrackerOps trackerOps = {
    [](void** record) {
        // The record is nulled so that the Base keeps no dangling pointer.
        Tracker* tracker = trackerOf(*record);
        Tracker_Destroy(&tracker);
        *record = nullptr;
    },
    [](void* record, int on) { return Tracker_SetActive(trackerOf(record), on); },
    [](void* record) { return Tracker_IsActive(trackerOf(record)); },
    [](void* record) { return Tracker_Process(trackerOf(record)); },
    // Only a tracker still in its downloading phase has a completion to report.
    [](void* record) {
        // The state starts at TRACKER_IDLE, so a failed state query means there is nothing to
        // report, and the call returns 1.
        int state = TRACKER_IDLE;
        Tracker_GetState(trackerOf(record), &state);
        return state == TRACKER_LEECHING ? Tracker_ContactNow(trackerOf(record)) : 1;
    },
    [](void* record) { return Tracker_UseFast(trackerOf(record)); },
    [](void* record) { return Tracker_IsAnnouncing(trackerOf(record)); },
};

static int isComplete(Base* base);
static BaseTotals totalsOf(BasePart* part);

// The figures of one announce. It runs under the tracker's lock and so
// never calls the tracker.
static int announceFigures(void* context, TrackerAnnounceInfo* info) {
    Base* base = static_cast<Base*>(context);
    Manager* manager = base->Parent;
    // With no manager or no info hash there is nothing to announce, and 0 tells the tracker so.
    if (!manager || !Content_GetInfoHash(base->Torrent, info->infoHash, sizeof info->infoHash))
        return 0;
    Manager_GetPeerID(manager, info->peerId, sizeof info->peerId);
    info->key = Manager_GetKey(manager);
    // The listening port comes first. When it cannot be read or is 0, the manager's configured
    // port is sent instead.
    if (!Manager_GetListenPort(manager, &info->port) || info->port == 0)
        Manager_GetPort(manager, &info->port);
    BaseTotals swarm = totalsOf(&base->Swarm), web = totalsOf(&base->Web);
    // Uploaded and downloaded count the swarm only; HTTP source traffic goes into the reliable*
    // fields.
    info->uploaded = swarm.Sent;
    info->downloaded = swarm.Read;
    int64_t left = 0;
    Content_GetLeft(base->Torrent, &left);
    // A negative remainder is sent as 0 because the field is unsigned.
    info->left = left > 0 ? (uint64_t)left : 0;
    info->complete = isComplete(base);
    info->bitConfirm = swarm.Confirmed;
    info->bitCorrupt = swarm.Corrupt;
    info->bitDiscard = swarm.Discarded;
    info->reliableRead = web.Read;
    info->reliableConfirm = web.Confirmed;
    info->reliableCorrupt = web.Corrupt;
    info->reliableDiscard = web.Discarded;
    BasePart* part = &base->Swarm;
    if (part->Ops && part->Ops->GetConnectionCounts)
        part->Ops->GetConnectionCounts(part->Record, &info->incoming, &info->outgoing);
    Manager_GetUserAgent(manager, info->userAgent, sizeof info->userAgent);
    // Collects host addresses by index until the socket layer has no more or
    // TRACKER_MAX_OWN_ADDRESSES is reached. It continues from any count already in info.
    while (info->ownAddressCount < TRACKER_MAX_OWN_ADDRESSES &&
           Socket_GetHostAddress(info->ownAddressCount, info->ownAddresses[info->ownAddressCount]))
        info->ownAddressCount++;
    return 1;
}

// The tracker client needs the engine's filter, identity and port, so it
// joins when the torrent joins its manager.
static void attachTrackerClient(Base* base, Manager* manager) {
    // The client gets the torrent's tracker list, the candidate list as its peers and the
    // manager's filter. It calls announceFigures with this Base for each announce, and
    // Base_AttachTracker then holds it through trackerOps.
    Tracker* tracker = nullptr;
    Tracker_Create(&tracker);
    TrackerParent parent = {};
    Content_GetTrackers(base->Torrent, &parent.trackers);
    parent.peers = base->Candidates;
    parent.filter = Manager_GetFilter(manager);
    parent.source = announceFigures;
    parent.context = base;
    Tracker_SetParent(tracker, &parent);
    Base_AttachTracker(base, &trackerOps, tracker);
}

// ---- Create and delete ---------------------------------------------------------------

int Base_Create(Base** base) {
    CHECK_POINTER(base);
    Base* created = MEMORY_NEW(Base);
    created->ClassHandle = BaseTag;
    // Starting as scarcity matches the picker's PICKER_SCARCITY order set below.
    created->ChunkSelection = BASE_CHUNK_SCARCITY;
    created->BitPeerEnable = 1;
    created->WebPeerEnable = 1;
    // TIME_NEVER marks both times as unset.
    created->CompletionTime = created->StopTime = TIME_NEVER;
    Mutex_Create(&created->Lock);
    Mutex_Create(&created->Transition);
    Event_Create(&created->Stop);
    String_Copy(created->Status, "Initialized", sizeof created->Status);
    IPList_Create(&created->Candidates);
    AssocList_Create(&created->WebPeerShapeIDs);
    PiecePicker_Create(&created->Picker);
    PiecePicker_SetEcho(created->Picker, 1);
    PiecePicker_SetOrder(created->Picker, PICKER_SCARCITY);
    Random_Create(&created->Generator);
    // Seeded from the clock in milliseconds, so creations at different milliseconds get different
    // sequences.
    Random_Seed(created->Generator, (uint32_t)(uint64_t)(Time_Seconds() * 1000.0));
    Content_Create(&created->Torrent);
    Content_SetEcho(created->Torrent, 1);
    // The content gets the stop event, which Base_SetRunning signals while the torrent is stopped.
    Content_SetStopEvent(created->Torrent, created->Stop);
    // The picker and the content know their torrent from the start, so that a
    // torrent works (and can be tested) before it joins a manager.
    PiecePicker_SetParent(created->Picker, created);
    Content_SetParent(created->Torrent, created);
    Debug_Print("Torrent parts not in this build yet: BitPeer swarm, DHT registration\n");
    *base = created;
    return 1;
}

// A new candidate is worth a pass now: the loop may be in a long idle wait.
static void wakeParent(void* context) {
    // Does nothing before Base_SetParent, since there is no manager loop to wake yet.
    Base* base = (Base*)context;
    if (base->Parent) Manager_Wake(base->Parent);
}

int Base_SetParent(Base* base, Manager* manager) {
    CHECK_HANDLE(base, BaseTag);
    CHECK_POINTER(manager);
    // A torrent joins a manager once. A second call is fatal, since the tracker client and the
    // verifier below would otherwise be made again.
    if (base->Parent) FATAL("Parent handle already set\n");
    base->Parent = manager;
    // Both the IP list hook and the verifier reach the manager through wakeParent, so they are set
    // up only here.
    IPList_SetAddedHook(base->Candidates, wakeParent, base);
    Verifier_Create(&base->Hasher, 1);
    Verifier_SetWake(base->Hasher, wakeParent, base);
    Content_SetVerifier(base->Torrent, base->Hasher);
    // Storage and cache are set only when the manager has storage; otherwise the content's storage
    // is left as it is.
    if (Manager_GetStorage(manager))
        Content_SetStorage(base->Torrent, Manager_GetStorage(manager), Manager_GetCache(manager));
    Content_SetKickstart(base->Torrent, Manager_GetKickstart(manager));
    // A torrent fetched from a URL names the engine as its user agent.
    char agent[MANAGER_AGENT_SIZE];
    if (Manager_GetUserAgent(manager, agent, sizeof agent))
        Content_SetHttpOptions(base->Torrent, agent, "");
    attachTrackerClient(base, manager);
    // The HTTP sources need the manager's connection log and shaper, so they
    // join with it too.
    WebBase_Attach(base, nullptr);
    return 1;
}

// Every part hears of each settled piece: the swarm announces verified ones,
// and the part that delivered it counts it for the connection named.
static void announceVerified(void* context, int index, int result, int kind, uint64_t serial) {
    // Each attached part that has PieceVerified gets the index, result, kind and serial.
    Base* base = (Base*)context;
    for (BasePart* part : {&base->Swarm, &base->Web})
        if (part->Ops && part->Ops->PieceVerified)
            part->Ops->PieceVerified(part->Record, index, result, kind, serial);
}

void Base_Destroy(Base** base) {
    CHECK_POINTER(base);
    CHECK_HANDLE(*base, BaseTag);
    Base* doomed = *base;
    // Stopping first winds down the files and the parts. The pending checks are then finished, so
    // every part still hears of them before it is destroyed.
    Base_SetRunning(doomed, 0);
    Content_FinishVerifying(doomed->Torrent, announceVerified, doomed);
    // The content lets go of the verifier before the verifier is destroyed.
    Content_SetVerifier(doomed->Torrent, nullptr);
    if (doomed->Hasher) Verifier_Destroy(&doomed->Hasher);
    if (doomed->TrackerOps) doomed->TrackerOps->Destroy(&doomed->Tracker);
    Random_Delete(&doomed->Generator);
    destroyPart(&doomed->Web);
    destroyPart(&doomed->Swarm);
    IPList_Destroy(&doomed->Candidates);
    if (doomed->Shaper) TrafficShape_Destroy(&doomed->Shaper);
    AssocList_Delete(&doomed->WebPeerShapeIDs);
    PiecePicker_Destroy(&doomed->Picker);
    Content_Delete(&doomed->Torrent);
    Event_Delete(&doomed->Stop);
    Mutex_Delete(&doomed->Transition);
    Mutex_Delete(&doomed->Lock);
    *base = (Base*)MEMORY_FREE(doomed, sizeof(Base));
}

int Base_AttachPart(Base* base, int kind, const BasePartOps* ops, void* record) {
    CHECK_HANDLE(base, BaseTag);
    CHECK_POINTER(ops);
    CHECK_POINTER(record);
    BasePart* part = partOf(base, kind);
    if (!part) FATAL("Unknown part kind (%d)\n", kind);
    if (part->Ops) FATAL("Part already attached (%d)\n", kind);
    // Destroy, Process and SetRunning are called elsewhere without checks, so a part lacking any
    // of them is refused at once.
    if (!ops->Destroy || !ops->Process || !ops->SetRunning)
        FATAL("Part lacks required operations\n");
    // Attaching under Transition means a start or stop in progress cannot miss the new part.
    if (!MUTEX_LOCK(base->Transition)) return 0;
    part->Ops = ops;
    part->Record = record;
    int swarmOrder, webOrder;
    ordersOf(base->ChunkSelection, &swarmOrder, &webOrder);
    // The part takes up the current chunk selection. Under scissor, for example, a swarm part gets
    // PICKER_BACKWARD and a web part gets PICKER_SEQUENTIAL_RANGED.
    partOrder(part, kind == BASE_PART_SWARM ? swarmOrder : webOrder);
    MUTEX_LOCK(base->Lock);
    // The state is read under Lock, and the part is started only after Lock is released.
    int on = base->Running && (kind == BASE_PART_SWARM ? base->BitPeerEnable : base->WebPeerEnable);
    MUTEX_UNLOCK(base->Lock);
    if (on) partRunning(part, 1);
    MUTEX_UNLOCK(base->Transition);
    return 1;
}

int Base_AttachTracker(Base* base, const BaseTrackerOps* ops, void* tracker) {
    CHECK_HANDLE(base, BaseTag);
    CHECK_POINTER(ops);
    CHECK_POINTER(tracker);
    if (!ops->Destroy || !ops->SetRunning || !ops->IsActive || !ops->Process)
        FATAL("Tracker lacks required operations\n");
    if (!MUTEX_LOCK(base->Transition)) return 0;
    int running;
    // Base_IsRunning takes Lock while Transition is held, which keeps the Transition-then-Lock
    // order.
    Base_IsRunning(base, &running);
    // A tracker can be added while running but not swapped. While stopped, the old tracker is
    // destroyed before the new one is stored.
    if (running && base->TrackerOps) FATAL("Tracker replaced while running\n");
    if (base->TrackerOps) base->TrackerOps->Destroy(&base->Tracker);
    base->TrackerOps = ops;
    base->Tracker = tracker;
    // A tracker attached to a running torrent starts at once.
    if (running) ops->SetRunning(tracker, 1);
    MUTEX_UNLOCK(base->Transition);
    return 1;
}

// ---- Control -------------------------------------------------------------------------

int Base_IsRunning(Base* base, int* running) {
    CHECK_HANDLE(base, BaseTag);
    CHECK_POINTER(running);
    *running = 0;
    if (!MUTEX_LOCK(base->Lock)) return 0;
    *running = base->Running;
    MUTEX_UNLOCK(base->Lock);
    return 1;
}

// What stopping does to the files: summary, unlocked files, cached blocks on disk.
static void windDown(Base* base) {
    // The report is written before the files are unlocked, flushed and their cache reported.
    Base_Report(base);
    FileList* files = filesOf(base);
    if (!files) return;
    FileList_SetLocked(files, 0);
    FileList_FlushAll(files);
    FileList_ReportCache(files);
}

int Base_SetRunning(Base* base, int running) {
    CHECK_HANDLE(base, BaseTag);
    // Normalised so that any nonzero value compares equal to a stored 1.
    running = running ? 1 : 0;
    if (!MUTEX_LOCK(base->Transition)) return 0;
    // A failed Lock releases Transition before returning 0.
    if (!MUTEX_LOCK(base->Lock)) {
        MUTEX_UNLOCK(base->Transition);
        return 0;
    }
    // Every stop call signals the stop event, even when the torrent is already stopped.
    if (!running) Event_Set(base->Stop, 1);
    // No change: nothing is restarted, and the times stay as they are.
    if (running == base->Running) {
        MUTEX_UNLOCK(base->Lock);
        MUTEX_UNLOCK(base->Transition);
        return 1;
    }
    base->Running = running;
    double now = Time_Seconds();
    if (running) {
        // A start clears the stop event, begins a new session and drops any stop request made
        // while stopped. It also resets CompletionTime, so completion is noted afresh.
        Event_Set(base->Stop, 0);
        base->StartTime = now;
        base->CompletionTime = TIME_NEVER;
        base->StopTime = TIME_NEVER;
        base->StopRequested = 0;
    } else {
        base->StopTime = now;
    }
    // The part states are worked out under Lock and applied only after Lock is released.
    int swarmOn = running && base->BitPeerEnable;
    int webOn = running && base->WebPeerEnable;
    MUTEX_UNLOCK(base->Lock);

    // The parts are started and stopped without the state lock, so that they
    // may read the state (and post messages) while they change.
    if (!running) windDown(base);
    // The HTTP sources change before the swarm, and the tracker changes last.
    partRunning(&base->Web, webOn);
    partRunning(&base->Swarm, swarmOn);
    if (base->TrackerOps) base->TrackerOps->SetRunning(base->Tracker, running);
    MUTEX_UNLOCK(base->Transition);
    // The manager is woken after Transition is released, so its loop acts on the new state without
    // waiting.
    if (base->Parent) Manager_Wake(base->Parent);
    return 1;
}

int Base_RequestStop(Base* base) {
    CHECK_HANDLE(base, BaseTag);
    if (!MUTEX_LOCK(base->Lock)) return 0;
    // This only sets a flag. The stop itself happens in the next Base_Process, which calls
    // Base_SetRunning.
    base->StopRequested = 1;
    MUTEX_UNLOCK(base->Lock);
    return 1;
}

static int setEnable(Base* base, int kind, int enabled) {
    enabled = enabled ? 1 : 0;
    if (!MUTEX_LOCK(base->Transition)) return 0;
    if (!MUTEX_LOCK(base->Lock)) {
        MUTEX_UNLOCK(base->Transition);
        return 0;
    }
    // A switch changed while stopped is only stored; it takes effect at the next start.
    int* current = kind == BASE_PART_SWARM ? &base->BitPeerEnable : &base->WebPeerEnable;
    int changed = *current != enabled;
    *current = enabled;
    int apply = changed && base->Running;
    MUTEX_UNLOCK(base->Lock);
    if (apply) partRunning(partOf(base, kind), enabled);
    MUTEX_UNLOCK(base->Transition);
    return 1;
}

int Base_SetBitPeerEnable(Base* base, int enabled) {
    CHECK_HANDLE(base, BaseTag);
    return setEnable(base, BASE_PART_SWARM, enabled);
}

int Base_SetWebPeerEnable(Base* base, int enabled) {
    CHECK_HANDLE(base, BaseTag);
    return setEnable(base, BASE_PART_WEB, enabled);
}

int Base_SetRateLimit(Base* base, int on, double first, double second) {
    CHECK_HANDLE(base, BaseTag);
    // When off, both limits are zeroed. The swarm gets them truncated to ints, so 1500.7 becomes
    // 1500.
    base->RateLimitOn = on ? 1 : 0;
    base->RateLimit[0] = on ? first : 0;
    base->RateLimit[1] = on ? second : 0;
    BasePart* swarm = &base->Swarm;
    if (swarm->Ops && swarm->Ops->SetRateLimit)
        swarm->Ops->SetRateLimit(swarm->Record, (int)base->RateLimit[0], (int)base->RateLimit[1]);
    return 1;
}

const char* Base_ChunkSelectionName(int mode) {
    return PiecePicker_OrderName(mode);
}

int Base_SetChunkSelection(Base* base, int mode) {
    CHECK_HANDLE(base, BaseTag);
    base->ChunkSelection = mode;
    Debug_Print("Base chunk selection set to %s\n", Base_ChunkSelectionName(mode));
    // Scissor turns off priority in the picker. Choosing another mode later does not turn it back
    // on.
    if (mode == BASE_CHUNK_SCISSOR) PiecePicker_SetPriorityEnabled(base->Picker, 0);
    int swarmOrder, webOrder;
    ordersOf(mode, &swarmOrder, &webOrder);
    // The shared picker follows the swarm's order.
    PiecePicker_SetOrder(base->Picker, swarmOrder);
    partOrder(&base->Swarm, swarmOrder);
    partOrder(&base->Web, webOrder);
    return 1;
}

int Base_GetPieceOrder(Base* base, int kind, int* order) {
    CHECK_HANDLE(base, BaseTag);
    CHECK_POINTER(order);
    int swarmOrder, webOrder;
    ordersOf(base->ChunkSelection, &swarmOrder, &webOrder);
    *order = kind == BASE_PART_WEB ? webOrder : swarmOrder;
    return 1;
}

int Base_SetSequentialStart(Base* base, int index) {
    CHECK_HANDLE(base, BaseTag);
    return PiecePicker_SetSequentialStart(base->Picker, index);
}

int Base_SetEcho(Base* base, int echo) {
    CHECK_HANDLE(base, BaseTag);
    base->Echo = echo;
    return 1;
}

// ---- Periodic work -------------------------------------------------------------------

// "TrafficShape efficiency - bitpeer(a/b p)" and one part per HTTP source key.
static void shaperLine(Base* base, uint64_t read) {
    // Uses the torrent's own shaper, or else the manager's; nothing is written when neither
    // exists.
    int handle = 0;
    TrafficShape* shaper = base->Shaper
                               ? base->Shaper
                               : (base->Parent ? Manager_GetTrafficShape(base->Parent) : nullptr);
    if (!shaper) return;
    uint64_t allowed = 0, requested = 0;
    if (Base_GetShapeHandle(base, BASE_PART_SWARM, TRAFFICSHAPE_INCOMING, nullptr, &handle))
        TrafficShape_GetHandleCounters(shaper, handle, &allowed, &requested);
    char line[BASE_STATUS_SIZE];
    // Percentages are of the bytes read over both parts: 512 allowed against 1024 read shows
    // 50.00.
    String_Format(line, sizeof line, "TrafficShape efficiency - bitpeer(%d/%d %.2f)", allowed,
                  requested, (double)allowed / (double)read * 100.0);
    AssocListEntry* entry = nullptr;
    // Appends one part per HTTP source key. Each part is built in a second buffer and then copied
    // back into line.
    for (int more = AssocList_GetFirst(base->WebPeerShapeIDs, &entry); more;
         more = AssocList_GetNext(base->WebPeerShapeIDs, entry, &entry)) {
        char key[ASSOCLIST_TEXT_MAX + 1], id[ASSOCLIST_TEXT_MAX + 1];
        AssocList_GetEntry(base->WebPeerShapeIDs, entry, key, sizeof key, id, sizeof id);
        // The counters are reset for each source, so a source without a handle shows 0/0.
        allowed = requested = 0;
        if (Base_GetShapeHandle(base, BASE_PART_WEB, TRAFFICSHAPE_INCOMING, key, &handle))
            TrafficShape_GetHandleCounters(shaper, handle, &allowed, &requested);
        char longer[BASE_STATUS_SIZE];
        String_Format(longer, sizeof longer, "%s webpeer (ID %s %d/%d %.2f)", line, key, allowed,
                      requested, (double)allowed / (double)read * 100.0);
        String_Copy(line, longer, sizeof line);
    }
    Base_Message(base, "%s\n", line);
}

static void noteCompletion(Base* base, double now) {
    // The completion time is stored under Lock first, so Base_Process does not note the completion
    // again.
    MUTEX_LOCK(base->Lock);
    base->CompletionTime = now;
    double session = now - base->StartTime;
    MUTEX_UNLOCK(base->Lock);
    // These are the figures shown when there is no file list.
    double efficiency = 100.0;
    int64_t inUse = 0;
    FileList* files = filesOf(base);
    if (files) FileList_GetCacheStats(files, &efficiency, &inUse);
    char text[64];
    duration(session, text, sizeof text);
    Base_Message(base, "Download completed (session time %s)", text);
    Base_Message(base, "Cache efficiency at %.2f%% / Usage %.1f megs", efficiency,
                 (double)inUse / 1048576.0);
    BaseTotals totals = {};
    Base_GetDetailedTotals(base, &totals);
    // The performance lines appear only once something was read, which also keeps the ratio and
    // the shaper percentages from dividing by zero.
    if (totals.Read > 0) {
        Base_Message(base,
                     "Performance: %I64dk sent / %I64dk read / %I64dk confirmed / %I64dk corrupt / "
                     "%I64dk discarded (Ratio %.2f:1)",
                     kib(totals.Sent), kib(totals.Read), kib(totals.Confirmed), kib(totals.Corrupt),
                     kib(totals.Discarded), (double)totals.Sent / (double)totals.Read);
        shaperLine(base, totals.Read);
    }
    // The tracker hears of the completion; the client contacts its tracker at once only while
    // leeching.
    if (base->TrackerOps && base->TrackerOps->NoteCompletion)
        base->TrackerOps->NoteCompletion(base->Tracker);
    // The files are unlocked once all pieces are in.
    if (files) FileList_SetLocked(files, 0);
    Base_Message(base, "Active as pure content source (seed mode).");
}

static int isComplete(Base* base) {
    int count = 0;
    BitField* have = nullptr;
    Content_GetPieceCount(base->Torrent, &count);
    Content_GetHave(base->Torrent, &have);
    // A torrent with no pieces or no have-field is never complete.
    return count > 0 && have && BitField_IsFull(have);
}

int Base_Process(Base* base) {
    CHECK_HANDLE(base, BaseTag);
    // Pieces checked since the last pass; once stopped, every piece still
    // being checked is waited for, so that none is lost.
    int on = 0;
    Base_IsRunning(base, &on);
    if (on)
        Content_CollectVerified(base->Torrent, announceVerified, base);
    else if (Content_IsVerifying(base->Torrent))
        Content_FinishVerifying(base->Torrent, announceVerified, base);
    // Both parts run while stopped too, so that closing connections finish.
    if (base->Web.Ops) base->Web.Ops->Process(base->Web.Record);
    if (base->Swarm.Ops) base->Swarm.Ops->Process(base->Swarm.Record);
    // The stop request is read and cleared in one locked step, so a request made after this point
    // is handled on the next pass.
    MUTEX_LOCK(base->Lock);
    int running = base->Running;
    int stopRequested = base->StopRequested;
    base->StopRequested = 0;
    double completion = base->CompletionTime;
    MUTEX_UNLOCK(base->Lock);
    // A requested stop ends the pass; the shaper and the completion check wait until the next
    // start.
    if (running && stopRequested) {
        Base_SetRunning(base, 0);
        return 1;
    }
    // A stopped torrent does no shaping and no completion check.
    if (!running) return 1;
    if (base->Shaper) TrafficShape_Process(base->Shaper);
    // Completion is noted once per run, because CompletionTime stays set until the next start
    // resets it.
    if (!Time_WasSet(completion) && isComplete(base)) noteCompletion(base, Time_Seconds());
    return 1;
}

// ---- Traffic shaping -----------------------------------------------------------------

int Base_CreateTrafficShape(Base* base) {
    CHECK_HANDLE(base, BaseTag);
    // The shaper is made once; later calls keep the existing one.
    if (!base->Shaper) TrafficShape_Create(&base->Shaper);
    return 1;
}

int Base_SetShapeID(Base* base, int kind, const char* key, const char* id) {
    CHECK_HANDLE(base, BaseTag);
    CHECK_POINTER(id);
    // The swarm has a single ID. Each HTTP source key gets its own ID through the association
    // list, subject to that list's length and count limits.
    if (kind == BASE_PART_SWARM) {
        String_Copy(base->BitPeerShapeID, id, sizeof base->BitPeerShapeID);
        return 1;
    }
    if (kind == BASE_PART_WEB) {
        CHECK_POINTER(key);
        return AssocList_Set(base->WebPeerShapeIDs, key, id);
    }
    // Unknown kinds are refused with 0.
    return 0;
}

// The HTTP source's id, or the only id when exactly one is set.
static int webShapeID(Base* base, const char* key, char* id, int size) {
    // A key lookup comes first. Failing that, a single stored ID serves any key: with only mirror
    // mapped to 7, the key other still gets 7. With two entries, an unknown key gets nothing.
    if (key && AssocList_Get(base->WebPeerShapeIDs, key, id, size)) return 1;
    int count = 0;
    AssocList_GetCount(base->WebPeerShapeIDs, &count);
    AssocListEntry* only = nullptr;
    if (count != 1 || !AssocList_GetFirst(base->WebPeerShapeIDs, &only)) return 0;
    char name[ASSOCLIST_TEXT_MAX + 1];
    return AssocList_GetEntry(base->WebPeerShapeIDs, only, name, sizeof name, id, size);
}

int Base_GetShapeHandle(Base* base, int kind, int direction, const char* key, int* handle) {
    CHECK_HANDLE(base, BaseTag);
    CHECK_POINTER(handle);
    *handle = 0;
    TrafficShape* shaper = base->Shaper;
    if (!shaper && base->Parent) shaper = Manager_GetTrafficShape(base->Parent);
    if (!shaper) return 0;
    char id[ASSOCLIST_TEXT_MAX + 1];
    if (kind == BASE_PART_SWARM)
        String_Copy(id, base->BitPeerShapeID, sizeof id);
    else if (kind != BASE_PART_WEB || !webShapeID(base, key, id, sizeof id))
        return 0;
    return TrafficShape_GetLookupHandleFromID(shaper, direction, id, handle);
}

// ---- Figures -------------------------------------------------------------------------

int Base_GetConnectionCounts(Base* base, int64_t* incoming, int64_t* outgoing) {
    CHECK_HANDLE(base, BaseTag);
    CHECK_POINTER(incoming);
    CHECK_POINTER(outgoing);
    *incoming = *outgoing = 0;
    int64_t in = 0, out = 0;
    BasePart* swarm = &base->Swarm;
    // A part's counts are added only when its operation reports success.
    if (swarm->Ops && swarm->Ops->GetConnectionCounts &&
        swarm->Ops->GetConnectionCounts(swarm->Record, &in, &out)) {
        *incoming += in;
        *outgoing += out;
    }
    // HTTP sources are always connections we made.
    BasePart* web = &base->Web;
    in = out = 0;
    // Both directions the HTTP part reports are added to outgoing, so 2 in and 3 out count as 5
    // outgoing.
    if (web->Ops && web->Ops->GetConnectionCounts &&
        web->Ops->GetConnectionCounts(web->Record, &in, &out))
        *outgoing += in + out;
    return 1;
}

int Base_GetDetailedTotals(Base* base, BaseTotals* totals) {
    CHECK_HANDLE(base, BaseTag);
    CHECK_POINTER(totals);
    *totals = {};
    addTotals(totals, totalsOf(&base->Swarm));
    addTotals(totals, totalsOf(&base->Web));
    return 1;
}

// Maxima are summed too, so the result is the sum of each part's own maximum.
static void addRates(BaseRates* sum, const BaseRates& more) {
    sum->Current += more.Current;
    sum->Overall += more.Overall;
    sum->Maximum += more.Maximum;
}

int Base_GetReadRates(Base* base, BaseRates* rates) {
    CHECK_HANDLE(base, BaseTag);
    CHECK_POINTER(rates);
    *rates = {};
    addRates(rates, ratesOf(&base->Swarm, 1));
    addRates(rates, ratesOf(&base->Web, 1));
    return 1;
}

int Base_GetWriteRates(Base* base, BaseRates* rates) {
    CHECK_HANDLE(base, BaseTag);
    CHECK_POINTER(rates);
    *rates = {};
    addRates(rates, ratesOf(&base->Swarm, 0));
    addRates(rates, ratesOf(&base->Web, 0));
    return 1;
}

int Base_CountConnecting(Base* base, int* count) {
    CHECK_HANDLE(base, BaseTag);
    CHECK_POINTER(count);
    *count = 0;
    BasePart* swarm = &base->Swarm;
    // Only the swarm counts connections in progress.
    if (swarm->Ops && swarm->Ops->CountConnecting)
        swarm->Ops->CountConnecting(swarm->Record, count);
    return 1;
}

// Adds a part's counts, holding each at 255 rather than wrapping.
static void addAvailability(BasePart* part, uint8_t* counts, uint8_t* scratch, int pieceCount) {
    if (!part->Ops || !part->Ops->CountAvailability) return;
    // The scratch buffer is zeroed for each part. A part whose count fails adds nothing.
    memset(scratch, 0, (size_t)pieceCount);
    if (!part->Ops->CountAvailability(part->Record, scratch, pieceCount)) return;
    for (int i = 0; i < pieceCount; i++) {
        // The sum is worked out in an int, so 200 + 100 gives 255 instead of wrapping to 44.
        int sum = counts[i] + scratch[i];
        counts[i] = (uint8_t)(sum > 255 ? 255 : sum);
    }
}

int Base_CountAvailability(Base* base, uint8_t* counts, int pieceCount) {
    CHECK_HANDLE(base, BaseTag);
    // A count of zero or less returns 1 without touching counts.
    if (pieceCount <= 0) return 1;
    CHECK_POINTER(counts);
    memset(counts, 0, (size_t)pieceCount);
    // One scratch buffer serves both parts.
    uint8_t* scratch = (uint8_t*)MEMORY_ALLOC(pieceCount);
    addAvailability(&base->Swarm, counts, scratch, pieceCount);
    addAvailability(&base->Web, counts, scratch, pieceCount);
    MEMORY_FREE(scratch, pieceCount);
    return 1;
}

int Base_LogPeerStates(Base* base) {
    CHECK_HANDLE(base, BaseTag);
    for (BasePart* part : {&base->Swarm, &base->Web})
        if (part->Ops && part->Ops->LogPeerStates) part->Ops->LogPeerStates(part->Record);
    return 1;
}

static void reportPart(Base* base, const char* name, BasePart* part, double share) {
    BaseTotals t = totalsOf(part);
    Base_Message(base,
                 "%s Transfer    : %I64dk sent / %I64dk read / %I64dk confirmed / %I64dk corrupt "
                 "/ %I64dk discarded (%.1f%%)",
                 name, kib(t.Sent), kib(t.Read), kib(t.Confirmed), kib(t.Corrupt), kib(t.Discarded),
                 share * 100.0);
    // The rates are printed divided by 1024.
    BaseRates in = ratesOf(part, 1), out = ratesOf(part, 0);
    Base_Message(
        base, "%s Performance : Overall (In: %.1fk  Out: %.1fk)  Max (In: %.1fk  Out: %.1fk)", name,
        in.Overall / 1024.0, out.Overall / 1024.0, in.Maximum / 1024.0, out.Maximum / 1024.0);
}

int Base_Report(Base* base) {
    CHECK_HANDLE(base, BaseTag);
    // Only the start time is read under Lock; the messages take Lock themselves.
    MUTEX_LOCK(base->Lock);
    double start = base->StartTime;
    MUTEX_UNLOCK(base->Lock);
    char text[64];
    duration(Time_Seconds() - start, text, sizeof text);
    Base_Message(base, "Operational         : %s", text);
    int failures = 0;
    Content_GetFailures(base->Torrent, &failures);
    Base_Message(base, "Hash Failures       : %d", failures);
    BaseTotals web = totalsOf(&base->Web), swarm = totalsOf(&base->Swarm);
    // This is the share of reading done by the HTTP sources. For example, 300 web bytes and 100
    // swarm bytes give 0.75 for WebPeer and 0.25 for BitPeer. With nothing read from the web the
    // share is 0, which avoids dividing by zero.
    double share = web.Read ? (double)web.Read / (double)(web.Read + swarm.Read) : 0;
    if (web.Sent || web.Read) reportPart(base, "WebPeer", &base->Web, share);
    // Without swarm traffic the swarm lines are left out.
    if (!swarm.Sent && !swarm.Read) return 1;
    reportPart(base, "BitPeer", &base->Swarm, 1.0 - share);
    int64_t accepted = 0, made = 0;
    BasePart* part = &base->Swarm;
    // The swarm's Ops is non-null here: an unattached part reports zero totals and would have
    // returned above.
    if (part->Ops->GetConnectionTotals)
        part->Ops->GetConnectionTotals(part->Record, &accepted, &made);
    Base_Message(base, "BitPeer Connections : %I64d incoming / %I64d outgoing", accepted, made);
    return 1;
}

// ---- Status --------------------------------------------------------------------------

int Base_GetShortName(Base* base, char* buffer, int size) {
    CHECK_HANDLE(base, BaseTag);
    CHECK_POINTER(buffer);
    char name[CONTENT_TEXT_SIZE] = "";
    Content_GetName(base->Torrent, name, sizeof name);
    // The copy holds at most SHORT_NAME bytes: size 20 copies 9, size 5 copies 4, size 1 gives an
    // empty string, and size 0 returns 0.
    int length = size - 1 < SHORT_NAME ? size - 1 : SHORT_NAME;
    if (length < 0) return 0;
    memcpy(buffer, name, (size_t)length);
    buffer[length] = 0;
    return 1;
}

int Base_MessageList(Base* base, const char* format, const FormatArg* args, int count) {
    CHECK_HANDLE(base, BaseTag);
    CHECK_POINTER(format);
    char name[SHORT_NAME + 1];
    // The name is fetched before Lock because fetching it calls into the content.
    Base_GetShortName(base, name, sizeof name);
    if (!MUTEX_LOCK(base->Lock)) return 0;
    // Each message replaces the status text and bumps MessageCount under Lock.
    String_FormatList(base->Status, sizeof base->Status, format, args, count);
    base->MessageCount++;
    if (base->Echo) Debug_Print("%10s: %s\n", name, base->Status);
    MUTEX_UNLOCK(base->Lock);
    return 1;
}

int Base_GetStatus(Base* base, char* buffer, int size, int* count) {
    CHECK_HANDLE(base, BaseTag);
    CHECK_POINTER(buffer);
    CHECK_POINTER(count);
    MUTEX_LOCK(base->Lock);
    *count = base->MessageCount;
    int copied = String_Copy(buffer, base->Status, size);
    MUTEX_UNLOCK(base->Lock);
    return copied;
}

// ---- Accessors -----------------------------------------------------------------------

#define BASE_ACCESSOR(Type, Name, expression)                                                      \
    Type Base_##Name(Base* base) {                                                                 \
        CHECK_HANDLE(base, BaseTag);                                                               \
        return expression;                                                                         \
    }

// Each accessor checks the handle and returns its field without taking Lock.
BASE_ACCESSOR(Manager*, GetManager, base->Parent)
BASE_ACCESSOR(Content*, GetContent, base->Torrent)
BASE_ACCESSOR(IPList*, GetIPList, base->Candidates)
BASE_ACCESSOR(Tracker*, GetTracker, (Tracker*)base->Tracker)
BASE_ACCESSOR(Random*, GetRandom, base->Generator)
BASE_ACCESSOR(PiecePicker*, GetPiecePicker, base->Picker)
BASE_ACCESSOR(Event*, GetStopEvent, base->Stop)
BASE_ACCESSOR(TrafficShape*, GetTrafficShape, base->Shaper)

double Base_GetCompletionTime(Base* base) {
    CHECK_HANDLE(base, BaseTag);
    MUTEX_LOCK(base->Lock);
    double completion = base->CompletionTime;
    MUTEX_UNLOCK(base->Lock);
    return completion;
}

int Base_GetPart(Base* base, int kind, const BasePartOps** ops, void** record) {
    CHECK_HANDLE(base, BaseTag);
    CHECK_POINTER(ops);
    CHECK_POINTER(record);
    BasePart* part = partOf(base, kind);
    *ops = part ? part->Ops : nullptr;
    *record = part ? part->Record : nullptr;
    // Returns 0 for an unknown kind or an unattached part, with both outputs set to null.
    return *ops ? 1 : 0;
}

int Base_IsTrackerActive(Base* base) {
    CHECK_HANDLE(base, BaseTag);
    return base->TrackerOps && base->TrackerOps->IsActive(base->Tracker) ? 1 : 0;
}

int Base_IsBusy(Base* base) {
    CHECK_HANDLE(base, BaseTag);
    const BaseTrackerOps* tracker = base->TrackerOps;
    // The torrent is busy while announcing, connecting, checking pieces or holding any connection;
    // the checks stop at the first one that holds.
    if (tracker && tracker->IsAnnouncing && tracker->IsAnnouncing(base->Tracker)) return 1;
    int connecting = 0;
    Base_CountConnecting(base, &connecting);
    if (connecting > 0 || Content_IsVerifying(base->Torrent)) return 1;
    int64_t incoming = 0, outgoing = 0;
    Base_GetConnectionCounts(base, &incoming, &outgoing);
    return incoming + outgoing > 0 ? 1 : 0;
}

// Only changes are passed on, so that a swarm configured directly keeps its
// setting until a tracker reply says otherwise.
static void passOnUseFast(Base* base) {
    // UseFast is optional; without it the swarm's setting is never changed.
    if (!base->TrackerOps->UseFast) return;
    int useFast = base->TrackerOps->UseFast(base->Tracker) ? 1 : 0;
    if (useFast == base->TrackerUseFast) return;
    base->TrackerUseFast = useFast;
    BasePart* swarm = &base->Swarm;
    if (swarm->Ops && swarm->Ops->SetFastOffered)
        swarm->Ops->SetFastOffered(swarm->Record, useFast);
}

int Base_ProcessTracker(Base* base) {
    CHECK_HANDLE(base, BaseTag);
    // The no-tracker check must come first, since passOnUseFast reads TrackerOps.
    if (!base->TrackerOps) return 1;
    base->TrackerOps->Process(base->Tracker);
    passOnUseFast(base);
    return 1;
}
