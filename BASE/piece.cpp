/*
 * Picks the piece a peer connection should ask for next and keeps the requests of the swarm's
 * connections from overlapping. PiecePicker_ChooseNext sizes the picker to the torrent, rebuilds
 * the Candidates field (pieces the peer has, we lack and want, and nobody is verifying), clears
 * pieces already queued on connections, HTTP sources and the partial list, then tries the priority
 * list, the partial list, a hand-off when no candidate is left, and finally the configured order.
 * PiecePicker_HandOff saves a stopping connection's requests into the partial list for later
 * calls. PiecePicker_EndGame asks a second connection for blocks expected much sooner there and
 * sets EndGame, so PiecePicker_BlockArrived cancels the duplicates until ChooseNext next picks a
 * fresh piece. PiecePicker_SetParent must be called once before anything that needs the torrent.
 */
#include "BASE/piece.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "BASE/content.h"
#include "BASE/rarity.h"
#include "BASE/slice.h"
#include "BASE/torrent.h"
#include "runtime/bitfield.h"
#include "runtime/random.h"
#include "runtime/vela-core.h"

// The tag stored in ClassHandle and compared by CHECK_HANDLE at the entry points.
static const char PiecePickerTag[] = "piece.cpp";

// State of one torrent's picker; Candidates and Rarity are sized together to the torrent's piece
// count.
struct PiecePicker {
    const char* ClassHandle;
    // When set, each status message is also printed to the debug log.
    int Echo;
    // One of the PICKER_ orders, read by pickByOrder at choose time; Create sets sequential.
    int Order;
    // Enables the partial list in ChooseNext and the saving of requests in HandOff.
    int PartialOn;
    int PriorityOn;
    // First index for the sequential order; any value is accepted and clamped into the torrent
    // when picking.
    int SequentialStart;
    // The last formatted status message, bounded by its size.
    char Status[BASE_STATUS_SIZE];
    int MessageCount;
    // Requests handed back by connections, offered again to later connections in ChooseNext.
    SliceQueue* Partial;
    // Whole pieces set by PiecePicker_SetPriority, served before everything else.
    SliceQueue* Priority;
    PieceRarity* Rarity; // sources per piece, rarest first
    int PieceCount;      // size of the rarity table and the candidates
    // Scratch field rebuilt on every ChooseNext; it holds nothing between calls.
    BitField* Candidates;
    // Set by PiecePicker_EndGame when it adds a block, cleared when ChooseNext picks a fresh
    // piece; only while set does BlockArrived walk the connections.
    int EndGame; // blocks have been asked of more than one peer
    // Set once by PiecePicker_SetParent; a second call is fatal.
    Base* Parent;
};
CLASS_HANDLE_FIRST(PiecePicker);

// ---- Helpers -------------------------------------------------------------------------

static std::vector<SliceRequest> entriesOf(SliceQueue* queue) {
    // Takes a copy of the queue's entries, so callers may add to or remove from the queue while
    // they walk the copy; the vector is cut to the count actually copied.
    int count = 0;
    SliceQueue_Count(queue, &count);
    std::vector<SliceRequest> entries((size_t)count);
    int copied = 0;
    SliceQueue_CopyEntries(queue, entries.data(), count, &copied);
    entries.resize((size_t)copied);
    return entries;
}

// Half-open range: false for every index when count is zero or negative.
static int inRange(int index, int count) {
    return index >= 0 && index < count;
}

static int peerHasPiece(BitField* peerHas, int index) {
    // A null field counts as a peer with every piece; an index outside a given field counts as
    // missing.
    if (!peerHas) return 1;
    int size = 0;
    BitField_GetSize(peerHas, &size);
    return inRange(index, size) && BitField_Has(peerHas, index);
}

// Calls `visit` for every connection of a part.
template <typename Visit> static void forEachConnection(Base* base, int kind, Visit visit) {
    // Does nothing when the part is absent or has no GetConnection; positions are asked from 0
    // upward until GetConnection returns 0, refilling one BaseConnection each time.
    const BasePartOps* ops = nullptr;
    void* part = nullptr;
    if (!Base_GetPart(base, kind, &ops, &part) || !ops->GetConnection) return;
    BaseConnection connection;
    for (int position = 0; ops->GetConnection(part, position, &connection); position++)
        visit(ops, part, connection);
}

static void resize(PiecePicker* picker, int count) {
    // An unchanged count returns early, so the rarity counts survive repeated sizing; otherwise
    // both tables change together to keep their indexes in step.
    if (count == picker->PieceCount) return;
    PieceRarity_SetPieceCount(picker->Rarity, count);
    BitField_SetSize(picker->Candidates, count);
    picker->PieceCount = count;
}

