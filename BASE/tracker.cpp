/*
 * Runs one torrent's announces to its HTTP trackers as a step machine that never waits: each
 * Tracker_Process call takes the mutex and runs one step (choose, build, request or evaluate),
 * while `state` follows the announce phase. The build step asks the owner's source callback for
 * the figures, escapes them into an AnnounceURL and queues a GET on the WebGet. The evaluate step
 * decodes the reply dictionary through the MetaFile and hands each peer to the owner's IPList,
 * checked against the IPFilter when one is given. Failures are counted per tracker, and each URL
 * list entry's counter and flag record its demotion, which chooseTracker reads to pick the next
 * tracker or to wait an hour. Tracker_SetParent must run before the first Tracker_Process.
 */
#include "BASE/tracker.h"

#include <cstdlib>
#include <cstring>

#include "BASE/ipfilter.h"
#include "BASE/iplist.h"
#include "BASE/metafile.h"
#include "BASE/urllist.h"
#include "net/socket.h"
#include "net/webget.h"
#include "runtime/vela-core.h"
#include "runtime/vela-str.h"

// Handle tag stored in ClassHandle by Tracker_Create and matched by each CHECK_HANDLE below.
static const char TrackerTag[] = "tracker.cpp";

// Values of `step`. processStep dispatches on them and treats any value past STEP_REQUEST as
// evaluate.
enum { STEP_CHOOSE = 0, STEP_BUILD = 1, STEP_REQUEST = 2, STEP_EVALUATE = 3 };
// ESCAPED_ID_SIZE fits a tracker id of TRACKER_TEXT_SIZE bytes in which every byte needs escaping:
// 3 * 320 + 1 = 961 characters with the terminator. PIECE_SIZE bounds one formatted piece of the
// URL before its length is checked.
enum { ESCAPED_ID_SIZE = 3 * TRACKER_TEXT_SIZE + 1, PIECE_SIZE = 2048 };

// The public operations read and write these fields under `lock`; the static helpers assume the
// caller already holds it.
struct Tracker {
    const char* ClassHandle;
    int verbose;
    // A TrackerState value. It also indexes StateNames and StateEvents, which is why buildAnnounce
    // checks its range first.
    int state;
    // One of the STEP_ values: the part of the announce that Tracker_Process runs next.
    int step;
    // Set by the first good reply to a started announce and cleared by goIdle or a refusal. A stop
    // while this is 0 goes idle without announcing stopped.
    int announced;
    int isPrivate;
    // The parent.trackers entry that the announce goes to; chooseTracker sets it, and it supplies
    // the URL, rank and flag used later.
    URLListEntry* current;
    // 1 when the last reply's X-TrackerParam header named UseFast.
    int useFast;
    // Seconds chooseTracker waits after lastAnnounce. It comes from a reply, the retry interval or
    // the all-failed wait, or is 0 to announce at once.
    int interval;
    double lastAnnounce;
    // Text of the last X-TrackerParam header; its tokens decide which statistics appendStatistics
    // adds.
    char parameters[TRACKER_TEXT_SIZE];
    char failureReason[TRACKER_TEXT_SIZE];
    // Consecutive failures on the current tracker. Reaching maxFailures demotes the tracker and
    // resets this to 0.
    int failures;
    int maxFailures;
    int retryInterval;
    // Raw tracker id bytes from a reply, with no terminator. trackerIdLength bytes are valid, and
    // a length of 0 means no id is sent.
    uint8_t trackerId[TRACKER_TEXT_SIZE];
    int trackerIdLength;
    char statusText[TRACKER_TEXT_SIZE];
    // Raised by each setStatus, even when the text repeats.
    int statusCount;
    int requestState; // the state the running request was built for
    // Set once by Tracker_SetParent; Tracker_Process is a fatal report without it.
    int parentSet;
    TrackerParent parent;
    TrackerAnnounceInfo info; // the figures of the last announce
    Mutex* lock;
    WebGet* request;
    MetaFile* reply;
};
CLASS_HANDLE_FIRST(Tracker);

// Indexed by TrackerState for the status text, so the order must match the enum values 0 to 5.
static const char* const StateNames[] = {"Idle",      "Starting", "Leeching",
                                         "Completed", "Seeding",  "Stopping"};
// The event parameter for each state. An empty string sends no event, so only Starting, Completed
// and Stopping send one.
static const char* const StateEvents[] = {"", "started", "", "completed", "", "stopped"};

// ---- Helpers ---------------------------------------------------------------------------

template <typename... Values>
static void setStatus(Tracker* tracker, const char* format, const Values&... values) {
    // The text is cut to TRACKER_TEXT_SIZE.
    String_Format(tracker->statusText, TRACKER_TEXT_SIZE, format, values...);
    tracker->statusCount++;
    if (tracker->verbose) Debug_Print("%s\n", tracker->statusText);
}

// Query-string escaping. Unlike a form encoding, a space becomes "%20": a
// tracker reads "+" inside an info hash as a literal byte.
static int escapeBytes(const uint8_t* data, int length, char* text, int capacity) {
    static const char Hex[] = "0123456789ABCDEF";
    // The buffer must hold every byte escaped plus the terminator; 20 bytes need 61. A smaller
    // buffer gives an empty string and 0 instead of a cut escape.
    if (capacity < 3 * length + 1) {
        if (capacity > 0) text[0] = 0;
        return 0;
    }
    int at = 0;
    for (int i = 0; i < length; i++) {
        uint8_t byte = data[i];
        bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                     (byte >= '0' && byte <= '9') || std::strchr("*-.@_", byte) != nullptr;
        // std::strchr matches the terminator when the byte is 0, so the byte test stops a zero
        // byte from being copied raw.
        if (plain && byte) {
            text[at++] = (char)byte;
        } else {
            text[at++] = '%';
            // High nibble, then low nibble; byte 0x2B gives %2B.
            text[at++] = Hex[byte >> 4];
            text[at++] = Hex[byte & 15];
        }
    }
    text[at] = 0;
    return 1;
}

