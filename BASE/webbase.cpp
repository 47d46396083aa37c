/*
 * Keeps one torrent's HTTP sources as a singly linked list of entries, each owning one WebPeer.
 * One mutex guards the list, the counts, the switch and the status text. Entries are reference
 * counted, so a walk can run a source with the lock released. Removal only marks an entry, and
 * purge frees it once no walk holds it, adding its traffic to the base totals. WebBase_Scan brings
 * the list in line with the torrent's reliable list, and WebBase_Process is expected once per
 * engine pass. Process applies the switch, runs each source, sums the rates and purges.
 * WebBase_Attach creates the object, sets its parent and registers PartOps, through which the
 * torrent drives it.
 */
#include "BASE/webbase.h"

#include <cstring>
#include <vector>

#include "BASE/content.h"
#include "BASE/slice.h"
#include "BASE/torrent.h"
#include "BASE/urllist.h"
#include "BASE/webpeer.h"
#include "runtime/vela-core.h"

// Stored in ClassHandle at creation and compared by CHECK_HANDLE at every public entry point.
static const char WebBaseTag[] = "webbase.cpp";

// RefCount is the number of walks holding the entry, and a uint8_t, so hold stops at 255. Removed
// is set once by markRemoved; the entry stays linked, skipped by walks, until purge frees it.
struct WebBaseEntry {
    uint8_t RefCount;
    uint8_t Removed;
    WebPeer* Peer;
    WebBaseEntry* Next;
};

struct WebBase {
    const char* ClassHandle;
    Mutex* Lock; // the entry list, the counts, the switch and the status text
    int Enabled; // as carried out on the engine thread
    int Wanted;  // as last asked for
    // ChunkSelection and RangeLimit are copied into a source only when addSource creates it;
    // sources already in the list keep their earlier settings.
    int ChunkSelection;
    int64_t RangeLimit;
    WebBaseEntry* Head;
    // Entries not marked Removed: addSource adds one, markRemoved takes one away exactly once per
    // entry. Scan compares it to WEBBASE_MAX_SOURCES.
    int ActiveCount;
    // Traffic of entries already purged; WebBase_GetTotals adds the live sources on top. Both are
    // zeroed each time the switch turns on.
    uint64_t BaseRead;
    uint64_t BaseWritten;
    // Written only by sumRates, once per Process pass; the getters copy them under the lock.
    BaseRates ReadRates;
    BaseRates WriteRates;
    char Status[WEBBASE_STATUS_SIZE];
    Base* Parent;
    Content* Data;
};
CLASS_HANDLE_FIRST(WebBase);

// ---- Entries -------------------------------------------------------------------------

static void hold(WebBaseEntry* entry) {
    // A 256th hold would wrap the counter to 0 and let purge free an entry still in use.
    if (entry->RefCount == 255) FATAL("WebBase entry held too often\n");
    entry->RefCount++;
}

static WebBaseEntry* firstLive(WebBaseEntry* entry) {
    while (entry && entry->Removed)
        entry = entry->Next;
    return entry;
}

// Every live entry, held; the lock is not kept while they are used.
static std::vector<WebBaseEntry*> holdAll(WebBase* sources) {
    std::vector<WebBaseEntry*> held;
    MUTEX_LOCK(sources->Lock);
    // Holding under the lock means purge, which frees only unheld entries, cannot free any of
    // these after the unlock.
    for (WebBaseEntry* e = firstLive(sources->Head); e; e = firstLive(e->Next)) {
        hold(e);
        held.push_back(e);
    }
    MUTEX_UNLOCK(sources->Lock);
    return held;
}

// Only lowers the counts; an entry that drops to zero while removed waits for the next purge.
static void releaseAll(WebBase* sources, const std::vector<WebBaseEntry*>& held) {
    MUTEX_LOCK(sources->Lock);
    for (WebBaseEntry* e : held)
        e->RefCount--;
    MUTEX_UNLOCK(sources->Lock);
}

static void markRemoved(WebBase* sources, WebBaseEntry* entry) {
    // Idempotent, so marking an entry twice (by Scan, then by Destroy) still lowers ActiveCount
    // only once.
    if (entry->Removed) return;
    entry->Removed = 1;
    sources->ActiveCount--;
}