// Sizes the picker to the torrent; 0 when there is no torrent yet.
static Content* sizedContent(PiecePicker* picker) {
    // Called on every entry that needs the torrent, so the tables follow the content's current
    // piece count.
    Content* content = picker->Parent ? Base_GetContent(picker->Parent) : nullptr;
    if (!content) return nullptr;
    int count = 0;
    Content_GetPieceCount(content, &count);
    resize(picker, count);
    return content;
}

// Removes each piece named in the queue from the candidates; several entries of one piece clear it
// once, and indexes outside the torrent are ignored.
static void clearPieces(PiecePicker* picker, SliceQueue* queue) {
    for (const SliceRequest& entry : entriesOf(queue))
        if (inRange(entry.Index, picker->PieceCount))
            BitField_Clear(picker->Candidates, entry.Index);
}

// Removes the piece's requests from the partial list, one message each.
static void dropPartial(PiecePicker* picker, int index) {
    // Walks a copy of the partial list, so each removal leaves the walk intact; only removals that
    // succeeded are logged.
    for (const SliceRequest& entry : entriesOf(picker->Partial)) {
        if (entry.Index != index) continue;
        if (SliceQueue_Remove(picker->Partial, entry.Index, entry.Offset, entry.Length))
            PiecePicker_Message(picker, "Removing partial request [%d:%d:%d]", entry.Index,
                                entry.Offset, entry.Length);
    }
}

// ---- Candidates ----------------------------------------------------------------------

// The wanted pieces the peer has and we lack; 0 when the peer's field does
// not fit the torrent.
static int buildCandidates(PiecePicker* picker, Content* content, BitField* peerHas) {
    // Example: peer has {0,1,2,3}, we have {1}, wanted {0,1,2}: the copy gives {0,1,2,3}, the
    // exception {0,2,3}, the intersection {0,2}. A null wanted field leaves every piece wanted.
    BitField* have = nullptr;
    BitField* wanted = nullptr;
    Content_GetHave(content, &have);
    Content_GetWanted(content, &wanted);
    if (peerHas) {
        int size = 0;
        BitField_GetSize(peerHas, &size);
        // On a mismatch the candidates are not rebuilt, and ChooseNext stops at once.
        if (size != picker->PieceCount) {
            PiecePicker_Message(picker, "Peer field size mismatch (%d != %d)", size,
                                picker->PieceCount);
            return 0;
        }
        BitField_Copy(picker->Candidates, peerHas);
    } else {
        BitField_SetAll(picker->Candidates);
    }
    BitField_Except(picker->Candidates, have);
    if (wanted) BitField_Intersect(picker->Candidates, wanted);
    // Pieces being checked are in nobody's queue, yet not to be asked for again.
    BitField* verifying = nullptr;
    // The verifying field is used only when it is present and sized to the torrent.
    if (Content_GetVerifying(content, &verifying) && verifying &&
        verifying->Size == picker->PieceCount)
        BitField_Except(picker->Candidates, verifying);
    return 1;
}

// Takes out every piece that a connection, an HTTP source or (when used) the
// partial list already works on; answers the connections with requests.
static int removeInProgress(PiecePicker* picker, int usePartial) {
    // Only swarm connections with requests are counted; HTTP sources clear their pieces without
    // adding to the count, which ChooseNext only logs.
    int busy = 0;
    for (int kind : {BASE_PART_SWARM, BASE_PART_WEB}) {
        forEachConnection(picker->Parent, kind,
                          [&](const BasePartOps*, void*, const BaseConnection& connection) {
                              if (!connection.Requests || SliceQueue_IsEmpty(connection.Requests))
                                  return;
                              if (kind == BASE_PART_SWARM) busy++;
                              clearPieces(picker, connection.Requests);
                          });
    }
    if (usePartial) clearPieces(picker, picker->Partial);
    return busy;
}

// ---- Lists ---------------------------------------------------------------------------

// Moves the requests of the first piece in the list that the peer has into
// the queue.
static int fillFromList(PiecePicker* picker, SliceQueue* list, const char* name, BitField* peerHas,
                        SliceQueue* queue, int* index, int* fromList) {
    // Entries are taken in runs of consecutive equal indexes. Example: [5:0] [5:16384] [7:0] with
    // a peer lacking piece 5 skips that run and moves [7:0], giving index 7.
    if (SliceQueue_IsEmpty(list)) return 0;
    PiecePicker_Message(picker, "Filling request queue from %s list", name);
    std::vector<SliceRequest> entries = entriesOf(list);
    for (size_t run = 0; run < entries.size();) {
        int piece = entries[run].Index;
        size_t end = run;
        while (end < entries.size() && entries[end].Index == piece)
            end++;
        if (!peerHasPiece(peerHas, piece)) {
            PiecePicker_Message(picker, "Piece from %s list not available from peer [%d]", name,
                                piece);
            run = end;
            continue;
        }
        // Each entry goes into the queue before it leaves the list; a failed removal is only
        // logged, and the entry stays in the list.
        for (size_t at = run; at < end; at++) {
            const SliceRequest& entry = entries[at];
            PiecePicker_Message(picker, "Continuing %s request [%d:%d:%d]", name, entry.Index,
                                entry.Offset, entry.Length);
            SliceQueue_Add(queue, entry.Index, entry.Offset, entry.Length);
            if (!SliceQueue_Remove(list, entry.Index, entry.Offset, entry.Length))
                PiecePicker_Message(picker, "Unable to remove from %s list", name);
        }
        *index = piece;
        *fromList = 1;
        return 1;
    }
    return 0;
}

