// Peer streams: the message layer of one peer connection.
//
// A stream owns two BufferIO blocks over the connection's Transport: the
// input collects what the peer sends until a whole message is there, the
// output collects what we send until it is flushed. Every message on the
// wire is a 4-byte big-endian length, then (unless the length is 0, a
// keep-alive) one id byte and the payload; integers are 4-byte big-endian.
//
// Writers append one message each. Requests and cancels stay in the output
// until the next flush (they are small and come in runs); every other message
// is flushed at once. Each writer reports a status line to the stream's
// owner and, with the message trace on, a "[MSG]" line to the debug log.
//
// The reader never trusts the peer: the length is read as unsigned 32-bit and
// anything above the longest legal message (a 131072-byte block plus its
// 13-byte header) is refused before any byte of it is buffered, and
// PeerStream_GetMessage decodes the fixed fields only when the payload holds
// them.
//
// A stream is used by one thread at a time, the thread of its connection.
#pragma once
#include <cstdint>

#include "BASE/buftrans.h"

struct BitPeer;
struct BufferIO;
struct KeyExchange;
struct PeerStream;
struct Transport;

// Message ids of the peer protocol with the fast extension.
enum PeerMessageId {
    PEER_KEEPALIVE = -1, // a message of length 0
    PEER_CHOKE = 0,
    PEER_UNCHOKE = 1,
    PEER_INTERESTED = 2,
    PEER_NOT_INTERESTED = 3,
    PEER_HAVE = 4,
    PEER_BITFIELD = 5,
    PEER_REQUEST = 6,
    PEER_PIECE = 7,
    PEER_CANCEL = 8,
    PEER_PORT = 9,
    PEER_SUGGEST = 13,
    PEER_HAVE_ALL = 14,
    PEER_HAVE_NONE = 15,
    PEER_REJECT = 16,
    PEER_ALLOW_FAST = 17,
    PEER_HANDSHAKE = 255, // only in traces
};

enum {
    PEER_MAX_BLOCK = 131072,
    PEER_MAX_MESSAGE = PEER_MAX_BLOCK + 13, // longest length field accepted
};

// One received message, pointing into the input buffer; valid until the
// input is consumed or filled again.
struct PeerMessage {
    uint32_t Length;        // the length field: id byte plus payload
    int Id;                 // PEER_KEEPALIVE for length 0
    const uint8_t* Payload; // after the id
    int PayloadLength;
    // The leading integers of the payload, as far as it holds them (else 0):
    // index, offset and length (or the block's offset for a piece).
    uint32_t Index, Offset, BlockLength;
    int Fields; // how many of the three the payload holds
};

// The owner's status line sink.
typedef void (*PeerStreamReport)(void* context, const char* text);

// ---- Create and delete ----------------------------------------------------------

int PeerStream_Create(PeerStream** stream);
// Writes "Stream not closed on exit" when the transport is still open and the
// buffer sizes; does not close or destroy the transport (its owner does).
void PeerStream_Destroy(PeerStream** stream);

// ---- Configure ------------------------------------------------------------------

// The owning connection and where its status lines go; once ("Parent handle
// already set\n" is fatal).
int PeerStream_SetParent(PeerStream* stream, BitPeer* parent, PeerStreamReport report,
                         void* context);
// Moves bytes over the transport (not owned).
int PeerStream_SetTransport(PeerStream* stream, Transport* transport);
// Moves bytes over any byte transport instead (tests, other carriers).
int PeerStream_SetByteTransport(PeerStream* stream, const BufferTransport* link);
int PeerStream_SetTrace(PeerStream* stream, int on);
// RC4 in place on both buffers, keyed separately (for the encrypted flow).
int PeerStream_SetCipherKeys(PeerStream* stream, const uint8_t* sendKey, int sendLength,
                             const uint8_t* receiveKey, int receiveLength);

// ---- Write ----------------------------------------------------------------------

int PeerStream_SendKeepAlive(PeerStream* stream);
// Choke, unchoke, interested, not interested (ids 0 to 3).
int PeerStream_SendFlow(PeerStream* stream, int id);
int PeerStream_SendHave(PeerStream* stream, int index);
int PeerStream_SendBitField(PeerStream* stream, const uint8_t* bytes, int length);
int PeerStream_SendRequest(PeerStream* stream, int index, int offset, int length);
int PeerStream_SendPiece(PeerStream* stream, int index, int offset, const uint8_t* bytes,
                         int length);
int PeerStream_SendCancel(PeerStream* stream, int index, int offset, int length);
// Raw bytes (handshakes, key exchange), flushed.
int PeerStream_SendBuffer(PeerStream* stream, const uint8_t* bytes, int length);
int PeerStream_SendHaveAll(PeerStream* stream);
int PeerStream_SendHaveNone(PeerStream* stream);
int PeerStream_SendSuggest(PeerStream* stream, int index);
int PeerStream_SendReject(PeerStream* stream, int index, int offset, int length);
int PeerStream_SendAllowFast(PeerStream* stream, int index);
// Writes a "[MSG]" trace line when the trace is on (the handshake's).
int PeerStream_Trace(PeerStream* stream, const char* direction, int id, const char* detail);

// ---- Read and housekeeping ------------------------------------------------------

// Reads what the transport has, growing the input as needed up to its
// limit; 0 when the connection failed or closed.
int PeerStream_Fill(PeerStream* stream);
// The same; *full is 1 when the input reached its limit with more waiting.
int PeerStream_FillAll(PeerStream* stream, int* full);
// 1 when a whole message is buffered. A length above PEER_MAX_MESSAGE writes
// "Message too long", sets *tooLong (may be null) and answers 0.
int PeerStream_HasMessage(PeerStream* stream, int* tooLong);
// Decodes the message at the front (PeerStream_HasMessage must have said 1).
int PeerStream_GetMessage(PeerStream* stream, PeerMessage* message);
int PeerStream_Peek(PeerStream* stream, const uint8_t** bytes, int* count);
int PeerStream_Consume(PeerStream* stream, int count);
// Drops the message at the front.
int PeerStream_Skip(PeerStream* stream);
int PeerStream_Flush(PeerStream* stream);
// 1 while unsent bytes wait in the output.
int PeerStream_HasOutput(PeerStream* stream);
int PeerStream_GetOutputLength(PeerStream* stream, int* length);
// Closes the transport (if any) and empties both buffers.
int PeerStream_Close(PeerStream* stream);
// One step of the encrypted key exchange over the stream's buffers; when it
// completes the buffers carry on with its ciphers. 0 when it failed.
int PeerStream_KeyExchangeStep(PeerStream* stream, KeyExchange* exchange);

// ---- Query ----------------------------------------------------------------------

int PeerStream_GetTransport(PeerStream* stream, Transport** transport);
// The name used in traces: "Choke" ... "FastAllowFast", "U" for others.
const char* PeerStream_MessageName(int id);