// Frees the removed entries nobody holds, keeping their traffic in the totals.
static void purge(WebBase* sources) {
    std::vector<WebPeer*> doomed;
    MUTEX_LOCK(sources->Lock);
    for (WebBaseEntry** link = &sources->Head; *link;) {
        WebBaseEntry* e = *link;
        // Live entries and held ones stay; only removed, unheld entries are freed.
        if (!e->Removed || e->RefCount) {
            link = &e->Next;
            continue;
        }
        BaseTotals totals = {};
        // Only Read and Sent are carried over; the confirmed, corrupt and discarded counts of a
        // freed source are lost from WebBase_GetTotals.
        WebPeer_GetTotals(e->Peer, &totals);
        sources->BaseRead += totals.Read;
        sources->BaseWritten += totals.Sent;
        doomed.push_back(e->Peer);
        *link = e->Next;
        MEMORY_FREE(e, sizeof(WebBaseEntry));
    }
    MUTEX_UNLOCK(sources->Lock);
    // Outside the lock: a source gives its blocks back to the picker, which walks the sources.
    for (WebPeer* peer : doomed)
        WebPeer_Destroy(&peer);
}

static int setAll(WebBase* sources, int state) {
    std::vector<WebBaseEntry*> held = holdAll(sources);
    for (WebBaseEntry* e : held)
        WebPeer_SetState(e->Peer, state);
    releaseAll(sources, held);
    return 1;
}

// ---- Create and delete ---------------------------------------------------------------

int WebBase_Create(WebBase** sources) {
    CHECK_POINTER(sources);
    WebBase* created = MEMORY_NEW(WebBase);
    created->ClassHandle = WebBaseTag;
    Mutex_Create(&created->Lock);
    String_Copy(created->Status, "Initialized", sizeof created->Status);
    *sources = created;
    return 1;
}

void WebBase_Destroy(WebBase** sources) {
    CHECK_POINTER(sources);
    CHECK_HANDLE(*sources, WebBaseTag);
    WebBase* doomed = *sources;
    MUTEX_LOCK(doomed->Lock);
    // Both are cleared so IsEnabled reads 0 at once.
    doomed->Wanted = doomed->Enabled = 0;
    for (WebBaseEntry* e = doomed->Head; e; e = e->Next) {
        if (e->RefCount) {
            Debug_Print("WebBase member instance still in use (%d)\n", (int)e->RefCount);
            if (e->Peer) {
                char url[WEBPEER_URL_SIZE];
                WebPeer_GetURL(e->Peer, url, sizeof url);
                Debug_Print("WebPeer [%s]\n", (const char*)url);
            } else {
                Debug_Print("Null peer [%.8X]\n", (uint32_t)(uintptr_t)e);
            }
        }
        // Every entry is marked and its count cleared, held or not, so the purge below frees all
        // of them.
        markRemoved(doomed, e);
        e->RefCount = 0;
    }
    MUTEX_UNLOCK(doomed->Lock);
    // Called after the unlock because purge takes the lock itself.
    purge(doomed);
    Mutex_Delete(&doomed->Lock);
    *sources = (WebBase*)MEMORY_FREE(doomed, sizeof(WebBase));
}

// ---- Configure -----------------------------------------------------------------------

int WebBase_SetParent(WebBase* sources, Base* base) {
    CHECK_HANDLE(sources, WebBaseTag);
    CHECK_POINTER(base);
    // A base may be set only once; a second call stops the program.
    if (sources->Parent) FATAL("Parent handle already set\n");
    sources->Parent = base;
    sources->Data = Base_GetContent(base);
    return 1;
}

int WebBase_SetEnabled(WebBase* sources, int on) {
    CHECK_HANDLE(sources, WebBaseTag);
    MUTEX_LOCK(sources->Lock);
    // Only the wish is stored; Enabled follows in applySwitch on the next Process, so IsEnabled
    // still reports the old value until then.
    sources->Wanted = on ? 1 : 0;
    MUTEX_UNLOCK(sources->Lock);
    return 1;
}