// ---- Orders --------------------------------------------------------------------------

static int firstCandidateFrom(PiecePicker* picker, int start) {
    // Callers treat a negative result as no candidate at or after start.
    return BitField_NextSet(picker->Candidates, start);
}

static int pickSequential(PiecePicker* picker) {
    // Example: 10 pieces, start 12 is clamped to 9; with candidates {2} the search from 9 finds
    // none and the wrap from 0 gives 2.
    int start = picker->SequentialStart;
    if (start > picker->PieceCount - 1) start = picker->PieceCount - 1;
    if (start < 0) start = 0;
    int index = firstCandidateFrom(picker, start);
    if (index < 0) index = firstCandidateFrom(picker, 0);
    PiecePicker_Message(picker, "Filling request queue sequentially (%d)", index);
    return index;
}

static int pickBackward(PiecePicker* picker) {
    // Scans from the last index down and stops at the first candidate; -1 when there is none.
    int index = -1;
    for (int i = picker->PieceCount - 1; i >= 0 && index < 0; i--)
        if (BitField_Has(picker->Candidates, i)) index = i;
    PiecePicker_Message(picker, "Filling request queue backward (%d)", index);
    return index;
}

static uint32_t nextRandom(PiecePicker* picker) {
    // Without a generator the value is 0, so random choices fall on index 0 or the first
    // candidate.
    Random* random = Base_GetRandom(picker->Parent);
    return random ? Random_Next(random) : 0;
}

static int pickRandom(PiecePicker* picker) {
    int candidates = 0;
    BitField_GetCount(picker->Candidates, &candidates);
    int index;
    // When every piece is a candidate the index is drawn directly; otherwise the k-th set bit is
    // taken. Example: 3 candidates of 10 and a draw of 7 give k = 1, the second candidate.
    // ChooseNext reaches this only with a candidate left.
    if (candidates == picker->PieceCount) {
        index = picker->PieceCount ? (int)(nextRandom(picker) % (uint32_t)picker->PieceCount) : 0;
    } else {
        int k = candidates ? (int)(nextRandom(picker) % (uint32_t)candidates) : 0;
        index = BitField_NthSet(picker->Candidates, k);
    }
    PiecePicker_Message(picker, "Filling request queue randomly (%d)", index);
    return index;
}

// Adapter for PieceRarity_FindRarest, which passes the picker back as the context pointer.
static int isCandidate(void* picker, int index) {
    return BitField_Has(((PiecePicker*)picker)->Candidates, index);
}

// Fewest sources first (counts of 0 and above the cap do not qualify), ties
// broken at random; the first candidate when no count qualifies.
static int pickScarcity(PiecePicker* picker, Content* content) {
    // The rarity table is brought in line with what we have and want before the rarest candidate
    // is sought.
    BitField* have = nullptr;
    BitField* wanted = nullptr;
    Content_GetHave(content, &have);
    Content_GetWanted(content, &wanted);
    PieceRarity_Sync(picker->Rarity, have, wanted);
    int index =
        PieceRarity_FindRarest(picker->Rarity, have, nextRandom(picker), isCandidate, picker);
    int sources = 0;
    if (index >= 0) {
        PieceRarity_GetCount(picker->Rarity, index, &sources);
        PiecePicker_Message(picker, "Filling request queue by scarcity (%d, %d sources)", index,
                            sources);
        return index;
    }
    // Fallback to the lowest candidate when FindRarest gives a negative index.
    index = firstCandidateFrom(picker, 0);
    PiecePicker_Message(picker, "Filling request queue by scarcity, no counted source (%d)", index);
    return index;
}

// ---- Hand-off ------------------------------------------------------------------------

struct HandoffChoice {
    // Starts as the asking connection's own entry and is replaced by each connection judged worth
    // taking.
    BaseConnection connection;
    int other; // 1 once a connection other than the asking one is chosen
};