// Whether `token` stands alone (between commas, spaces or the ends) in `list`.
static int hasToken(const char* list, const char* token) {
    int tokenLength = String_Length(token);
    const char* at = list;
    // Each pass skips separators and then measures one token, comparing without case. The token
    // usefast matches UseFast in "InConn, UseFast" but not "UseFaster".
    while (*at) {
        while (*at == ',' || *at == ' ')
            at++;
        const char* start = at;
        while (*at && *at != ',' && *at != ' ')
            at++;
        if (at - start == tokenLength && String_EqualCountNoCase(start, token, tokenLength))
            return 1;
    }
    return 0;
}

// A request URL built piece by piece; one that would pass the limit is
// marked as overflowing rather than cut.
struct AnnounceURL {
    char text[TRACKER_URL_LIMIT + 1];
    int length;
    int overflow;
};

template <typename... Values>
static void appendURL(AnnounceURL* url, const char* format, const Values&... values) {
    // Each piece is formatted whole first so its length can be checked before any of it is copied.
    char piece[PIECE_SIZE];
    String_Format(piece, sizeof piece, format, values...);
    int pieceLength = String_Length(piece);
    // Once set, overflow stays set and later pieces are skipped, so text holds only the pieces
    // that fit. With length 1000, a 30-character piece gives 1030 > 1024 and marks overflow.
    if (url->overflow || url->length + pieceLength > TRACKER_URL_LIMIT) {
        url->overflow = 1;
        return;
    }
    // The terminator is copied too, so text stays a valid string after each append.
    std::memcpy(url->text + url->length, piece, (size_t)pieceLength + 1);
    url->length += pieceLength;
}

// Walks every entry of the owner's tracker list. It sets each flag to 1 when setFlag is given and
// each counter to 0 when clearRank is given.
static void forEachEntry(Tracker* tracker, int setFlag, int clearRank) {
    URLList* list = tracker->parent.trackers;
    URLListEntry* entry = nullptr;
    for (URLList_GetFirst(list, &entry); entry; URLList_GetNext(list, entry, &entry)) {
        if (setFlag) URLList_SetFlag(list, entry, 1);
        if (clearRank) URLList_SetCounter(list, entry, 0);
    }
}

// Ends all announcing: the state returns to Idle, announced and the step are reset, and any
// running request is closed.
static void goIdle(Tracker* tracker) {
    tracker->state = TRACKER_IDLE;
    tracker->announced = 0;
    tracker->step = STEP_CHOOSE;
    WebGet_Close(tracker->request, 1);
}

// A failed announce or a bad reply: counts it and demotes the tracker after
// the maximum failures, so that the next one hears "started" again.
static void countFailure(Tracker* tracker, const char* statusFormat, const char* logFormat,
                         int clearFlag) {
    // shown counts this failure for the status, which reports the old interval and the
    // retryInterval it is about to become. With failures 0, interval 1800 and retryInterval 30 the
    // status reads "(1 time) ... from 1800 secs to 30 secs".
    int shown = tracker->failures + 1;
    setStatus(tracker, statusFormat, shown, shown == 1 ? "" : "s", tracker->interval,
              tracker->retryInterval);
    tracker->failures++;
    // After any failure, the next try waits only the retry interval.
    tracker->interval = tracker->retryInterval;
    Debug_Print(logFormat, tracker->failures, tracker->maxFailures);
    // Demotion raises the entry's counter by one and, for a bad reply, clears its flag. The state
    // returns to Starting with parameters cleared, so the next tracker chosen gets a started
    // announce with no statistics.
    if (tracker->failures >= tracker->maxFailures && tracker->current) {
        URLList* list = tracker->parent.trackers;
        int rank = 0;
        URLList_GetCounter(list, tracker->current, &rank);
        URLList_SetCounter(list, tracker->current, rank + 1);
        if (clearFlag) URLList_SetFlag(list, tracker->current, 0);
        Debug_Print("Hitting tracker list (%d)\n", rank + 1);
        tracker->failures = 0;
        tracker->state = TRACKER_STARTING;
        tracker->parameters[0] = 0;
    }
    // Every failure path leads back to choosing, which waits out the interval set above.
    tracker->step = STEP_CHOOSE;
}

// Covers a request that could not be built, queued or completed. Unlike a bad reply, it leaves the
// entry's flag as it is.
static void countNoAnswer(Tracker* tracker) {
    countFailure(tracker,
                 "Failed to contact tracker (%d time%s) interval changed from %d secs to %d secs.",
                 "Tracker failure %d (max %d)\n", 0);
}

// ---- Step 0: choose a tracker ---------------------------------------------------------------

static void waitAnHour(Tracker* tracker, double now) {
    // lastAnnounce is set to now, so the wait of TRACKER_ALL_FAILED_WAIT seconds (3600 / 60 = 60
    // minutes in the status) counts from here.
    tracker->lastAnnounce = now;
    tracker->interval = TRACKER_ALL_FAILED_WAIT;
    setStatus(tracker, "Unable to contact a valid tracker - retry set to %d minutes.",
              TRACKER_ALL_FAILED_WAIT / 60);
}

