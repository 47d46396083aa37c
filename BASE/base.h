// Base: one torrent and everything that belongs to it.
//
// The engine manager holds one Base per torrent. The Base owns the content
// (descriptor, files, have set), the piece picker, the candidate list, a
// random generator, an optional traffic shaper of its own and the parts that
// talk to the network: the peer swarm, the HTTP sources and the tracker
// client. Every part reaches its siblings through its Base, never directly.
//
// The network parts plug in through tables of operations (BasePartOps,
// BaseTrackerOps) with a record of their own, which the Base then owns. The
// tracker client and the HTTP sources join when the Base joins its manager;
// the swarm attaches when its module exists. A part that is not attached
// is simply absent: the Base works without it and its figures count as zero.
// The DHT registration has no slot until the DHT node exists.
//
// Start and stop: Base_SetRunning records the new state under the Base's
// state lock, which is only ever held briefly and never while calling out,
// then starts or stops the parts under a second lock that serialises
// transitions. Parts call Base_IsRunning, Base_Message and the accessors
// freely, but never Base_SetRunning or the enable setters while holding a
// lock of their own: a part that wants the torrent stopped (the swarm when
// seeding is off) calls Base_RequestStop, and the next Base_Process on the
// engine thread stops it.
//
// Base_Process runs once per pass of the engine loop: the parts' periodic
// work, the own shaper's refill and, on the first pass that finds every piece
// present, the completion lines and the switch to seeding.
#pragma once
#include <cstdint>

#include "BASE/torrent.h"
#include "runtime/vela-str.h"

struct Base;
struct Content;
struct Event;
struct IPList;
struct Manager;
struct PiecePicker;
struct Random;
struct SliceQueue;
struct Tracker;
struct TrafficShape;

// The tracker client.
struct BaseTrackerOps {
    void (*Destroy)(void** tracker);
    int (*SetRunning)(void* tracker, int on);
    // 1 while its running state is set: the "stopped" announce is still to go.
    int (*IsActive)(void* tracker);
    int (*Process)(void* tracker);
    // The download completed: in the downloading phase, announce at once.
    int (*NoteCompletion)(void* tracker);
    // 1 when the last reply enabled the fast extension ("UseFast").
    int (*UseFast)(void* tracker);
    // 1 while an announce is under way; may be null (never under way).
    int (*IsAnnouncing)(void* tracker);
};

// ---- Create and delete ----------------------------------------------------------

int Base_Create(Base** base);
// Once; a second parent is a programming error.
int Base_SetParent(Base* base, Manager* manager);
// Stops the torrent, then frees it and everything it owns.
void Base_Destroy(Base** base);

// The tracker client joins with the manager (Base_SetParent); a tracker
// attached while the torrent is stopped takes its place.
int Base_AttachTracker(Base* base, const BaseTrackerOps* ops, void* tracker);

// ---- Control ---------------------------------------------------------------------

int Base_SetRunning(Base* base, int running);
int Base_SetBitPeerEnable(Base* base, int enabled);
int Base_SetWebPeerEnable(Base* base, int enabled);
int Base_SetRateLimit(Base* base, int on, double first, double second);
int Base_SetChunkSelection(Base* base, int mode);
int Base_SetSequentialStart(Base* base, int index);
int Base_SetEcho(Base* base, int echo);
// Once per pass of the engine loop.
int Base_Process(Base* base);

// ---- Traffic shaping -------------------------------------------------------------

int Base_CreateTrafficShape(Base* base);
// Kind 1: the id all peers of the torrent are charged to (79 characters at
// most); kind 2: the id of the HTTP source `key`.
int Base_SetShapeID(Base* base, int kind, const char* key, const char* id);

// ---- Figures ---------------------------------------------------------------------

int Base_GetConnectionCounts(Base* base, int64_t* incoming, int64_t* outgoing);
int Base_GetDetailedTotals(Base* base, BaseTotals* totals);
int Base_GetReadRates(Base* base, BaseRates* rates);
int Base_GetWriteRates(Base* base, BaseRates* rates);
// Outgoing attempts in progress over the torrent's parts.
int Base_CountConnecting(Base* base, int* count);
// One byte per piece: sources that have it, swarm and HTTP sources together,
// held at 255.
int Base_CountAvailability(Base* base, uint8_t* counts, int pieceCount);
int Base_LogPeerStates(Base* base);
// The summary written when the torrent stops.
int Base_Report(Base* base);

// ---- Status ----------------------------------------------------------------------

int Base_GetStatus(Base* base, char* buffer, int size, int* count);

// ---- Accessors (no lock; fixed from creation to destruction) ---------------------

Tracker* Base_GetTracker(Base* base);
Event* Base_GetStopEvent(Base* base);
// 1 while the tracker still has its "stopped" announce to send.
int Base_IsTrackerActive(Base* base);
// 1 while network work of the torrent moves on with every pass of the engine
// loop: a connection of a part (open, being made or closing) or an announce
// under way. Otherwise only its timers (whole seconds) are due.
int Base_IsBusy(Base* base);
// The tracker's periodic work; a change of its "UseFast" goes on to the swarm.
int Base_ProcessTracker(Base* base);
