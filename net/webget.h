// HTTP client: one request at a time over plain http://, HTTP/1.0 or 1.1,
// GET, POST and HEAD, with retries, time-outs, redirects, chunked bodies,
// cookies, extra headers, a proxy, basic authentication and byte ranges.
//
// A request walks through numbered phases (Queued, Startup, Reset, Lookup,
// Connect, Request, Header, Body, Retry, Evaluate, Cleanup, Done; a new
// object is Idle). In blocking mode WebGet_Process runs the request to its
// end; otherwise each call does one step and never waits, so one thread can
// drive many objects: the name lookup runs on a helper thread, the socket is
// non-blocking and polled. A failed attempt (lookup, connect, send, read,
// silence longer than the time-out) is retried after the retry delay until
// the attempts are used up; a redirect (301, 302, 303, 307, 308) starts a new
// attempt without using one up, within a hop limit. A 303 turns a POST into
// a GET without its body; the others repeat the request as it was.
//
// Status is an HTTP status from the server or one of the client's own codes
// 950 to 959 (WEBGET_STATUS_*). A request succeeds when the answer is 2xx and
// its body arrived complete and was accepted, however the bytes were split.
// The body is kept in memory (up to a limit, 959 beyond it) unless a data
// callback takes it; the response header is limited to 64 KiB (959 too).
// Bytes beyond the announced length are never delivered, and chunked framing
// wins over a length.
//
// Cookies from Set-Cookie headers live as long as the object and go back only
// to the host they came from or to the domain they name when that domain
// covers the host on a dot boundary; secure cookies are never sent. Extra
// headers replace built-in lines of the same name (an empty value drops the
// line) or follow them. With persistent on, a connection stays open between
// requests to the same host while the server keeps it alive; when the server
// closed it meanwhile, the request goes out again at once on a new one.
#pragma once
#include <cstdint>

struct WebGet;
struct Socket;

// Phases
enum {
    WEBGET_PHASE_QUEUED = 1,
    WEBGET_PHASE_STARTUP = 2,
    WEBGET_PHASE_RESET = 3,
    WEBGET_PHASE_LOOKUP = 4,
    WEBGET_PHASE_CONNECT = 5,
    WEBGET_PHASE_REQUEST = 6,
    WEBGET_PHASE_HEADER = 7,
    WEBGET_PHASE_BODY = 8,
    WEBGET_PHASE_RETRY = 9,
    WEBGET_PHASE_EVALUATE = 10,
    WEBGET_PHASE_CLEANUP = 11,
    WEBGET_PHASE_DONE = 12,
    WEBGET_PHASE_IDLE = 13,
};

// Methods
enum {
    WEBGET_METHOD_GET = 1,
    WEBGET_METHOD_POST = 2,
    WEBGET_METHOD_HEAD = 3,
};

// The client's own status codes
enum {
    WEBGET_STATUS_CONNECT = 950,   // "Unable to connect"
    WEBGET_STATUS_DNS = 951,       // "No DNS entry found for host"
    WEBGET_STATUS_TRANSPORT = 952, // "Unable to establish transport"
    WEBGET_STATUS_SOCKET = 953,    // "Socket error"
    WEBGET_STATUS_RANGE = 954,     // "Byte range failure"
    WEBGET_STATUS_CHUNKED = 955,   // "Chunked error"
    WEBGET_STATUS_ABORT = 956,     // "User abort"
    WEBGET_STATUS_REDIRECT = 957,  // "Blocked redirection"
    WEBGET_STATUS_RESET = 958,     // "Reset"
    WEBGET_STATUS_SIZE = 959,      // "Exceeded size limit"
};

enum {
    WEBGET_URL_SIZE = 2048,
    WEBGET_NAME_SIZE = 512,
    WEBGET_HEADER_LIMIT = 65536,                  // bytes of a response header
    WEBGET_DEFAULT_BODY_LIMIT = 64 * 1024 * 1024, // bytes of a body kept in memory
    WEBGET_DEFAULT_REDIRECT_LIMIT = 10,
};

// Receives body bytes where they lie in the body buffer. Returns 1 and sets
// *ok to 1 to accept them; anything else aborts the request (956).
typedef int (*WebGetDataCallback)(WebGet* webget, void* context, uint8_t* data, int length,
                                  int* ok);
// Called once the response header is read (status, headers and file name can
// be queried); 0 refuses the response (956).
typedef int (*WebGetContentCallback)(WebGet* webget, void* context);

// ---- Create and delete ---------------------------------------------------------------

int WebGet_Create(WebGet** out);
void WebGet_Destroy(WebGet** webget);

// ---- Configure ------------------------------------------------------------------------