// A connection is worth taking over when it is more than twice as slow as the
// current choice, or when it has not been topped up for a while and the
// current choice's speed is still unknown.
static int betterToTake(const BaseConnection& candidate, const BaseConnection& choice, double now) {
    // Example: the choice needs 0.5 s a block and the candidate 1.2 s; 1.2 > 1.0, so the candidate
    // is taken. Because each take becomes the new choice, later candidates must beat the one
    // taken.
    if (choice.MeanBlockInterval > 0 && candidate.MeanBlockInterval > 2 * choice.MeanBlockInterval)
        return 1;
    // Reached only when the first rule does not apply; a choice of unknown speed (interval 0)
    // yields to a candidate not topped up for over PICKER_STALL_SECONDS.
    return now - candidate.LastFillTime > PICKER_STALL_SECONDS && choice.MeanBlockInterval == 0;
}

static int handoff(PiecePicker* picker, void* asking, BitField* peerHas, SliceQueue* queue,
                   int* index, int* fromList) {
    // When the asking connection is not found, the choice keeps a zero interval and only the stall
    // rule can pick a connection.
    PiecePicker_Message(picker, "Evaluating handoff");
    HandoffChoice choice = {};
    choice.connection.Handle = asking;
    forEachConnection(picker->Parent, BASE_PART_SWARM,
                      [&](const BasePartOps*, void*, const BaseConnection& connection) {
                          if (connection.Handle == asking) choice.connection = connection;
                      });
    double now = Time_Seconds();
    const BasePartOps* ops = nullptr;
    void* part = nullptr;
    forEachConnection(picker->Parent, BASE_PART_SWARM,
                      [&](const BasePartOps* partOps, void* owner, const BaseConnection& c) {
                          // The asking connection, connections not marked Good and connections
                          // without queued requests are never taken; the peer must have the first
                          // piece of the taken queue.
                          if (c.Handle == asking || !c.Good || !c.Requests ||
                              SliceQueue_IsEmpty(c.Requests))
                              return;
                          int first = 0;
                          SliceQueue_FirstPiece(c.Requests, &first);
                          if (!peerHasPiece(peerHas, first)) return;
                          if (!betterToTake(c, choice.connection, now)) return;
                          choice.connection = c;
                          choice.other = 1;
                          // The part of the chosen connection is kept, as its ops perform the
                          // cancel or close below.
                          ops = partOps;
                          part = owner;
                      });
    if (!choice.other) return 0;
    const BaseConnection& chosen = choice.connection;
    PiecePicker_Message(picker, "Instructing peer [%.8X] to cancel", chosen.Transport);
    // All of the chosen connection's requests are copied into the asking queue before that
    // connection is told to drop them.
    std::vector<SliceRequest> taken = entriesOf(chosen.Requests);
    for (const SliceRequest& entry : taken)
        SliceQueue_Add(queue, entry.Index, entry.Offset, entry.Length);
    // When the part has no CancelAll or it fails, the connection is closed instead.
    if (!ops->CancelAll || !ops->CancelAll(part, chosen.Handle)) {
        if (ops->Close) ops->Close(part, chosen.Handle, "Piece handoff", 1);
    }
    if (taken.empty()) return 0;
    *index = taken.back().Index;
    *fromList = 1;
    dropPartial(picker, *index);
    return 1;
}

// ---- Create and delete ---------------------------------------------------------------

int PiecePicker_Create(PiecePicker** picker) {
    // Defaults: sequential order with the partial and priority lists enabled; the parent must
    // still be set.
    CHECK_POINTER(picker);
    PiecePicker* created = MEMORY_NEW(PiecePicker);
    created->ClassHandle = PiecePickerTag;
    created->Order = PICKER_SEQUENTIAL;
    created->PartialOn = 1;
    created->PriorityOn = 1;
    String_Copy(created->Status, "Initialized", sizeof created->Status);
    SliceQueue_Create(&created->Partial);
    SliceQueue_Create(&created->Priority);
    BitField_Create(&created->Candidates);
    PieceRarity_Create(&created->Rarity);
    *picker = created;
    return 1;
}

// Both queues are emptied before they are destroyed, and the tables shrink to zero before the
// rarity table and field go; *picker receives MEMORY_FREE's result.
void PiecePicker_Destroy(PiecePicker** picker) {
    CHECK_POINTER(picker);
    CHECK_HANDLE(*picker, PiecePickerTag);
    PiecePicker* doomed = *picker;
    SliceQueue_Clear(doomed->Partial);
    SliceQueue_Clear(doomed->Priority);
    SliceQueue_Destroy(&doomed->Partial);
    SliceQueue_Destroy(&doomed->Priority);
    resize(doomed, 0);
    PieceRarity_Destroy(&doomed->Rarity);
    BitField_Delete(&doomed->Candidates);
    *picker = (PiecePicker*)MEMORY_FREE(doomed, sizeof(PiecePicker));
}