int WebBase_IsEnabled(WebBase* sources) {
    CHECK_HANDLE(sources, WebBaseTag);
    MUTEX_LOCK(sources->Lock);
    int enabled = sources->Enabled;
    MUTEX_UNLOCK(sources->Lock);
    return enabled;
}

int WebBase_SetChunkSelection(WebBase* sources, int mode) {
    CHECK_HANDLE(sources, WebBaseTag);
    // Written without the lock; it reaches only sources added by later scans.
    sources->ChunkSelection = mode;
    Debug_Print("WebBase chunk selection set to %s\n", Base_ChunkSelectionName(mode));
    return 1;
}

int WebBase_SetRangeLimit(WebBase* sources, int64_t bytes) {
    CHECK_HANDLE(sources, WebBaseTag);
    sources->RangeLimit = bytes;
    return 1;
}

// ---- Scan ----------------------------------------------------------------------------

static int listed(URLList* list, const char* url) {
    // A case-insensitive linear search, so each Scan costs sources times list length in
    // comparisons.
    URLListEntry* entry = nullptr;
    for (int more = URLList_GetFirst(list, &entry); more;
         more = URLList_GetNext(list, entry, &entry)) {
        const char* text = "";
        URLList_GetURL(list, entry, &text);
        if (String_EqualNoCase(text, url)) return 1;
    }
    return 0;
}

static int hasSource(WebBase* sources, const char* url) {
    for (WebBaseEntry* e = firstLive(sources->Head); e; e = firstLive(e->Next)) {
        char own[WEBPEER_URL_SIZE];
        WebPeer_GetURL(e->Peer, own, sizeof own);
        if (String_EqualNoCase(own, url)) return 1;
    }
    return 0;
}

// Only marks; the entries are freed by purge at the end of a Process pass. The caller holds the
// lock.
static void removeUnlisted(WebBase* sources, URLList* list) {
    for (WebBaseEntry* e = firstLive(sources->Head); e; e = firstLive(e->Next)) {
        char url[WEBPEER_URL_SIZE];
        WebPeer_GetURL(e->Peer, url, sizeof url);
        if (listed(list, url)) continue;
        Debug_Print("Removing reliable source [%s]\n", (const char*)url);
        markRemoved(sources, e);
    }
}

// New entries go to the head, start in STARTUP and are counted active at once. The caller holds
// the lock.
static void addSource(WebBase* sources, const char* url, const char* id, int rule) {
    Debug_Print("Adding reliable source [%s] [%s]\n", url, id);
    WebPeer* peer = nullptr;
    WebPeer_Create(&peer);
    WebPeer_SetParent(peer, sources->Parent, sources);
    WebPeer_SetVerbose(peer, 1);
    WebPeer_SetURL(peer, url);
    WebPeer_SetURLRule(peer, rule);
    WebPeer_SetKey(peer, id);
    WebPeer_SetState(peer, WEBPEER_STARTUP);
    WebPeer_SetMode(peer, sources->ChunkSelection);
    WebPeer_SetRangeLimit(peer, sources->RangeLimit);
    WebBaseEntry* entry = MEMORY_NEW(WebBaseEntry);
    entry->Peer = peer;
    entry->Next = sources->Head;
    sources->Head = entry;
    sources->ActiveCount++;
}

