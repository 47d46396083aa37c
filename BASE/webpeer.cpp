#include "BASE/webpeer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "BASE/content.h"
#include "BASE/engine.h"
#include "BASE/filelist.h"
#include "BASE/iplist.h"
#include "BASE/piece.h"
#include "BASE/slice.h"
#include "BASE/torrent.h"
#include "BASE/trafshap.h"
#include "BASE/webbase.h"
#include "net/socket.h"
#include "net/webget.h"
#include "runtime/bitfield.h"
#include "runtime/log.h"
#include "runtime/vela-core.h"

static const char WebPeerTag[] = "webpeer.cpp";

// Seconds a request may stay silent before it fails.
static const int REQUEST_TIMEOUT = 30;
// Bounds of the work of one pass: request steps, and state changes.
static const int REQUEST_STEPS = 64;
static const int PROCESS_ROUNDS = 6;
// A range request lasts about this long at the source's rate, so that a round
// trip between requests costs little and a slow source holds few pieces.
static const double RANGE_SECONDS = 2.0;
static const int64_t FIRST_RANGE = 1 << 20; // before the rate is known
static const int64_t SHORTEST_RANGE = 256 << 10;

// A file of a multi-file torrent that the server refuses: asked for again
// only after a wait, while the other files go on.
struct FileTrouble {
    FileMember* File;
    int Failures; // failed requests in a row
    double Until; // engine time the wait ends; 0 while not waiting
};

struct WebPeer {
    const char* ClassHandle;
    uint64_t Serial; // names the source in piece checks that settle later
    int Verbose;
    int Mode;
    int State;
    int URLRule;
    char URL[WEBPEER_URL_SIZE];     // the source as the torrent names it
    char BaseURL[WEBPEER_URL_SIZE]; // where requests go now (moved by redirects)
    char Suffix[WEBPEER_URL_SIZE];  // what the last request added to the base URL
    char Key[WEBPEER_KEY_SIZE];
    char Status[WEBPEER_STATUS_SIZE];
    int StatusCount;
    WebGet* Request;

    // The outstanding blocks: a run of consecutive pieces, kept in content order.
    SliceQueue* Slices;
    // The piece whose bytes the buffer gathers: it holds them from FillStart
    // up to Cursor. Blocks are written as soon as their bytes are in.
    int Piece;
    int64_t PieceStart;
    int PieceSize;
    int FillStart;
    int Cursor;
    uint8_t* Buffer;
    int BufferSize;

    // The current request: its file, where that file lies in the content, the
    // content position of its first byte, bytes asked for and bytes received.
    FileMember* CurrentFile;
    FileMember* LastFile;
    int64_t FileStart;
    int64_t FileEnd;
    int64_t RequestStart;
    int64_t Requested;
    int64_t Delivered;
    double RequestTime;
    // The run after the current request, sent ahead on its connection.
    int Pipelined;
    int64_t NextStart;
    int64_t NextEnd;
    double Rate;        // bytes per second of the requests so far; 0 until known
    int64_t RangeLimit; // longest range request; 0: by the rate
    std::vector<FileTrouble>* Troubles;
    BitField* Offered;   // the pieces of the files not waited for, while some are
    int Answer;          // the HTTP status of the current request's answer; 0 before it
    int Abandoned;       // the stream cannot serve the piece: the request is dropped, not failed
    const char* Refused; // why a callback refused the answer; the source closes when it ends

    uint64_t Read, Written, Confirmed, Corrupt, Discarded;
    WebPeerCounters Counters;
    double Created, LastDelivery, LastActivity, RetryDelay;
    uint8_t ServerAddress[4];
    int ServerPort;

    Base* Parent;
    Manager* Owner;
    Content* Data;
    FileList* Files;
    WebBase* Sources;
};
CLASS_HANDLE_FIRST(WebPeer);

// ---- Helpers -------------------------------------------------------------------------

static int ranged(WebPeer* peer) {
    return peer->Mode != PICKER_SEQUENTIAL;
}

static uint32_t identifier(WebPeer* peer) {
    return (uint32_t)(uintptr_t)peer;
}

static int64_t pieceLength(WebPeer* peer) {
    int length = 0;
    Content_GetPieceLength(peer->Data, &length);
    return length;
}

static std::vector<SliceRequest> entriesOf(SliceQueue* queue) {
    int count = 0;
    SliceQueue_Count(queue, &count);
    std::vector<SliceRequest> entries((size_t)count);
    int copied = 0;
    SliceQueue_CopyEntries(queue, entries.data(), count, &copied);
    entries.resize((size_t)copied);
    return entries;
}

static std::vector<SliceRequest> outstanding(WebPeer* peer) {
    return entriesOf(peer->Slices);
}

static int queueCount(WebPeer* peer) {
    int count = 0;
    SliceQueue_Count(peer->Slices, &count);
    return count;
}

static int64_t positionOf(WebPeer* peer, const SliceRequest& slice) {
    return (int64_t)slice.Index * pieceLength(peer) + slice.Offset;
}

static void forgetPiece(WebPeer* peer) {
    peer->Piece = -1;
    peer->FillStart = 0;
    peer->Cursor = 0;
}

// Where the bytes still needed begin: the first outstanding block, or the
// place inside it up to which the buffer already holds its bytes. -1 when
// nothing is outstanding.
static int64_t resumePoint(WebPeer* peer) {
    SliceQueueEntry* entry = nullptr;
    SliceRequest first = {};
    if (!SliceQueue_First(peer->Slices, &entry) ||
        !SliceQueue_Get(peer->Slices, entry, &first.Index, &first.Offset, &first.Length))
        return -1;
    int64_t start = positionOf(peer, first);
    if (peer->Piece == first.Index && peer->FillStart <= first.Offset &&
        peer->Cursor > first.Offset && peer->Cursor < first.Offset + first.Length)
        start = peer->PieceStart + peer->Cursor;
    return start;
}

// The run of consecutive outstanding blocks at the head of the queue, in
// content positions, ending with the block that reaches `limit` bytes.
static int planRun(WebPeer* peer, int64_t limit, int64_t* start, int64_t* end) {
    std::vector<SliceRequest> entries = outstanding(peer);
    if (entries.empty()) return 0;
    *start = resumePoint(peer);
    *end = positionOf(peer, entries[0]) + entries[0].Length;
    for (size_t i = 1; i < entries.size() && *end - *start < limit; i++) {
        int64_t at = positionOf(peer, entries[i]);
        if (at != *end) break;
        *end = at + entries[i].Length;
    }
    return *start < *end;
}

// The run after the current request: from the first outstanding byte that
// request does not bring, consecutive blocks up to `limit` bytes.
static int planRunAfter(WebPeer* peer, int64_t limit, int64_t* start, int64_t* end) {
    int64_t from = peer->RequestStart, until = peer->RequestStart + peer->Requested;
    std::vector<SliceRequest> entries = outstanding(peer);
    size_t i = 0;
    for (; i < entries.size(); i++) {
        int64_t at = positionOf(peer, entries[i]), stop = at + entries[i].Length;
        if (stop > from && stop <= until) continue;
        *start = at < until && stop > until ? until : at;
        *end = stop;
        break;
    }
    if (i == entries.size()) return 0;
    for (i++; i < entries.size() && *end - *start < limit; i++) {
        int64_t at = positionOf(peer, entries[i]);
        if (at != *end) break;
        *end = at + entries[i].Length;
    }
    return 1;
}