// ---- Configure -----------------------------------------------------------------------

int PiecePicker_SetParent(PiecePicker* picker, Base* base) {
    // Both lists share the picker's parent.
    CHECK_HANDLE(picker, PiecePickerTag);
    CHECK_POINTER(base);
    if (picker->Parent) FATAL("Parent handle already set\n");
    picker->Parent = base;
    SliceQueue_SetParent(picker->Partial, base);
    SliceQueue_SetParent(picker->Priority, base);
    return 1;
}

int PiecePicker_SetEcho(PiecePicker* picker, int echo) {
    CHECK_HANDLE(picker, PiecePickerTag);
    picker->Echo = echo;
    return 1;
}

// The order is not checked here; an unknown value makes pickByOrder fail at choose time.
int PiecePicker_SetOrder(PiecePicker* picker, int order) {
    CHECK_HANDLE(picker, PiecePickerTag);
    picker->Order = order;
    return 1;
}

int PiecePicker_SetPriorityEnabled(PiecePicker* picker, int enabled) {
    CHECK_HANDLE(picker, PiecePickerTag);
    picker->PriorityOn = enabled;
    return 1;
}

int PiecePicker_SetPartialEnabled(PiecePicker* picker, int enabled) {
    CHECK_HANDLE(picker, PiecePickerTag);
    picker->PartialOn = enabled;
    return 1;
}

int PiecePicker_SetSequentialStart(PiecePicker* picker, int index) {
    CHECK_HANDLE(picker, PiecePickerTag);
    picker->SequentialStart = index;
    return 1;
}

// ---- Operate -------------------------------------------------------------------------

static int pickByOrder(PiecePicker* picker, int* index) {
    // The ranged sequential order picks like the plain one; 0 only for an unknown order, while a
    // pick may still give -1.
    switch (picker->Order) {
    case PICKER_SEQUENTIAL:
    case PICKER_SEQUENTIAL_RANGED:
        *index = pickSequential(picker);
        return 1;
    case PICKER_RANDOM:
        *index = pickRandom(picker);
        return 1;
    case PICKER_SCARCITY:
        *index = pickScarcity(picker, Base_GetContent(picker->Parent));
        return 1;
    case PICKER_BACKWARD:
        *index = pickBackward(picker);
        return 1;
    default:
        PiecePicker_Message(picker, "Unknown piece order mode (%d)", picker->Order);
        return 0;
    }
}

// Outputs are reset first, so each 0 return leaves index -1 and fromList 0. The order of sources
// is fixed: priority list, partial list, hand-off when no candidate is left, then the configured
// order.
int PiecePicker_ChooseNext(PiecePicker* picker, void* connection, BitField* peerHas,
                           int allowPartial, int allowHandoff, SliceQueue* queue, int* index,
                           int* fromList) {
    CHECK_HANDLE(picker, PiecePickerTag);
    CHECK_POINTER(queue);
    CHECK_POINTER(index);
    CHECK_POINTER(fromList);
    *index = -1;
    *fromList = 0;
    Content* content = sizedContent(picker);
    if (!content) return 0;
    // The piece count is read after sizing and only logged.
    int count = picker->PieceCount;
    if (!buildCandidates(picker, content, peerHas)) return 0;

    // The partial list is used only when both the caller and the picker allow it.
    int usePartial = allowPartial && picker->PartialOn;
    int busy = removeInProgress(picker, usePartial);
    int partialCount = 0, had = 0;
    SliceQueue_Count(picker->Partial, &partialCount);
    BitField* have = nullptr;
    Content_GetHave(content, &have);
    BitField_GetCount(have, &had);
    PiecePicker_Message(picker, "Choose next (%d or %d:%d/%d/%d) [%d:%d]", busy, picker->PartialOn,
                        allowPartial, allowHandoff, partialCount, had, count);

    // Pieces of the priority list are checked only against the peer's field, not against the
    // candidates.
    if (picker->PriorityOn &&
        fillFromList(picker, picker->Priority, "Priority", peerHas, queue, index, fromList))
        return 1;
    if (usePartial &&
        fillFromList(picker, picker->Partial, "Partial", peerHas, queue, index, fromList))
        return 1;
    // Hand-off is tried only when no candidate is left and the caller allows it.
    if (BitField_IsEmpty(picker->Candidates))
        return allowHandoff ? handoff(picker, connection, peerHas, queue, index, fromList) : 0;

    int chosen = -1;
    if (!pickByOrder(picker, &chosen) || chosen < 0) return 0;
    PiecePicker_Message(picker, "Building full request off index (%d)", chosen);
    // A failed add returns 0 with index -1.
    if (!SliceQueue_AddPiece(queue, chosen)) return 0;
    // Leftover partial requests of the chosen piece are dropped, as the queue now covers it.
    dropPartial(picker, chosen);
    // A fresh piece to choose: the end game is over, and arriving blocks no
    // longer need a walk over the connections.
    picker->EndGame = 0;
    *index = chosen;
    *fromList = 0;
    return 1;
}