int WebBase_Scan(WebBase* sources) {
    CHECK_HANDLE(sources, WebBaseTag);
    URLList* list = nullptr;
    // Without content or a reliable list, nothing changes and 0 is returned.
    if (!sources->Data || !Content_GetReliables(sources->Data, &list)) return 0;
    int count = 0;
    URLList_GetCount(list, &count);
    Debug_Print("Scanning reliable sources (%d)\n", count);
    MUTEX_LOCK(sources->Lock);
    // Removal runs first, so freed slots count toward the limit. With 8 active and 2 of them gone
    // from the list, ActiveCount drops to 6, and 2 new URLs can be added.
    removeUnlisted(sources, list);
    URLListEntry* entry = nullptr;
    for (int more = URLList_GetFirst(list, &entry); more;
         more = URLList_GetNext(list, entry, &entry)) {
        const char *url = "", *id = "";
        int rule = 0;
        URLList_GetURL(list, entry, &url);
        URLList_GetExtra(list, entry, &id);
        URLList_GetCounter(list, entry, &rule);
        // A URL listed twice is added once: addSource links the first copy as a live entry, which
        // hasSource then finds.
        if (hasSource(sources, url)) continue;
        if (sources->ActiveCount >= WEBBASE_MAX_SOURCES) {
            Debug_Print("Reliable source limit reached (%d), skipping [%s]\n",
                        (int)WEBBASE_MAX_SOURCES, url);
            continue;
        }
        // A null extra becomes an empty key.
        addSource(sources, url, id ? id : "", rule);
    }
    MUTEX_UNLOCK(sources->Lock);
    return 1;
}

// ---- Operate -------------------------------------------------------------------------

// Carries out a change of the switch, on the engine thread.
static void applySwitch(WebBase* sources) {
    MUTEX_LOCK(sources->Lock);
    // Read and written under the lock, so a SetEnabled racing with this pass is seen either now or
    // on the next pass.
    int wanted = sources->Wanted, changed = wanted != sources->Enabled;
    sources->Enabled = wanted;
    // Turning on starts the base totals afresh, so totals count from the latest switch-on.
    if (changed && wanted) sources->BaseRead = sources->BaseWritten = 0;
    MUTEX_UNLOCK(sources->Lock);
    if (!changed) return;
    if (wanted) {
        // Called outside the lock, since Scan and setAll take it themselves. STARTUP restarts the
        // sources already present as well as the new ones.
        WebBase_Scan(sources);
        setAll(sources, WEBPEER_STARTUP);
    } else {
        setAll(sources, WEBPEER_SHUTDOWN);
    }
}

static double larger(double a, double b) {
    return a > b ? a : b;
}

// Current and Overall are summed over the held sources. Maximum is the largest of the previous
// peak, any one source's peak and the summed current. Example: previous 100, source peaks 60 and
// 80, current 70+50=120, giving 120.
static void sumRates(WebBase* sources, const std::vector<WebBaseEntry*>& held) {
    BaseRates read = {}, write = {};
    double readPeak = 0, writePeak = 0;
    for (WebBaseEntry* e : held) {
        BaseRates r = {}, w = {};
        WebPeer_GetRates(e->Peer, &r, &w);
        read.Current += r.Current;
        read.Overall += r.Overall;
        write.Current += w.Current;
        write.Overall += w.Overall;
        readPeak = larger(readPeak, r.Maximum);
        writePeak = larger(writePeak, w.Maximum);
    }
    MUTEX_LOCK(sources->Lock);
    read.Maximum = larger(larger(sources->ReadRates.Maximum, readPeak), read.Current);
    write.Maximum = larger(larger(sources->WriteRates.Maximum, writePeak), write.Current);
    sources->ReadRates = read;
    sources->WriteRates = write;
    MUTEX_UNLOCK(sources->Lock);
}

int WebBase_Process(WebBase* sources) {
    CHECK_HANDLE(sources, WebBaseTag);
    // The switch is applied first, so a change takes effect in the same pass.
    applySwitch(sources);
    std::vector<WebBaseEntry*> held = holdAll(sources);
    for (WebBaseEntry* e : held)
        if (!e->Removed) WebPeer_Process(e->Peer);
    sumRates(sources, held);
    releaseAll(sources, held);
    // Purge comes after the release, so sources removed this pass can be freed now.
    purge(sources);
    return 1;
}

