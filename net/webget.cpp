/*
 * Fetches one URL at a time over HTTP, driven by a phase machine. WebGet_SetURL queues a request,
 * and WebGet_Process runs step(), which dispatches on `phase` through startup, reset, lookup,
 * connect, request, header, body, evaluate and cleanup. A failure that may be tried again goes to
 * the Retry phase, which leads back to startStep until maxAttempts is used up. In blocking mode
 * Process loops and waits on the socket between steps; otherwise each call runs one step and
 * returns 1 while the request is under way. The header buffer holds the outgoing request and then
 * the response header, and the body buffer collects received bytes, decoding chunked answers in
 * place. Cookies, extra headers and a kept connection outlive each request, and WebGet_Pipeline
 * can send the next request ahead on that connection.
 */
#include "net/webget.h"

#include <cstring>
#include <string>

#include "net/socket.h"
#include "net/url.h"
#include "runtime/base64.h"
#include "runtime/thread.h"
#include "runtime/vela-core.h"

// Stored in ClassHandle at creation and checked by CHECK_HANDLE in every public call.
static const char WebGetTag[] = "webget.cpp";

enum {
    BUFFER_STEP = 10240,    // initial size of both buffers, and the free room kept for a read
    CALLBACK_READ = 262144, // bytes read at once for a data callback, which takes them in place
    COOKIE_LIMIT = 300,     // cookies one object keeps
    CHUNK_LINE_LIMIT = 12,  // a chunk-size line with the bytes ending the chunk before it
    TRAILER_LIMIT = 65536,  // bytes of trailer lines after the last chunk
    BLOCKING_WAIT_MS = 100, // longest wait of the blocking loop on the socket
    // Sizes phaseStart and phaseDuration and bounds WebGet_PhaseName, whose table holds exactly
    // this many names.
    PHASE_COUNT = 14,
};

// Sent as the User-Agent line of every request unless an extra header of that name replaces it in
// addLine.
static const char UserAgent[] = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)";

// Every field has a fixed size. storeCookie refuses a cookie with any part that would not fit, so
// the copies into it are never cut. `domain` is kept in lower case and without a leading dot.
struct Cookie {
    char name[512];
    char value[1024];
    char path[512];
    char domain[512];
    int secure;
    int hostOnly; // no domain attribute: only the host that set it gets it back
};

// A header added by WebGet_AddHeader. buildRequest clears `used` on every entry and addLine sets
// it when the entry replaced a built-in line, so the closing loop adds only the entries not yet
// written. An empty value writes no line at all.
struct ExtraHeader {
    char name[512];
    char value[512];
    int used;
};

// `length` is the meaningful prefix of `capacity` allocated bytes. Bytes past `length` may still
// matter, because chunked decoding keeps undecoded input there.
struct Buffer {
    uint8_t* data;
    int64_t capacity;
    int64_t length;
};

// Where the chunk decoder stands
enum { CHUNK_SIZE, CHUNK_DATA, CHUNK_DATA_END, CHUNK_TRAILER, CHUNK_DONE };

// What the blocking loop waits for after a step
enum { WANT_NOTHING, WANT_TIME, WANT_READ, WANT_WRITE };

// All state of one fetcher. Settings, cookies, extra headers and the connection last across
// requests, while clearResponse resets the per-answer fields at the start of each attempt.
struct WebGet {
    const char* ClassHandle;

    // Settings
    int verbose;
    // When set, WebGet_Process loops until the request is done. WebGet_Create sets it by default.
    int blocking;
    // Ask for Keep-Alive and reuse the connection for the next request to the same host.
    // WebGet_SetPersistent raises `version` to 1.1, and a version below 1.1 clears this flag.
    int persistent;
    double version;
    // The configured method. requestMethod is copied from it at queue time and may change during
    // redirects.
    int method;
    int requestMethod; // the method of the request under way (a 303 makes it GET)
    // startStep ends the request once `attempt` reaches this. A redirect resets `attempt` to 0, so
    // each hop gets the full count.
    int maxAttempts;
    // Seconds that must pass after the start of one attempt before the next one starts.
    int retryDelay;
    // Seconds allowed for a lookup, a connect, a silent socket during a transfer and an idle kept
    // connection.
    int timeout;
    char proxy[512];
    char credentials[512];
    char proxyCredentials[512];
    // Both zero means no Range line. A zero `rangeLast` asks for everything from `rangeFirst` on.
    // forgetRequestData clears both after every request.
    uint64_t rangeFirst;
    uint64_t rangeLast;
    // Only the pointer is stored: the bytes are read from the caller's memory while the request is
    // sent, and forgetRequestData drops the pointer when the request ends.
    const uint8_t* postData;
    int postLength;
    WebGetDataCallback dataCallback;
    void* dataContext;
    WebGetContentCallback contentCallback;
    void* contentContext;
    // Bytes of body kept in memory. It applies only when no data callback takes the bytes.
    uint64_t bodyLimit;
    int redirectLimit;

    // Request
    char requestUrl[WEBGET_URL_SIZE];
    // Scheme, host and path of currentUrl up to its last "/". redirectTarget puts a relative
    // Location after it.
    char base[WEBGET_URL_SIZE];
    // The URL being fetched, which a redirect replaces. attemptUrl holds its value at the start of
    // the attempt, so redirect can detect a hop to the same place.
    char currentUrl[WEBGET_URL_SIZE];
    char attemptUrl[WEBGET_URL_SIZE];
    char fileName[WEBGET_NAME_SIZE];
    char hostText[WEBGET_NAME_SIZE];
    // Host of the previous attempt. resetStep reuses a kept connection only when the new host
    // equals it.
    char previousHost[WEBGET_NAME_SIZE];
    int phase;
    // Set by changePhase and taken by firstStep, so a step handler can tell its first run in a
    // phase.
    int entered;
    // The current start came through the Retry phase. resetStep then never reuses the kept
    // connection.
    int fromRetry;
    int reused; // this attempt went out on a connection kept from an earlier request

    // The next request, sent ahead on the kept connection while the current
    // answer's body arrives; it is taken up by the request that matches it.
    Buffer pipeline;
    // Bytes of `pipeline` already written. pipelineKey holds the requestKey that the next request
    // must match to take it over.
    int64_t pipelineSent;
    int pipelined;
    char pipelineKey[WEBGET_URL_SIZE + 64];
    // Both arrays are indexed by phase number. changePhase records a duration only when a phase is
    // left.
    double phaseStart[PHASE_COUNT];
    double phaseDuration[PHASE_COUNT];
    int attempt;
    int redirects;
    int ended;     // the request ends at the next step
    int succeeded; // result of the last request

    // Buffers
    Buffer header; // the outgoing request, then the response header
    // Write progress through the request in `header` and through postData, which requestStep sends
    // after the header.
    int64_t sendCursor;
    int64_t postCursor;
    // Length of the response header in `header`, or 0 while none is stored. headerText depends on
    // it, which is why storeRequest leaves it at 0.
    int64_t headerLength;
    Buffer body;
    int64_t bodyWithHeader; // bytes that came with the header, not yet decoded
    uint64_t bodyReceived;  // every body byte read, framing included
    uint64_t bodyDelivered; // body bytes handed on

    // Response
    int status;
    double responseVersion;
    uint64_t contentLength;
    // Set only when Content-Length holds nothing but digits.
    int lengthKnown;
    int chunked;
    int acceptsRanges;
    int hasByteRange;        // a "Content-Range: bytes first-..." header
    uint64_t byteRangeFirst; // its first byte
    int noBody;              // HEAD, 204, 304
    int bodyComplete;
    int refused;    // a callback refused the answer
    int unreusable; // the connection cannot carry another request
    // Bytes still due in the current chunk. chunkLines counts the size lines read, and the first
    // line gets a larger length allowance than later ones.
    int64_t chunkLeft;
    int chunkLines;
    int64_t chunkPending; // undecoded bytes kept after the body
    int chunkState;
    // Trailer bytes seen after the last chunk, checked against TRAILER_LIMIT.
    int64_t trailerBytes;

    // Times
    double connectStart;
    // Start times of the connect and of the request. The later of the two sets the retry delay,
    // and requestStart also starts the transfer time.
    double requestStart;
    double connectedAt;
    double endTime;
    // Last time a byte was sent or received or a connect finished. checkSilence measures the
    // timeout from it.
    double lastActivity;
    double lookupStart;

    // Connection
    char lookupName[WEBGET_NAME_SIZE];
    // `server` holds the address found for lookupName. startLookup then skips the lookup for the
    // same name, and a failed lookup or a new proxy clears this flag.
    int lookupValid;
    SocketHost server;
    SocketLookup* lookup;
    Socket* socket;
    SocketSet* readSet;
    SocketSet* writeSet;
    // Filled by connectStep once a connect succeeds, and returned by WebGet_GetLocalAddress.
    uint8_t localAddress[4];
    int socketError;

    // Lists
    Cookie* cookies;
    int cookieCount;
    int cookieCapacity;
    ExtraHeader* headers;
    int headerCount;
    int headerCapacity;
};
CLASS_HANDLE_FIRST(WebGet);

static const size_t npos = std::string::npos;

// ---- Small text helpers ------------------------------------------------------------------

static int hasControl(const char* text) {
    for (; *text; text++)
        if (String_IsControl((unsigned char)*text)) return 1;
    return 0;
}

// Lowers ASCII letters only, so other bytes compare as they are, whatever the locale.
static char lower(char c) {
    return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

static int equalNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return 0;
    for (size_t i = 0; i < a.size(); i++)
        if (lower(a[i]) != lower(b[i])) return 0;
    return 1;
}

static int endsWithNoCase(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && equalNoCase(text.substr(text.size() - tail.size()), tail);
}

static std::string lowerText(std::string text) {
    for (char& c : text)
        c = lower(c);
    return text;
}

// Copies whole or not at all.
static int copyText(char* out, int capacity, const std::string& text) {
    // The result of String_CopyWhole, which callers test to find a text that did not fit.
    return String_CopyWhole(out, capacity, text.data(), text.size());
}

// "%XX" escapes decoded; the text ends at a decoded zero byte.
static std::string unescape(const std::string& text) {
    std::string result;
    for (size_t i = 0; i < text.size(); i++) {
        // A '%' that is not followed by two hex digits stays as it is. For example, "a%2Fb" gives
        // "a/b" and "100%" stays "100%".
        if (text[i] == '%' && i + 2 < text.size() && String_HexDigit(text[i + 1]) >= 0 &&
            String_HexDigit(text[i + 2]) >= 0) {
            char c = (char)(String_HexDigit(text[i + 1]) * 16 + String_HexDigit(text[i + 2]));
            // Stopping at a decoded zero keeps embedded NUL bytes out of the result, so later
            // C-string copies see the whole text.
            if (c == '\0') break;
            result += c;
            i += 2;
        } else {
            result += text[i];
        }
    }
    return result;
}

// Joins "user:password" and Base64-encodes it as a Basic authorization value. Fails when the
// joined text, with its colon and terminator, would pass the 1100-byte stack buffer, or when the
// encoding does not fit in `out`.
static int basicCredentials(const char* user, const char* password, char* out, int capacity) {
    char joined[1100];
    if (String_Length(user) + String_Length(password) + 2 > (int)sizeof joined) return 0;
    String_Format(joined, sizeof joined, "%s:%s", user, password);
    int length;
    return Base64_Encode(joined, String_Length(joined), out, capacity, &length);
}

// ---- Buffers -----------------------------------------------------------------------------

// Grows geometrically so that at least `needed` bytes fit.
static void reserve(Buffer* buffer, int64_t needed) {
    if (needed <= buffer->capacity) return;
    // An empty buffer starts from BUFFER_STEP. For example, a capacity of 10240 with 30000 needed
    // doubles to 20480 and then to 40960.
    int64_t capacity = buffer->capacity > 0 ? buffer->capacity : (int64_t)BUFFER_STEP;
    while (capacity < needed)
        capacity *= 2;
    uint8_t* data = (uint8_t*)MEMORY_ALLOC(capacity);
    if (buffer->data) {
        // Everything, not just `length`: undecoded bytes may lie after it.
        memcpy(data, buffer->data, (size_t)buffer->capacity);
        MEMORY_FREE(buffer->data, buffer->capacity);
    }
    buffer->data = data;
    buffer->capacity = capacity;
}

// Frees the memory and zeroes all fields, so a later reserve starts again from BUFFER_STEP.
static void release(Buffer* buffer) {
    if (buffer->data) MEMORY_FREE(buffer->data, buffer->capacity);
    *buffer = Buffer{};
}

// Puts a zero after the body and any undecoded chunk bytes, so the body can be read as text. The
// zero is not counted in `length`. The reserve may move the data, so pointers taken into the
// buffer before this call are stale.
static void terminateBody(WebGet* webget) {
    reserve(&webget->body, webget->body.length + webget->chunkPending + 1);
    webget->body.data[webget->body.length + webget->chunkPending] = 0;
}

// ---- Phases -------------------------------------------------------------------------------

const char* WebGet_PhaseName(int phase) {
    // Indexed by phase number. Phase 0 and anything out of range give "Unknown".
    static const char* const names[] = {"Unknown",  "Queued",  "Startup", "Reset", "Lookup",
                                        "Connect",  "Request", "Header",  "Body",  "Retry",
                                        "Evaluate", "Cleanup", "Done",    "Idle"};
    if (phase < 1 || phase >= PHASE_COUNT) return names[0];
    return names[phase];
}