// With the partial list off, the queue's requests are just cleared; with it on they are copied
// into the partial list first.
int PiecePicker_HandOff(PiecePicker* picker, SliceQueue* queue) {
    CHECK_HANDLE(picker, PiecePickerTag);
    CHECK_POINTER(queue);
    if (picker->PartialOn) {
        std::vector<SliceRequest> entries = entriesOf(queue);
        for (const SliceRequest& entry : entries) {
            PiecePicker_Message(picker, "Queuing partial request [%d:%d:%d]", entry.Index,
                                entry.Offset, entry.Length);
            SliceQueue_Add(picker->Partial, entry.Index, entry.Offset, entry.Length);
        }
        int pieces = 0, sliceSize = 0, pieceLength = 0;
        SliceQueue_CountPieces(queue, &pieces);
        Content* content = picker->Parent ? Base_GetContent(picker->Parent) : nullptr;
        if (content) {
            Content_GetSliceSize(content, &sliceSize);
            Content_GetPieceLength(content, &pieceLength);
        }
        // Slices per piece round up: a piece of 100000 bytes in slices of 16384 gives 7. Example
        // of the log: 20 entries, 3 pieces, piece 262144 and slice 16384 give 16 slices a piece,
        // 320k queued of 768k.
        int64_t slicesPerPiece = sliceSize > 0 ? (pieceLength + sliceSize - 1) / sliceSize : 0;
        int64_t queued = (int64_t)entries.size() * sliceSize / 1024;
        int64_t whole = (int64_t)sliceSize * slicesPerPiece * pieces / 1024;
        PiecePicker_Message(picker, "Queue contains %d members (%d unique pieces) (%dk of %dk)",
                            (int)entries.size(), pieces, queued, whole);
    }
    SliceQueue_Clear(queue);
    return 1;
}

// Makes every connection drop its requests of the piece; 1 when an HTTP
// source is working on it.
static int cancelEverywhere(PiecePicker* picker, int index) {
    // Every swarm connection with requests is asked to cancel the piece when its part has
    // CancelPiece; HTTP sources are only checked, never cancelled.
    forEachConnection(picker->Parent, BASE_PART_SWARM,
                      [&](const BasePartOps* ops, void* part, const BaseConnection& connection) {
                          if (!connection.Requests || SliceQueue_IsEmpty(connection.Requests))
                              return;
                          if (ops->CancelPiece) ops->CancelPiece(part, connection.Handle, index);
                      });
    int onWeb = 0;
    forEachConnection(picker->Parent, BASE_PART_WEB,
                      [&](const BasePartOps*, void*, const BaseConnection& connection) {
                          if (connection.Requests &&
                              SliceQueue_ContainsPiece(connection.Requests, index))
                              onWeb = 1;
                      });
    return onWeb;
}

// ---- End game -------------------------------------------------------------------------

// A block asked of other connections, with the soonest it is expected from
// any of them.
struct PendingBlock {
    // The block as first seen on any connection.
    SliceRequest Block;
    // Seconds until the soonest expected arrival among the connections that have it queued.
    double Wait;
};

// A connection that has not delivered yet may take any time.
static const double UnknownWait = 1e9;

// A block is asked of a second connection only when it is expected there
// more than this many times sooner than where it waits now: equal peers do
// not trade blocks back and forth.
static const double EndGameGain = 2.0;

// Seconds until the block at `position` of a connection's queue arrives. A
// connection that has sent nothing for longer than its mean interval is
// taken to be that slow now.
static double expectedWait(const BaseConnection& connection, int position, double now) {
    // Unknown speed gives UnknownWait. Example: a mean interval of 0.5 s at position 2 gives 1.5
    // s; when the last fill was 2 s ago the interval becomes 2 s and the wait 6 s.
    if (connection.MeanBlockInterval <= 0) return UnknownWait;
    double interval = connection.MeanBlockInterval;
    if (Time_WasSet(connection.LastFillTime) && now - connection.LastFillTime > interval)
        interval = now - connection.LastFillTime;
    return (position + 1) * interval;
}

static uint64_t blockKey(const SliceRequest& block) {
    // The index fills the high 32 bits and the offset the low ones; the casts through uint32_t
    // keep negative values from spreading into the other half. The length is not part of the key.
    return ((uint64_t)(uint32_t)block.Index << 32) | (uint32_t)block.Offset;
}

