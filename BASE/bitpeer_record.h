// The record of one peer connection. Only the connection's own module and
// its swarm (and their tests) see inside it; everyone else goes through the
// operations of bitpeer.h.
#pragma once
#include <cstdint>

#include "BASE/bitpeer.h"

struct BitField;
struct CancelMemory;
struct Content;
struct KeyExchange;
struct Manager;
struct PeerStream;
struct SliceQueue;
struct Transport;

struct BitPeerAllowed {
    int Index;
    int Pending; // not yet asked for
};

struct BitPeer {
    const char* ClassHandle;
    int Echo;
    int PieceOrder;
    int HaveSuppression;
    int HandOffOnChoke;
    int PeerLog;
    int Flow;
    int Fast;            // both sides use the fast extension
    int MaxInFlight;     // the floor of requests in flight, set by the swarm
    int Window;          // requests in flight allowed by the slow start
    int QueueLimit;      // requests the peer queues, learnt from its rejects; 0 unknown
    double FirstBlockAt; // the slow start's first block
    int HandshakeSent;
    uint8_t PeerID[BITPEER_ID_SIZE];
    int HasPeerID;
    uint64_t BytesSent, BytesRead, Confirmed, CorruptBytes, Discarded;
    double Created;
    double PhaseStart;
    double LastReceived;
    double LastBlock, BlockInterval;
    double ResponseInterval;
    double LastFill;
    double LastRequest;
    double UnchokedSince, UnchokingSince;
    double UnchokedTotal, UnchokingTotal;
    int KeepAliveSent;
    int State;
    int Counted;
    Transport* Link;
    int OwnsLink; // the record closes and destroys the transport
    int PeerChoking, PeerInterested, Choking, Interested;
    BitPeerAllowed Allowed[BITPEER_RECEIVED_FAST];
    int AllowedCount;
    int Suggested[BITPEER_RECEIVED_FAST];
    int SuggestedCount;
    int FastSet[BITPEER_FAST_SET_SIZE]; // the allowed-fast pieces we gave the peer
    int FastSetCount;
    int BlocksSinceUnchoke;
    int SlotTakenBack; // choked for idleness: waits for the next evaluation
    int Errors;
    int GoodPieces, CorruptPieces, BadPieces;
    int SeedingMode, SeedingValue;
    double AdvertisedAt;
    char Status[BITPEER_STATUS_SIZE];
    int MessageCount;
    int CurrentPiece, FromList, FullRequestMade;
    double NextPick;          // when the picker may be asked again after it found nothing
    int SourcesCounted;       // the peer's pieces are counted by the picker
    uint64_t Serial;          // names the connection in piece checks that settle later
    uint64_t EndGameRequests; // blocks asked of this peer that others were asked for too
    uint64_t EndGameCancels;  // blocks cancelled here because another peer delivered them
    SliceQueue* OurRequests;
    SliceQueue* TheirRequests;
    BitField* Work;
    BitField* Advertised;
    BitField* PeerField;
    // Pieces this connection wrote blocks into that are not settled yet, and
    // how many that failed had no other supplier.
    BitField* Supplied;
    int SoleFailures;
    int PeerFieldSent; // the peer announced what it has
    PeerStream* Stream;
    KeyExchange* Exchange; // the encrypted flows' key exchange, made when first needed
    Manager* Owner;
    Base* Parent;
    BitBase* Swarm;
    Content* Data;
    int Closing;
    int MessagesReceived;
    // The contacted address (outgoing) or the peer's (incoming).
    uint8_t Address[4];
    int Port;
    int Incoming;
    // Requests we cancelled lately: a block that crosses its cancel is no
    // error. Made at the first cancel.
    CancelMemory* Cancelled;
};