int WebBase_AddAvailability(WebBase* sources, int clear, uint8_t* counts, int length,
                            int* saturated) {
    CHECK_HANDLE(sources, WebBaseTag);
    if (saturated) *saturated = 0;
    // A non-positive length returns success without touching counts.
    if (length <= 0) return 1;
    CHECK_POINTER(counts);
    if (clear) memset(counts, 0, (size_t)length);
    int active = 0;
    WebBase_GetActiveCount(sources, &active);
    int full = 0;
    for (int i = 0; i < length; i++) {
        // A count already at 250 or more is left as it is.
        if (counts[i] >= WEBBASE_MAX_AVAILABILITY) continue;
        // Example: 245 with 8 sources gives 253, capped to 250 with saturated set. 242 gives
        // exactly 250, which is not flagged.
        int sum = counts[i] + active;
        if (sum > WEBBASE_MAX_AVAILABILITY) {
            sum = WEBBASE_MAX_AVAILABILITY;
            full = 1;
        }
        counts[i] = (uint8_t)sum;
    }
    if (saturated) *saturated = full;
    return 1;
}

int WebBase_CloseOthers(WebBase* sources, WebPeer* except, const char* reason) {
    CHECK_HANDLE(sources, WebBaseTag);
    CHECK_POINTER(reason);
    std::vector<WebBaseEntry*> held = holdAll(sources);
    for (WebBaseEntry* e : held)
        if (e->Peer != except) WebPeer_Close(e->Peer, reason);
    releaseAll(sources, held);
    return 1;
}

static char stateLetter(int state) {
    switch (state) {
    case WEBPEER_INACTIVE:
        return 'I';
    case WEBPEER_STARTUP:
        return 'S';
    case WEBPEER_CONTACT:
        return 'C';
    case WEBPEER_GOOD:
        return 'G';
    case WEBPEER_SHUTDOWN:
        return 'X';
    case WEBPEER_FAILURE:
        return 'F';
    case WEBPEER_CLOSE:
        return 'D';
    default:
        return '?';
    }
}

int WebBase_GetStateLetters(WebBase* sources, char* text, int capacity) {
    CHECK_HANDLE(sources, WebBaseTag);
    CHECK_POINTER(text);
    // Room for 300 letters plus "..." and its terminator (304 bytes); a smaller buffer returns 0
    // and is not written.
    if (capacity < WEBBASE_STATE_LINE + 4) return 0;
    text[0] = 0;
    int length = 0;
    std::vector<WebBaseEntry*> held = holdAll(sources);
    for (WebBaseEntry* e : held) {
        // Each source adds two characters, so after 150 sources length is 300 and "..." with its
        // terminator ends the line.
        if (length >= WEBBASE_STATE_LINE) {
            memcpy(text + length, "...", 4);
            break;
        }
        int state = WEBPEER_INACTIVE;
        WebPeer_GetState(e->Peer, &state);
        text[length++] = ' ';
        text[length++] = stateLetter(state);
        text[length] = 0;
    }
    releaseAll(sources, held);
    return 1;
}

int WebBase_LogStates(WebBase* sources) {
    CHECK_HANDLE(sources, WebBaseTag);
    int count = 0;
    WebBase_GetActiveCount(sources, &count);
    // Nothing is logged while no source is active.
    if (count == 0) return 1;
    char letters[WEBBASE_STATE_LINE + 8];
    WebBase_GetStateLetters(sources, letters, sizeof letters);
    char name[11] = "", full[CONTENT_TEXT_SIZE] = "";
    if (sources->Data) Content_GetName(sources->Data, full, sizeof full);
    // Cut to 10 characters to fit the %10s column.
    String_Copy(name, full, sizeof name);
    BaseRates read = {};
    WebBase_GetReadRates(sources, &read);
    // Rates are shown in whole kilobytes per second, by integer division.
    Debug_Print("%10s:         Web = D:%4d/%4d      [%3d    :%s]\n", (const char*)name,
                (int)(read.Overall / 1024), (int)(read.Current / 1024), count,
                (const char*)letters);
    return 1;
}

// ---- Walking -------------------------------------------------------------------------

int WebBase_First(WebBase* sources, WebBaseEntry** entry) {
    CHECK_HANDLE(sources, WebBaseTag);
    CHECK_POINTER(entry);
    MUTEX_LOCK(sources->Lock);
    *entry = firstLive(sources->Head);
    if (*entry) hold(*entry);
    MUTEX_UNLOCK(sources->Lock);
    return *entry ? 1 : 0;
}