// Latest expected first.
static bool arrivesEarlier(const PendingBlock& a, const PendingBlock& b) {
    // Used as the heap's less-than, so the top is the longest wait; among equal waits the lowest
    // index and offset come first.
    if (a.Wait != b.Wait) return a.Wait < b.Wait;
    return blockKey(a.Block) > blockKey(b.Block);
}

// Every block asked of connections other than `asking`, with the soonest
// it is expected from any of them, as a heap whose top is expected last;
// *ownInterval receives the asking connection's block interval.
static std::vector<PendingBlock> pendingElsewhere(PiecePicker* picker, void* asking,
                                                  double* ownInterval) {
    // Maps a block's key to its slot in blocks, so a block queued on several connections appears
    // once with the smallest wait.
    std::unordered_map<uint64_t, size_t> seen;
    std::vector<PendingBlock> blocks;
    double now = Time_Seconds();
    forEachConnection(picker->Parent, BASE_PART_SWARM,
                      [&](const BasePartOps*, void*, const BaseConnection& other) {
                          // The asking connection's queue is left out; only its interval is
                          // recorded, and ownInterval keeps its value when it is not found.
                          if (other.Handle == asking) {
                              *ownInterval = other.MeanBlockInterval;
                              return;
                          }
                          if (!other.Requests) return;
                          int position = 0;
                          for (const SliceRequest& entry : entriesOf(other.Requests)) {
                              double wait = expectedWait(other, position++, now);
                              auto [at, fresh] = seen.try_emplace(blockKey(entry), blocks.size());
                              if (fresh)
                                  blocks.push_back(PendingBlock{entry, wait});
                              else if (wait < blocks[at->second].Wait)
                                  blocks[at->second].Wait = wait;
                          }
                      });
    // Only the few blocks taken are ordered: a heap, not a sort of them all.
    std::make_heap(blocks.begin(), blocks.end(), arrivesEarlier);
    return blocks;
}

// Returns 1 only when a block was added; room 0 or below adds none.
int PiecePicker_EndGame(PiecePicker* picker, void* connection, BitField* peerHas, SliceQueue* queue,
                        int room, int* added) {
    CHECK_HANDLE(picker, PiecePickerTag);
    CHECK_POINTER(queue);
    CHECK_POINTER(added);
    *added = 0;
    if (!picker->Parent) return 0;
    double ownInterval = 0;
    std::vector<PendingBlock> blocks = pendingElsewhere(picker, connection, &ownInterval);
    int outstanding = 0;
    SliceQueue_Count(queue, &outstanding);
    // Each pass pops the block expected last into the heap's tail, until room is filled or the
    // heap is empty.
    for (auto end = blocks.end(); end != blocks.begin() && *added < room; --end) {
        std::pop_heap(blocks.begin(), end, arrivesEarlier);
        const PendingBlock& pending = *(end - 1);
        // Where this connection's speed is known, a block asked here arrives
        // after everything it already waits for.
        double ownWait = ownInterval > 0 ? (outstanding + *added + 1) * ownInterval : 0;
        // Blocks come out with falling waits, so once one is too near, every later one is too.
        if (pending.Wait <= EndGameGain * ownWait) break;
        const SliceRequest& block = pending.Block;
        SliceQueueEntry* found = nullptr;
        // Blocks the peer lacks or the queue already holds are skipped without using room.
        if (!peerHasPiece(peerHas, block.Index) ||
            SliceQueue_Find(queue, block.Index, block.Offset, block.Length, &found))
            continue;
        if (SliceQueue_Add(queue, block.Index, block.Offset, block.Length)) (*added)++;
    }
    if (*added == 0) return 0;
    picker->EndGame = 1;
    PiecePicker_Message(picker, "End game: %d blocks asked of a second peer", *added);
    return 1;
}

int PiecePicker_BlockArrived(PiecePicker* picker, void* connection, int index, int offset,
                             int length) {
    CHECK_HANDLE(picker, PiecePickerTag);
    // Outside the end game there is nothing to cancel; the result is always 1.
    if (!picker->EndGame || !picker->Parent) return 1;
    forEachConnection(picker->Parent, BASE_PART_SWARM,
                      [&](const BasePartOps* ops, void* part, const BaseConnection& other) {
                          SliceQueueEntry* found = nullptr;
                          // Only other swarm connections that still hold the same block and whose
                          // part has CancelBlock are told to cancel it.
                          if (other.Handle == connection || !other.Requests || !ops->CancelBlock ||
                              !SliceQueue_Find(other.Requests, index, offset, length, &found))
                              return;
                          ops->CancelBlock(part, other.Handle, index, offset, length);
                      });
    return 1;
}

// Only the sign of delta counts: above zero adds one source for each piece in the field, zero or
// below removes one. Returns 0 before a torrent exists.
int PiecePicker_AddSourceField(PiecePicker* picker, const BitField* field, int delta) {
    CHECK_HANDLE(picker, PiecePickerTag);
    CHECK_POINTER(field);
    if (!sizedContent(picker)) return 0;
    return PieceRarity_AddField(picker->Rarity, field, delta > 0 ? 1 : -1);
}