// Records how long the phase being left lasted, stamps the start of the new one and sets
// `entered`, so the new handler sees its first step. Entering the phase already current restarts
// its timing and its first step.
static void changePhase(WebGet* webget, int next) {
    double now = Time_PreciseSeconds();
    if (webget->verbose)
        Debug_Print("Phase changed from [%s] to [%s]\n", WebGet_PhaseName(webget->phase),
                    WebGet_PhaseName(next));
    if (webget->phase >= 1 && webget->phase < PHASE_COUNT)
        webget->phaseDuration[webget->phase] = now - webget->phaseStart[webget->phase];
    webget->phase = next;
    webget->phaseStart[next] = now;
    webget->entered = 1;
}

// Takes the `entered` flag: 1 on the first step of a phase.
static int firstStep(WebGet* webget) {
    int first = webget->entered;
    webget->entered = 0;
    return first;
}

// Every failure that may be tried again goes through here. startStep then decides between another
// attempt and the end of the request.
static void retry(WebGet* webget) {
    changePhase(webget, WEBGET_PHASE_RETRY);
}

// Ends the request without further attempts.
static void endRequest(WebGet* webget) {
    webget->ended = 1;
    changePhase(webget, WEBGET_PHASE_CLEANUP);
}

// ---- Connection ---------------------------------------------------------------------------

static int isConnectionOpen(WebGet* webget) {
    return Socket_IsOpen(webget->socket);
}

// Forgets the request sent ahead but keeps the buffer's memory for the next one. Callers that
// cannot use the connection afterwards close it or mark it unreusable.
static void dropPipeline(WebGet* webget) {
    webget->pipelined = 0;
    webget->pipelineSent = 0;
    webget->pipeline.length = 0;
}

// The request sent ahead is always dropped, since its answer could only come on this connection.
static void closeConnection(WebGet* webget) {
    dropPipeline(webget);
    if (!isConnectionOpen(webget)) return;
    Socket_Shutdown(webget->socket);
    Socket_Close(webget->socket);
}

static void markActivity(WebGet* webget) {
    webget->lastActivity = Time_PreciseSeconds();
}

// ---- URL parts ------------------------------------------------------------------------------

static size_t hostBegin(const std::string& url) {
    // Index just after "://", or 0 when the text has none.
    size_t marker = url.find("://");
    return marker == npos ? 0 : marker + 3;
}

// The end of the host: the first "/" or "?" after it.
static size_t hostEnd(const std::string& url) {
    size_t end = url.find_first_of("/?", hostBegin(url));
    return end == npos ? url.size() : end;
}

// The host as the Host header names it: lower case, with the port, without
// user and password.
static std::string hostTextOf(const std::string& url) {
    size_t begin = hostBegin(url);
    std::string host = url.substr(begin, hostEnd(url) - begin);
    size_t at = host.rfind('@');
    if (at != npos) host.erase(0, at + 1);
    return lowerText(host);
}

// The host name alone, for cookies.
static std::string hostNameOf(const std::string& hostText) {
    // For example, "host:8080" gives "host".
    size_t colon = hostText.find(':');
    return colon == npos ? hostText : hostText.substr(0, colon);
}

// Scheme, host and the path up to its last "/", and the name after it.
static void splitBase(const std::string& url, std::string* base, std::string* file) {
    std::string whole = url.substr(0, url.find('?'));
    size_t pathStart = whole.find('/', hostBegin(whole));
    if (pathStart == npos) {
        *base = whole + "/";
        file->clear();
        return;
    }
    size_t last = whole.rfind('/');
    *base = whole.substr(0, last + 1);
    *file = whole.substr(last + 1);
}

// Backslashes before the query become "/", and a URL without a scheme is
// taken as http://.
static std::string canonicalURL(const char* url) {
    std::string text = url;
    size_t query = text.find('?');
    // `query` is npos when there is no '?', and the loop then covers the whole text.
    for (size_t i = 0; i < text.size() && i < query; i++)
        if (text[i] == '\\') text[i] = '/';
    if (text.find("://") == npos) text = "http://" + text;
    return text;
}

static std::string safeFileName(std::string name);

// Normalizes the URL and fills currentUrl, base, hostText and fileName from it. It fails before
// writing anything when the base or the host does not fit, so a refusal leaves the previous parts.
// A file name that does not fit only leaves fileName empty.
static int parseParts(WebGet* webget, const char* url) {
    char normal[WEBGET_URL_SIZE];
    if (!Url_Normalize(canonicalURL(url).c_str(), normal, sizeof normal)) return 0;
    std::string base, file;
    splitBase(normal, &base, &file);
    std::string host = hostTextOf(normal);
    if (base.size() >= sizeof webget->base || host.size() >= sizeof webget->hostText) return 0;
    copyText(webget->currentUrl, sizeof webget->currentUrl, normal);
    copyText(webget->base, sizeof webget->base, base);
    copyText(webget->hostText, sizeof webget->hostText, host);
    if (!copyText(webget->fileName, sizeof webget->fileName, safeFileName(unescape(file))))
        webget->fileName[0] = 0;
    return 1;
}

static int isUsableURL(const char* url) {
    return url[0] && strlen(url) < WEBGET_URL_SIZE - 8 && !hasControl(url);
}

// ---- Header fields ----------------------------------------------------------------------------

static const char* headerText(WebGet* webget) {
    // Gives "" while no response header is stored, so field lookups find nothing before an answer
    // arrives.
    return webget->headerLength > 0 ? (const char*)webget->header.data : "";
}

// Finds "name:" at the start of a line from `from` on; *value gets the text
// after the spaces, up to the first control character.
static int findField(const char* text, const char* name, size_t from, std::string* value,
                     size_t* next) {
    size_t nameLength = strlen(name);
    size_t length = strlen(text);
    for (size_t line = from; line < length;) {
        // A name matches only at the start of a line, case-insensitively and followed directly by
        // ':'. The bound check keeps the ':' test inside the text.
        if ((line == 0 || text[line - 1] == '\n') && line + nameLength < length &&
            String_EqualCountNoCase(text + line, name, (int)nameLength) &&
            text[line + nameLength] == ':') {
            size_t start = line + nameLength + 1;
            while (text[start] == ' ')
                start++;
            size_t end = start;
            // The value stops at the first control character, so the "\r\n" is left out. *next
            // gives the point to resume from for a repeated field such as Set-Cookie.
            while (text[end] && !String_IsControl((unsigned char)text[end]))
                end++;
            *value = std::string(text + start, end - start);
            if (next) *next = end;
            return 1;
        }
        const char* newline = strchr(text + line, '\n');
        if (!newline) break;
        line = (size_t)(newline - text) + 1;
    }
    return 0;
}

static int field(WebGet* webget, const char* name, std::string* value) {
    // Only the first line with this name counts.
    return findField(headerText(webget), name, 0, value, nullptr);
}

// Only digits, and no more than a 64-bit count holds.
static int parseLength(const std::string& text, uint64_t* value) {
    // Any 19-digit number fits in 64 bits, because 9999999999999999999 is below
    // 18446744073709551615. Empty text, signs and spaces are refused.
    if (text.empty() || text.size() > 19) return 0;
    uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        result = result * 10 + (uint64_t)(c - '0');
    }
    *value = result;
    return 1;
}

// The status line: version and status.
static int parseStatusLine(WebGet* webget) {
    const char* found;
    // "HTTP/" is searched anywhere in the stored header, not only at its start.
    if (!String_Find(headerText(webget), "HTTP/", &found)) return 0;
    const char* c = found + 5;
    double version = 0, scale = 0;
    // Digits before the single '.' build the whole part, and each digit after it adds at a scale
    // ten times smaller. For "1.1": version becomes 1, the dot sets the scale to 1, and the next
    // digit lowers it to 0.1 and gives 1.1. A second '.' ends the loop.
    for (; (*c >= '0' && *c <= '9') || (*c == '.' && scale == 0); c++) {
        if (*c == '.') {
            scale = 1;
            continue;
        }
        if (scale > 0) scale /= 10;
        version = scale > 0 ? version + (*c - '0') * scale : version * 10 + (*c - '0');
    }
    while (*c == ' ')
        c++;
    int status = 0, digits = 0;
    // At most three digits are read, and fewer than three fail. For example, "HTTP/1.0 404 Not
    // Found" gives version 1.0 and status 404.
    for (; *c >= '0' && *c <= '9' && digits < 3; c++, digits++)
        status = status * 10 + (*c - '0');
    if (digits != 3) return 0;
    // The fields change only when the line parsed, so a failure leaves the previous status.
    webget->responseVersion = version;
    webget->status = status;
    if (webget->verbose) Debug_Print("HTTP Return value [%d][v%.1f]\n", status, version);
    return 1;
}

// A name from "Content-Disposition": after "filename=", quotes switch a
// quoted mode, an unquoted ";" or space ends it.
static std::string dispositionName(const std::string& value) {
    // The position is found in a lowered copy of the same length, so it indexes the original
    // value. For example, `attachment; filename="my file.txt"` gives "my file.txt" and
    // `filename=a.txt; size=3` gives "a.txt".
    size_t at = lowerText(value).find("filename=");
    if (at == npos) return "";
    std::string name;
    int quoted = 0;
    for (size_t i = at + 9; i < value.size(); i++) {
        char c = value[i];
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (!quoted && (c == ';' || c == ' ')) break;
        name += c;
    }
    return name;
}

// A file name never names a folder: only what follows the last separator is
// kept, and "." or ".." is no name.
static std::string safeFileName(std::string name) {
    // The query is cut first, so "a/b.txt?x/y" keeps "b.txt". Both kinds of separator count, so
    // "..\x" gives "x".
    size_t cut = name.find_first_of("?");
    if (cut != npos) name.erase(cut);
    size_t separator = name.find_last_of("/\\");
    if (separator != npos) name.erase(0, separator + 1);
    if (name == "." || name == ".." || hasControl(name.c_str())) return "";
    return name;
}

// The name comes from the last path segment, unescaped. A Content-Disposition filename replaces it
// when it leaves a usable name. A name too long for fileName leaves fileName empty.
static void parseFileName(WebGet* webget) {
    std::string url = webget->currentUrl;
    url = url.substr(0, url.find('?'));
    size_t slash = url.rfind('/');
    std::string name = safeFileName(unescape(slash == npos ? url : url.substr(slash + 1)));
    std::string disposition;
    if (field(webget, "Content-Disposition", &disposition)) {
        std::string given = safeFileName(dispositionName(disposition));
        if (!given.empty()) name = given;
    }
    if (!copyText(webget->fileName, sizeof webget->fileName, name)) webget->fileName[0] = 0;
}

// ---- Cookies -----------------------------------------------------------------------------------

static int isDottedQuad(const std::string& host) {
    uint8_t address[4];
    // Only the result of Socket_ParseIP matters; the parsed address is thrown away.
    return Socket_ParseIP(host.c_str(), address);
}

// A domain covers the host when it is the host or a parent of it on a dot
// boundary; an address covers only itself.
static int domainCovers(const std::string& domain, const std::string& host) {
    if (domain.empty() || host.empty()) return 0;
    if (equalNoCase(domain, host)) return 1;
    if (isDottedQuad(host) || domain.find('.') == npos) return 0;
    return endsWithNoCase(host, "." + domain);
}

static int cookieApplies(const Cookie* cookie, const std::string& host) {
    if (cookie->secure) return 0;
    if (cookie->hostOnly) return equalNoCase(cookie->domain, host);
    return domainCovers(cookie->domain, host);
}