int WebGet_SetVerbose(WebGet* webget, int on);
int WebGet_SetBlocking(WebGet* webget, int on);
// On sets version 1.1.
int WebGet_SetPersistent(WebGet* webget, int on);
// A version below 1.1 turns persistent off.
int WebGet_SetVersion(WebGet* webget, double version);
int WebGet_SetMethod(WebGet* webget, int method);
int WebGet_SetAttempts(WebGet* webget, int attempts);
int WebGet_SetRetryDelay(WebGet* webget, int seconds);
int WebGet_SetTimeout(WebGet* webget, int seconds);
// Empty or null: direct connections. A proxy URL may carry user:password@.
int WebGet_SetProxy(WebGet* webget, const char* proxyUrl);
// Either absent clears them.
int WebGet_SetCredentials(WebGet* webget, const char* user, const char* password);
// For the next request only; both 0: no range, last 0: from `first` to the end.
int WebGet_SetRange(WebGet* webget, uint64_t first, uint64_t last);
// A body for the next POST only; the bytes are not copied and must outlive it.
int WebGet_SetPostData(WebGet* webget, const void* data, int length);
// Replaces the value of an extra header of the same name (any case), else
// appends one. Names and values holding control characters are refused.
int WebGet_AddHeader(WebGet* webget, const char* name, const char* value);
int WebGet_ClearHeaders(WebGet* webget);
// Null callbacks restore the defaults (keep the body, accept any response).
int WebGet_SetDataCallback(WebGet* webget, WebGetDataCallback callback, void* context);
int WebGet_SetContentCallback(WebGet* webget, WebGetContentCallback callback, void* context);
// Most bytes of a body kept in memory (0: the default).
int WebGet_SetBodyLimit(WebGet* webget, uint64_t bytes);
// Most redirects one request follows (0: the default).
int WebGet_SetRedirectLimit(WebGet* webget, int hops);

// ---- Operate ---------------------------------------------------------------------------

// Queues a request for the URL ("http://" is put in front without a scheme).
// A URL that is too long or holds control characters is refused, and the
// object stays as it was.
int WebGet_SetURL(WebGet* webget, const char* url);
// Blocking: runs the request and returns 0 with *success. Non-blocking: one
// step; 1 while the request goes on, 0 from the call that ends it. After the
// end: 0 with *success 0, and a kept connection idle too long is closed.
int WebGet_Process(WebGet* webget, int* success);
// Blocking GET of `url` into memory, at most `limit` body bytes (0: the
// default limit); the body is then read with WebGet_GetBody.
int WebGet_Fetch(WebGet* webget, const char* url, uint64_t limit, int* success);
// While the current answer's body arrives on a kept connection, sends the
// next GET (to `url`, bytes first..last; both 0: no range) on it, so that its
// answer follows without a round trip between them. The caller then makes
// that request as usual once the current one has ended; it takes up the
// request sent ahead when it asks the same, else it goes out on a new
// connection. 0 when the connection cannot carry it now (a persistent object,
// a plain GET that was not redirected, an answer of known length that the
// server keeps the connection after).
int WebGet_Pipeline(WebGet* webget, const char* url, uint64_t first, uint64_t last);
// Closes the connection when forced or when the object is not persistent.
int WebGet_Close(WebGet* webget, int force);
// Parses a response header from the caller's bytes (up to "\r\n\r\n" or
// "\n\n") so that the status and headers can be queried.
int WebGet_ParseHeader(WebGet* webget, const void* data, int64_t length);

// ---- Query -------------------------------------------------------------------------------

int WebGet_GetPhase(WebGet* webget, int* phase);
int WebGet_GetStatus(WebGet* webget, int* status);
int WebGet_GetStatusText(WebGet* webget, char* text, int capacity);
// The body and its length; a zero byte follows it.
int WebGet_GetBody(WebGet* webget, const uint8_t** data, uint64_t* length);
// 1 when the header exists and is not empty.
int WebGet_GetHeader(WebGet* webget, const char* name, char* value, int capacity);
int WebGet_GetFileName(WebGet* webget, char* name, int capacity);
// The URL after redirects.
int WebGet_GetURL(WebGet* webget, char* url, int capacity);
int WebGet_RangesHonoured(WebGet* webget);
int WebGet_GetContentLength(WebGet* webget, uint64_t* length, int* known);
int WebGet_GetServerAddress(WebGet* webget, uint8_t address[4]);
int WebGet_GetLocalAddress(WebGet* webget, uint8_t address[4]);
int WebGet_GetSocket(WebGet* webget, Socket** socket);
int WebGet_GetCookieCount(WebGet* webget, int* count);
int WebGet_GetTransferTime(WebGet* webget, double* seconds);
int WebGet_GetTotalTime(WebGet* webget, double* seconds);
// Phases below Idle that have been left.
int WebGet_GetPhaseTime(WebGet* webget, int phase, double* seconds);
const char* WebGet_PhaseName(int phase);

// ---- Text helpers --------------------------------------------------------------------------

// Percent-encoding for query strings: letters, digits and "*-.@_" stay, a
// space becomes "+", other bytes "%XX". Needs 3 * length + 1 characters;
// fails with an empty text when `capacity` is smaller.
int WebGet_Escape(const void* data, int length, char* text, int capacity);
// Spaces become "%20", and backslashes before the query "/"; 0 (and an empty
// text) when the result does not fit.
int WebGet_EscapeSpaces(const char* text, char* out, int capacity);
// The value of `name` (any case) in a list "name=value; name=value".
int WebGet_FindAttribute(WebGet* webget, const char* list, const char* name, char* value,
                         int capacity);