int WebBase_Next(WebBase* sources, WebBaseEntry* entry, WebBaseEntry** next) {
    CHECK_HANDLE(sources, WebBaseTag);
    CHECK_POINTER(entry);
    CHECK_POINTER(next);
    MUTEX_LOCK(sources->Lock);
    *next = firstLive(entry->Next);
    if (*next) hold(*next);
    // The next entry is held before the passed one is released, under one lock, so the walk can
    // never stand on a freed entry. The check stops the count going below zero.
    if (entry->RefCount) entry->RefCount--;
    MUTEX_UNLOCK(sources->Lock);
    return *next ? 1 : 0;
}

int WebBase_Release(WebBase* sources, WebBaseEntry* entry) {
    CHECK_HANDLE(sources, WebBaseTag);
    CHECK_POINTER(entry);
    MUTEX_LOCK(sources->Lock);
    if (entry->RefCount) entry->RefCount--;
    MUTEX_UNLOCK(sources->Lock);
    return 1;
}

// Takes no lock; the entry must be held by the caller.
int WebBase_GetPeer(WebBase* sources, WebBaseEntry* entry, WebPeer** peer) {
    CHECK_HANDLE(sources, WebBaseTag);
    CHECK_POINTER(entry);
    CHECK_POINTER(peer);
    *peer = entry->Peer;
    return *peer ? 1 : 0;
}

// ---- Figures -------------------------------------------------------------------------

int WebBase_GetConnectionCounts(WebBase* sources, int64_t* incoming, int64_t* outgoing) {
    CHECK_HANDLE(sources, WebBaseTag);
    CHECK_POINTER(incoming);
    CHECK_POINTER(outgoing);
    int active = 0;
    WebBase_GetActiveCount(sources, &active);
    *incoming = 0;
    *outgoing = active;
    return 1;
}

int WebBase_GetTotals(WebBase* sources, BaseTotals* totals) {
    CHECK_HANDLE(sources, WebBaseTag);
    CHECK_POINTER(totals);
    MUTEX_LOCK(sources->Lock);
    *totals = {};
    totals->Read = sources->BaseRead;
    totals->Sent = sources->BaseWritten;
    // Walks every linked entry, removed ones included, since they are not yet in the base totals.
    for (WebBaseEntry* e = sources->Head; e; e = e->Next) {
        BaseTotals one = {};
        WebPeer_GetTotals(e->Peer, &one);
        totals->Read += one.Read;
        totals->Sent += one.Sent;
        totals->Confirmed += one.Confirmed;
        totals->Corrupt += one.Corrupt;
        totals->Discarded += one.Discarded;
    }
    MUTEX_UNLOCK(sources->Lock);
    return 1;
}

int WebBase_GetReadRates(WebBase* sources, BaseRates* rates) {
    CHECK_HANDLE(sources, WebBaseTag);
    CHECK_POINTER(rates);
    MUTEX_LOCK(sources->Lock);
    *rates = sources->ReadRates;
    MUTEX_UNLOCK(sources->Lock);
    return 1;
}

int WebBase_GetWriteRates(WebBase* sources, BaseRates* rates) {
    CHECK_HANDLE(sources, WebBaseTag);
    CHECK_POINTER(rates);
    MUTEX_LOCK(sources->Lock);
    *rates = sources->WriteRates;
    MUTEX_UNLOCK(sources->Lock);
    return 1;
}

int WebBase_GetActiveCount(WebBase* sources, int* count) {
    CHECK_HANDLE(sources, WebBaseTag);
    CHECK_POINTER(count);
    MUTEX_LOCK(sources->Lock);
    *count = sources->ActiveCount;
    MUTEX_UNLOCK(sources->Lock);
    return 1;
}

int WebBase_GetStatus(WebBase* sources, char* buffer, int size) {
    CHECK_HANDLE(sources, WebBaseTag);
    CHECK_POINTER(buffer);
    MUTEX_LOCK(sources->Lock);
    int copied = String_Copy(buffer, sources->Status, size);
    MUTEX_UNLOCK(sources->Lock);
    return copied;
}

// ---- The torrent's part --------------------------------------------------------------