static PiecePicker* pickerOf(WebPeer* peer) {
    return Base_GetPiecePicker(peer->Parent);
}

// Outstanding blocks go back to the picker for other sources and peers.
static void giveBack(WebPeer* peer) {
    peer->Pipelined = 0;
    if (SliceQueue_IsEmpty(peer->Slices)) return;
    PiecePicker_HandOff(pickerOf(peer), peer->Slices);
    forgetPiece(peer);
}

// A source that stopped gives its blocks back to the picker at once, so that
// another source (one that streams whole files, say) can take them now.
static void returnOutstanding(WebPeer* peer) {
    if (!SliceQueue_IsEmpty(peer->Slices)) {
        WebPeer_Message(peer, "Reliable source tagged as invalid, queuing outstanding read");
        giveBack(peer);
    }
    forgetPiece(peer);
}

static void reserveBuffer(WebPeer* peer, int size) {
    if (peer->BufferSize == size) return;
    if (peer->Buffer) peer->Buffer = (uint8_t*)MEMORY_FREE(peer->Buffer, peer->BufferSize);
    peer->Buffer = size > 0 ? (uint8_t*)MEMORY_ALLOC(size) : nullptr;
    peer->BufferSize = size;
}

// ---- Request URLs --------------------------------------------------------------------