static void chooseTracker(Tracker* tracker) {
    double now = Time_Seconds();
    // Nothing happens until interval seconds have passed since lastAnnounce; an interval of 0 lets
    // the call through at once.
    if (now - tracker->lastAnnounce < (double)tracker->interval) return;
    URLList* list = tracker->parent.trackers;
    URLList_Dump(list);
    URLListEntry* entry = nullptr;
    int rank = 0;
    // The picked entry and its counter decide the case. No entry, or a lowest rank above 0, means
    // every reachable tracker has been demoted.
    int chosen = URLList_PickLowest(list, 1, &entry);
    if (chosen) URLList_GetCounter(list, entry, &rank);
    if (!chosen || rank > 0) {
        // A stop that no tracker can take must not hold the shutdown for an hour.
        if (tracker->state == TRACKER_STOPPING) {
            setStatus(tracker, "Tracker forced to idle...");
            goIdle(tracker);
            return;
        }
        // With nothing picked, every flag is set again; with only ranks above 0, every counter is
        // reset. Either way, the first pick after the wait starts over from the whole list.
        if (!chosen) {
            Debug_Print("All trackers failed (%d)\n", tracker->maxFailures);
            waitAnHour(tracker, now);
            forEachEntry(tracker, 1, 0);
        } else {
            Debug_Print("Exceeded retry count on all trackers (%d)\n", tracker->maxFailures);
            waitAnHour(tracker, now);
            forEachEntry(tracker, 0, 1);
        }
        return;
    }
    // The chosen entry stays current until a later choice, and the build step runs on the next
    // call.
    tracker->current = entry;
    tracker->step = STEP_BUILD;
}

// ---- Step 1: build the announce -----------------------------------------------------------

static void appendStatistics(Tracker* tracker, AnnounceURL* url) {
    const TrackerAnnounceInfo& info = tracker->info;
    const char* params = tracker->parameters;
    struct Statistic {
        const char* token;
        const char* format;
        int64_t value;
    };
    const Statistic statistics[] = {
        {"InConn", "&InConn=%I64d", info.incoming},
        {"OutConn", "&OutConn=%I64d", info.outgoing},
        {"BitConfirm", "&bitconfirm=%I64d", (int64_t)info.bitConfirm},
        {"BitCorrupt", "&bitcorrupt=%I64d", (int64_t)info.bitCorrupt},
        {"BitDiscard", "&bitdiscard=%I64d", (int64_t)info.bitDiscard},
        {"ReliableRead", "&reliableread=%I64d", (int64_t)info.reliableRead},
        {"ReliableConfirm", "&reliableconfirm=%I64d", (int64_t)info.reliableConfirm},
        {"ReliableCorrupt", "&reliablecorrupt=%I64d", (int64_t)info.reliableCorrupt},
        {"ReliableDiscard", "&reliablediscard=%I64d", (int64_t)info.reliableDiscard},
    };
    // Only statistics whose token appears in the tracker's own parameters are sent, so empty
    // parameters send none.
    for (const Statistic& statistic : statistics)
        if (hasToken(params, statistic.token)) appendURL(url, statistic.format, statistic.value);
}

static int buildURL(Tracker* tracker, AnnounceURL* url) {
    const TrackerAnnounceInfo& info = tracker->info;
    const char* base = nullptr;
    // base is the chosen entry's URL.
    URLList_GetURL(tracker->parent.trackers, tracker->current, &base);
    // 61 = 3 * 20 + 1, enough for a 20-byte hash or peer id with every byte escaped.
    char hash[61], peerId[61], trackerId[ESCAPED_ID_SIZE];
    escapeBytes(info.infoHash, 20, hash, sizeof hash);
    escapeBytes(info.peerId, 20, peerId, sizeof peerId);
    int baseLength = String_Length(base);
    if (baseLength > 0 && base[baseLength - 1] == '?')
        appendURL(url, "%sinfo_hash=%s", base, hash);
    else
        appendURL(url, "%s?info_hash=%s", base, hash);
    appendURL(url, "&peer_id=%s", peerId);
    appendURL(url, "&port=%d", info.port);
    appendURL(url, "&uploaded=%I64d", (int64_t)info.uploaded);
    appendURL(url, "&downloaded=%I64d", (int64_t)info.downloaded);
    appendURL(url, "&left=%I64d", (int64_t)info.left);
    // The key goes out as 8 upper-case hex digits with leading zeros.
    appendURL(url, "&key=%.8X", info.key);
    appendURL(url, "&compact=1");
    // A tracker id from an earlier reply is sent back; buildAnnounce clears it for a started
    // announce.
    if (tracker->trackerIdLength > 0) {
        escapeBytes(tracker->trackerId, tracker->trackerIdLength, trackerId, sizeof trackerId);
        appendURL(url, "&trackerid=%s", trackerId);
    }
    // state lies within Starting..Stopping here, as buildAnnounce checks before this call.
    const char* event = StateEvents[tracker->state];
    if (event[0]) appendURL(url, "&event=%s", event);
    appendStatistics(tracker, url);
    // 1 only if every piece fit; the caller does not send a URL that overflowed.
    return !url->overflow;
}