static std::string trimSpaces(const std::string& text) {
    // Trims spaces only, not tabs. Text made only of spaces gives "".
    size_t first = text.find_first_not_of(' ');
    if (first == npos) return "";
    size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

struct CookieText {
    std::string name, value, path, domain;
    int secure;
};

// The text up to the first ';' is the name=value pair, and each later ';' part is an attribute.
// For example, "id=7; Path=/; Domain=.x.com; Secure" gives name "id", value "7", path "/", domain
// ".x.com" and secure 1.
static CookieText parseCookieText(const std::string& text) {
    CookieText cookie = {"", "", "", "", 0};
    size_t end = text.find(';');
    std::string pair = text.substr(0, end);
    size_t equals = pair.find('=');
    cookie.name = trimSpaces(pair.substr(0, equals));
    cookie.value = equals == npos ? "" : trimSpaces(pair.substr(equals + 1));
    while (end != npos) {
        size_t next = text.find(';', end + 1);
        std::string attribute =
            trimSpaces(text.substr(end + 1, next == npos ? npos : next - end - 1));
        size_t sign = attribute.find('=');
        std::string name = lowerText(trimSpaces(attribute.substr(0, sign)));
        std::string value = sign == npos ? "" : trimSpaces(attribute.substr(sign + 1));
        // Any attribute whose name begins with "secure" sets the flag, with or without a value.
        if (name.compare(0, 6, "secure") == 0) cookie.secure = 1;
        if (name == "domain") cookie.domain = value;
        if (name == "path") cookie.path = value;
        end = next;
    }
    return cookie;
}

// A cookie is identified by name and domain together, both compared case-insensitively, so one
// name set for two domains makes two cookies.
static Cookie* findCookie(WebGet* webget, const std::string& name, const std::string& domain) {
    for (int i = 0; i < webget->cookieCount; i++) {
        Cookie* cookie = &webget->cookies[i];
        if (equalNoCase(cookie->name, name) && equalNoCase(cookie->domain, domain)) return cookie;
    }
    return nullptr;
}

static Cookie* appendCookie(WebGet* webget) {
    if (webget->cookieCount == webget->cookieCapacity) {
        // Capacity starts at 10 and doubles. The returned slot is not initialized, and storeCookie
        // fills every field of it.
        int capacity = webget->cookieCapacity ? webget->cookieCapacity * 2 : 10;
        Cookie* list = (Cookie*)MEMORY_ALLOC((int64_t)capacity * (int64_t)sizeof(Cookie));
        if (webget->cookies) {
            memcpy(list, webget->cookies, (size_t)webget->cookieCount * sizeof(Cookie));
            MEMORY_FREE(webget->cookies, (int64_t)webget->cookieCapacity * (int64_t)sizeof(Cookie));
        }
        webget->cookies = list;
        webget->cookieCapacity = capacity;
    }
    return &webget->cookies[webget->cookieCount++];
}

static void storeCookie(WebGet* webget, const std::string& text) {
    CookieText parsed = parseCookieText(text);
    std::string host = hostNameOf(webget->hostText);
    std::string domain = parsed.domain;
    // A leading dot is dropped, so "Domain=.x.com" and "Domain=x.com" name the same cookie.
    if (!domain.empty() && domain[0] == '.') domain.erase(0, 1);
    int hostOnly = domain.empty();
    // Without a Domain attribute the cookie belongs to the setting host alone.
    if (hostOnly) domain = host;
    Cookie probe;
    if (parsed.name.empty() || parsed.name.size() >= sizeof probe.name ||
        parsed.value.size() >= sizeof probe.value || parsed.path.size() >= sizeof probe.path ||
        domain.size() >= sizeof probe.domain || !domainCovers(domain, host)) {
        Debug_Print("Cookie ignored [%s] for host [%s]\n", text.c_str(), host.c_str());
        return;
    }
    Cookie* cookie = findCookie(webget, parsed.name, domain);
    int replaced = cookie != nullptr;
    if (!cookie) {
        // The limit applies only to new cookies; replacing a known one is still allowed at the
        // limit.
        if (webget->cookieCount >= COOKIE_LIMIT) {
            Debug_Print("Cookie ignored: %d cookies kept already\n", webget->cookieCount);
            return;
        }
        cookie = appendCookie(webget);
    }
    copyText(cookie->name, sizeof cookie->name, parsed.name);
    copyText(cookie->value, sizeof cookie->value, parsed.value);
    copyText(cookie->path, sizeof cookie->path, parsed.path);
    copyText(cookie->domain, sizeof cookie->domain, lowerText(domain));
    cookie->secure = parsed.secure;
    cookie->hostOnly = hostOnly;
    if (webget->verbose)
        Debug_Print(replaced ? "Cookie reset [%s][%s](%s)(%s)[%d]\n"
                             : "Cookie set [%s][%s](%s)(%s)[%d]\n",
                    cookie->name, cookie->value, cookie->path, cookie->domain, cookie->secure);
}

static void receiveCookies(WebGet* webget) {
    const char* text = headerText(webget);
    std::string value;
    size_t next = 0;
    // Stores every Set-Cookie line in header order, each search resuming where the last value
    // ended.
    while (findField(text, "Set-Cookie", next, &value, &next))
        storeCookie(webget, value);
}

// Joins the applying cookies as "a=1; b=2" in list order. Gives "" when none apply, and
// buildRequest then writes no Cookie line.
static std::string cookieLine(WebGet* webget) {
    std::string host = hostNameOf(webget->hostText);
    std::string line;
    for (int i = 0; i < webget->cookieCount; i++) {
        const Cookie* cookie = &webget->cookies[i];
        if (!cookieApplies(cookie, host)) continue;
        if (!line.empty()) line += "; ";
        line += std::string(cookie->name) + "=" + cookie->value;
    }
    return line;
}

// ---- Parsing a response header ---------------------------------------------------------------

static void clearResponse(WebGet* webget) {
    // Called by resetStep at each attempt and by WebGet_ParseHeader. The buffers keep their
    // memory; only lengths and cursors go to zero.
    webget->status = WEBGET_STATUS_RESET;
    webget->responseVersion = 1.0;
    webget->contentLength = 0;
    webget->lengthKnown = 0;
    webget->chunked = 0;
    webget->acceptsRanges = 0;
    webget->hasByteRange = 0;
    webget->byteRangeFirst = 0;
    webget->noBody = 0;
    webget->bodyComplete = 0;
    webget->refused = 0;
    webget->unreusable = 0;
    webget->chunkLeft = 0;
    webget->chunkLines = 0;
    webget->chunkPending = 0;
    webget->chunkState = CHUNK_SIZE;
    webget->trailerBytes = 0;
    webget->headerLength = 0;
    webget->header.length = 0;
    webget->body.length = 0;
    webget->bodyWithHeader = 0;
    webget->bodyReceived = 0;
    webget->bodyDelivered = 0;
    webget->sendCursor = 0;
    webget->postCursor = 0;
}

static void checkRange(WebGet* webget) {
    // A range that was asked for is kept only for a redirect, which asks again, or for a 206 with
    // Content-Range. Any other answer is taken as the whole document, and the range is forgotten.
    if (webget->rangeFirst == 0 && webget->rangeLast == 0) return;
    std::string contentRange;
    int redirect = webget->status >= 300 && webget->status <= 399;
    if (redirect || (webget->status == 206 && field(webget, "Content-Range", &contentRange)))
        return;
    if (webget->verbose)
        Debug_Print("Byterange mismatch %d:[%I64d-%I64d] - starting from 0\n", webget->status,
                    webget->rangeFirst, webget->rangeLast);
    webget->rangeFirst = webget->rangeLast = 0;
}

// "Content-Range: bytes first-last/total": the first byte.
static void parseContentRange(WebGet* webget) {
    std::string value;
    if (!field(webget, "Content-Range", &value)) return;
    std::string lowered = lowerText(value);
    if (lowered.compare(0, 6, "bytes ") != 0) return;
    size_t dash = value.find('-', 6);
    if (dash == npos) return;
    webget->hasByteRange =
        parseLength(trimSpaces(value.substr(6, dash - 6)), &webget->byteRangeFirst);
}

static void parseFraming(WebGet* webget) {
    std::string value;
    if (field(webget, "Content-Length", &value)) {
        // A Content-Length that is not plain digits leaves lengthKnown at 0, so the body runs
        // until the peer closes. The connection is then marked unusable for another request.
        if (parseLength(value, &webget->contentLength)) {
            webget->lengthKnown = 1;
        } else {
            Debug_Print("Invalid content length [%s]\n", value.c_str());
            webget->unreusable = 1;
        }
    }
    // Only a value of exactly "chunked", in any case, turns chunked decoding on.
    if (field(webget, "Transfer-Encoding", &value) && equalNoCase(value, "chunked"))
        webget->chunked = 1;
    int status = webget->status;
    // HEAD, 204 and 304 answers carry no body, whatever their framing headers say.
    webget->noBody = webget->requestMethod == WEBGET_METHOD_HEAD || status == 204 || status == 304;
}

// Everything the header tells, once it sits zero-terminated in the header
// buffer. Cookies count only from a request's own answer.
static int parseHeader(WebGet* webget, int fromRequest) {
    if (webget->headerLength == 0) {
        Debug_Print("Buffer header is not filled for '%s'\n", webget->currentUrl);
        return 0;
    }
    if (!parseStatusLine(webget)) {
        Debug_Print("No status line in the answer for '%s'\n", webget->currentUrl);
        return 0;
    }
    parseFraming(webget);
    parseFileName(webget);
    std::string value;
    webget->acceptsRanges =
        field(webget, "Accept-Ranges", &value) && lowerText(value).find("bytes") != npos;
    parseContentRange(webget);
    if (fromRequest) receiveCookies(webget);
    checkRange(webget);
    return 1;
}

// The first "\r\n\r\n" or "\n\n" in [from, length): *headerEnd after the
// first line break of it, *bodyStart after all of it.
static int findHeaderEnd(const uint8_t* data, int64_t from, int64_t length, int64_t* headerEnd,
                         int64_t* bodyStart) {
    // A negative `from` is clamped to 0, which headerStep relies on when it looks back 3 bytes.
    for (int64_t i = from < 0 ? 0 : from; i < length; i++) {
        if (data[i] != '\n') continue;
        // For "\n\n", headerEnd falls between the two breaks and the body starts after them. For
        // "\r\n\r\n", headerEnd keeps the first "\r\n" as the end of the last header line, and the
        // body starts 3 bytes later.
        if (i + 1 < length && data[i + 1] == '\n') {
            *headerEnd = i + 1;
            *bodyStart = i + 2;
            return 1;
        }
        if (i >= 1 && data[i - 1] == '\r' && i + 2 < length && data[i + 1] == '\r' &&
            data[i + 2] == '\n') {
            *headerEnd = i + 1;
            *bodyStart = i + 3;
            return 1;
        }
    }
    return 0;
}

static void storeHeader(WebGet* webget, const uint8_t* data, int64_t length) {
    // The copy is zero-terminated, and setting headerLength makes headerText return it from now
    // on.
    reserve(&webget->header, length + 1);
    memcpy(webget->header.data, data, (size_t)length);
    webget->header.data[length] = 0;
    webget->header.length = length;
    webget->headerLength = length;
}

// ---- Request --------------------------------------------------------------------------------

static ExtraHeader* findExtra(WebGet* webget, const char* name) {
    // Names compare case-insensitively, so "range" finds "Range".
    for (int i = 0; i < webget->headerCount; i++)
        if (String_EqualNoCase(webget->headers[i].name, name)) return &webget->headers[i];
    return nullptr;
}

// A built-in line, or the extra header of the same name in its place.
static void addLine(WebGet* webget, std::string* out, const char* name, const std::string& value) {
    ExtraHeader* extra = findExtra(webget, name);
    if (extra) {
        extra->used = 1;
        // An extra header with an empty value removes the built-in line. It is marked used either
        // way, so the closing loop of buildRequest skips it.
        if (extra->value[0]) *out += std::string(extra->name) + ": " + extra->value + "\r\n";
        return;
    }
    *out += std::string(name) + ": " + value + "\r\n";
}

static std::string numberText(uint64_t value) {
    char text[32];
    // Formats with the platform's "%I64d".
    String_Format(text, sizeof text, "%I64d", value);
    return text;
}

// The target of the request line, and the query that a POST sends as its
// body. Spaces, which would break the request line, go as "%20".
static std::string requestTarget(WebGet* webget, std::string* queryBody, int* hasQueryBody) {
    std::string url = webget->currentUrl;
    *hasQueryBody = 0;
    if (webget->requestMethod == WEBGET_METHOD_POST && !webget->postData) {
        size_t query = url.find('?');
        if (query == npos) {
            Debug_Print("Post specified without an '?' [%s]...\n", url.c_str());
        } else {
            *queryBody = url.substr(query + 1);
            *hasQueryBody = 1;
            url.erase(query);
        }
    }
    std::string target;
    if (webget->proxy[0]) {
        target = url;
    } else {
        target = url.substr(hostEnd(url));
        if (target.empty() || target[0] != '/') target = "/" + target;
    }
    std::string escaped;
    for (char c : target)
        escaped += c == ' ' ? std::string("%20") : std::string(1, c);
    return escaped;
}

static std::string rangeValue(WebGet* webget) {
    // For example, (10, 0) gives "bytes=10-" and (10, 19) gives "bytes=10-19".
    std::string value = "bytes=" + numberText(webget->rangeFirst) + "-";
    if (webget->rangeLast) value += numberText(webget->rangeLast);
    return value;
}

// What decides the answer to a request: its method, URL and range.
static std::string requestKey(WebGet* webget) {
    static const char* const methods[] = {"GET", "POST", "HEAD"};
    // The method names are indexed by requestMethod - 1, in the order GET, POST, HEAD, as in
    // buildRequest. An extra Range header counts instead of the range settings, because it
    // replaces the built-in line in the request.
    std::string key = std::string(methods[webget->requestMethod - 1]) + " " + webget->currentUrl;
    ExtraHeader* range = findExtra(webget, "Range");
    if (range)
        key += std::string(" ") + range->value;
    else if (webget->rangeFirst || webget->rangeLast)
        key += " " + rangeValue(webget);
    return key;
}

static std::string buildRequest(WebGet* webget) {
    static const char* const methods[] = {"GET", "POST", "HEAD"};
    // `used` is cleared first, so the closing loop sees only the extras that replaced no built-in
    // line in this request.
    for (int i = 0; i < webget->headerCount; i++)
        webget->headers[i].used = 0;
    std::string queryBody;
    int hasQueryBody;
    std::string target = requestTarget(webget, &queryBody, &hasQueryBody);
    char version[32];
    // The version is written with one decimal, so 1.0 gives " HTTP/1.0\r\n".
    String_Format(version, sizeof version, " HTTP/%.1f\r\n", webget->version);
    std::string out = methods[webget->requestMethod - 1] + (" " + target) + version;
    int post = webget->requestMethod == WEBGET_METHOD_POST;
    addLine(webget, &out, "Accept", "*/*");
    addLine(webget, &out, "Accept-Language", "en-us");
    if (webget->rangeFirst || webget->rangeLast) addLine(webget, &out, "Range", rangeValue(webget));
    if (post) addLine(webget, &out, "Content-Type", "application/x-www-form-urlencoded");
    addLine(webget, &out, "User-Agent", UserAgent);
    addLine(webget, &out, "Host", webget->hostText);
    // At most one Content-Length line is written: hasQueryBody is set only when postData is null.
    if (post && webget->postData)
        addLine(webget, &out, "Content-Length", numberText(webget->postLength));
    if (post && hasQueryBody) addLine(webget, &out, "Content-Length", numberText(queryBody.size()));
    addLine(webget, &out, "Connection", webget->persistent ? "Keep-Alive" : "close");
    std::string cookies = cookieLine(webget);
    if (!cookies.empty()) addLine(webget, &out, "Cookie", cookies);
    addLine(webget, &out, "Pragma", "no-cache");
    if (webget->credentials[0])
        addLine(webget, &out, "Authorization", std::string("Basic ") + webget->credentials);
    if (webget->proxy[0] && webget->proxyCredentials[0])
        addLine(webget, &out, "Proxy-Authorization",
                std::string("Basic ") + webget->proxyCredentials);
    for (int i = 0; i < webget->headerCount; i++) {
        const ExtraHeader* extra = &webget->headers[i];
        if (!extra->used && extra->value[0])
            out += std::string(extra->name) + ": " + extra->value + "\r\n";
    }
    // The blank line ends the header. A query body follows it directly, while postData is sent
    // separately by requestStep.
    out += "\r\n";
    return out + queryBody;
}

// ---- Body decoding -----------------------------------------------------------------------------

// Hands bytes lying at the end of the kept body on: to the caller's callback,
// or kept (the body length grows).
static int deliver(WebGet* webget, int64_t length) {
    if (length <= 0) return 1;
    // The bytes must already sit at body.length. With a callback they are counted in bodyDelivered
    // but not kept, so the same room is reused by the next read.
    uint8_t* data = webget->body.data + webget->body.length;
    webget->bodyDelivered += (uint64_t)length;
    if (webget->dataCallback) {
        int ok = 0;
        // The callback must both return nonzero and set `ok`, or the answer is refused.
        if (!webget->dataCallback(webget, webget->dataContext, data, (int)length, &ok) || !ok) {
            Debug_Print("HTTP data refused by callback [%s]\n", webget->currentUrl);
            webget->status = WEBGET_STATUS_ABORT;
            webget->refused = 1;
            return 0;
        }
        return 1;
    }
    // The limit is checked only for bytes kept in memory.
    if ((uint64_t)(webget->body.length + length) > webget->bodyLimit) {
        Debug_Print("Body exceeds size limit (%I64d) for '%s'\n", webget->bodyLimit,
                    webget->currentUrl);
        webget->status = WEBGET_STATUS_SIZE;
        webget->refused = 1;
        return 0;
    }
    webget->body.length += length;
    return 1;
}

// Without chunking: at most the announced length is delivered.
static int decodePlain(WebGet* webget, int64_t length) {
    if (webget->lengthKnown) {
        // Bytes past the announced length are dropped, and the connection is marked unusable. For
        // example, with 100 announced and 120 arrived, 20 are discarded. Without a known length
        // every byte is delivered, and only bodyClosed ends the body.
        uint64_t left = webget->contentLength - webget->bodyDelivered;
        if ((uint64_t)length > left) {
            Debug_Print("Discarding %I64d bytes beyond the content length\n",
                        (uint64_t)length - left);
            webget->unreusable = 1;
            length = (int64_t)left;
        }
    }
    if (!deliver(webget, length)) return 0;
    if (webget->lengthKnown && webget->bodyDelivered == webget->contentLength)
        webget->bodyComplete = 1;
    return 1;
}

static int chunkError(WebGet* webget, int64_t length, const std::string& text, int64_t size) {
    // Sets the chunked-error status and `refused`; the 0 returned ends the decoder loop and makes
    // decodeChunked fail.
    Debug_Print("Excessive chunked site [%d] (%s) = %d\n", (int)length, text.c_str(), (int)size);
    webget->status = WEBGET_STATUS_CHUNKED;
    webget->refused = 1;
    return 0;
}

// The hexadecimal size at the start of a chunk-size line; extensions after
// ";" are ignored. A line without digits is no size.
static int parseChunkSize(const std::string& text, int64_t* size) {
    // For example, "1a;ext=x" gives 26 and "ff  " gives 255. "1a x" fails, because 'x' is neither
    // ';' nor the end.
    int64_t value = 0;
    size_t i = 0;
    for (; i < text.size() && String_HexDigit(text[i]) >= 0; i++)
        value = value * 16 + String_HexDigit(text[i]);
    if (i == 0) return 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        i++;
    if (i < text.size() && text[i] != ';') return 0;
    *size = value;
    return 1;
}

// Finds a line ending in "\r\n" or "\n\r" in [from, end): *lineEnd at its
// first byte. 0 while incomplete, -1 for a line break of another form.
static int findChunkLineEnd(const uint8_t* data, int64_t from, int64_t end, int64_t* lineEnd) {
    for (int64_t i = from; i < end; i++) {
        if (data[i] != '\r' && data[i] != '\n') continue;
        // A line break that is the last byte waits for the next read. A lone "\r" or "\n" followed
        // by any other byte gives -1.
        if (i + 1 >= end) return 0;
        if ((data[i] == '\r' && data[i + 1] == '\n') || (data[i] == '\n' && data[i + 1] == '\r')) {
            *lineEnd = i;
            return 1;
        }
        return -1;
    }
    return 0;
}

// One step of the chunk decoder at *read; 0 when it needs more bytes (or
// failed: refused is then set).
static int chunkStep(WebGet* webget, int64_t* read, int64_t end) {
    // Decoding works in place: *read never falls behind body.length, and chunk data is moved down
    // to body.length, so the decoded body stays contiguous where deliver expects it.
    uint8_t* data = webget->body.data;
    switch (webget->chunkState) {
    case CHUNK_DATA: {
        // Takes as much of the chunk as has arrived, up to what the chunk has left.
        int64_t take = webget->chunkLeft < end - *read ? webget->chunkLeft : end - *read;
        if (take == 0) return 0;
        if (*read != webget->body.length)
            memmove(data + webget->body.length, data + *read, (size_t)take);
        *read += take;
        webget->chunkLeft -= take;
        if (!deliver(webget, take)) return 0;
        if (webget->chunkLeft == 0) webget->chunkState = CHUNK_DATA_END;
        return 1;
    }
    case CHUNK_DATA_END:
        if (end - *read < 2) return 0;
        // The two bytes after chunk data must be exactly "\r\n".
        if (data[*read] != '\r' || data[*read + 1] != '\n')
            return chunkError(webget, 2, std::string((const char*)data + *read, 2), -1);
        *read += 2;
        webget->chunkState = CHUNK_SIZE;
        return 1;
    case CHUNK_SIZE: {
        int64_t lineEnd = 0;
        // `available` counts the line with its line break, and the allowance is 12 bytes for the
        // first line and 10 after it. So "ffffffff\r\n" fits everywhere, while nine hex digits
        // with "\r\n" fail after the first chunk. An unfinished line past the allowance fails at
        // once rather than waiting.
        int64_t limit = CHUNK_LINE_LIMIT - (webget->chunkLines > 0 ? 2 : 0);
        int found = findChunkLineEnd(data, *read, end, &lineEnd);
        int64_t available = found == 1 ? lineEnd + 2 - *read : end - *read;
        std::string text((const char*)data + *read, (size_t)(found == 1 ? lineEnd - *read : 0));
        if (available > limit || found < 0) return chunkError(webget, available, text, -1);
        if (found == 0) return 0;
        int64_t size;
        if (!parseChunkSize(text, &size)) return chunkError(webget, available, text, -1);
        *read = lineEnd + 2;
        webget->chunkLines++;
        webget->chunkLeft = size;
        // A zero size ends the data and moves to the trailer lines.
        webget->chunkState = size == 0 ? CHUNK_TRAILER : CHUNK_DATA;
        return 1;
    }
    case CHUNK_TRAILER: {
        // Trailer lines are skipped until an empty one, "\n" or "\r\n". Bytes without a newline
        // are waited for, unless they would push the trailer past TRAILER_LIMIT.
        const uint8_t* newline = (const uint8_t*)memchr(data + *read, '\n', (size_t)(end - *read));
        if (!newline) {
            if (webget->trailerBytes + (end - *read) > TRAILER_LIMIT)
                return chunkError(webget, end - *read, "trailer", -1);
            return 0;
        }
        int64_t lineLength = newline - (data + *read) + 1;
        int blank = lineLength == 1 || (lineLength == 2 && data[*read] == '\r');
        webget->trailerBytes += lineLength;
        *read += lineLength;
        if (blank) webget->chunkState = CHUNK_DONE;
        return 1;
    }
    // CHUNK_DONE gives 0 here, which ends the loop in decodeChunked.
    default:
        return 0;
    }
}

// Decodes the kept undecoded bytes plus `length` new ones after them; what
// is left undecoded stays right after the kept body.
static int decodeChunked(WebGet* webget, int64_t length) {
    int64_t read = webget->body.length;
    // For example, body.length 100, 5 pending bytes and 50 new ones give end 155, with decoding
    // starting at 100.
    int64_t end = read + webget->chunkPending + length;
    while (webget->chunkState != CHUNK_DONE && chunkStep(webget, &read, end)) {
    }
    if (webget->refused) return 0;
    if (webget->chunkState == CHUNK_DONE) {
        webget->bodyComplete = 1;
        // Bytes after the last trailer line belong to no request, so the connection is not used
        // again.
        if (end > read) webget->unreusable = 1;
        webget->chunkPending = 0;
        return 1;
    }
    webget->chunkPending = end - read;
    // The leftover is moved to just after the body, where bodyStep's next read appends after it.
    if (read != webget->body.length)
        memmove(webget->body.data + webget->body.length, webget->body.data + read,
                (size_t)webget->chunkPending);
    return 1;
}

static int decode(WebGet* webget, int64_t length) {
    // Counts raw bytes, chunk framing included; bodyDelivered counts only the payload.
    webget->bodyReceived += (uint64_t)length;
    return webget->chunked ? decodeChunked(webget, length) : decodePlain(webget, length);
}

// ---- Phase steps ------------------------------------------------------------------------------

static void queuedStep(WebGet* webget) {
    // Starts a fresh request from requestUrl. The attempt and redirect counts go to zero, and the
    // method comes from the setting again, since a 303 may have changed requestMethod.
    copyText(webget->currentUrl, sizeof webget->currentUrl, webget->requestUrl);
    webget->attempt = 0;
    webget->redirects = 0;
    webget->requestMethod = webget->method;
    webget->ended = 0;
    webget->succeeded = 0;
    changePhase(webget, WEBGET_PHASE_STARTUP);
}

static int startStep(WebGet* webget) {
    // The later of the two starts sets the delay.
    double last =
        webget->connectStart > webget->requestStart ? webget->connectStart : webget->requestStart;
    // For example, with retryDelay 5 and the last attempt started at t=10, the next cannot start
    // before t=15. The first attempt never waits.
    if (webget->attempt > 0 && Time_PreciseSeconds() - last < webget->retryDelay) return WANT_TIME;
    // Read before changePhase overwrites `phase`, so it tells whether this start came through
    // Retry.
    webget->fromRetry = webget->phase == WEBGET_PHASE_RETRY;
    if (webget->attempt >= webget->maxAttempts) {
        // The connection's state is unknown after the last failed attempt, so it is closed.
        closeConnection(webget);
        endRequest(webget);
        return WANT_NOTHING;
    }
    if (webget->verbose)
        Debug_Print("Attempt %d (of %d) : %d [%d]\n", webget->attempt + 1, webget->maxAttempts, 1,
                    webget->retryDelay);
    changePhase(webget, WEBGET_PHASE_RESET);
    return WANT_NOTHING;
}

static void resetStep(WebGet* webget) {
    // Parsed again at each attempt, because a redirect may have changed currentUrl.
    if (!parseParts(webget, webget->currentUrl)) {
        Debug_Print("Unable to use URL '%s'\n", webget->currentUrl);
        endRequest(webget);
        return;
    }
    copyText(webget->attemptUrl, sizeof webget->attemptUrl, webget->currentUrl);
    // Compared before previousHost is updated, so this tests the previous attempt's host.
    int sameHost = String_EqualNoCase(webget->hostText, webget->previousHost);
    copyText(webget->previousHost, sizeof webget->previousHost, webget->hostText);
    webget->attempt++;
    webget->connectStart = webget->requestStart = webget->endTime = 0;
    clearResponse(webget);
    webget->reused = 0;
    // The kept connection is reused only outside a retry, with persistence on, for the same host
    // and while it is still open. Any other case closes it and starts from a lookup.
    if (!webget->fromRetry && webget->persistent && sameHost && isConnectionOpen(webget)) {
        if (webget->verbose)
            Debug_Print("Persistent connection in use - skipping connection phase\n");
        webget->reused = 1;
        markActivity(webget);
        changePhase(webget, WEBGET_PHASE_REQUEST);
        return;
    }
    closeConnection(webget);
    changePhase(webget, WEBGET_PHASE_LOOKUP);
}

// The name to look up and the URL that names it with its port.
static std::string lookupTarget(WebGet* webget, std::string* name) {
    if (!webget->proxy[0]) {
        *name = webget->hostText;
        return webget->currentUrl;
    }
    *name = hostTextOf(webget->proxy);
    char user[256], password[256];
    // Cleared first, so a proxy URL without user and password sends no Proxy-Authorization. It is
    // worked out again at each lookup from the proxy URL.
    webget->proxyCredentials[0] = 0;
    if (Socket_SplitURL(webget->proxy, nullptr, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, 0,
                        user, sizeof user, password, sizeof password) &&
        (user[0] || password[0]))
        basicCredentials(user, password, webget->proxyCredentials, sizeof webget->proxyCredentials);
    return webget->proxy;
}

static void lookupFailed(WebGet* webget) {
    webget->status = WEBGET_STATUS_DNS;
    // The cached address is forgotten, so the next attempt looks the name up again.
    webget->lookupValid = 0;
    if (webget->proxy[0])
        Debug_Print("Unable to get machine for Proxy URL '%s'\n", webget->proxy);
    else
        Debug_Print("Unable to get machine for URL '%s'\n", webget->currentUrl);
    retry(webget);
}

static int startLookup(WebGet* webget) {
    if (!String_StartsWithNoCase(webget->currentUrl, "http://")) {
        webget->status = WEBGET_STATUS_TRANSPORT;
        Debug_Print("Unsupported transport type '%s'\n", webget->currentUrl);
        retry(webget);
        return WANT_NOTHING;
    }
    if (webget->lookup) SocketLookup_Delete(&webget->lookup);
    std::string name;
    std::string url = lookupTarget(webget, &name);
    // A cached address for the same name skips the lookup.
    if (webget->lookupValid && String_EqualNoCase(webget->lookupName, name.c_str())) {
        changePhase(webget, WEBGET_PHASE_CONNECT);
        return WANT_NOTHING;
    }
    copyText(webget->lookupName, sizeof webget->lookupName, name);
    webget->lookupValid = 0;
    webget->lookupStart = Time_PreciseSeconds();
    if (!SocketLookup_CreateURL(&webget->lookup, url.c_str())) {
        lookupFailed(webget);
        return WANT_NOTHING;
    }
    return WANT_TIME;
}

// The name is resolved on a helper thread; this only looks whether it is done.
static int lookupStep(WebGet* webget) {
    if (firstStep(webget) || !webget->lookup) {
        int want = startLookup(webget);
        // startLookup may already have left the phase, after a cached address or a failure, or
        // created no lookup. Only a running lookup is checked in this same step.
        if (webget->phase != WEBGET_PHASE_LOOKUP || !webget->lookup) return want;
    }
    SocketHost host;
    int done = 0;
    int found = SocketLookup_Check(webget->lookup, &host, &done);
    if (!done) {
        // The timeout runs from lookupStart.
        if (Time_PreciseSeconds() - webget->lookupStart <= webget->timeout) return WANT_TIME;
        Debug_Print("Lookup timeout for '%s'\n", webget->lookupName);
        found = 0;
    }
    SocketLookup_Delete(&webget->lookup);
    if (!found) {
        lookupFailed(webget);
        return WANT_NOTHING;
    }
    webget->server = host;
    webget->lookupValid = 1;
    changePhase(webget, WEBGET_PHASE_CONNECT);
    return WANT_NOTHING;
}

static void connectFailed(WebGet* webget, int error) {
    const uint8_t* a = webget->server.address;
    Debug_Print("Unable to connect [%s] to machine %d.%d.%d.%d:%d\n", Socket_ErrorText(error), a[0],
                a[1], a[2], a[3], webget->server.port);
    // The socket is closed before retrying, so the next connect opens it again.
    Socket_Close(webget->socket);
    Debug_Print("Failed on connect callback for URL '%s'\n", webget->currentUrl);
    retry(webget);
}

static int startConnect(WebGet* webget) {
    const uint8_t* a = webget->server.address;
    if (webget->verbose)
        Debug_Print("Connecting %s (Attempt %d) to URL '%s' [%s] (C:%d) (%d.%d.%d.%d:%d)\n",
                    "Normal", webget->attempt, webget->currentUrl, webget->lookupName,
                    webget->cookieCount, a[0], a[1], a[2], a[3], webget->server.port);
    webget->connectStart = Time_PreciseSeconds();
    // Socket timeouts take the same value in milliseconds: 15 seconds give 15000.
    int ms = webget->timeout * 1000;
    if (!Socket_Open(webget->socket, SOCKET_PROTOCOL_TCP) ||
        !Socket_SetTimeouts(webget->socket, ms, ms, ms) ||
        !Socket_SetBlocking(webget->socket, SOCKET_MODE_NONBLOCKING) ||
        !Socket_Connect(webget->socket, webget->server.address, webget->server.port)) {
        connectFailed(webget, Socket_GetLastError(webget->socket));
        return 0;
    }
    return 1;
}

static int connectStep(WebGet* webget) {
    if (firstStep(webget) && !startConnect(webget)) return WANT_NOTHING;
    // Writability is polled with a zero wait. A pending socket error tells a failed connect from a
    // finished one.
    SocketSet_Clear(webget->writeSet);
    SocketSet_Add(webget->writeSet, webget->socket);
    int ready = 0;
    Socket_Wait(nullptr, webget->writeSet, nullptr, nullptr, 0, &ready);
    if (ready > 0) {
        int pending = 0;
        Socket_GetOption(webget->socket, SOCKET_LEVEL_SOCKET, SOCKET_OPTION_ERROR, &pending);
        if (pending) {
            connectFailed(webget, pending);
            return WANT_NOTHING;
        }
        int port;
        markActivity(webget);
        webget->connectedAt = webget->lastActivity;
        Socket_GetLocalAddress(webget->socket, webget->localAddress, &port);
        changePhase(webget, WEBGET_PHASE_REQUEST);
        return WANT_NOTHING;
    }
    // The connect timeout runs from connectStart.
    if (Time_PreciseSeconds() - webget->connectStart > webget->timeout) {
        Debug_Print("Failed on connect timeout for URL '%s'\n", webget->currentUrl);
        Socket_Close(webget->socket);
        retry(webget);
        return WANT_NOTHING;
    }
    return WANT_TIME;
}

// A kept connection that the server closed while it lay idle fails the
// request before any byte of the answer: the request goes out again at once
// on a new connection, without using an attempt (once per attempt).
static int reconnectStale(WebGet* webget) {
    int early = webget->phase == WEBGET_PHASE_REQUEST || webget->phase == WEBGET_PHASE_HEADER;
    // Only a reused connection qualifies, and only before any byte of the answer has arrived.
    // Clearing `reused` limits this to once per attempt.
    if (!webget->reused || !early || webget->body.length > 0) return 0;
    Debug_Print("Kept connection closed by the server - connecting again [%s]\n",
                webget->currentUrl);
    webget->reused = 0;
    closeConnection(webget);
    changePhase(webget, WEBGET_PHASE_LOOKUP);
    return 1;
}

static void socketFailed(WebGet* webget) {
    if (reconnectStale(webget)) return;
    // The error is kept for WebGet's verbose summary in bodyFinished.
    webget->socketError = Socket_GetLastError(webget->socket);
    webget->status = WEBGET_STATUS_SOCKET;
    Debug_Print("Socket error occurred %d:[%s]\n", webget->socketError,
                Socket_ErrorText(webget->socketError));
    retry(webget);
}

// Sends from `data` at *cursor; 0 after a socket error.
static int sendSome(WebGet* webget, const uint8_t* data, int64_t length, int64_t* cursor) {
    if (*cursor >= length) return 1;
    int64_t left = length - *cursor;
    int sent = 0;
    // At most 1 GiB (1 << 30 bytes) goes per call. A partial write only moves the cursor, and
    // requestStep then waits for writability.
    if (!Socket_Write(webget->socket, data + *cursor, left > (1 << 30) ? (1 << 30) : (int)left,
                      &sent)) {
        socketFailed(webget);
        return 0;
    }
    if (sent > 0) markActivity(webget);
    *cursor += sent;
    return 1;
}

// Same as storeHeader but leaves headerLength at 0, so headerText still gives "" while the buffer
// holds the request.
static void storeRequest(WebGet* webget, const uint8_t* data, int64_t length) {
    reserve(&webget->header, length + 1);
    memcpy(webget->header.data, data, (size_t)length);
    webget->header.data[length] = 0;
    webget->header.length = length;
}

// A request sent ahead is this one when it asks the same; otherwise its
// answer would come first, so the connection is given up.
static int takePipelined(WebGet* webget) {
    if (!webget->pipelined) return 1;
    if (requestKey(webget) != webget->pipelineKey) {
        Debug_Print("Request sent ahead is not the one made - connecting again [%s]\n",
                    webget->currentUrl);
        closeConnection(webget);
        webget->reused = 0;
        changePhase(webget, WEBGET_PHASE_LOOKUP);
        return 0;
    }
    if (webget->verbose) Debug_Print("Request sent ahead in use [%s]\n", webget->currentUrl);
    storeRequest(webget, webget->pipeline.data, webget->pipeline.length);
    // Sending goes on from what was written ahead.
    webget->sendCursor = webget->pipelineSent;
    dropPipeline(webget);
    return 1;
}

static int requestStep(WebGet* webget) {
    // The request is built or taken over once, on the first step. Later steps only go on sending
    // it.
    if (firstStep(webget)) {
        webget->requestStart = Time_PreciseSeconds();
        webget->postCursor = 0;
        if (webget->pipelined) {
            if (!takePipelined(webget)) return WANT_NOTHING;
        } else {
            std::string request = buildRequest(webget);
            storeRequest(webget, (const uint8_t*)request.data(), (int64_t)request.size());
            webget->sendCursor = 0;
        }
    }
    if (!sendSome(webget, webget->header.data, webget->header.length, &webget->sendCursor))
        return WANT_NOTHING;
    // The header goes out completely before any postData byte.
    if (webget->sendCursor < webget->header.length) return WANT_WRITE;
    if (webget->requestMethod == WEBGET_METHOD_POST && webget->postData) {
        if (!sendSome(webget, webget->postData, webget->postLength, &webget->postCursor))
            return WANT_NOTHING;
        if (webget->postCursor < webget->postLength) return WANT_WRITE;
    }
    // The response header will collect in the body buffer, so it starts empty.
    webget->body.length = 0;
    changePhase(webget, WEBGET_PHASE_HEADER);
    return WANT_READ;
}

// Reads into the free room after the kept bytes. *received is -1 when the
// peer closed the connection; 0 after a socket error (already handled).
static int readSome(WebGet* webget, int64_t offset, int64_t* received) {
    // A caller's callback empties the buffer after every read, so large reads
    // cost no memory beyond one chunk and save system calls on fast links.
    int64_t chunk = webget->dataCallback ? (int64_t)CALLBACK_READ : (int64_t)BUFFER_STEP;
    reserve(&webget->body, offset + chunk + 1);
    // One byte is kept free for the terminator that terminateBody writes.
    int64_t room = webget->body.capacity - offset - 1;
    if (room > (1 << 30)) room = 1 << 30;
    // With a request sent ahead, the bytes after this body are its answer.
    if (webget->pipelined && webget->lengthKnown && !webget->chunked) {
        int64_t left = (int64_t)(webget->contentLength - webget->bodyDelivered);
        if (room > left) room = left > 0 ? left : 1;
    }
    int count = 0;
    if (!Socket_Read(webget->socket, webget->body.data + offset, (int)room, &count)) {
        // A read that fails without an error means the peer closed the connection.
        if (Socket_GetLastError(webget->socket) != 0) {
            socketFailed(webget);
            return 0;
        }
        *received = -1;
        return 1;
    }
    if (count > 0) markActivity(webget);
    *received = count;
    return 1;
}

// A complete header sits in the body buffer up to `headerEnd`; the bytes
// after `bodyStart` are the start of the body.
static void takeHeader(WebGet* webget, int64_t headerEnd, int64_t bodyStart) {
    storeHeader(webget, webget->body.data, headerEnd);
    int64_t rest = webget->body.length - bodyStart;
    // The bytes after the header move to the start of the body buffer. body.length becomes 0 and
    // bodyWithHeader counts them, so bodyStep decodes them first.
    memmove(webget->body.data, webget->body.data + bodyStart, (size_t)rest);
    webget->body.length = 0;
    webget->bodyWithHeader = rest;
}

// An interim 1xx answer is dropped and the real one awaited.
static int isInterim(WebGet* webget) {
    // Parses the status line quietly and puts `status` back. responseVersion keeps the interim's
    // value until the real header is parsed.
    int saved = webget->status;
    int verbose = webget->verbose;
    webget->verbose = 0;
    int interim = parseStatusLine(webget) && webget->status >= 100 && webget->status <= 199;
    webget->verbose = verbose;
    webget->status = saved;
    return interim;
}

static int isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

static void redirect(WebGet* webget, const std::string& location);

static void headerComplete(WebGet* webget) {
    // An unreadable header counts as a failed attempt.
    if (!parseHeader(webget, 1)) {
        retry(webget);
        return;
    }
    std::string location;
    // A redirect status without a Location line is handled as an ordinary answer.
    if (isRedirect(webget->status) && field(webget, "Location", &location)) {
        redirect(webget, location);
        return;
    }
    if (webget->status == 206 && (webget->rangeFirst || webget->rangeLast) &&
        webget->hasByteRange && webget->byteRangeFirst != webget->rangeFirst) {
        // Taking these bytes for the ones asked for would put them in the wrong place.
        Debug_Print("Byte range answer starts at %I64d instead of %I64d [%s]\n",
                    webget->byteRangeFirst, webget->rangeFirst, webget->currentUrl);
        webget->status = WEBGET_STATUS_RANGE;
        endRequest(webget);
        return;
    }
    // The content callback sees the parsed header before any body byte and can refuse the answer.
    if (webget->contentCallback && !webget->contentCallback(webget, webget->contentContext)) {
        Debug_Print("HTTP content blocked due to callback response [%s]\n", webget->currentUrl);
        webget->status = WEBGET_STATUS_ABORT;
        webget->refused = 1;
        endRequest(webget);
        return;
    }
    // An announced length over the limit ends the request before any body byte is read. This
    // applies only to plain, known lengths kept in memory.
    if (!webget->dataCallback && webget->lengthKnown && !webget->chunked && !webget->noBody &&
        webget->contentLength > webget->bodyLimit) {
        Debug_Print("Body exceeds size limit (%I64d) for '%s'\n", webget->bodyLimit,
                    webget->currentUrl);
        webget->status = WEBGET_STATUS_SIZE;
        endRequest(webget);
        return;
    }
    changePhase(webget, WEBGET_PHASE_BODY);
}

static int headerStep(WebGet* webget) {
    firstStep(webget);
    int64_t before = webget->body.length;
    int64_t received = 0;
    if (!readSome(webget, before, &received)) return WANT_NOTHING;
    if (received < 0) {
        if (reconnectStale(webget)) return WANT_NOTHING;
        Debug_Print("Connection closed before the header was complete [%s]\n", webget->currentUrl);
        retry(webget);
        return WANT_NOTHING;
    }
    if (received == 0) return WANT_READ;
    webget->body.length += received;
    // Looking back 3 bytes finds a terminator split across reads, such as "\r\n\r" at the end of
    // one read and "\n" in the next.
    int64_t headerEnd, bodyStart, from = before - 3;
    while (findHeaderEnd(webget->body.data, from, webget->body.length, &headerEnd, &bodyStart)) {
        // A terminator past WEBGET_HEADER_LIMIT is not taken, and the size check below ends the
        // request.
        if (headerEnd > WEBGET_HEADER_LIMIT) break;
        takeHeader(webget, headerEnd, bodyStart);
        if (!isInterim(webget)) {
            headerComplete(webget);
            return WANT_NOTHING;
        }
        // After an interim answer, the bytes after it become the buffer, and the search starts
        // again from its beginning.
        webget->body.length = webget->bodyWithHeader;
        webget->bodyWithHeader = 0;
        from = 0;
    }
    if (webget->body.length > WEBGET_HEADER_LIMIT) {
        Debug_Print("Header exceeds size limit (%d) for '%s'\n", (int)WEBGET_HEADER_LIMIT,
                    webget->currentUrl);
        webget->status = WEBGET_STATUS_SIZE;
        endRequest(webget);
        return WANT_NOTHING;
    }
    return WANT_READ;
}

static void bodyFinished(WebGet* webget) {
    if (webget->verbose) {
        int error = webget->socketError;
        Debug_Print("Total Read [%d + %I64d (%d)] (%d:%s) (%d:%I64d) (%.2fsec)\n",
                    (int)webget->headerLength, webget->bodyReceived, (int)webget->body.length,
                    error, Socket_ErrorText(error), webget->lengthKnown, webget->contentLength,
                    Time_PreciseSeconds() - webget->requestStart);
    }
    // Evaluate decides success. This only logs and moves on.
    changePhase(webget, WEBGET_PHASE_EVALUATE);
}

// The peer closed the connection: that ends a body without framing and cuts
// any other short; a chunked body ends only with its trailer's empty line.
static void bodyClosed(WebGet* webget) {
    // A closed connection can never carry another request.
    webget->unreusable = 1;
    int delimited = webget->lengthKnown || webget->chunked;
    if (!delimited) {
        webget->bodyComplete = 1;
        bodyFinished(webget);
        return;
    }
    Debug_Print("Connection closed before the body was complete (%I64d of %I64d) [%s]\n",
                webget->bodyDelivered, webget->contentLength, webget->currentUrl);
    // A cut body is tried again from the start, on a new connection.
    webget->status = WEBGET_STATUS_RESET;
    retry(webget);
}

// Sends what is left of the request sent ahead. A failure only drops it, and
// the connection with it: the current answer still ends as it may.
static void sendPipeline(WebGet* webget) {
    if (!webget->pipelined || webget->pipelineSent >= webget->pipeline.length) return;
    int64_t left = webget->pipeline.length - webget->pipelineSent;
    int sent = 0;
    // What is left is written in one call; whatever is unsent waits for the next body step.
    if (!Socket_Write(webget->socket, webget->pipeline.data + webget->pipelineSent, (int)left,
                      &sent)) {
        Debug_Print("Request sent ahead failed [%s]\n", webget->currentUrl);
        dropPipeline(webget);
        webget->unreusable = 1;
        return;
    }
    if (sent > 0) markActivity(webget);
    webget->pipelineSent += sent;
}

static int bodyStep(WebGet* webget) {
    if (firstStep(webget) && webget->noBody) {
        if (webget->verbose && webget->requestMethod == WEBGET_METHOD_HEAD)
            Debug_Print("Head request expects no body\n");
        // Bytes after a header that has no body would be taken as the next answer, so the
        // connection is not used again.
        if (webget->bodyWithHeader > 0) webget->unreusable = 1;
        webget->bodyWithHeader = 0;
        webget->bodyComplete = 1;
        bodyFinished(webget);
        return WANT_NOTHING;
    }
    // A zero announced length is complete without any read.
    if (webget->lengthKnown && !webget->chunked && webget->contentLength == 0)
        webget->bodyComplete = 1;
    int64_t received = 0;
    // Bytes that came with the header are decoded before anything new is read.
    if (webget->bodyWithHeader > 0) {
        received = webget->bodyWithHeader;
        webget->bodyWithHeader = 0;
    } else if (!webget->bodyComplete) {
        sendPipeline(webget);
        // New bytes go after the undecoded chunk bytes, so decodeChunked sees them in order.
        if (!readSome(webget, webget->body.length + webget->chunkPending, &received)) {
            terminateBody(webget);
            return WANT_NOTHING;
        }
        if (received < 0) {
            bodyClosed(webget);
            terminateBody(webget);
            return WANT_NOTHING;
        }
    }
    // A decode failure, such as refused data, a size limit or broken chunks, ends the request
    // without another attempt.
    if (received > 0 && !decode(webget, received)) {
        terminateBody(webget);
        endRequest(webget);
        return WANT_NOTHING;
    }
    terminateBody(webget);
    if (webget->bodyComplete) {
        bodyFinished(webget);
        return WANT_NOTHING;
    }
    // After bytes arrived, the next step runs at once; otherwise the loop waits for the socket.
    return received > 0 ? WANT_NOTHING : WANT_READ;
}

// The POST body and the range belong to one request, however it ended.
static void forgetRequestData(WebGet* webget) {
    webget->postData = nullptr;
    webget->postLength = 0;
    webget->rangeFirst = webget->rangeLast = 0;
}

static void evaluateStep(WebGet* webget) {
    // The fetched URL becomes an extra Referer header for later requests, replacing any earlier
    // one. Only URLs under 512 bytes fit in an ExtraHeader value.
    if (webget->requestMethod != WEBGET_METHOD_HEAD && String_Length(webget->currentUrl) < 512)
        WebGet_AddHeader(webget, "Referer", webget->currentUrl);
    webget->endTime = Time_PreciseSeconds();
    forgetRequestData(webget);
    // Success needs an unrefused, complete body and a 2xx status.
    webget->succeeded =
        !webget->refused && webget->bodyComplete && webget->status >= 200 && webget->status <= 299;
    if (webget->verbose)
        Debug_Print("%s (%d) (C:%d) [%s]\n", webget->succeeded ? "Successful" : "Failure",
                    webget->status, webget->cookieCount, webget->currentUrl);
    changePhase(webget, WEBGET_PHASE_CLEANUP);
}

// The server keeps the connection when it says Keep-Alive, or says nothing
// and speaks 1.1 or later.
static int serverKeepsAlive(WebGet* webget, std::string* said) {
    // `said` gets the header's value, or a placeholder, for the log lines.
    if (field(webget, "Connection", said)) return equalNoCase(*said, "Keep-Alive");
    *said = "Not specified";
    return webget->responseVersion >= 1.1;
}

static void logPhaseTimes(WebGet* webget) {
    for (int phase = WEBGET_PHASE_CONNECT; phase <= WEBGET_PHASE_DONE; phase++)
        if (webget->phaseDuration[phase] != 0)
            Debug_Print("%-10s : %.4fs\n", WebGet_PhaseName(phase), webget->phaseDuration[phase]);
    double transfer = 0, total = 0;
    WebGet_GetTransferTime(webget, &transfer);
    WebGet_GetTotalTime(webget, &total);
    Debug_Print("%-10s : %.4fs\n", "Trans", transfer);
    Debug_Print("%-10s : %.4fs\n", "Total", total);
}

static void cleanupStep(WebGet* webget) {
    // A request ended by endRequest always counts as failed.
    if (webget->ended) webget->succeeded = 0;
    // endTime is set here when evaluateStep did not run.
    if (webget->endTime == 0) webget->endTime = Time_PreciseSeconds();
    forgetRequestData(webget);
    std::string said = "None";
    // The connection stays open only after a success, when the server keeps it, the answer left it
    // usable and persistence is on.
    int keep = webget->succeeded && serverKeepsAlive(webget, &said) && !webget->unreusable;
    if (!webget->succeeded) said = "None";
    if (!keep || !webget->persistent) {
        if (webget->verbose && isConnectionOpen(webget))
            Debug_Print("Connection close forced [%.1f:%d:%s]\n", webget->responseVersion,
                        webget->succeeded, said.c_str());
        closeConnection(webget);
    }
    changePhase(webget, WEBGET_PHASE_DONE);
    if (webget->verbose) logPhaseTimes(webget);
}

static void idleCheck(WebGet* webget) {
    // Closes a kept connection once it has been idle longer than `timeout` seconds since the last
    // request ended. It runs only when Process is called in Done or Idle.
    if (!isConnectionOpen(webget)) return;
    double idle = Time_PreciseSeconds() - webget->endTime;
    if (idle <= webget->timeout) return;
    if (webget->verbose) Debug_Print("Closing peristent connection due to timeout (%.1f)\n", idle);
    closeConnection(webget);
}

// ---- Redirects --------------------------------------------------------------------------------

// A location made absolute against the current URL.
static std::string redirectTarget(WebGet* webget, std::string location) {
    for (char& c : location)
        if (c == ' ') c = '+';
    if (location.find("://") != npos) return location;
    size_t colon = location.find(':');
    size_t slash = location.find('/');
    // A colon before any slash, as in "mailto:x", marks the location as absolute, and it is kept
    // as it stands.
    if (colon != npos && (slash == npos || colon < slash)) return location;
    if (!location.empty() && location[0] == '/')
        return std::string("http://") + webget->hostText + location;
    return webget->base + location;
}

static void redirect(WebGet* webget, const std::string& location) {
    std::string target = redirectTarget(webget, location);
    char normal[WEBGET_URL_SIZE];
    if (!isUsableURL(target.c_str()) || !Url_Normalize(target.c_str(), normal, sizeof normal)) {
        Debug_Print("HTTP Redirect unusable [%s]\n", location.c_str());
        endRequest(webget);
        return;
    }
    copyText(webget->currentUrl, sizeof webget->currentUrl, normal);
    if (webget->verbose) Debug_Print("HTTP Redirect detected [%s]\n", normal);
    // "See other" names a document to fetch, not a place to send the body
    // again (so the same URL is no loop then); the other codes repeat the
    // request as it was, body and all.
    int becomesGet = webget->status == 303 && webget->requestMethod == WEBGET_METHOD_POST;
    if (becomesGet) {
        webget->requestMethod = WEBGET_METHOD_GET;
        webget->postData = nullptr;
        webget->postLength = 0;
    }
    // Each hop gets the full number of attempts, and with `attempt` at 0 startStep does not wait.
    webget->attempt = 0;
    if (!becomesGet && String_Equal(normal, webget->attemptUrl)) {
        Debug_Print("HTTP Redirect loop detected [%s]\n", normal);
        endRequest(webget);
        return;
    }
    // For example, with a limit of 5 the sixth redirect ends the request.
    if (++webget->redirects > webget->redirectLimit) {
        Debug_Print("HTTP Redirect limit of %d reached [%s]\n", webget->redirectLimit, normal);
        endRequest(webget);
        return;
    }
    retry(webget);
}

// ---- The phase machine --------------------------------------------------------------------------

static int isTransferPhase(int phase) {
    return phase == WEBGET_PHASE_REQUEST || phase == WEBGET_PHASE_HEADER ||
           phase == WEBGET_PHASE_BODY;
}

// Runs after every step, so a transfer phase with no byte moved for `timeout` seconds is tried
// again.
static void checkSilence(WebGet* webget) {
    if (!isTransferPhase(webget->phase)) return;
    double silent = Time_PreciseSeconds() - webget->lastActivity;
    if (silent <= webget->timeout) return;
    Debug_Print("WebGet timeout on socket IO for request '%s' (%.1f:%d) -- requesting retry\n",
                webget->currentUrl, silent, webget->attempt);
    retry(webget);
}

static int step(WebGet* webget) {
    int want = WANT_NOTHING;
    // Startup and Retry share startStep; firstStep there only clears `entered`. Done and Idle
    // never get here, because WebGet_Process returns before stepping in them.
    switch (webget->phase) {
    case WEBGET_PHASE_QUEUED:
        queuedStep(webget);
        break;
    case WEBGET_PHASE_STARTUP:
    case WEBGET_PHASE_RETRY:
        firstStep(webget);
        want = startStep(webget);
        break;
    case WEBGET_PHASE_RESET:
        resetStep(webget);
        break;
    case WEBGET_PHASE_LOOKUP:
        want = lookupStep(webget);
        break;
    case WEBGET_PHASE_CONNECT:
        want = connectStep(webget);
        break;
    case WEBGET_PHASE_REQUEST:
        want = requestStep(webget);
        break;
    case WEBGET_PHASE_HEADER:
        want = headerStep(webget);
        break;
    case WEBGET_PHASE_BODY:
        want = bodyStep(webget);
        break;
    case WEBGET_PHASE_EVALUATE:
        evaluateStep(webget);
        break;
    case WEBGET_PHASE_CLEANUP:
        cleanupStep(webget);
        break;
    default:
        Debug_Print("Unknown phase [%d]\n", webget->phase);
        endRequest(webget);
        break;
    }
    checkSilence(webget);
    return want;
}

// Waits at most BLOCKING_WAIT_MS for the socket, or sleeps 1 ms for a timed wait. WANT_NOTHING
// returns at once, so the next step runs directly.
static void waitFor(WebGet* webget, int want) {
    int ready = 0;
    switch (want) {
    case WANT_READ:
        SocketSet_Clear(webget->readSet);
        if (SocketSet_Add(webget->readSet, webget->socket))
            Socket_Wait(webget->readSet, nullptr, nullptr, nullptr, BLOCKING_WAIT_MS, &ready);
        break;
    case WANT_WRITE:
        SocketSet_Clear(webget->writeSet);
        if (SocketSet_Add(webget->writeSet, webget->socket))
            Socket_Wait(nullptr, webget->writeSet, nullptr, nullptr, BLOCKING_WAIT_MS, &ready);
        break;
    case WANT_TIME:
        Thread_Sleep(1);
        break;
    default:
        break;
    }
}

// Returns 1 while a non-blocking request needs more calls, and 0 once it is done, with *success
// set from the result. In Done or Idle it only closes an idle kept connection.
int WebGet_Process(WebGet* webget, int* success) {
    CHECK_HANDLE(webget, WebGetTag);
    CHECK_POINTER(success);
    *success = 0;
    if (webget->phase == WEBGET_PHASE_DONE || webget->phase == WEBGET_PHASE_IDLE) {
        idleCheck(webget);
        return 0;
    }
    for (;;) {
        int want = step(webget);
        if (webget->phase == WEBGET_PHASE_DONE) {
            *success = webget->succeeded;
            return 0;
        }
        if (!webget->blocking) return 1;
        waitFor(webget, want);
    }
}

// ---- Create and delete --------------------------------------------------------------------------

int WebGet_Create(WebGet** out) {
    CHECK_POINTER(out);
    // Defaults are GET over HTTP/1.0 without persistence, with 5 attempts, 5 seconds between
    // attempts and a 15-second timeout.
    WebGet* webget = MEMORY_NEW(WebGet);
    webget->ClassHandle = WebGetTag;
    webget->blocking = 1;
    webget->version = 1.0;
    webget->method = webget->requestMethod = WEBGET_METHOD_GET;
    webget->maxAttempts = 5;
    webget->retryDelay = 5;
    webget->timeout = 15;
    webget->bodyLimit = WEBGET_DEFAULT_BODY_LIMIT;
    webget->redirectLimit = WEBGET_DEFAULT_REDIRECT_LIMIT;
    webget->phase = WEBGET_PHASE_IDLE;
    webget->status = 0;
    reserve(&webget->header, BUFFER_STEP);
    reserve(&webget->body, BUFFER_STEP);
    Socket_Create(&webget->socket);
    SocketSet_Create(&webget->readSet);
    SocketSet_Create(&webget->writeSet);
    *out = webget;
    return 1;
}

void WebGet_Destroy(WebGet** handle) {
    // Closes the connection and frees every buffer and list, and sets *handle to what MEMORY_FREE
    // returns.
    CHECK_POINTER(handle);
    WebGet* webget = *handle;
    CHECK_HANDLE(webget, WebGetTag);
    closeConnection(webget);
    if (webget->lookup) SocketLookup_Delete(&webget->lookup);
    Socket_Destroy(&webget->socket);
    SocketSet_Destroy(&webget->readSet);
    SocketSet_Destroy(&webget->writeSet);
    release(&webget->header);
    release(&webget->body);
    release(&webget->pipeline);
    if (webget->cookies)
        MEMORY_FREE(webget->cookies, (int64_t)webget->cookieCapacity * (int64_t)sizeof(Cookie));
    if (webget->headers)
        MEMORY_FREE(webget->headers,
                    (int64_t)webget->headerCapacity * (int64_t)sizeof(ExtraHeader));
    *handle = (WebGet*)MEMORY_FREE(webget, sizeof(WebGet));
}

// ---- Configure --------------------------------------------------------------------------------

int WebGet_SetVerbose(WebGet* webget, int on) {
    CHECK_HANDLE(webget, WebGetTag);
    webget->verbose = on;
    return 1;
}

int WebGet_SetBlocking(WebGet* webget, int on) {
    CHECK_HANDLE(webget, WebGetTag);
    webget->blocking = on;
    return 1;
}

int WebGet_SetPersistent(WebGet* webget, int on) {
    CHECK_HANDLE(webget, WebGetTag);
    webget->persistent = on;
    // Persistent connections need HTTP/1.1, so the version is raised with them.
    if (on) webget->version = 1.1;
    return 1;
}

int WebGet_SetVersion(WebGet* webget, double version) {
    CHECK_HANDLE(webget, WebGetTag);
    webget->version = version;
    // Below 1.1 a kept connection cannot be relied on, so persistence is switched off.
    if (version < 1.1) webget->persistent = 0;
    return 1;
}

int WebGet_SetMethod(WebGet* webget, int method) {
    CHECK_HANDLE(webget, WebGetTag);
    // Only GET through HEAD are accepted, matching the method tables in buildRequest and
    // requestKey.
    if (method < WEBGET_METHOD_GET || method > WEBGET_METHOD_HEAD) {
        Debug_Print("Unknown method [%d]\n", method);
        return 0;
    }
    webget->method = webget->requestMethod = method;
    return 1;
}

int WebGet_SetAttempts(WebGet* webget, int attempts) {
    CHECK_HANDLE(webget, WebGetTag);
    webget->maxAttempts = attempts;
    return 1;
}

int WebGet_SetRetryDelay(WebGet* webget, int seconds) {
    CHECK_HANDLE(webget, WebGetTag);
    webget->retryDelay = seconds;
    return 1;
}

int WebGet_SetTimeout(WebGet* webget, int seconds) {
    CHECK_HANDLE(webget, WebGetTag);
    webget->timeout = seconds;
    return 1;
}

int WebGet_SetProxy(WebGet* webget, const char* proxyUrl) {
    CHECK_HANDLE(webget, WebGetTag);
    // A null or empty URL turns the proxy off. The cached address is forgotten because the name to
    // look up changes.
    const char* url = proxyUrl ? proxyUrl : "";
    if (String_Length(url) >= (int)sizeof webget->proxy || hasControl(url)) {
        Debug_Print("Proxy URL refused [%s]\n", url);
        return 0;
    }
    String_Copy(webget->proxy, url, sizeof webget->proxy);
    webget->lookupValid = 0;
    if (webget->verbose)
        Debug_Print("Proxy is currently -> %s:[%s]\n", url[0] ? "Enabled" : "Disabled", url);
    return 1;
}

int WebGet_SetCredentials(WebGet* webget, const char* user, const char* password) {
    CHECK_HANDLE(webget, WebGetTag);
    webget->credentials[0] = 0;
    // A null user or password only clears the credentials.
    if (!user || !password) return 1;
    return basicCredentials(user, password, webget->credentials, sizeof webget->credentials);
}

int WebGet_SetRange(WebGet* webget, uint64_t first, uint64_t last) {
    CHECK_HANDLE(webget, WebGetTag);
    webget->rangeFirst = first;
    webget->rangeLast = last;
    return 1;
}

int WebGet_SetPostData(WebGet* webget, const void* data, int length) {
    CHECK_HANDLE(webget, WebGetTag);
    // Only the pointer is kept. A length of 0 or less clears the POST body.
    if (length > 0) CHECK_POINTER(data);
    webget->postData = length > 0 ? (const uint8_t*)data : nullptr;
    webget->postLength = length > 0 ? length : 0;
    return 1;
}

static int isHeaderName(const char* name) {
    // Empty names are refused, as are names with control characters, ':' or spaces.
    if (!name[0]) return 0;
    for (; *name; name++)
        if (String_IsControl((unsigned char)*name) || *name == ':' || *name == ' ') return 0;
    return 1;
}

int WebGet_AddHeader(WebGet* webget, const char* name, const char* value) {
    CHECK_HANDLE(webget, WebGetTag);
    CHECK_POINTER(name);
    CHECK_POINTER(value);
    ExtraHeader probe;
    if (!isHeaderName(name) || hasControl(value) || String_Length(name) >= (int)sizeof probe.name ||
        String_Length(value) >= (int)sizeof probe.value) {
        Debug_Print("Header refused [%s]\n", name);
        return 0;
    }
    // Adding a known name replaces its value. An empty value removes the matching built-in line
    // from later requests.
    ExtraHeader* header = findExtra(webget, name);
    if (!header) {
        if (webget->headerCount == webget->headerCapacity) {
            int capacity = webget->headerCapacity ? webget->headerCapacity * 2 : 10;
            ExtraHeader* list =
                (ExtraHeader*)MEMORY_ALLOC((int64_t)capacity * (int64_t)sizeof(ExtraHeader));
            if (webget->headers) {
                memcpy(list, webget->headers, (size_t)webget->headerCount * sizeof(ExtraHeader));
                MEMORY_FREE(webget->headers,
                            (int64_t)webget->headerCapacity * (int64_t)sizeof(ExtraHeader));
            }
            webget->headers = list;
            webget->headerCapacity = capacity;
        }
        header = &webget->headers[webget->headerCount++];
        String_Copy(header->name, name, sizeof header->name);
    }
    String_Copy(header->value, value, sizeof header->value);
    return 1;
}

int WebGet_ClearHeaders(WebGet* webget) {
    CHECK_HANDLE(webget, WebGetTag);
    // Keeps the memory. This also removes the Referer that evaluateStep adds.
    webget->headerCount = 0;
    return 1;
}

int WebGet_SetDataCallback(WebGet* webget, WebGetDataCallback callback, void* context) {
    CHECK_HANDLE(webget, WebGetTag);
    webget->dataCallback = callback;
    webget->dataContext = context;
    return 1;
}

int WebGet_SetContentCallback(WebGet* webget, WebGetContentCallback callback, void* context) {
    CHECK_HANDLE(webget, WebGetTag);
    webget->contentCallback = callback;
    webget->contentContext = context;
    return 1;
}

int WebGet_SetBodyLimit(WebGet* webget, uint64_t bytes) {
    CHECK_HANDLE(webget, WebGetTag);
    // 0 restores the default limit.
    webget->bodyLimit = bytes ? bytes : (uint64_t)WEBGET_DEFAULT_BODY_LIMIT;
    return 1;
}

int WebGet_SetRedirectLimit(WebGet* webget, int hops) {
    CHECK_HANDLE(webget, WebGetTag);
    webget->redirectLimit = hops > 0 ? hops : WEBGET_DEFAULT_REDIRECT_LIMIT;
    return 1;
}

// ---- Operate ------------------------------------------------------------------------------------

int WebGet_SetURL(WebGet* webget, const char* url) {
    CHECK_HANDLE(webget, WebGetTag);
    CHECK_POINTER(url);
    // The URL is parsed now, so the query calls already see its host and file name. Nothing is
    // sent until WebGet_Process runs.
    if (!isUsableURL(url)) {
        Debug_Print("URL refused [%s]\n", url);
        return 0;
    }
    std::string text = canonicalURL(url);
    if (!parseParts(webget, text.c_str())) {
        Debug_Print("URL refused [%s]\n", url);
        return 0;
    }
    copyText(webget->requestUrl, sizeof webget->requestUrl, text);
    // A request cut off midway leaves bytes of its answer on the connection.
    if (webget->phase != WEBGET_PHASE_DONE && webget->phase != WEBGET_PHASE_IDLE)
        closeConnection(webget);
    changePhase(webget, WEBGET_PHASE_QUEUED);
    return 1;
}

int WebGet_Fetch(WebGet* webget, const char* url, uint64_t limit, int* success) {
    CHECK_HANDLE(webget, WebGetTag);
    CHECK_POINTER(url);
    CHECK_POINTER(success);
    *success = 0;
    WebGet_SetBlocking(webget, 1);
    // Always a blocking GET; `limit` 0 means the default body limit.
    WebGet_SetMethod(webget, WEBGET_METHOD_GET);
    WebGet_SetBodyLimit(webget, limit);
    if (!WebGet_SetURL(webget, url)) return 0;
    WebGet_Process(webget, success);
    return *success;
}

// The connection can carry one more request now: a kept connection, an
// answer of known length that the server keeps the connection after, to a
// plain GET that went where it was sent.
static int canPipeline(WebGet* webget) {
    std::string said;
    // Besides the settings, this needs the current answer in its body phase with a plain known
    // length, a 2xx status and a server that keeps the connection.
    return webget->persistent && !webget->pipelined && webget->phase == WEBGET_PHASE_BODY &&
           !webget->proxy[0] && webget->requestMethod == WEBGET_METHOD_GET &&
           webget->redirects == 0 && !findExtra(webget, "Range") && webget->lengthKnown &&
           !webget->chunked && !webget->noBody && !webget->unreusable && !webget->refused &&
           webget->status >= 200 && webget->status <= 299 && serverKeepsAlive(webget, &said) &&
           isConnectionOpen(webget);
}

int WebGet_Pipeline(WebGet* webget, const char* url, uint64_t first, uint64_t last) {
    CHECK_HANDLE(webget, WebGetTag);
    CHECK_POINTER(url);
    char normal[WEBGET_URL_SIZE];
    // The URL must name the current host, because the request goes out on the current connection.
    if (!canPipeline(webget) || !isUsableURL(url) ||
        !Url_Normalize(canonicalURL(url).c_str(), normal, sizeof normal) ||
        !equalNoCase(hostTextOf(normal), webget->hostText))
        return 0;
    // Built as the next request will be: its URL and range stand in for the
    // current ones for a moment.
    std::string currentUrl = webget->currentUrl;
    uint64_t rangeFirst = webget->rangeFirst, rangeLast = webget->rangeLast;
    copyText(webget->currentUrl, sizeof webget->currentUrl, normal);
    webget->rangeFirst = first;
    webget->rangeLast = last;
    // Built with the same cookies and extra headers as a normal request, so requestKey matches
    // when that request is made.
    std::string request = buildRequest(webget);
    std::string key = requestKey(webget);
    copyText(webget->currentUrl, sizeof webget->currentUrl, currentUrl);
    webget->rangeFirst = rangeFirst;
    webget->rangeLast = rangeLast;
    if (!copyText(webget->pipelineKey, sizeof webget->pipelineKey, key)) return 0;
    reserve(&webget->pipeline, (int64_t)request.size());
    memcpy(webget->pipeline.data, request.data(), request.size());
    webget->pipeline.length = (int64_t)request.size();
    webget->pipelineSent = 0;
    webget->pipelined = 1;
    if (webget->verbose) Debug_Print("Request sent ahead [%s]\n", normal);
    sendPipeline(webget);
    // 0 when the first write already failed and dropped the request.
    return webget->pipelined;
}

int WebGet_Close(WebGet* webget, int force) {
    CHECK_HANDLE(webget, WebGetTag);
    // A persistent connection stays open unless `force` is set.
    if (force || !webget->persistent) closeConnection(webget);
    return 1;
}

int WebGet_ParseHeader(WebGet* webget, const void* data, int64_t length) {
    CHECK_HANDLE(webget, WebGetTag);
    CHECK_POINTER(data);
    // Only the first WEBGET_HEADER_LIMIT bytes are searched for the end of the header.
    int64_t searched = length < WEBGET_HEADER_LIMIT ? length : (int64_t)WEBGET_HEADER_LIMIT;
    int64_t headerEnd, bodyStart;
    if (length <= 0 || !findHeaderEnd((const uint8_t*)data, 0, searched, &headerEnd, &bodyStart)) {
        Debug_Print("Unable to find termination to header (%I64d)\n", length);
        return 0;
    }
    clearResponse(webget);
    // Stored up to bodyStart, blank line included. Parsed with fromRequest 0, so its cookies are
    // not kept.
    storeHeader(webget, (const uint8_t*)data, bodyStart);
    return parseHeader(webget, 0);
}

// ---- Query --------------------------------------------------------------------------------------

int WebGet_GetPhase(WebGet* webget, int* phase) {
    CHECK_HANDLE(webget, WebGetTag);
    CHECK_POINTER(phase);
    *phase = webget->phase;
    return 1;
}

int WebGet_GetStatus(WebGet* webget, int* status) {
    CHECK_HANDLE(webget, WebGetTag);
    CHECK_POINTER(status);
    *status = webget->status;
    return 1;
}

// Unknown codes give nullptr, and WebGet_GetStatusText then formats "Internal server error" with
// the number.
static const char* statusText(int status) {
    static const struct {
        int code;
        const char* text;
    } table[] = {
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No content"},
        {206, "Partial content"},
        {301, "Moved permanently"},
        {302, "Moved temporarily"},
        {303, "See other"},
        {304, "Not modified"},
        {307, "Temporary redirect"},
        {308, "Permanent redirect"},
        {400, "Bad request"},
        {401, "Authorization required"},
        {403, "Forbidden"},
        {404, "Object not found"},
        {500, "Internal server error"},
        {501, "Not implemented"},
        {502, "Bad gateway"},
        {503, "Service unavailable"},
        {950, "Unable to connect"},
        {951, "No DNS entry found for host"},
        {952, "Unable to establish transport"},
        {953, "Socket error"},
        {954, "Byte range failure"},
        {955, "Chunked error"},
        {956, "User abort"},
        {957, "Blocked redirection"},
        {958, "Reset"},
        {959, "Exceeded size limit"},
    };
    for (const auto& entry : table)
        if (entry.code == status) return entry.text;
    return nullptr;
}

int WebGet_GetStatusText(WebGet* webget, char* text, int capacity) {
    CHECK_HANDLE(webget, WebGetTag);
    CHECK_POINTER(text);
    const char* known = statusText(webget->status);
    if (known) return copyText(text, capacity, known);
    return String_Format(text, capacity, "Internal server error %d", webget->status) >= 0;
}

int WebGet_GetBody(WebGet* webget, const uint8_t** data, uint64_t* length) {
    CHECK_HANDLE(webget, WebGetTag);
    CHECK_POINTER(data);
    CHECK_POINTER(length);
    // The body is zero-terminated first. With a data callback the body stays empty, because
    // deliver keeps nothing.
    terminateBody(webget);
    *data = webget->body.data;
    *length = (uint64_t)webget->body.length;
    return 1;
}

int WebGet_GetHeader(WebGet* webget, const char* name, char* value, int capacity) {
    CHECK_HANDLE(webget, WebGetTag);
    CHECK_POINTER(name);
    CHECK_POINTER(value);
    if (capacity > 0) value[0] = 0;
    std::string found;
    // A header with an empty value counts as missing.
    if (webget->headerLength == 0 || !field(webget, name, &found) || found.empty()) return 0;
    return copyText(value, capacity, found);
}

int WebGet_GetFileName(WebGet* webget, char* name, int capacity) {
    CHECK_HANDLE(webget, WebGetTag);
    CHECK_POINTER(name);
    return copyText(name, capacity, webget->fileName);
}

int WebGet_GetURL(WebGet* webget, char* url, int capacity) {
    CHECK_HANDLE(webget, WebGetTag);
    CHECK_POINTER(url);
    return copyText(url, capacity, webget->currentUrl);
}

int WebGet_RangesHonoured(WebGet* webget) {
    CHECK_HANDLE(webget, WebGetTag);
    // A byte range in the answer shows it was honoured as well as the
    // Accept-Ranges header does; some servers name it only in full answers.
    return webget->status == 206 && (webget->acceptsRanges || webget->hasByteRange);
}

int WebGet_GetContentLength(WebGet* webget, uint64_t* length, int* known) {
    CHECK_HANDLE(webget, WebGetTag);
    CHECK_POINTER(length);
    CHECK_POINTER(known);
    *length = webget->contentLength;
    *known = webget->lengthKnown;
    return 1;
}

int WebGet_GetServerAddress(WebGet* webget, uint8_t address[4]) {
    CHECK_HANDLE(webget, WebGetTag);
    CHECK_POINTER(address);
    memcpy(address, webget->server.address, 4);
    return 1;
}

int WebGet_GetLocalAddress(WebGet* webget, uint8_t address[4]) {
    CHECK_HANDLE(webget, WebGetTag);
    CHECK_POINTER(address);
    memcpy(address, webget->localAddress, 4);
    return 1;
}

int WebGet_GetSocket(WebGet* webget, Socket** socket) {
    CHECK_HANDLE(webget, WebGetTag);
    CHECK_POINTER(socket);
    *socket = webget->socket;
    return 1;
}

int WebGet_GetCookieCount(WebGet* webget, int* count) {
    CHECK_HANDLE(webget, WebGetTag);
    CHECK_POINTER(count);
    *count = webget->cookieCount;
    return 1;
}

int WebGet_GetTransferTime(WebGet* webget, double* seconds) {
    CHECK_HANDLE(webget, WebGetTag);
    CHECK_POINTER(seconds);
    *seconds = webget->requestStart > 0 ? webget->endTime - webget->requestStart : 0;
    return 1;
}

int WebGet_GetTotalTime(WebGet* webget, double* seconds) {
    CHECK_HANDLE(webget, WebGetTag);
    CHECK_POINTER(seconds);
    *seconds = webget->connectedAt > 0 ? webget->endTime - webget->connectedAt : 0;
    return 1;
}

int WebGet_GetPhaseTime(WebGet* webget, int phase, double* seconds) {
    CHECK_HANDLE(webget, WebGetTag);
    CHECK_POINTER(seconds);
    *seconds = 0;
    // The current phase gives 0, because its duration is recorded only when it is left.
    if (phase < 1 || phase >= WEBGET_PHASE_IDLE || phase == webget->phase) return 0;
    *seconds = webget->phaseDuration[phase];
    return 1;
}

// ---- Text helpers -------------------------------------------------------------------------------

int WebGet_Escape(const void* data, int length, char* text, int capacity) {
    CHECK_POINTER(data);
    CHECK_POINTER(text);
    if (capacity > 0) text[0] = 0;
    // 3 × length + 1 covers the worst case, where every byte becomes "%XX": 2 bytes need 7.
    if (length < 0 || capacity < 3 * (int64_t)length + 1) return 0;
    static const char digits[] = "0123456789ABCDEF";
    const uint8_t* bytes = (const uint8_t*)data;
    int out = 0;
    for (int i = 0; i < length; i++) {
        uint8_t c = bytes[i];
        // Letters, digits and "*-.@_" stay as they are, a space becomes '+' and every other byte
        // becomes "%XX" in upper-case hex.
        int plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    c == '*' || c == '-' || c == '.' || c == '@' || c == '_';
        if (plain) {
            text[out++] = (char)c;
        } else if (c == ' ') {
            text[out++] = '+';
        } else {
            text[out++] = '%';
            text[out++] = digits[c >> 4];
            text[out++] = digits[c & 15];
        }
    }
    text[out] = 0;
    return 1;
}

int WebGet_EscapeSpaces(const char* text, char* out, int capacity) {
    CHECK_POINTER(text);
    CHECK_POINTER(out);
    std::string result;
    int inQuery = 0;
    for (const char* c = text; *c; c++) {
        // Once a '?' is seen, backslashes are kept; before it they become '/'. Spaces become "%20"
        // everywhere.
        if (*c == '?') inQuery = 1;
        if (*c == ' ')
            result += "%20";
        else if (*c == '\\' && !inQuery)
            result += '/';
        else
            result += *c;
    }
    return copyText(out, capacity, result);
}

int WebGet_FindAttribute(WebGet* webget, const char* list, const char* name, char* value,
                         int capacity) {
    CHECK_HANDLE(webget, WebGetTag);
    CHECK_POINTER(list);
    CHECK_POINTER(name);
    CHECK_POINTER(value);
    if (capacity > 0) value[0] = 0;
    // Entries are separated by ';'. For example, "a=1; b=2" with name "b" gives "2". An entry
    // without '=' gives an empty value, and the value is not trimmed, so "a= 1" gives " 1".
    const char* c = list;
    while (*c) {
        while (*c == ' ' || *c == ';')
            c++;
        const char* nameStart = c;
        while (*c && *c != '=' && *c != ';')
            c++;
        std::string entry(nameStart, (size_t)(c - nameStart));
        std::string found;
        if (*c == '=') {
            const char* valueStart = ++c;
            while (*c && *c != ';')
                c++;
            found.assign(valueStart, (size_t)(c - valueStart));
        }
        // Names 80 bytes or longer never match.
        if (!entry.empty() && entry.size() < 80 && equalNoCase(trimSpaces(entry), name))
            return copyText(value, capacity, found);
    }
    return 0;
}