static int unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Each segment percent-encoded, "/" between them; "\" counts as a separator.
static std::string encodePath(const char* path) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    while (*path == '/' || *path == '\\')
        path++;
    for (const char* at = path; *at; at++) {
        unsigned char c = (unsigned char)*at;
        if (c == '/' || c == '\\') {
            out += '/';
        } else if (unreserved(c)) {
            out += (char)c;
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

static std::string decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = String_HexDigit(text[i + 1]), low = String_HexDigit(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += (char)(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

static int isMultiFile(WebPeer* peer) {
    return Content_IsMultiFile(peer->Data);
}

// What goes after the base URL for a file, by the source's URL rule.
static std::string suffixFor(WebPeer* peer, FileMember* file) {
    char name[FILELIST_PATH_SIZE] = "", path[FILELIST_PATH_SIZE] = "";
    FileList_GetTorrentName(peer->Files, name, sizeof name);
    FileList_GetPath(peer->Files, file, path, sizeof path);
    int multi = isMultiFile(peer);
    switch (peer->URLRule) {
    case WEBPEER_URL_FILE:
        return "";
    case WEBPEER_URL_NAMED:
        return encodePath(name) + (multi ? "/" + encodePath(path) : "");
    default:
        return encodePath(multi ? path : name);
    }
}

// The request URL for a file; *suffix receives what follows the base URL.
static int buildURL(WebPeer* peer, FileMember* file, char* url, int size, std::string* suffix) {
    char base[WEBPEER_URL_SIZE];
    if (!WebGet_EscapeSpaces(peer->BaseURL, base, sizeof base)) return 0;
    *suffix = suffixFor(peer, file);
    std::string full = base;
    if (peer->URLRule == WEBPEER_URL_NAMED && (full.empty() || full.back() != '/')) full += '/';
    full += *suffix;
    if ((int)full.size() >= size || (int)suffix->size() >= (int)sizeof peer->Suffix) return 0;
    String_Copy(url, full.c_str(), size);
    return 1;
}

static std::vector<std::string> segments(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at = 0; at <= path.size(); at++) {
        if (at == path.size() || path[at] == '/') {
            parts.push_back(path.substr(start, at - start));
            start = at + 1;
        }
    }
    return parts;
}

// The part of `url` before its last segments when they name the same path as
// `suffix` (compared decoded); empty when they do not.
static std::string baseBefore(const std::string& url, const std::string& suffix) {
    std::vector<std::string> wanted = segments(suffix);
    size_t cut = url.size();
    for (size_t i = wanted.size(); i-- > 0;) {
        size_t slash = url.rfind('/', cut ? cut - 1 : 0);
        if (slash == std::string::npos || slash < 8) return "";
        if (decode(url.substr(slash + 1, cut - slash - 1)) != decode(wanted[i])) return "";
        cut = slash;
    }
    return url.substr(0, cut + 1);
}

// After a verified piece: a request that was redirected elsewhere moves the
// base URL there when the final URL still ends with the requested path.
static void rebase(WebPeer* peer) {
    char final[WEBGET_URL_SIZE] = "", base[WEBPEER_URL_SIZE] = "";
    if (!WebGet_GetURL(peer->Request, final, sizeof final) || !final[0]) return;
    WebGet_EscapeSpaces(peer->BaseURL, base, sizeof base);
    if (String_StartsWith(final, base)) return;
    std::string moved;
    if (peer->URLRule == WEBPEER_URL_FILE) {
        moved = final;
    } else {
        std::string url = final;
        size_t query = url.find('?');
        if (query != std::string::npos) url.resize(query);
        moved = baseBefore(url, peer->Suffix);
    }
    if (moved.empty() || (int)moved.size() >= (int)sizeof peer->BaseURL) return;
    WebPeer_Message(peer, "Rebasing reliable source from [%s] to [%s]", peer->BaseURL,
                    moved.c_str());
    String_Copy(peer->BaseURL, moved.c_str(), sizeof peer->BaseURL);
    WebGet_SetPersistent(peer->Request, 1);
}

// ---- Pieces --------------------------------------------------------------------------

// Longest range for the next request.
static int64_t rangeLimit(WebPeer* peer) {
    if (peer->RangeLimit > 0) return peer->RangeLimit;
    if (peer->Rate <= 0) return FIRST_RANGE;
    double bytes = peer->Rate * RANGE_SECONDS;
    if (bytes < (double)SHORTEST_RANGE) return SHORTEST_RANGE;
    return bytes > (double)WEBPEER_RANGE_LIMIT ? (int64_t)WEBPEER_RANGE_LIMIT : (int64_t)bytes;
}

// The pieces this source offers: every piece (null) unless it waits for some
// files, whose pieces it then does not offer. Waits that are over end here.
static BitField* offered(WebPeer* peer) {
    double now = Time_Seconds();
    std::vector<FileTrouble>& troubles = *peer->Troubles;
    troubles.erase(
        std::remove_if(troubles.begin(), troubles.end(),
                       [&](const FileTrouble& t) { return t.Until > 0 && now >= t.Until; }),
        troubles.end());
    if (troubles.empty()) return nullptr;
    int count = 0, waiting = 0;
    Content_GetPieceCount(peer->Data, &count);
    BitField_SetSize(peer->Offered, count);
    BitField_SetAll(peer->Offered);
    for (const FileTrouble& trouble : troubles) {
        if (trouble.Until == 0) continue;
        int first = 0, last = -1;
        FileList_GetPieceRange(peer->Files, trouble.File, &first, &last);
        for (int piece = std::max(first, 0); piece <= last && piece < count; piece++)
            BitField_Clear(peer->Offered, piece);
        waiting = 1;
    }
    return waiting ? peer->Offered : nullptr;
}

// Adds the picker's next piece (or the blocks left of one) to the queue.
static int choosePiece(WebPeer* peer, int* index) {
    PiecePicker* picker = pickerOf(peer);
    // The scissor order is the torrent's to resolve; a source given it asks in ranges.
    PiecePicker_SetOrder(picker,
                         peer->Mode == PICKER_SCISSOR ? PICKER_SEQUENTIAL_RANGED : peer->Mode);
    int fromList = 0;
    return PiecePicker_ChooseNext(picker, peer, offered(peer), 1, 0, peer->Slices, index,
                                  &fromList);
}

// The pieces someone works on: the requests of every connection and source
// (this one's too), the picker's priority list, the piece this source
// gathers, and the pieces whose hash is being checked.
static std::unordered_set<int> piecesInProgress(WebPeer* peer) {
    std::unordered_set<int> held;
    auto add = [&](SliceQueue* queue) {
        if (!queue) return;
        for (const SliceRequest& entry : entriesOf(queue))
            held.insert(entry.Index);
    };
    for (int kind : {BASE_PART_SWARM, BASE_PART_WEB}) {
        const BasePartOps* ops = nullptr;
        void* part = nullptr;
        if (!Base_GetPart(peer->Parent, kind, &ops, &part) || !ops->GetConnection) continue;
        BaseConnection connection;
        for (int position = 0; ops->GetConnection(part, position, &connection); position++)
            if (connection.Requests != peer->Slices) add(connection.Requests);
    }
    add(peer->Slices);
    SliceQueue* list = nullptr;
    if (PiecePicker_GetPriorityList(pickerOf(peer), &list)) add(list);
    if (peer->Piece >= 0) held.insert(peer->Piece);
    BitField* verifying = nullptr;
    if (Content_GetVerifying(peer->Data, &verifying) && verifying)
        for (int i = BitField_NextSet(verifying, 0); i >= 0; i = BitField_NextSet(verifying, i + 1))
            held.insert(i);
    return held;
}

// The pieces beside the chosen one join its run, forward and then backward,
// while they are wanted, missing and nobody's, up to the range limit. A
// piece with blocks left in the picker's partial list brings those blocks,
// and the run goes on past it only when they reach its far end.
static void extendRun(WebPeer* peer, int chosen) {
    int count = 0, chosenSize = 0, firstStart = -1, lastEnd = 0;
    int64_t bytes = 0;
    for (const SliceRequest& entry : outstanding(peer)) {
        if (entry.Index != chosen) continue;
        bytes += entry.Length;
        if (firstStart < 0 || entry.Offset < firstStart) firstStart = entry.Offset;
        lastEnd = std::max(lastEnd, entry.Offset + entry.Length);
    }
    BitField *have = nullptr, *wanted = nullptr;
    SliceQueue* partial = nullptr;
    Content_GetPieceCount(peer->Data, &count);
    Content_GetHave(peer->Data, &have);
    Content_GetWanted(peer->Data, &wanted);
    Content_GetPieceSize(peer->Data, chosen, &chosenSize);
    PiecePicker_GetPartialList(pickerOf(peer), &partial);
    if (!have || !partial || bytes == 0) return;
    std::unordered_set<int> held = piecesInProgress(peer);
    std::unordered_map<int, std::vector<SliceRequest>> waiting;
    for (const SliceRequest& entry : entriesOf(partial))
        waiting[entry.Index].push_back(entry);
    BitField* offers = offered(peer);
    int64_t limit = rangeLimit(peer);
    // 1 when the run goes on past the piece.
    auto take = [&](int index, int forward) {
        int size = 0;
        if (index < 0 || index >= count || BitField_Get(have, index) ||
            (wanted && !BitField_Get(wanted, index)) || held.count(index) ||
            (offers && !BitField_Get(offers, index)) ||
            !Content_GetPieceSize(peer->Data, index, &size))
            return 0;
        auto left = waiting.find(index);
        if (left == waiting.end()) {
            if (bytes + size > limit || !SliceQueue_AddPiece(peer->Slices, index)) return 0;
            bytes += size;
            return 1;
        }
        int64_t more = 0;
        int lowest = size, highest = 0;
        for (const SliceRequest& entry : left->second) {
            more += entry.Length;
            lowest = std::min(lowest, entry.Offset);
            highest = std::max(highest, entry.Offset + entry.Length);
        }
        if (bytes + more > limit) return 0;
        for (const SliceRequest& entry : left->second)
            if (SliceQueue_Remove(partial, entry.Index, entry.Offset, entry.Length))
                SliceQueue_Add(peer->Slices, entry.Index, entry.Offset, entry.Length);
        bytes += more;
        return (forward ? highest == size : lowest == 0) ? 1 : 0;
    };
    if (lastEnd == chosenSize)
        for (int index = chosen + 1; take(index, 1); index++) {
        }
    if (firstStart == 0)
        for (int index = chosen - 1; take(index, 0); index--) {
        }
}

// Puts the queue in content order, which the run and the delivery walk rely
// on; blocks that do not fit their piece are dropped.
static void orderQueue(WebPeer* peer) {
    std::vector<SliceRequest> entries = outstanding(peer);
    auto before = [](const SliceRequest& a, const SliceRequest& b) {
        return a.Index != b.Index ? a.Index < b.Index : a.Offset < b.Offset;
    };
    auto valid = [&](const SliceRequest& entry) {
        return SliceQueue_IsValidRequest(peer->Slices, entry.Index, entry.Offset, entry.Length) !=
               0;
    };
    if (std::is_sorted(entries.begin(), entries.end(), before) &&
        std::all_of(entries.begin(), entries.end(), valid))
        return;
    std::sort(entries.begin(), entries.end(), before);
    SliceQueue_Clear(peer->Slices);
    for (const SliceRequest& entry : entries) {
        if (valid(entry))
            SliceQueue_Add(peer->Slices, entry.Index, entry.Offset, entry.Length);
        else
            Debug_Print("Dropping block outside its piece %d:%d:%d\n", entry.Index, entry.Offset,
                        entry.Length);
    }
}

// Work for the next request: what is still outstanding, else a piece from the
// picker (with its neighbours when asking in ranges).
static int takeWork(WebPeer* peer) {
    if (SliceQueue_IsEmpty(peer->Slices)) {
        int chosen = -1;
        if (!choosePiece(peer, &chosen)) return 0;
        if (ranged(peer)) extendRun(peer, chosen);
        orderQueue(peer);
    }
    return !SliceQueue_IsEmpty(peer->Slices);
}

// The piece goes to be checked beside the engine thread; the outcome comes
// back through WebPeer_NoteVerified.
static void checkPiece(WebPeer* peer, int index) {
    Content_SubmitPiece(peer->Data, index, BASE_PART_WEB, peer->Serial);
}

int WebPeer_NoteVerified(WebPeer* peer, int index, int result) {
    CHECK_HANDLE(peer, WebPeerTag);
    int size = 0;
    Content_GetPieceSize(peer->Data, index, &size);
    if (result == CONTENT_PIECE_VERIFIED) {
        peer->Counters.PiecesConfirmed++;
        peer->Confirmed += (uint64_t)size;
        return 1;
    }
    peer->Counters.Errors++;
    if (result == CONTENT_PIECE_CORRUPT) {
        peer->Counters.PiecesCorrupt++;
        peer->Corrupt += (uint64_t)size;
    } else {
        peer->Counters.PiecesDiscarded++;
        peer->Discarded += (uint64_t)size;
    }
    return 1;
}

int WebPeer_GetSerial(WebPeer* peer, uint64_t* serial) {
    CHECK_HANDLE(peer, WebPeerTag);
    CHECK_POINTER(serial);
    *serial = peer->Serial;
    return 1;
}

static void deliver(WebPeer* peer, const SliceRequest& slice) {
    Debug_Print("Deliver %d:%d:%d (%d) (%d)\n", slice.Index, slice.Offset, slice.Length,
                peer->Cursor, slice.Offset);
    peer->Read += (uint64_t)slice.Length;
    peer->LastDelivery = Time_Seconds();
    if (!SliceQueue_Remove(peer->Slices, slice.Index, slice.Offset, slice.Length)) {
        WebPeer_Message(peer, "Deliver unable to remove from queue (%d)", ++peer->Counters.Errors);
        return;
    }
    if (!Content_WriteBlock(peer->Data, peer->Buffer + slice.Offset, slice.Index, slice.Offset,
                            slice.Length))
        WebPeer_Message(peer, "Deliver unable to write (%d)", ++peer->Counters.Errors);
}

// Writes every block of the buffer's piece whose bytes are all in, walking
// the piece's blocks at the head of the ordered queue; verifies the piece
// after its last.
static void deliverCovered(WebPeer* peer) {
    if (peer->Piece < 0) return;
    int piece = peer->Piece, delivered = 0, skipped = 0, more = 0;
    SliceQueueEntry* entry = nullptr;
    SliceQueue_FindPiece(peer->Slices, piece, &entry);
    while (entry) {
        SliceRequest slice = {};
        SliceQueue_Get(peer->Slices, entry, &slice.Index, &slice.Offset, &slice.Length);
        if (slice.Index != piece) break;
        if (slice.Offset + slice.Length > peer->Cursor) {
            more = 1;
            break;
        }
        SliceQueueEntry* next = nullptr;
        SliceQueue_Next(peer->Slices, entry, &next);
        if (slice.Offset >= peer->FillStart) {
            deliver(peer, slice);
            delivered = 1;
        } else {
            skipped = 1;
        }
        entry = next;
    }
    if (!delivered || more || skipped) return;
    if (ranged(peer)) peer->LastFile = nullptr;
    checkPiece(peer, piece);
    rebase(peer);
    forgetPiece(peer);
}

// Starts gathering a piece at `offset`; the buffer holds nothing before it.
static int startFill(WebPeer* peer, int piece, int offset) {
    int size = 0;
    if (!Content_GetPieceSize(peer->Data, piece, &size) || size <= 0 || offset >= size) return 0;
    reserveBuffer(peer, (int)pieceLength(peer));
    peer->Piece = piece;
    peer->PieceStart = (int64_t)piece * pieceLength(peer);
    peer->PieceSize = size;
    peer->FillStart = peer->Cursor = offset;
    return 1;
}

// Stream bytes at content position `at` (zeros when `data` is null) go into
// the buffer of their piece; every block they complete is written.
static void placeBytes(WebPeer* peer, int64_t at, const uint8_t* data, int64_t length) {
    int64_t size = pieceLength(peer);
    while (length > 0) {
        int piece = (int)(at / size);
        int offset = (int)(at - (int64_t)piece * size);
        if ((piece != peer->Piece || offset != peer->Cursor) && !startFill(peer, piece, offset))
            return;
        int take = (int)std::min<int64_t>(length, peer->PieceSize - offset);
        if (data)
            memcpy(peer->Buffer + offset, data, (size_t)take);
        else
            memset(peer->Buffer + offset, 0, (size_t)take);
        peer->Cursor += take;
        deliverCovered(peer);
        at += take;
        length -= take;
        if (data) data += take;
    }
}

// Fills what the request should have brought, up to the end of the piece the
// stream stopped in, with zero bytes: that piece fails its check instead of
// waiting for bytes that never come, and the blocks after it stay outstanding.
static void padShort(WebPeer* peer, int64_t from, int64_t limit) {
    int64_t size = pieceLength(peer);
    int64_t to = std::min(limit, (from / size + 1) * size);
    if (from >= to) return;
    Debug_Print("Request size/delivered mismatch (%I64d:%I64d)\n", peer->Requested,
                peer->Delivered);
    placeBytes(peer, from, nullptr, to - from);
}

// ---- Files ---------------------------------------------------------------------------

// The file holding content position `at`; files of length 0 hold nothing.
static FileMember* fileAt(WebPeer* peer, int64_t at, int64_t* start, int64_t* length) {
    FileMember* member = nullptr;
    if (!FileList_FindByOffset(peer->Files, at, &member)) return nullptr;
    FileList_GetOffset(peer->Files, member, start);
    FileList_GetLength(peer->Files, member, length);
    return member;
}

static void logFileChange(WebPeer* peer, FileMember* file, int piece) {
    char path[FILELIST_PATH_SIZE] = "", previous[FILELIST_PATH_SIZE] = "";
    FileList_GetPath(peer->Files, file, path, sizeof path);
    if (peer->LastFile && peer->LastFile != file) {
        FileList_GetPath(peer->Files, peer->LastFile, previous, sizeof previous);
        Debug_Print("Switching boundary member from [%s] to [%s]\n", previous, path);
    } else if (!peer->LastFile) {
        Debug_Print("Gathering data from index %d member [%s]\n", piece, path);
    }
}

// ---- Shaping -------------------------------------------------------------------------

// 1 when the shaper lets `bytes` in now; one whole request can always pass.
static int shaperAllows(WebPeer* peer, int bytes) {
    TrafficShape* shaper = Base_GetTrafficShape(peer->Parent);
    if (!shaper && peer->Owner) shaper = Manager_GetTrafficShape(peer->Owner);
    if (!shaper) return 1;
    int handle = 0;
    if (Base_GetShapeHandle(peer->Parent, BASE_PART_WEB, TRAFFICSHAPE_INCOMING, peer->Key,
                            &handle) &&
        handle) {
        int64_t overdraft = 0;
        TrafficShape_GetOverdraft(shaper, handle, TRAFFICSHAPE_INCOMING, &overdraft);
        if (overdraft < bytes)
            TrafficShape_SetOverdraft(shaper, handle, TRAFFICSHAPE_INCOMING, bytes);
    }
    return TrafficShape_AllowSend(shaper, handle, TRAFFICSHAPE_INCOMING, bytes);
}

// ---- Callbacks -----------------------------------------------------------------------

// "bytes first-last/total": first and last.
static int parseContentRange(const char* text, int64_t* first, int64_t* last) {
    if (!String_StartsWithNoCase(text, "bytes ")) return 0;
    const char* at = text + 6;
    auto number = [&](int64_t* value) {
        int digits = 0;
        *value = 0;
        while (*at >= '0' && *at <= '9' && digits < 18) {
            *value = *value * 10 + (*at++ - '0');
            digits++;
        }
        return digits > 0;
    };
    while (*at == ' ')
        at++;
    if (!number(first) || *at++ != '-') return 0;
    return number(last) && *last >= *first;
}

static void noteServer(WebPeer* peer) {
    Socket* socket = nullptr;
    WebGet_GetSocket(peer->Request, &socket);
    uint8_t address[4];
    int port = 0;
    if (socket && Socket_GetPeerAddress(socket, address, &port)) {
        memcpy(peer->ServerAddress, address, 4);
        peer->ServerPort = port;
    }
}

// The source closes with the reason once the request has ended.
static int refuse(WebPeer* peer, const char* reason) {
    if (!peer->Refused) peer->Refused = reason;
    return 0;
}

// A 200 answer to a range: from now on whole files, cut by their place.
static int switchToSequential(WebPeer* peer) {
    int active = 0;
    if (peer->Sources) WebBase_GetActiveCount(peer->Sources, &active);
    if (peer->Sources && active > 1)
        WebBase_CloseOthers(peer->Sources, peer,
                            "Webserver appears to only support sequential reads");
    giveBack(peer);
    WebPeer_Message(peer, "Webserver appears to only support sequential reads - reconfiguring");
    peer->Mode = PICKER_SEQUENTIAL;
    if (!takeWork(peer)) return refuse(peer, "Unable to get next piece for sequential read");
    peer->RequestStart = peer->FileStart;
    peer->Requested = peer->FileEnd - peer->FileStart;
    return 1;
}

static int onContent(WebGet* webget, void* context) {
    WebPeer* peer = static_cast<WebPeer*>(context);
    int status = 0;
    WebGet_GetStatus(webget, &status);
    peer->Delivered = 0;
    peer->Answer = status;
    noteServer(peer);
    if (status < 200 || status > 299) return refuse(peer, "Reliable server returned failure");
    if (!ranged(peer)) return 1;
    char range[256] = "";
    int hasRange = WebGet_GetHeader(webget, "Content-Range", range, sizeof range);
    if (status == 206) {
        int64_t first = 0, last = 0;
        int64_t wantFirst = peer->RequestStart - peer->FileStart;
        if (!hasRange || !parseContentRange(range, &first, &last) || first != wantFirst ||
            last != wantFirst + peer->Requested - 1) {
            Debug_Print("Content range [%s] does not match the request (%I64d-%I64d)\n", range,
                        wantFirst, wantFirst + peer->Requested - 1);
            return refuse(peer, "Reliable server returned a wrong range");
        }
        return 1;
    }
    return switchToSequential(peer);
}

static int rangedData(WebPeer* peer, const uint8_t* data, int length) {
    if (peer->Delivered + length > peer->Requested) {
        int64_t at = peer->RequestStart + peer->Delivered + length - 1;
        Debug_Print("Index passed (%d > %d)\n", (int)(at / pieceLength(peer)), peer->Piece);
        return refuse(peer, "Index passed");
    }
    placeBytes(peer, peer->RequestStart + peer->Delivered, data, length);
    peer->Delivered += length;
    return 1;
}

// Whole-file bytes: each goes to the place its content position gives it;
// bytes no outstanding block needs are dropped.
static int sequentialData(WebPeer* peer, const uint8_t* data, int length) {
    int64_t at = peer->FileStart + peer->Delivered;
    int64_t size = pieceLength(peer);
    peer->Delivered += length;
    while (length > 0) {
        if (SliceQueue_IsEmpty(peer->Slices) && !takeWork(peer))
            return refuse(peer, "Unable to get subsequent piece");
        int64_t need = resumePoint(peer);
        if (need < at || need >= peer->FileEnd) {
            // This stream has passed the piece or ends before it.
            peer->Abandoned = 1;
            return 0;
        }
        int64_t skip = std::min<int64_t>(need - at, length);
        data += skip;
        length -= (int)skip;
        at += skip;
        int take = (int)std::min<int64_t>(length, (need / size + 1) * size - at);
        if (take <= 0) continue;
        placeBytes(peer, at, data, take);
        data += take;
        length -= take;
        at += take;
    }
    return 1;
}

static int onData(WebGet*, void* context, uint8_t* data, int length, int* ok) {
    WebPeer* peer = static_cast<WebPeer*>(context);
    *ok = 1;
    if (length <= 0) return 1;
    if (peer->State != WEBPEER_GOOD) return 0;
    int accepted =
        ranged(peer) ? rangedData(peer, data, length) : sequentialData(peer, data, length);
    *ok = accepted;
    return accepted;
}

// ---- States --------------------------------------------------------------------------

static void startup(WebPeer* peer) {
    peer->LastFile = nullptr;
    peer->Pipelined = 0;
    WebGet_Close(peer->Request, 0);
    reserveBuffer(peer, (int)pieceLength(peer));
    WebGet_SetPersistent(peer->Request, 1);
    WebGet_SetMethod(peer->Request, WEBGET_METHOD_GET);
    WebGet_SetBlocking(peer->Request, 0);
    WebGet_SetDataCallback(peer->Request, onData, peer);
    WebGet_SetContentCallback(peer->Request, onContent, peer);
    WebPeer_SetState(peer, WEBPEER_CONTACT);
}

static void markAllSent(WebPeer* peer) {
    SliceQueueEntry* entry = nullptr;
    for (int more = SliceQueue_First(peer->Slices, &entry); more && entry;
         more = SliceQueue_Next(peer->Slices, entry, &entry))
        SliceQueue_SetSent(peer->Slices, entry, 1);
}

static int64_t bytesLeft(WebPeer* peer) {
    int64_t left = 0;
    Content_GetLeft(peer->Data, &left);
    return left;
}

// Sets the range of the next request; a one-byte range at 0 is written out
// itself, since a 0-0 range means "no range" to the client.
static void setRange(WebPeer* peer, int64_t first, int64_t length) {
    WebGet_ClearHeaders(peer->Request);
    if (!ranged(peer)) return;
    if (first == 0 && length == 1)
        WebGet_AddHeader(peer->Request, "Range", "bytes=0-0");
    else
        WebGet_SetRange(peer->Request, (uint64_t)first, (uint64_t)(first + length - 1));
}

// Where a run goes: the file its first byte lies in, the run cut at that
// file's end, its request URL and range.
struct RunRequest {
    FileMember* File;
    int64_t FileStart, FileEnd, Start, End;
    char URL[WEBPEER_URL_SIZE];
    std::string Suffix;
};

static int isPad(WebPeer* peer, FileMember* file) {
    int attributes = 0;
    FileList_GetAttributes(peer->Files, file, &attributes);
    return (attributes & FILELIST_ATTR_PAD) != 0;
}

// A run in a pad file needs no URL: nothing is asked for.
static int prepareRequest(WebPeer* peer, int64_t start, int64_t end, RunRequest* request) {
    int64_t length = 0;
    request->File = fileAt(peer, start, &request->FileStart, &length);
    if (!request->File) FATAL("Unable to find member for position %I64d\n", start);
    request->FileEnd = request->FileStart + length;
    request->Start = start;
    request->End = std::min(end, request->FileEnd);
    request->URL[0] = 0;
    return isPad(peer, request->File) ||
           buildURL(peer, request->File, request->URL, sizeof request->URL, &request->Suffix);
}

// The run after the current request goes out before this answer ends, on
// the same connection, so that no round trip passes between the two.
static void pipelineNext(WebPeer* peer) {
    int phase = 0;
    WebGet_GetPhase(peer->Request, &phase);
    if (!ranged(peer) || peer->Pipelined || peer->Refused || phase != WEBGET_PHASE_BODY) return;
    int64_t limit = rangeLimit(peer), start = 0, end = 0;
    if (!planRunAfter(peer, limit, &start, &end)) {
        int chosen = -1;
        if (!choosePiece(peer, &chosen)) return;
        extendRun(peer, chosen);
        orderQueue(peer);
        if (!planRunAfter(peer, limit, &start, &end)) return;
    }
    RunRequest next;
    if (!prepareRequest(peer, start, end, &next) || isPad(peer, next.File)) return;
    int64_t offset = next.Start - next.FileStart, length = next.End - next.Start;
    // A one-byte range at 0 needs a header of its own; it waits for its turn.
    if ((offset == 0 && length == 1) || !shaperAllows(peer, (int)length)) return;
    if (!WebGet_Pipeline(peer->Request, next.URL, (uint64_t)offset,
                         (uint64_t)(offset + length - 1)))
        return;
    peer->Pipelined = 1;
    peer->NextStart = next.Start;
    peer->NextEnd = next.End;
}

// Starts one request for the run of outstanding blocks at the head of the
// queue (or for the run sent ahead): a range of the one file it starts in
// (or, sequential, that whole file).
static void contact(WebPeer* peer) {
    int pipelined = peer->Pipelined;
    peer->Pipelined = 0;
    RunRequest run;
    for (int padRuns = 0;; padRuns++) {
        if (!takeWork(peer)) {
            // The last pieces may still be under check: their outcome decides.
            if (Content_IsVerifying(peer->Data)) return;
            peer->RetryDelay = bytesLeft(peer) > 0 ? WEBPEER_EMPTY_RETRY_SECONDS : 0;
            WebPeer_Close(peer, "Unable to get next piece");
            return;
        }
        int64_t start = peer->NextStart, end = peer->NextEnd;
        if (!pipelined && !planRun(peer, rangeLimit(peer), &start, &end)) {
            SliceQueue_Clear(peer->Slices);
            forgetPiece(peer);
            return;
        }
        if (!prepareRequest(peer, start, end, &run)) {
            WebPeer_Close(peer, "Request URL too long");
            return;
        }
        if (!isPad(peer, run.File)) break;
        // A pad file's bytes are zeros, known without asking the server.
        if (padRuns == PROCESS_ROUNDS) return;
        placeBytes(peer, run.Start, nullptr, run.End - run.Start);
        pipelined = 0;
    }
    int64_t length = run.End - run.Start, offset = run.Start - run.FileStart;
    if (!pipelined && !shaperAllows(peer, (int)length)) return;
    markAllSent(peer);
    int piece = (int)(run.Start / pieceLength(peer));
    logFileChange(peer, run.File, piece);
    Debug_Print("Offsets [%I64d] [%I64d] [%I64d] [%I64d] Size [%I64d/%d] [%d]\n", run.Start,
                run.FileStart, offset, run.FileEnd - run.Start, length, queueCount(peer), piece);
    String_Copy(peer->Suffix, run.Suffix.c_str(), sizeof peer->Suffix);
    setRange(peer, offset, length);
    if (!WebGet_SetURL(peer->Request, run.URL)) {
        WebPeer_Close(peer, "Request URL refused");
        return;
    }
    peer->CurrentFile = peer->LastFile = run.File;
    peer->FileStart = run.FileStart;
    peer->FileEnd = run.FileEnd;
    peer->RequestStart = ranged(peer) ? run.Start : run.FileStart;
    peer->Requested = ranged(peer) ? length : run.FileEnd - run.FileStart;
    peer->Delivered = 0;
    peer->RequestTime = Time_Seconds();
    peer->Answer = 0;
    peer->Abandoned = 0;
    peer->Refused = nullptr;
    peer->Counters.Requests++;
    WebPeer_SetState(peer, WEBPEER_GOOD);
}

// A finished request that brought less than it should have.
static void finishShort(WebPeer* peer) {
    if (ranged(peer)) {
        padShort(peer, peer->RequestStart + peer->Delivered, peer->RequestStart + peer->Requested);
        return;
    }
    int64_t need = resumePoint(peer);
    if (need >= peer->FileStart && need < peer->FileEnd) padShort(peer, need, peer->FileEnd);
}

// The source's rate, from the requests that went through.
static void noteRate(WebPeer* peer) {
    if (peer->Delivered <= 0) return;
    double seconds = std::max(Time_Seconds() - peer->RequestTime, 0.001);
    double rate = (double)peer->Delivered / seconds;
    peer->Rate = peer->Rate > 0 ? (peer->Rate + rate) / 2 : rate;
}

static int isComplete(WebPeer* peer) {
    int count = 0, missing = 1;
    BitField* have = nullptr;
    Content_GetPieceCount(peer->Data, &count);
    Content_GetHave(peer->Data, &have);
    return count > 0 && have && BitField_GetMissing(have, &missing) && missing == 0;
}

static FileTrouble* troubleOf(WebPeer* peer, FileMember* file, int add) {
    for (FileTrouble& trouble : *peer->Troubles)
        if (trouble.File == file) return &trouble;
    if (!add) return nullptr;
    peer->Troubles->push_back(FileTrouble{file, 0, 0});
    return &peer->Troubles->back();
}

// A file the server refused more than a few times in a row waits as a
// single-file source would, while the source goes on with the other files;
// its blocks go to the others.
static void fileFailed(WebPeer* peer, FileMember* file, int status) {
    FileTrouble* trouble = troubleOf(peer, file, 1);
    if (++trouble->Failures <= WEBPEER_MAX_FAILURES) return;
    char path[FILELIST_PATH_SIZE] = "";
    FileList_GetPath(peer->Files, file, path, sizeof path);
    WebPeer_Message(peer, "Reliable source refuses [%s] (%d) - asking again in %d seconds", path,
                    status, (int)WEBPEER_FAILED_RETRY_SECONDS);
    trouble->Until = Time_Seconds() + (double)WEBPEER_FAILED_RETRY_SECONDS;
    giveBack(peer);
}

static void fileServed(WebPeer* peer, FileMember* file) {
    FileTrouble* trouble = troubleOf(peer, file, 0);
    if (trouble && trouble->Until == 0) trouble->Failures = 0;
}

static void requestFailed(WebPeer* peer) {
    forgetPiece(peer);
    peer->Pipelined = 0;
    WebGet_Close(peer->Request, 1);
    peer->Counters.FailedRequests++;
    // The server answered, but not for this file: the other files may still come.
    if (isMultiFile(peer) && peer->CurrentFile && peer->Answer >= 400 && peer->Answer <= 499) {
        fileFailed(peer, peer->CurrentFile, peer->Answer);
        return;
    }
    peer->Counters.Failures++;
    if (peer->Counters.Failures <= WEBPEER_MAX_FAILURES) return;
    int status = 0;
    char text[128] = "";
    WebGet_GetStatus(peer->Request, &status);
    WebGet_GetStatusText(peer->Request, text, sizeof text);
    WebPeer_Message(peer, "Failed to contact reliable source (%d:%s)", status, text);
    WebPeer_Close(peer, "Unable to contact source");
    peer->RetryDelay = WEBPEER_FAILED_RETRY_SECONDS;
    peer->State = WEBPEER_FAILURE;
}

// Steps of the request while each one gets somewhere (a new phase or new
// bytes), so that one pass moves a whole answer that is already waiting.
static int stepRequest(WebPeer* peer, int* success) {
    for (int step = 0; step < REQUEST_STEPS; step++) {
        int before = 0, after = 0;
        int64_t delivered = peer->Delivered;
        WebGet_GetPhase(peer->Request, &before);
        if (!WebGet_Process(peer->Request, success)) return 0;
        WebGet_GetPhase(peer->Request, &after);
        if (after == before && peer->Delivered == delivered) return 1;
    }
    return 1;
}

static void good(WebPeer* peer) {
    peer->LastActivity = Time_Seconds();
    int success = 0;
    if (stepRequest(peer, &success)) {
        pipelineNext(peer);
        return;
    }
    if (peer->Refused) {
        WebPeer_Close(peer, peer->Refused);
        peer->Refused = nullptr;
        success = 0;
    }
    if (peer->Abandoned) {
        peer->Abandoned = 0;
        peer->Pipelined = 0;
        WebGet_Close(peer->Request, 1);
    } else if (success) {
        peer->Counters.Failures = 0;
        if (peer->CurrentFile) fileServed(peer, peer->CurrentFile);
        noteRate(peer);
        finishShort(peer);
    } else {
        requestFailed(peer);
        if (peer->State == WEBPEER_FAILURE && peer->Counters.Failures > WEBPEER_MAX_FAILURES)
            return;
    }
    WebPeer_SetState(peer, isComplete(peer) ? WEBPEER_SHUTDOWN : WEBPEER_CONTACT);
}

// ---- Create and delete ---------------------------------------------------------------

int WebPeer_Create(WebPeer** peer) {
    CHECK_POINTER(peer);
    WebPeer* created = MEMORY_NEW(WebPeer);
    created->ClassHandle = WebPeerTag;
    static std::atomic<uint64_t> serials{0};
    created->Serial = ++serials;
    created->State = WEBPEER_CONTACT;
    created->Mode = PICKER_SCARCITY;
    created->Piece = -1;
    double now = Time_Seconds();
    created->Created = created->LastDelivery = created->LastActivity = now;
    String_Copy(created->Status, "Initialized", sizeof created->Status);
    SliceQueue_Create(&created->Slices);
    created->Troubles = new std::vector<FileTrouble>();
    BitField_Create(&created->Offered);
    WebGet_Create(&created->Request);
    WebGet_SetVerbose(created->Request, 1);
    // The source counts failed requests itself and retries them at once.
    WebGet_SetAttempts(created->Request, 1);
    WebGet_SetRetryDelay(created->Request, 0);
    WebGet_SetTimeout(created->Request, REQUEST_TIMEOUT);
    WebGet_SetRedirectLimit(created->Request, WEBPEER_REDIRECT_LIMIT);
    *peer = created;
    return 1;
}

void WebPeer_Destroy(WebPeer** peer) {
    CHECK_POINTER(peer);
    CHECK_HANDLE(*peer, WebPeerTag);
    WebPeer* doomed = *peer;
    WebGet_Close(doomed->Request, 1);
    if (doomed->Parent) giveBack(doomed);
    SliceQueue_Clear(doomed->Slices);
    SliceQueue_Destroy(&doomed->Slices);
    delete doomed->Troubles;
    BitField_Delete(&doomed->Offered);
    WebGet_Destroy(&doomed->Request);
    reserveBuffer(doomed, 0);
    *peer = (WebPeer*)MEMORY_FREE(doomed, sizeof(WebPeer));
}

// ---- Configure -----------------------------------------------------------------------

int WebPeer_SetParent(WebPeer* peer, Base* base, WebBase* sources) {
    CHECK_HANDLE(peer, WebPeerTag);
    CHECK_POINTER(base);
    if (peer->Parent) FATAL("Parent handle already set\n");
    peer->Parent = base;
    peer->Sources = sources;
    peer->Owner = Base_GetManager(base);
    peer->Data = Base_GetContent(base);
    Content_GetFileList(peer->Data, &peer->Files);
    SliceQueue_SetParent(peer->Slices, base);
    return 1;
}

int WebPeer_SetVerbose(WebPeer* peer, int verbose) {
    CHECK_HANDLE(peer, WebPeerTag);
    peer->Verbose = verbose ? 1 : 0;
    return 1;
}

int WebPeer_SetURL(WebPeer* peer, const char* url) {
    CHECK_HANDLE(peer, WebPeerTag);
    CHECK_POINTER(url);
    if (String_Length(url) >= (int)sizeof peer->URL) return 0;
    String_Copy(peer->URL, url, sizeof peer->URL);
    String_Copy(peer->BaseURL, url, sizeof peer->BaseURL);
    return 1;
}

int WebPeer_GetURL(WebPeer* peer, char* buffer, int size) {
    CHECK_HANDLE(peer, WebPeerTag);
    CHECK_POINTER(buffer);
    return String_Copy(buffer, peer->URL, size);
}

int WebPeer_SetURLRule(WebPeer* peer, int rule) {
    CHECK_HANDLE(peer, WebPeerTag);
    peer->URLRule =
        rule == WEBPEER_URL_NAMED || rule == WEBPEER_URL_FILE ? rule : WEBPEER_URL_APPEND_PATH;
    return 1;
}

int WebPeer_SetKey(WebPeer* peer, const char* key) {
    CHECK_HANDLE(peer, WebPeerTag);
    CHECK_POINTER(key);
    String_Copy(peer->Key, key, sizeof peer->Key);
    return 1;
}

int WebPeer_SetMode(WebPeer* peer, int mode) {
    CHECK_HANDLE(peer, WebPeerTag);
    peer->Mode = mode;
    return 1;
}

int WebPeer_SetRangeLimit(WebPeer* peer, int64_t bytes) {
    CHECK_HANDLE(peer, WebPeerTag);
    peer->RangeLimit = bytes > 0 ? std::min<int64_t>(bytes, WEBPEER_RANGE_LIMIT) : 0;
    return 1;
}

int WebPeer_GetMode(WebPeer* peer, int* mode) {
    CHECK_HANDLE(peer, WebPeerTag);
    CHECK_POINTER(mode);
    *mode = peer->Mode;
    return 1;
}

int WebPeer_SetState(WebPeer* peer, int state) {
    CHECK_HANDLE(peer, WebPeerTag);
    if (state == peer->State) return 1;
    WebPeer_Message(peer, "State changed from (%s to %s)", WebPeer_StateName(peer->State),
                    WebPeer_StateName(state));
    peer->State = state;
    return 1;
}

int WebPeer_GetState(WebPeer* peer, int* state) {
    CHECK_HANDLE(peer, WebPeerTag);
    CHECK_POINTER(state);
    *state = peer->State;
    return 1;
}

// ---- Operate -------------------------------------------------------------------------

static void runState(WebPeer* peer) {
    switch (peer->State) {
    case WEBPEER_STARTUP:
        startup(peer);
        break;
    case WEBPEER_CONTACT:
        contact(peer);
        break;
    case WEBPEER_GOOD:
        good(peer);
        break;
    case WEBPEER_SHUTDOWN:
        WebGet_Close(peer->Request, 1);
        WebPeer_SetState(peer, WEBPEER_CLOSE);
        break;
    default:
        break;
    }
}

int WebPeer_Process(WebPeer* peer) {
    CHECK_HANDLE(peer, WebPeerTag);
    if (!peer->Parent) return 0;
    // A request that ends leads straight to the next one, a few times a pass.
    for (int round = 0; round < PROCESS_ROUNDS; round++) {
        int before = peer->State;
        runState(peer);
        if (peer->State == before ||
            (peer->State != WEBPEER_CONTACT && peer->State != WEBPEER_GOOD))
            break;
    }
    if (peer->State == WEBPEER_FAILURE || peer->State == WEBPEER_CLOSE) returnOutstanding(peer);
    if (peer->State == WEBPEER_FAILURE && peer->RetryDelay != 0 &&
        Time_Seconds() - peer->LastActivity > peer->RetryDelay) {
        peer->Counters.Failures = 0;
        WebPeer_SetState(peer, WEBPEER_CONTACT);
    }
    return 1;
}

static void writeConnectionLog(WebPeer* peer) {
    Log* log = peer->Owner ? Manager_GetLog(peer->Owner) : nullptr;
    if (!log) return;
    char name[CONTENT_TEXT_SIZE] = "";
    Content_GetName(peer->Data, name, sizeof name);
    const uint8_t* a = peer->ServerAddress;
    Log_Write(log, "%s %s %s %d.%d.%d.%d:%d %I64d %I64d %d", (const char*)name, "Webserver", "Out",
              a[0], a[1], a[2], a[3], peer->ServerPort, peer->Read, peer->Written,
              (int)(Time_Seconds() - peer->Created));
}

static void updateCandidate(WebPeer* peer) {
    IPList* list = Base_GetIPList(peer->Parent);
    IPListMember* member = nullptr;
    if (!list ||
        !IPList_Find(list, &member, IPLIST_WEBSOURCE, peer->ServerAddress, peer->ServerPort))
        return;
    IPList_SetState(list, member, MemberRetry);
    uint64_t received = 0, sent = 0;
    IPList_GetTotals(list, member, &received, &sent);
    IPList_SetTotals(list, member, received + peer->Read, sent + peer->Written);
}

int WebPeer_Close(WebPeer* peer, const char* reason) {
    CHECK_HANDLE(peer, WebPeerTag);
    CHECK_POINTER(reason);
    if (peer->State == WEBPEER_FAILURE || peer->State == WEBPEER_CLOSE) return 1;
    BaseRates read = {}, write = {};
    WebPeer_GetRates(peer, &read, &write);
    WebGet_Close(peer->Request, 1);
    WebPeer_Message(peer,
                    "Web Performance summary [Overall R:%.2fk W:%.2fk] [Max R:%.2fk W:%.2fk] ",
                    read.Overall / 1024.0, write.Overall / 1024.0, read.Maximum / 1024.0,
                    write.Maximum / 1024.0);
    WebPeer_Message(peer, "Closing at [%s] [R:%I64dk W:%I64dk] [SR:%d SW:%d] [E:%d]", reason,
                    peer->Read / 1024, peer->Written / 1024, queueCount(peer), 0,
                    peer->Counters.Errors);
    if (peer->Parent && (peer->Read || peer->Written)) {
        writeConnectionLog(peer);
        updateCandidate(peer);
    }
    peer->Pipelined = 0;
    // The retry delay counts from the close.
    peer->LastActivity = Time_Seconds();
    WebPeer_SetState(peer, WEBPEER_FAILURE);
    returnOutstanding(peer);
    return 1;
}

int WebPeer_MessageList(WebPeer* peer, const char* format, const FormatArg* args, int count) {
    CHECK_HANDLE(peer, WebPeerTag);
    CHECK_POINTER(format);
    String_FormatList(peer->Status, sizeof peer->Status, format, args, count);
    peer->StatusCount++;
    if (peer->Verbose) Debug_Print("%.8X: %s\n", identifier(peer), (const char*)peer->Status);
    return 1;
}

// ---- Query ---------------------------------------------------------------------------

const char* WebPeer_StateName(int state) {
    switch (state) {
    case WEBPEER_INACTIVE:
        return "Inactive";
    case WEBPEER_STARTUP:
        return "Startup";
    case WEBPEER_CONTACT:
        return "Contact";
    case WEBPEER_GOOD:
        return "Good";
    case WEBPEER_SHUTDOWN:
        return "Shutdown";
    case WEBPEER_FAILURE:
        return "Failure";
    case WEBPEER_CLOSE:
        return "Close";
    default:
        return "Unknown";
    }
}

int WebPeer_GetTotals(WebPeer* peer, BaseTotals* totals) {
    CHECK_HANDLE(peer, WebPeerTag);
    CHECK_POINTER(totals);
    totals->Read = peer->Read;
    totals->Sent = peer->Written;
    totals->Confirmed = peer->Confirmed;
    totals->Corrupt = peer->Corrupt;
    totals->Discarded = peer->Discarded;
    return 1;
}

static double positive(double value) {
    return value > 0 ? value : 0;
}

int WebPeer_GetRates(WebPeer* peer, BaseRates* read, BaseRates* write) {
    CHECK_HANDLE(peer, WebPeerTag);
    CHECK_POINTER(read);
    CHECK_POINTER(write);
    *read = {};
    *write = {};
    Socket* socket = nullptr;
    if (!WebGet_GetSocket(peer->Request, &socket) || !socket) return 0;
    double in = 0, out = 0;
    Socket_GetCurrentRates(socket, &in, &out);
    read->Current = positive(in);
    write->Current = positive(out);
    in = out = 0;
    Socket_GetAverageRates(socket, &in, &out);
    read->Overall = positive(in);
    write->Overall = positive(out);
    in = out = 0;
    Socket_GetPeakRates(socket, &in, &out);
    read->Maximum = positive(in);
    write->Maximum = positive(out);
    return 1;
}

int WebPeer_GetCounters(WebPeer* peer, WebPeerCounters* counters) {
    CHECK_HANDLE(peer, WebPeerTag);
    CHECK_POINTER(counters);
    *counters = peer->Counters;
    return 1;
}

int WebPeer_GetRetryDelay(WebPeer* peer, double* seconds) {
    CHECK_HANDLE(peer, WebPeerTag);
    CHECK_POINTER(seconds);
    *seconds = peer->RetryDelay;
    return 1;
}

int WebPeer_GetRequests(WebPeer* peer, SliceQueue** queue) {
    CHECK_HANDLE(peer, WebPeerTag);
    CHECK_POINTER(queue);
    *queue = peer->Slices;
    return 1;
}

int WebPeer_GetStatus(WebPeer* peer, char* buffer, int size, int* count) {
    CHECK_HANDLE(peer, WebPeerTag);
    CHECK_POINTER(buffer);
    CHECK_POINTER(count);
    *count = peer->StatusCount;
    return String_Copy(buffer, peer->Status, size);
}