int PiecePicker_AddSourcePiece(PiecePicker* picker, int index, int delta) {
    CHECK_HANDLE(picker, PiecePickerTag);
    if (!sizedContent(picker)) return 0;
    return PieceRarity_AddPiece(picker->Rarity, index, delta > 0 ? 1 : -1);
}

int PiecePicker_SetPriority(PiecePicker* picker, int index) {
    CHECK_HANDLE(picker, PiecePickerTag);
    // With priority off, each call empties the list and succeeds.
    if (!picker->PriorityOn) {
        SliceQueue_Clear(picker->Priority);
        return 1;
    }
    Content* content = picker->Parent ? Base_GetContent(picker->Parent) : nullptr;
    int count = 0;
    BitField* have = nullptr;
    if (content) {
        Content_GetPieceCount(content, &count);
        Content_GetHave(content, &have);
    }
    // Fails without a torrent or for an index outside it.
    if (!have || !inRange(index, count)) {
        PiecePicker_Message(picker, "Unable to set priority for piece %d", index);
        return 0;
    }
    if (BitField_Get(have, index)) {
        PiecePicker_Message(picker, "Piece %d already available - skipping priority", index);
        return 1;
    }
    if (SliceQueue_ContainsPiece(picker->Priority, index)) {
        PiecePicker_Message(picker, "Piece %d already in list - skipping priority", index);
        return 1;
    }
    // The piece is cancelled on every swarm connection either way; it joins the list only when no
    // HTTP source is working on it.
    if (cancelEverywhere(picker, index)) {
        PiecePicker_Message(picker, "Piece %d already in progress (web) - skipping priority",
                            index);
        return 1;
    }
    if (!SliceQueue_AddPiece(picker->Priority, index)) {
        PiecePicker_Message(picker, "Unable to set priority for piece %d", index);
        return 0;
    }
    // The count is taken after the add, so it includes this piece.
    int pieces = 0;
    SliceQueue_CountPieces(picker->Priority, &pieces);
    PiecePicker_Message(picker, "Priority set for piece %d (%d other pieces ahead in queue)", index,
                        pieces);
    return 1;
}

int PiecePicker_MessageList(PiecePicker* picker, const char* format, const FormatArg* args,
                            int count) {
    CHECK_HANDLE(picker, PiecePickerTag);
    CHECK_POINTER(format);
    // The message replaces the previous status and is cut to the buffer's size.
    String_FormatList(picker->Status, sizeof picker->Status, format, args, count);
    picker->MessageCount++;
    if (picker->Echo) {
        char name[16] = "";
        // Without a parent the echoed name is empty.
        if (picker->Parent) Base_GetShortName(picker->Parent, name, sizeof name);
        Debug_Print("%10s: %s\n", name, picker->Status);
    }
    return 1;
}

// ---- Query ---------------------------------------------------------------------------

const char* PiecePicker_OrderName(int order) {
    // Names are looked up by the order's numeric value; values outside the table give "Unknown".
    static const char* const names[] = {"Sequential", "Random",  "Scarcity",
                                        "Backward",   "Scissor", "SequentialRanged"};
    return order >= 0 && order < (int)(sizeof names / sizeof names[0]) ? names[order] : "Unknown";
}

int PiecePicker_GetOrder(PiecePicker* picker, int* order) {
    CHECK_HANDLE(picker, PiecePickerTag);
    CHECK_POINTER(order);
    *order = picker->Order;
    return 1;
}

int PiecePicker_GetPartialList(PiecePicker* picker, SliceQueue** list) {
    CHECK_HANDLE(picker, PiecePickerTag);
    CHECK_POINTER(list);
    *list = picker->Partial;
    return 1;
}

int PiecePicker_GetPriorityList(PiecePicker* picker, SliceQueue** list) {
    CHECK_HANDLE(picker, PiecePickerTag);
    CHECK_POINTER(list);
    *list = picker->Priority;
    return 1;
}

int PiecePicker_GetSources(PiecePicker* picker, int index, int* sources) {
    CHECK_HANDLE(picker, PiecePickerTag);
    CHECK_POINTER(sources);
    *sources = 0;
    return PieceRarity_GetCount(picker->Rarity, index, sources);
}

int PiecePicker_GetStatus(PiecePicker* picker, char* buffer, int size, int* count) {
    CHECK_HANDLE(picker, PiecePickerTag);
    CHECK_POINTER(buffer);
    CHECK_POINTER(count);
    *count = picker->MessageCount;
    return String_Copy(buffer, picker->Status, size);
}
