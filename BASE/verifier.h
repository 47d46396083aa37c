// Piece verifier: hashes finished pieces on threads of its own, so that the
// engine thread goes on receiving while SHA-1 runs on the other cores. The
// check of existing data and the making of torrents use it too, with a
// worker for every processor.
//
// The engine thread hands over a copy of a piece's bytes with the digest the
// torrent expects and a note of who delivered it; the worker hashes it and
// files the outcome, which the engine thread collects on a later pass. The
// bytes waiting are bounded: when the queue is full Submit refuses and the
// caller hashes the piece itself, so the verifier never holds up a download.
//
// A wake callback (the engine loop's) runs on the worker thread after each
// outcome, so the engine need not poll for it.
#pragma once
#include <cstdint>

struct Verifier;

// One finished piece and who delivered it (the part and a serial number of
// its connection).
struct VerifierOutcome {
    int Index;
    int Matched; // the digest matched the expected one
    int Kind;
    uint64_t Serial;
    uint8_t Digest[20];
};

typedef void (*VerifierWake)(void* context);

const int64_t VERIFIER_DEFAULT_LIMIT = 16 * 1024 * 1024;

// ---- Create and delete ----------------------------------------------------------

// With `workers` hashing threads; with none, Submit refuses every piece
// and only the spare buffers serve.
int Verifier_Create(Verifier** verifier, int workers);
// Stops the workers after the pieces they are hashing; pieces still queued
// are dropped.
void Verifier_Destroy(Verifier** verifier);

// ---- Configure -------------------------------------------------------------------

int Verifier_SetWake(Verifier* verifier, VerifierWake wake, void* context);
// Bytes of piece copies that may wait at once (at least one piece always fits).
int Verifier_SetLimit(Verifier* verifier, int64_t bytes);

// ---- Operate ---------------------------------------------------------------------

// A buffer of `length` bytes for a piece copy, from the verifier's spares
// when one of that length is free (fresh large blocks cost page faults and
// zeroing); contents undefined. Give it back with Submit or Release.
uint8_t* Verifier_TakeBuffer(Verifier* verifier, int64_t length);
int Verifier_ReleaseBuffer(Verifier* verifier, uint8_t* data, int64_t length);
// Takes over `data` (from Verifier_TakeBuffer or MEMORY_ALLOC, `length`
// bytes); 0 when the queue is full, and the caller keeps the data.
int Verifier_Submit(Verifier* verifier, int index, uint8_t* data, int64_t length,
                    const uint8_t expected[20], int kind, uint64_t serial);
// Moves up to `capacity` outcomes into `out`; *count receives how many.
int Verifier_Collect(Verifier* verifier, VerifierOutcome* out, int capacity, int* count);
// Waits until every submitted piece has an outcome waiting to be collected.
int Verifier_WaitIdle(Verifier* verifier);

// ---- Query -----------------------------------------------------------------------

// Pieces submitted whose outcome is not collected yet.
int Verifier_GetPending(Verifier* verifier, int* pieces);