static void buildAnnounce(Tracker* tracker) {
    // Headers from the previous announce are dropped before this one adds its own.
    WebGet_ClearHeaders(tracker->request);
    // The interval counts from the start of the build, whether or not the request is sent.
    tracker->lastAnnounce = Time_Seconds();
    // The callback gets a zeroed record, so any field it leaves alone reads as zero.
    std::memset(&tracker->info, 0, sizeof tracker->info);
    if (!tracker->parent.source(tracker->parent.context, &tracker->info)) {
        Debug_Print("Unable to collect the announce figures\n");
        countNoAnswer(tracker);
        return;
    }
    // The callback's strings are forced to end inside their arrays. The address count is kept
    // within 0..TRACKER_MAX_OWN_ADDRESSES because isOwnAddress loops over that many entries.
    tracker->info.userAgent[TRACKER_AGENT_SIZE - 1] = 0;
    tracker->info.proxy[TRACKER_TEXT_SIZE - 1] = 0;
    if (tracker->info.ownAddressCount < 0) tracker->info.ownAddressCount = 0;
    if (tracker->info.ownAddressCount > TRACKER_MAX_OWN_ADDRESSES)
        tracker->info.ownAddressCount = TRACKER_MAX_OWN_ADDRESSES;

    // A leech that has every piece becomes Completed here, so this announce carries the completed
    // event.
    if (tracker->state == TRACKER_LEECHING && tracker->info.complete)
        tracker->state = TRACKER_COMPLETED;
    if (tracker->state == TRACKER_STARTING) tracker->trackerIdLength = 0;
    // The StateNames and StateEvents lookups below rely on this range.
    if (tracker->state < TRACKER_STARTING || tracker->state > TRACKER_STOPPING)
        FATAL("Unknown phase in tracker (%d)\n", tracker->state);
    setStatus(tracker, "Contacting tracker, notify of status '%s'...", StateNames[tracker->state]);
    WebGet_SetVerbose(tracker->request, tracker->verbose);

    // The URL buffer lives only for the build and is freed right after the URL is handed to the
    // request.
    AnnounceURL* url = MEMORY_NEW(AnnounceURL);
    int built = buildURL(tracker, url);
    if (!built)
        Debug_Print("Announce URL longer than %d characters - not sent\n", TRACKER_URL_LIMIT);
    if (tracker->info.userAgent[0])
        WebGet_AddHeader(tracker->request, "User-Agent", tracker->info.userAgent);
    WebGet_SetProxy(tracker->request, tracker->info.proxy);
    WebGet_SetMethod(tracker->request, WEBGET_METHOD_GET);
    // WebGet_SetURL is called only with a complete URL. An overflow or a refused URL counts as a
    // failure to contact.
    int queued = built && WebGet_SetURL(tracker->request, url->text);
    url = (AnnounceURL*)MEMORY_FREE(url, sizeof(AnnounceURL));
    if (!queued) {
        countNoAnswer(tracker);
        return;
    }
    // Recorded so runRequest can tell whether a stop came after this request was built.
    tracker->requestState = tracker->state;
    tracker->step = STEP_REQUEST;
}

// ---- Step 3: decode and evaluate the reply -----------------------------------------------

static int isOwnAddress(Tracker* tracker, const uint8_t address[4], int port) {
    // An address is own only on the listening port. On that port, any 127.x.x.x address or one of
    // the owner's named addresses matches.
    if (port != tracker->info.port) return 0;
    if (address[0] == 127) return 1;
    for (int i = 0; i < tracker->info.ownAddressCount; i++)
        if (std::memcmp(tracker->info.ownAddresses[i], address, 4) == 0) return 1;
    return 0;
}

// Hands one peer to the candidate list; returns the outcome for the log.
static const char* addPeer(Tracker* tracker, const uint8_t address[4], int port) {
    // A local peer is skipped, and "refused" means IPList_Add failed. A filtered peer stays in the
    // list marked MemberFiltered; all others are added with the tracker as origin.
    if (isOwnAddress(tracker, address, port)) {
        Debug_Print("Local IP - skipping...\n");
        return "local";
    }
    IPListMember* member = nullptr;
    if (!IPList_Add(tracker->parent.peers, &member, IPLIST_PEER, address, port)) return "refused";
    IPList_SetOrigin(tracker->parent.peers, member, IPLIST_FROM_TRACKER);
    if (tracker->parent.filter && !IPFilter_Check(tracker->parent.filter, address, port)) {
        IPList_SetState(tracker->parent.peers, member, MemberFiltered);
        return "filtered";
    }
    return "added";
}

static int64_t readInteger(const char* text) {
    // Base-10 conversion; text with no leading digits gives 0.
    return std::strtoll(text, nullptr, 10);
}

static void readCompactPeers(Tracker* tracker, const char* bytes, int length, int* seen) {
    const uint8_t* data = (const uint8_t*)bytes;
    // The compact form uses 6 bytes per peer: 4 address bytes and a big-endian port. Trailing
    // bytes short of 6 are ignored.
    for (int at = 0; at + 6 <= length; at += 6) {
        // seen counts peers across the whole reply, so the TRACKER_MAX_PEERS cap applies to all
        // peers keys together.
        if (*seen >= TRACKER_MAX_PEERS) {
            Debug_Print("Peer list cut at %d peers\n", TRACKER_MAX_PEERS);
            return;
        }
        const uint8_t* address = data + at;
        // Port bytes 0x1A 0xE1 give 26 * 256 + 225 = 6881.
        int port = (data[at + 4] << 8) | data[at + 5];
        const char* outcome = addPeer(tracker, address, port);
        Debug_Print("Type2 [%d.%d.%d.%d:%d] [%s]\n", address[0], address[1], address[2], address[3],
                    port, outcome);
        (*seen)++;
    }
}