static WebBase* of(void* part) {
    return static_cast<WebBase*>(part);
}

// Position counts live entries only. Past the last one, 0 is returned and connection is untouched,
// which ends the caller's loop. The lock stays held during the WebPeer calls.
static int partConnection(void* part, int position, BaseConnection* connection) {
    WebBase* sources = of(part);
    MUTEX_LOCK(sources->Lock);
    WebBaseEntry* e = firstLive(sources->Head);
    for (int at = 0; e && at < position; at++)
        e = firstLive(e->Next);
    if (e) {
        *connection = {};
        int state = WEBPEER_INACTIVE;
        WebPeer_GetState(e->Peer, &state);
        connection->Handle = e->Peer;
        WebPeer_GetRequests(e->Peer, &connection->Requests);
        connection->Good = state == WEBPEER_GOOD;
        connection->Transport = e->Peer;
    }
    MUTEX_UNLOCK(sources->Lock);
    return e != nullptr;
}

// Counts a checked piece for the source that delivered it, if it is still here.
static int partPieceVerified(void* part, int index, int result, int kind, uint64_t serial) {
    // Results for other parts are ignored but reported as handled.
    if (kind != BASE_PART_WEB) return 1;
    WebBase* sources = of(part);
    MUTEX_LOCK(sources->Lock);
    for (WebBaseEntry* e = firstLive(sources->Head); e; e = firstLive(e->Next)) {
        uint64_t own = 0;
        // The serial picks the source that submitted the piece; if that source was purged
        // meanwhile, the result is dropped.
        if (WebPeer_GetSerial(e->Peer, &own) && own == serial)
            WebPeer_NoteVerified(e->Peer, index, result);
    }
    MUTEX_UNLOCK(sources->Lock);
    return 1;
}

// Slots follow the order of BasePartOps; null slots are operations this part does not provide.
static const BasePartOps PartOps = {
    [](void** part) {
        WebBase* sources = of(*part);
        WebBase_Destroy(&sources);
        *part = nullptr;
    },
    [](void* part) { return WebBase_Process(of(part)); },
    [](void* part, int on) { return WebBase_SetEnabled(of(part), on); },
    [](void* part, int order) { return WebBase_SetChunkSelection(of(part), order); },
    nullptr,
    [](void* part, int64_t* incoming, int64_t* outgoing) {
        return WebBase_GetConnectionCounts(of(part), incoming, outgoing);
    },
    nullptr,
    nullptr,
    [](void* part, BaseTotals* totals) { return WebBase_GetTotals(of(part), totals); },
    [](void* part, BaseRates* rates) { return WebBase_GetReadRates(of(part), rates); },
    [](void* part, BaseRates* rates) { return WebBase_GetWriteRates(of(part), rates); },
    [](void* part, uint8_t* counts, int pieceCount) {
        int saturated = 0;
        // Clear is 1, so each piece's count becomes just the active-source count, capped at 250.
        int done = WebBase_AddAvailability(of(part), 1, counts, pieceCount, &saturated);
        if (saturated) Debug_Print("Reliable source availability saturated\n");
        return done;
    },
    [](void* part) { return WebBase_LogStates(of(part)); },
    partConnection,
    nullptr,
    nullptr,
    [](void*, void* connection, const char* reason, int) {
        // The connection is the WebPeer that partConnection handed out as Transport.
        return WebPeer_Close(static_cast<WebPeer*>(connection), reason);
    },
    nullptr,
    nullptr,
    partPieceVerified,
};

const BasePartOps* WebBase_PartOps(void) {
    return &PartOps;
}

// If attaching fails, the new object is destroyed, 0 is returned and *sources is left as it was;
// sources may be null.
int WebBase_Attach(Base* base, WebBase** sources) {
    CHECK_POINTER(base);
    WebBase* created = nullptr;
    WebBase_Create(&created);
    WebBase_SetParent(created, base);
    if (!Base_AttachPart(base, BASE_PART_WEB, &PartOps, created)) {
        WebBase_Destroy(&created);
        return 0;
    }
    if (sources) *sources = created;
    return 1;
}
