// WebBase: the HTTP sources of one torrent.
//
// Each torrent's Base holds one WebBase as its HTTP-source part; it holds one
// WebPeer per reliable source of the torrent (at most WEBBASE_MAX_SOURCES).
// When the torrent runs with reliable sources allowed, the sources are
// (re)scanned from the torrent's list and started; when it stops they shut
// down. Switching on and off is only recorded by the caller's thread and
// carried out by the next WebBase_Process on the engine thread, which also
// drives every source, sums the rates and frees removed sources.
//
// Entries are reference counted: a walk holds the entry it is on, so the
// list lock is never held while a source works (a source asks the picker,
// which walks the sources too). An entry marked for removal is skipped by
// walks and freed once nobody holds it; its traffic is carried over into the
// base totals.
#pragma once
#include <cstdint>

struct Base;
struct BasePartOps;
struct BaseRates;
struct BaseTotals;
struct WebBase;
struct WebBaseEntry;
struct WebPeer;

enum {
    WEBBASE_STATUS_SIZE = 320,
    WEBBASE_MAX_SOURCES = 8,  // active sources of one torrent
    WEBBASE_STATE_LINE = 300, // letters kept before "..."
    WEBBASE_MAX_AVAILABILITY = 250,
};

// ---- Create and delete ----------------------------------------------------------

int WebBase_Create(WebBase** sources);
void WebBase_Destroy(WebBase** sources);
// Creates the torrent's WebBase and attaches it as its HTTP-source part.
int WebBase_Attach(Base* base, WebBase** sources);
// The operations the torrent calls on its HTTP-source part.
const BasePartOps* WebBase_PartOps(void);

// ---- Configure ------------------------------------------------------------------

// Once; a second parent is a programming error.
int WebBase_SetParent(WebBase* sources, Base* base);
// Recorded at once, carried out by the next WebBase_Process.
int WebBase_SetEnabled(WebBase* sources, int on);
int WebBase_IsEnabled(WebBase* sources);
int WebBase_SetChunkSelection(WebBase* sources, int mode);
// The longest range request of the sources made from now on (0: by their rate).
int WebBase_SetRangeLimit(WebBase* sources, int64_t bytes);

// ---- Operate --------------------------------------------------------------------

// Brings the sources in line with the torrent's reliable-source list.
int WebBase_Scan(WebBase* sources);
// Once per pass of the engine loop, on the engine thread.
int WebBase_Process(WebBase* sources);
// Adds the number of active sources to each piece's count (one byte per
// piece); counts stop at 250 and *saturated (may be null) tells when one did.
int WebBase_AddAvailability(WebBase* sources, int clear, uint8_t* counts, int length,
                            int* saturated);
// Closes every source but `except` with `reason`.
int WebBase_CloseOthers(WebBase* sources, WebPeer* except, const char* reason);
int WebBase_LogStates(WebBase* sources);

// ---- Walking --------------------------------------------------------------------

// Each entry handed out is held; WebBase_Next releases the one passed in.
int WebBase_First(WebBase* sources, WebBaseEntry** entry);
int WebBase_Next(WebBase* sources, WebBaseEntry* entry, WebBaseEntry** next);
int WebBase_Release(WebBase* sources, WebBaseEntry* entry);
int WebBase_GetPeer(WebBase* sources, WebBaseEntry* entry, WebPeer** peer);

// ---- Figures --------------------------------------------------------------------

int WebBase_GetConnectionCounts(WebBase* sources, int64_t* incoming, int64_t* outgoing);
int WebBase_GetTotals(WebBase* sources, BaseTotals* totals);
int WebBase_GetReadRates(WebBase* sources, BaseRates* rates);
int WebBase_GetWriteRates(WebBase* sources, BaseRates* rates);
int WebBase_GetActiveCount(WebBase* sources, int* count);
// The status letters of the sources, separated by spaces ("..." after 300).
int WebBase_GetStateLetters(WebBase* sources, char* text, int capacity);
int WebBase_GetStatus(WebBase* sources, char* buffer, int size);