static int readPeerDictionary(Tracker* tracker, MetaMember* peer) {
    MetaFile* reply = tracker->reply;
    uint8_t address[4] = {0, 0, 0, 0};
    int port = 0;
    char peerId[TRACKER_TEXT_SIZE] = "";
    MetaMember* key = nullptr;
    // A dictionary's children alternate between key and value. The value is the sibling after its
    // key, and the next key is the sibling after that value.
    for (MetaFile_GetChild(reply, peer, &key); key;) {
        const char* name;
        int nameLength;
        MetaFile_GetText(reply, key, &name, &nameLength);
        MetaMember* value = nullptr;
        if (!MetaFile_GetNext(reply, key, &value)) {
            Debug_Print("No enum content member for [%s]\n", name);
            break;
        }
        const char* text;
        int length;
        int type = 0;
        MetaFile_GetText(reply, value, &text, &length);
        MetaFile_GetType(reply, value, &type);
        if (String_EqualNoCase(name, "ip")) {
            // An ip that Socket_ParseIP rejects leaves the address at 0.0.0.0.
            if (!Socket_ParseIP(text, address)) std::memset(address, 0, 4);
        } else if (String_EqualNoCase(name, "peer id")) {
            String_Format(peerId, sizeof peerId, "%s", text);
        } else if (String_EqualNoCase(name, "port")) {
            int64_t number = readInteger(text);
            // A port outside 1..65535 becomes 0, as 70000 or -1 would.
            port = number > 0 && number < 65536 ? (int)number : 0;
        } else {
            Debug_Print("Unknown peer list field [T:%d] %d:[%s]\n", type, nameLength, name);
        }
        MetaFile_GetNext(reply, value, &key);
    }
    // The peer is added after every field is read, with whatever address and port were found.
    const char* outcome = addPeer(tracker, address, port);
    Debug_Print("Type1 [%d.%d.%d.%d:%d] [%s]\n", address[0], address[1], address[2], address[3],
                port, outcome);
    return 1;
}

static int readPeerList(Tracker* tracker, MetaMember* list, int* seen) {
    MetaFile* reply = tracker->reply;
    MetaMember* peer = nullptr;
    // A list with no children counts as a good but empty peer list.
    if (!MetaFile_GetChild(reply, list, &peer)) {
        Debug_Print("Peer list section is empty!\n");
        return 1;
    }
    for (; peer; MetaFile_GetNext(reply, peer, &peer)) {
        int type = 0;
        MetaFile_GetType(reply, peer, &type);
        // Any element that is not a dictionary fails the whole reply.
        if (type != META_DICTIONARY) {
            Debug_Print("Unable to get child for peer list\n");
            return 0;
        }
        // Reaching the cap ends the list without failing the reply.
        if (*seen >= TRACKER_MAX_PEERS) {
            Debug_Print("Peer list cut at %d peers\n", TRACKER_MAX_PEERS);
            return 1;
        }
        readPeerDictionary(tracker, peer);
        (*seen)++;
    }
    return 1;
}

static void storeTrackerId(Tracker* tracker, const char* text, int length) {
    // Up to TRACKER_TEXT_SIZE bytes fit in trackerId; a longer id leaves the previous one in
    // place.
    if (length > TRACKER_TEXT_SIZE) {
        Debug_Print("Tracker ID too long (%d) - ignored\n", length);
        return;
    }
    std::memcpy(tracker->trackerId, text, (size_t)length);
    tracker->trackerIdLength = length;
    Debug_Print("Tracker ID set to (%d)[%s]\n", length, text);
}

// One key of the reply; 0 ends the decoding as failed.
static int readReplyKey(Tracker* tracker, const char* name, int nameLength, MetaMember* value,
                        int* seen) {
    MetaFile* reply = tracker->reply;
    const char* text;
    int length;
    int type = 0;
    MetaFile_GetText(reply, value, &text, &length);
    MetaFile_GetType(reply, value, &type);
    // A failure reason ends decoding as failed. The stored text lets evaluateReply tell a refusal
    // from a malformed reply.
    if (String_EqualNoCase(name, "failure reason")) {
        String_Format(tracker->failureReason, TRACKER_TEXT_SIZE, "%s", text);
        Debug_Print("Tracker request failed %d:[%s]\n", length, text);
        return 0;
    }
    if (String_EqualNoCase(name, "warning message")) {
        Debug_Print("Tracker reported a warning %d:[%s]\n", length, text);
    } else if (String_EqualNoCase(name, "interval")) {
        int64_t seconds = readInteger(text);
        Debug_Print("Contact interval set to %d seconds\n", (int)seconds);
        // The interval is held between TRACKER_DEFAULT_RETRY_INTERVAL and the int maximum, so 10
        // becomes 30.
        if (seconds < TRACKER_DEFAULT_RETRY_INTERVAL) seconds = TRACKER_DEFAULT_RETRY_INTERVAL;
        if (seconds > 0x7FFFFFFF) seconds = 0x7FFFFFFF;
        tracker->interval = (int)seconds;
    } else if (String_EqualNoCase(name, "tracker id")) {
        storeTrackerId(tracker, text, length);
    } else if (String_EqualNoCase(name, "private")) {
        // Any positive value marks the torrent private; 0, or text with no digits, clears it.
        tracker->isPrivate = readInteger(text) > 0;
    } else if (String_EqualNoCase(name, "complete")) {
        Debug_Print("Number of seed peers [%s]\n", text);
    } else if (String_EqualNoCase(name, "incomplete")) {
        Debug_Print("Number of leechers peers [%s]\n", text);
    } else if (String_EqualNoCase(name, "peers") && type == META_STRING) {
        readCompactPeers(tracker, text, length, seen);
    } else if (String_EqualNoCase(name, "peers") && type == META_LIST) {
        return readPeerList(tracker, value, seen);
    } else {
        Debug_Print("Unknown tracker field [T:%d] %d:[%s]\n", type, nameLength, name);
    }
    return 1;
}

