// A growable byte buffer between a peer connection's transport and its
// message code, with optional RC4 ciphering of everything that passes.
//
// A buffer serves one direction. An outgoing buffer collects messages with
// BufferIO_Append and hands them to the transport with BufferIO_Flush; an
// incoming buffer takes bytes from the transport with BufferIO_Fill and gives
// them up with BufferIO_Consume. The bytes always sit at the start of one
// block, so the transport and the message code see one contiguous range; what
// is left after a transfer moves to the front.
//
// The block starts at BUFFERIO_INITIAL bytes and grows in steps of
// BUFFERIO_STEP, never beyond BUFFERIO_LIMIT, so that a slow peer cannot make
// a send queue grow without end. With encryption on, every byte appended or
// received passes once through the buffer's RC4 state, in place.
//
// No lock: the connection that owns the buffer serialises its use.
#pragma once
#include <cstdint>

#include "BASE/buftrans.h"

enum {
    BUFFERIO_INITIAL = 5120,
    BUFFERIO_STEP = 4096,
    BUFFERIO_LIMIT = 152576,
};

struct BufferIO;
struct Rc4;

// Create and delete
int BufferIO_Create(BufferIO** buffer);
void BufferIO_Delete(BufferIO** buffer);

// Configure
int BufferIO_SetEncrypt(BufferIO* buffer, int on);
int BufferIO_SetKey(BufferIO* buffer, const uint8_t* key, int length);

// Operate
int BufferIO_Reset(BufferIO* buffer);
// Adds bytes after those held, flushing first when they do not fit and
// growing when they still do not; 0 when the transport failed or the buffer
// would grow beyond its limit (nothing is added then).
int BufferIO_Append(BufferIO* buffer, const BufferTransport* transport, const void* bytes,
                    int count);
int BufferIO_AppendAndFlush(BufferIO* buffer, const BufferTransport* transport, const void* bytes,
                            int count);
// Sends what the transport takes now; 0 only when the transport failed.
int BufferIO_Flush(BufferIO* buffer, const BufferTransport* transport);
// Receives what has arrived into the free space; 0 when the connection
// failed or was closed (bytes that arrived before are kept) or the buffer
// cannot grow.
int BufferIO_Fill(BufferIO* buffer, const BufferTransport* transport);
// Drops count bytes from the front; 0 (and nothing dropped) when fewer are held.
int BufferIO_Consume(BufferIO* buffer, int count);

// Query
int BufferIO_GetData(BufferIO* buffer, uint8_t** data);
int BufferIO_GetLength(BufferIO* buffer, int* length);
int BufferIO_GetCapacity(BufferIO* buffer, int* capacity);
// Bytes sent by flushes or received by fills since creation.
int BufferIO_GetTotal(BufferIO* buffer, uint64_t* total);
// The RC4 state, for callers that discard keystream.
int BufferIO_GetCipher(BufferIO* buffer, Rc4** cipher);
