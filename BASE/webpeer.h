// WebPeer: one HTTP source of a torrent, fetching pieces like a peer that
// has every piece.
//
// A source takes a piece (or the blocks of a partly fetched one) from the
// piece picker and adds the pieces beside it, forward and then backward,
// while they are wanted, missing and held by no other connection, source or
// list of the picker: a run of up to WEBPEER_RANGE_LIMIT bytes, about two
// seconds at the source's measured rate (1 MiB before it is known). Each
// request asks for the consecutive outstanding blocks at the head of the run
// in one range of one file, over a kept connection; a run that crosses a file
// boundary takes one request per file. Blocks are written through the
// content as soon as their bytes are in and each piece is verified once its
// last block is written. While an answer's body arrives, the next run's
// request goes out on the same connection (taking more work from the picker
// when the run is used up), so no round trip passes between two answers.
// Positions are taken from the file offsets, so zero-length files are passed
// over and pieces that span files land where they belong. Pad files are never
// asked for: their bytes are zeros, filled in by the source itself.
//
// In a multi-file torrent, a file the server refuses (a 4xx answer) more
// than WEBPEER_MAX_FAILURES times in a row waits an hour, its pieces no
// longer offered by this source, while the other files go on; other failures
// count against the source as a whole.
//
// A server that answers a range with the whole file turns the source to
// "Sequential": whole files without ranges, their bytes cut into pieces by
// their place in the content as they stream; bytes the source does not need
// are dropped. Request paths are percent-encoded segment by segment; a
// redirect whose final URL ends with the requested path moves the source's
// base URL to the new server.
//
// States: "Startup" prepares the request object, "Contact" picks the work and
// starts one request, "Good" drives it, "Shutdown" closes the connection,
// "Failure" waits for its retry delay (30 s when pieces ran out, an hour after
// more than three failed requests in a row, never when 0), "Close" stays.
// Blocks still outstanding in "Failure" or "Close" go back to the picker.
//
// A source is driven only from the engine thread (through its WebBase); the
// getters may be called from others.
#pragma once
#include <cstdint>

#include "runtime/vela-str.h"

struct Base;
struct BaseRates;
struct BaseTotals;
struct SliceQueue;
struct WebBase;
struct WebPeer;

enum WebPeerState {
    WEBPEER_INACTIVE = 0,
    WEBPEER_STARTUP = 1,
    WEBPEER_CONTACT = 2,
    WEBPEER_GOOD = 3,
    WEBPEER_SHUTDOWN = 4,
    WEBPEER_FAILURE = 10,
    WEBPEER_CLOSE = 11,
};

// How a request URL is made from the source's URL and a file.
enum WebPeerURLRule {
    WEBPEER_URL_APPEND_PATH = 0, // URL + the file's path
    WEBPEER_URL_NAMED = 1,       // URL + "/" + torrent name (+ "/" + path when multi-file)
    WEBPEER_URL_FILE = 2,        // the URL names the one file itself
};

enum {
    WEBPEER_STATUS_SIZE = 320,
    WEBPEER_URL_SIZE = 2048, // a request URL, terminator included
    WEBPEER_KEY_SIZE = 80,
    WEBPEER_MAX_FAILURES = 3,         // failed requests in a row retried at once
    WEBPEER_REDIRECT_LIMIT = 5,       // redirects one request follows
    WEBPEER_EMPTY_RETRY_SECONDS = 30, // no piece left while bytes are missing
    WEBPEER_FAILED_RETRY_SECONDS = 3600,
    WEBPEER_RANGE_LIMIT = 16 * 1024 * 1024, // bytes of one range request at most
};

// Counts of one source.
struct WebPeerCounters {
    int PiecesConfirmed;
    int PiecesCorrupt;
    int PiecesDiscarded;
    int Errors;
    int Failures;       // consecutive failed requests
    int FailedRequests; // every failed request
    int Requests;       // requests started
};

// ---- Create and delete ----------------------------------------------------------

int WebPeer_Create(WebPeer** peer);
// Closes the connection and gives outstanding blocks back to the picker.
void WebPeer_Destroy(WebPeer** peer);

// ---- Configure ------------------------------------------------------------------

// Once; `sources` (may be null) is the WebBase the source belongs to.
int WebPeer_SetParent(WebPeer* peer, Base* base, WebBase* sources);
int WebPeer_SetVerbose(WebPeer* peer, int verbose);
// 0 when the URL does not fit.
int WebPeer_SetURL(WebPeer* peer, const char* url);
int WebPeer_GetURL(WebPeer* peer, char* buffer, int size);
int WebPeer_SetURLRule(WebPeer* peer, int rule);
int WebPeer_SetKey(WebPeer* peer, const char* key);
// 0 "Sequential" (whole files), any other piece order: range requests.
int WebPeer_SetMode(WebPeer* peer, int mode);
int WebPeer_GetMode(WebPeer* peer, int* mode);
// The longest range request (0: by the source's rate, up to WEBPEER_RANGE_LIMIT).
int WebPeer_SetRangeLimit(WebPeer* peer, int64_t bytes);
int WebPeer_SetState(WebPeer* peer, int state);
int WebPeer_GetState(WebPeer* peer, int* state);
int WebPeer_GetSerial(WebPeer* peer, uint64_t* serial);
// A piece this source delivered was checked (a ContentPieceResult).
int WebPeer_NoteVerified(WebPeer* peer, int index, int result);

// ---- Operate --------------------------------------------------------------------

// One step of the source's state machine; never blocks.
int WebPeer_Process(WebPeer* peer);
// Closes the connection with a reason and enters "Failure" (nothing when
// already in "Failure" or "Close").
int WebPeer_Close(WebPeer* peer, const char* reason);
int WebPeer_MessageList(WebPeer* peer, const char* format, const FormatArg* args, int count);
template <typename... Values>
inline int WebPeer_Message(WebPeer* peer, const char* format, const Values&... values) {
    const FormatArg args[sizeof...(Values) + 1] = {FormatArg_Make(values)..., FormatArg{}};
    return WebPeer_MessageList(peer, format, args, (int)sizeof...(Values));
}

// ---- Query ----------------------------------------------------------------------

// "Inactive", "Startup", "Contact", "Good", "Shutdown", "Failure", "Close", else "Unknown".
const char* WebPeer_StateName(int state);
int WebPeer_GetTotals(WebPeer* peer, BaseTotals* totals);
// The connection's rates (negative values count as 0).
int WebPeer_GetRates(WebPeer* peer, BaseRates* read, BaseRates* write);
int WebPeer_GetCounters(WebPeer* peer, WebPeerCounters* counters);
int WebPeer_GetRetryDelay(WebPeer* peer, double* seconds);
// The blocks outstanding from this source (owned by the source).
int WebPeer_GetRequests(WebPeer* peer, SliceQueue** queue);
int WebPeer_GetStatus(WebPeer* peer, char* buffer, int size, int* count);