static int decodeReply(Tracker* tracker, const uint8_t* body, uint64_t length) {
    MetaFile* reply = tracker->reply;
    setStatus(tracker, "Processing tracker data...");
    // The body is parsed into the tracker's MetaFile, in place of the previous reply.
    if (!MetaFile_LoadBuffer(reply, body, (int64_t)length)) {
        Debug_Print("Unable to get load buffer\n");
        Debug_Print("Metafile contents (%d) --\n", (int)length);
        Debug_Print("%s", (const char*)body);
        Debug_Print("\n\n");
        return 0;
    }
    MetaMember* root = nullptr;
    if (!MetaFile_GetRoot(reply, &root)) {
        Debug_Print("Unable to get first member from buffer\n");
        return 0;
    }
    int type = 0;
    MetaFile_GetType(reply, root, &type);
    // The root of a reply must be a dictionary; anything else fails.
    if (type != META_DICTIONARY) {
        Debug_Print("Unexpected first member type [%d]\n", type);
        return 0;
    }
    MetaMember* key = nullptr;
    if (!MetaFile_GetChild(reply, root, &key)) {
        Debug_Print("Unable to get child\n");
        return 0;
    }
    int seen = 0;
    while (key) {
        const char* name;
        int nameLength;
        MetaFile_GetText(reply, key, &name, &nameLength);
        MetaMember* value = nullptr;
        // A key with no value ends the loop, but the keys already read still make a good reply.
        if (!MetaFile_GetNext(reply, key, &value)) {
            Debug_Print("No content member for [%s]\n", name);
            break;
        }
        // The first key that fails, such as a failure reason, fails the whole reply at once.
        if (!readReplyKey(tracker, name, nameLength, value, &seen)) return 0;
        MetaFile_GetNext(reply, value, &key);
    }
    // The count covers every peer handed over, whatever its outcome; a count of 1 gives "Received
    // 1 peer."
    if (seen == 0)
        setStatus(tracker, "Peer list is empty!");
    else
        setStatus(tracker, "Received %d peer%s.", seen, seen == 1 ? "" : "s");
    return 1;
}

static void moveOnGoodReply(Tracker* tracker) {
    // Starting becomes Seeding or Leeching after its first good reply, and Completed becomes
    // Seeding. Leeching and Seeding stay as they are.
    switch (tracker->state) {
    case TRACKER_STARTING:
        // From here on, a stop will announce stopped.
        tracker->announced = 1;
        tracker->state = tracker->info.complete ? TRACKER_SEEDING : TRACKER_LEECHING;
        break;
    case TRACKER_COMPLETED:
        tracker->state = TRACKER_SEEDING;
        break;
    default:
        break;
    }
}

static void readParameters(Tracker* tracker) {
    char value[TRACKER_TEXT_SIZE];
    // A header that is present replaces the parameters, and a missing one clears them, so they
    // always come from the latest reply that had a body.
    if (WebGet_GetHeader(tracker->request, "X-TrackerParam", value, sizeof value)) {
        String_Copy(tracker->parameters, value, TRACKER_TEXT_SIZE);
        Debug_Print("Tracker params set to [%s]\n", tracker->parameters);
    } else {
        tracker->parameters[0] = 0;
    }
    // useFast is recomputed from the parameters after each reply with a body.
    tracker->useFast = hasToken(tracker->parameters, "UseFast");
}

static void evaluateReply(Tracker* tracker) {
    // Each outcome below returns to choosing. After a good reply, the wait is the interval the
    // reply gave, or the old one if it gave none.
    tracker->step = STEP_CHOOSE;
    // Whatever the answer to "stopped", the torrent has stopped: the reply is
    // not read, and no failure count can bring the tracker back to Starting.
    if (tracker->state == TRACKER_STOPPING) {
        setStatus(tracker, "Tracker idle...");
        goIdle(tracker);
        return;
    }
    const uint8_t* body = nullptr;
    uint64_t length = 0;
    // An empty body is a failure: no parameters are read and nothing is decoded.
    WebGet_GetBody(tracker->request, &body, &length);
    int good = 0;
    if (length > 0) {
        readParameters(tracker);
        // Cleared so that only a reason in this reply marks a refusal.
        tracker->failureReason[0] = 0;
        good = decodeReply(tracker, body, length);
        if (!good) {
            setStatus(tracker, "Unable to decode tracker data...");
            if (tracker->interval < TRACKER_DEFAULT_RETRY_INTERVAL)
                tracker->interval = TRACKER_DEFAULT_RETRY_INTERVAL;
            if (tracker->failureReason[0]) {
                setStatus(tracker, "Tracker forced to idle...");
                // A refusal marks the torrent as not announced, so a stop before the next good
                // reply goes straight to idle.
                tracker->announced = 0;
            }
        }
    }
    if (good) {
        tracker->failures = 0;
        // A good reply clears both the failure count and the entry's rank.
        URLList_SetCounter(tracker->parent.trackers, tracker->current, 0);
        moveOnGoodReply(tracker);
        return;
    }
    // A bad or empty reply also clears the entry's flag on demotion, which a failure to connect
    // does not.
    countFailure(tracker,
                 "Tracker returned failure (%d time%s) interval changed from %d secs to %d secs.",
                 "Tracker returned failure %d (max %d)\n", 1);
}

// ---- Step 2: the running request --------------------------------------------------------------

static void runRequest(Tracker* tracker) {
    // A stop that arrives while another announce runs drops that announce so
    // that "stopped" goes out next.
    if (tracker->state == TRACKER_STOPPING && tracker->requestState != TRACKER_STOPPING) {
        // The running announce is dropped, and lastAnnounce gets TIME_NEVER so the stop is chosen
        // without waiting out the interval.
        WebGet_Close(tracker->request, 1);
        tracker->lastAnnounce = TIME_NEVER;
        tracker->step = STEP_CHOOSE;
        return;
    }
    int success = 0;
    // A nonzero return leaves the step unchanged, so the next Tracker_Process polls the request
    // again.
    if (WebGet_Process(tracker->request, &success)) return;
    if (success) {
        tracker->step = STEP_EVALUATE;
        return;
    }
    // A stop whose own request failed is not retried; the tracker goes idle.
    if (tracker->state == TRACKER_STOPPING) {
        setStatus(tracker, "Tracker forced to idle...");
        goIdle(tracker);
        return;
    }
    countNoAnswer(tracker);
}

static void processStep(Tracker* tracker) {
    // Nothing runs while Idle.
    if (tracker->state == TRACKER_IDLE) return;
    // A stop that comes before any good started reply skips announcing stopped.
    if (tracker->state == TRACKER_STOPPING && !tracker->announced) {
        setStatus(tracker, "Never contacted tracker - set to idle...");
        goIdle(tracker);
        return;
    }
    switch (tracker->step) {
    case STEP_CHOOSE:
        chooseTracker(tracker);
        break;
    case STEP_BUILD:
        buildAnnounce(tracker);
        break;
    case STEP_REQUEST:
        runRequest(tracker);
        break;
    // Covers STEP_EVALUATE.
    default:
        evaluateReply(tracker);
        break;
    }
}

// ---- Public operations ----------------------------------------------------------------------

int Tracker_Create(Tracker** tracker) {
    CHECK_POINTER(tracker);
    Tracker* created = MEMORY_NEW(Tracker);
    created->ClassHandle = TrackerTag;
    // Defaults are TRACKER_DEFAULT_RETRY_INTERVAL seconds and TRACKER_DEFAULT_MAX_FAILURES.
    // lastAnnounce starts at TIME_NEVER, the same value Tracker_ContactNow uses.
    created->retryInterval = TRACKER_DEFAULT_RETRY_INTERVAL;
    created->maxFailures = TRACKER_DEFAULT_MAX_FAILURES;
    created->lastAnnounce = TIME_NEVER;
    Mutex_Create(&created->lock);
    WebGet_Create(&created->request);
    WebGet_SetAttempts(created->request, 1);
    // One attempt: no wait after a failed one before the request ends.
    WebGet_SetRetryDelay(created->request, 0);
    // A timeout of 15, with the request set not to block, so runRequest can poll it on each step.
    WebGet_SetTimeout(created->request, 15);
    WebGet_SetBlocking(created->request, 0);
    // A reply body is bounded by TRACKER_REPLY_LIMIT bytes.
    WebGet_SetBodyLimit(created->request, TRACKER_REPLY_LIMIT);
    MetaFile_Create(&created->reply);
    MetaFile_SetVerbose(created->reply, 0);
    String_Copy(created->statusText, "Initialized", TRACKER_TEXT_SIZE);
    *tracker = created;
    return 1;
}

void Tracker_Destroy(Tracker** tracker) {
    CHECK_POINTER(tracker);
    CHECK_HANDLE(*tracker, TrackerTag);
    Tracker* doomed = *tracker;
    // A failed lock is only logged, and teardown goes on.
    if (!MUTEX_LOCK(doomed->lock)) Debug_Print("Unable to lock tracker mutex\n");
    // The request and reply are destroyed while the lock is held; the lock itself is deleted only
    // after it is released.
    WebGet_Destroy(&doomed->request);
    MetaFile_Delete(&doomed->reply);
    MUTEX_UNLOCK(doomed->lock);
    Mutex_Delete(&doomed->lock);
    *tracker = (Tracker*)MEMORY_FREE(doomed, sizeof(Tracker));
}

int Tracker_SetParent(Tracker* tracker, const TrackerParent* parent) {
    CHECK_HANDLE(tracker, TrackerTag);
    CHECK_POINTER(parent);
    CHECK_POINTER(parent->trackers);
    CHECK_POINTER(parent->peers);
    CHECK_POINTER(parent->source);
    // parentSet is tested before the lock is taken.
    if (tracker->parentSet) FATAL("Parent handle already set\n");
    MUTEX_LOCK(tracker->lock);
    // The structure is copied, but the lists, filter and context it points to stay the owner's.
    tracker->parent = *parent;
    tracker->parentSet = 1;
    MUTEX_UNLOCK(tracker->lock);
    return 1;
}

int Tracker_SetVerbose(Tracker* tracker, int on) {
    CHECK_HANDLE(tracker, TrackerTag);
    MUTEX_LOCK(tracker->lock);
    tracker->verbose = on ? 1 : 0;
    MUTEX_UNLOCK(tracker->lock);
    return 1;
}

int Tracker_SetRetryInterval(Tracker* tracker, int seconds) {
    CHECK_HANDLE(tracker, TrackerTag);
    MUTEX_LOCK(tracker->lock);
    // Negative values become 0.
    tracker->retryInterval = seconds > 0 ? seconds : 0;
    MUTEX_UNLOCK(tracker->lock);
    return 1;
}

int Tracker_SetMaxFailures(Tracker* tracker, int count) {
    CHECK_HANDLE(tracker, TrackerTag);
    MUTEX_LOCK(tracker->lock);
    // At least one failure is needed to demote, so 0 becomes 1.
    tracker->maxFailures = count > 1 ? count : 1;
    MUTEX_UNLOCK(tracker->lock);
    return 1;
}

int Tracker_SetActive(Tracker* tracker, int on) {
    CHECK_HANDLE(tracker, TrackerTag);
    MUTEX_LOCK(tracker->lock);
    // Starting clears the parameters and sets interval to 0, so an older interval does not hold
    // back the first choice.
    if (on && tracker->state == TRACKER_IDLE) {
        tracker->state = TRACKER_STARTING;
        tracker->parameters[0] = 0;
        tracker->interval = 0;
    } else if (!on && tracker->state != TRACKER_IDLE) {
        // Any state other than Idle, Starting included, becomes Stopping with no wait. processStep
        // announces stopped only if a start was announced.
        tracker->state = TRACKER_STOPPING;
        tracker->interval = 0;
    }
    MUTEX_UNLOCK(tracker->lock);
    return 1;
}

int Tracker_ContactNow(Tracker* tracker) {
    CHECK_HANDLE(tracker, TrackerTag);
    MUTEX_LOCK(tracker->lock);
    // lastAnnounce gets the same TIME_NEVER value that runRequest uses to send a stop without
    // waiting.
    tracker->lastAnnounce = TIME_NEVER;
    MUTEX_UNLOCK(tracker->lock);
    return 1;
}

int Tracker_Process(Tracker* tracker) {
    CHECK_HANDLE(tracker, TrackerTag);
    // parentSet is tested before the lock is taken, so Tracker_SetParent must come first.
    if (!tracker->parentSet) FATAL("Tracker has no parent\n");
    MUTEX_LOCK(tracker->lock);
    processStep(tracker);
    MUTEX_UNLOCK(tracker->lock);
    return 1;
}

// Reads one int field under the lock.
static int readField(Tracker* tracker, const int Tracker::*field) {
    MUTEX_LOCK(tracker->lock);
    int value = tracker->*field;
    MUTEX_UNLOCK(tracker->lock);
    return value;
}

static int copyText(Tracker* tracker, const char* source, char* text, int capacity) {
    CHECK_POINTER(text);
    // A capacity below 1 returns 0 and leaves text untouched.
    if (capacity < 1) return 0;
    MUTEX_LOCK(tracker->lock);
    // The copy is made under the lock, so a step running in another thread cannot change the
    // source during the copy.
    String_Copy(text, source, capacity);
    MUTEX_UNLOCK(tracker->lock);
    return 1;
}

int Tracker_GetState(Tracker* tracker, int* state) {
    CHECK_HANDLE(tracker, TrackerTag);
    CHECK_POINTER(state);
    *state = readField(tracker, &Tracker::state);
    return 1;
}

int Tracker_IsActive(Tracker* tracker) {
    CHECK_HANDLE(tracker, TrackerTag);
    return readField(tracker, &Tracker::state) != TRACKER_IDLE;
}

int Tracker_IsAnnouncing(Tracker* tracker) {
    CHECK_HANDLE(tracker, TrackerTag);
    // state and step are read under two separate locks, one after the other.
    return readField(tracker, &Tracker::state) != TRACKER_IDLE &&
           readField(tracker, &Tracker::step) != STEP_CHOOSE;
}

int Tracker_UseFast(Tracker* tracker) {
    CHECK_HANDLE(tracker, TrackerTag);
    return readField(tracker, &Tracker::useFast);
}

int Tracker_IsPrivate(Tracker* tracker) {
    CHECK_HANDLE(tracker, TrackerTag);
    return readField(tracker, &Tracker::isPrivate);
}

int Tracker_GetStatusCount(Tracker* tracker, int* count) {
    CHECK_HANDLE(tracker, TrackerTag);
    CHECK_POINTER(count);
    *count = readField(tracker, &Tracker::statusCount);
    return 1;
}

int Tracker_GetInterval(Tracker* tracker, int* seconds) {
    CHECK_HANDLE(tracker, TrackerTag);
    CHECK_POINTER(seconds);
    *seconds = readField(tracker, &Tracker::interval);
    return 1;
}

int Tracker_GetFailures(Tracker* tracker, int* failures) {
    CHECK_HANDLE(tracker, TrackerTag);
    CHECK_POINTER(failures);
    *failures = readField(tracker, &Tracker::failures);
    return 1;
}

int Tracker_GetStatusText(Tracker* tracker, char* text, int capacity) {
    CHECK_HANDLE(tracker, TrackerTag);
    return copyText(tracker, tracker->statusText, text, capacity);
}

int Tracker_GetFailureReason(Tracker* tracker, char* text, int capacity) {
    CHECK_HANDLE(tracker, TrackerTag);
    return copyText(tracker, tracker->failureReason, text, capacity);
}

int Tracker_GetParameters(Tracker* tracker, char* text, int capacity) {
    CHECK_HANDLE(tracker, TrackerTag);
    return copyText(tracker, tracker->parameters, text, capacity);
}
