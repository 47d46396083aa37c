/*
 * Frames the peer wire protocol over one connection: each message is a 4-byte big-endian length
 * counting the id byte and payload, then the id and payload, and a bare zero length is a
 * keep-alive. Send functions build messages into the output BufferIO, which writes them through
 * link, either adapters around a Transport or a byte link handed in, so one of the two setters
 * must run before anything is sent or filled. Received bytes gather in the input BufferIO through
 * Fill or FillAll; HasMessage and GetMessage inspect the complete message at its head without
 * removing it, and Skip or Consume remove it.
 */
#include "BASE/stream.h"

#include <cstring>

#include "BASE/bufferio.h"
#include "BASE/keyxchg.h"
#include "BASE/trnsport.h"
#include "runtime/vela-core.h"

static const char PeerStreamTag[] = "stream.cpp";

// transport serves only closing, the open check at exit and GetTransport; every byte goes through
// link, and hasLink, set by either setter, guards each send and fill.
struct PeerStream {
    const char* ClassHandle;
    Transport* transport; // not owned
    BufferTransport link;
    int hasLink;
    BitPeer* parent;
    PeerStreamReport report;
    void* reportContext;
    BufferIO* input;
    BufferIO* output;
    int trace;
};
CLASS_HANDLE_FIRST(PeerStream);

// ---- Helpers --------------------------------------------------------------------

static int transportWrite(void* context, const uint8_t* data, int length, int* sent) {
    return Transport_Write((Transport*)context, data, length, sent);
}

static int transportRead(void* context, uint8_t* buffer, int length, int* received) {
    return Transport_Read((Transport*)context, buffer, length, received);
}

// Big-endian: 0x00000105 is written as 00 00 01 05, the order every length and integer field uses.
static void putInt(uint8_t* at, uint32_t value) {
    at[0] = (uint8_t)(value >> 24);
    at[1] = (uint8_t)(value >> 16);
    at[2] = (uint8_t)(value >> 8);
    at[3] = (uint8_t)value;
}

static uint32_t getInt(const uint8_t* at) {
    return ((uint32_t)at[0] << 24) | ((uint32_t)at[1] << 16) | ((uint32_t)at[2] << 8) | at[3];
}

template <typename... Values>
static void report(PeerStream* stream, const char* format, const Values&... values) {
    // Nothing is formatted when no report callback is set.
    if (!stream->report) return;
    char text[320];
    String_Format(text, sizeof text, format, values...);
    stream->report(stream->reportContext, text);
}

template <typename... Values>
static void traceLine(PeerStream* stream, const char* direction, int id, const char* format,
                      const Values&... values) {
    if (!stream->trace) return;
    char detail[160];
    String_Format(detail, sizeof detail, format, values...);
    PeerStream_Trace(stream, direction, id, detail);
}

static int hasLink(PeerStream* stream) {
    if (stream->hasLink) return 1;
    Debug_Print("%.8X: Stream has no transport\n", stream);
    return 0;
}

// Builds the message header (length, id) and up to three integers.
static int buildMessage(uint8_t* out, int id, int payloadLength, const uint32_t* values,
                        int valueCount) {
    putInt(out, (uint32_t)(1 + payloadLength));
    out[4] = (uint8_t)id;
    for (int i = 0; i < valueCount; i++)
        putInt(out + 5 + 4 * i, values[i]);
    return 5 + 4 * valueCount;
}

static int append(PeerStream* stream, const uint8_t* bytes, int length, int flush) {
    if (!hasLink(stream)) return 0;
    // With flush the buffered bytes are pushed to the link now; without, they wait for a later
    // flush or flushing append.
    if (flush) return BufferIO_AppendAndFlush(stream->output, &stream->link, bytes, length);
    return BufferIO_Append(stream->output, &stream->link, bytes, length);
}

// A message whose whole payload is `valueCount` integers.
static int sendSimple(PeerStream* stream, int id, const uint32_t* values, int valueCount,
                      int flush) {
    // 17 bytes hold the largest simple message: a 5-byte header and three integers.
    uint8_t message[17];
    int length = buildMessage(message, id, 4 * valueCount, values, valueCount);
    return append(stream, message, length, flush);
}

// ---- Create and delete ----------------------------------------------------------

int PeerStream_Create(PeerStream** stream) {
    CHECK_POINTER(stream);
    PeerStream* created = MEMORY_NEW(PeerStream);
    created->ClassHandle = PeerStreamTag;
    BufferIO_Create(&created->input);
    BufferIO_Create(&created->output);
    *stream = created;
    return 1;
}

// The transport is not owned and is not closed here; an open one is only reported, and the buffer
// sizes are logged in kilobytes.
void PeerStream_Destroy(PeerStream** stream) {
    CHECK_POINTER(stream);
    PeerStream* s = *stream;
    if (!s) return;
    CHECK_HANDLE(s, PeerStreamTag);
    if (s->transport && Transport_IsOpen(s->transport)) report(s, "Stream not closed on exit");
    int in = 0, out = 0;
    BufferIO_GetCapacity(s->input, &in);
    BufferIO_GetCapacity(s->output, &out);
    Debug_Print("%.8X: Buffer (In:%dk  Out:%dk)\n", s->transport, in / 1024, out / 1024);
    BufferIO_Delete(&s->input);
    BufferIO_Delete(&s->output);
    MEMORY_FREE(s, sizeof(PeerStream));
    *stream = nullptr;
}

// ---- Configure ------------------------------------------------------------------

int PeerStream_SetParent(PeerStream* stream, BitPeer* parent, PeerStreamReport reportTo,
                         void* context) {
    CHECK_HANDLE(stream, PeerStreamTag);
    CHECK_POINTER(parent);
    // A second parent is fatal; the report callback and its context are set together with the
    // parent.
    if (stream->parent) FATAL("Parent handle already set\n");
    stream->parent = parent;
    stream->report = reportTo;
    stream->reportContext = context;
    return 1;
}

int PeerStream_SetTransport(PeerStream* stream, Transport* transport) {
    CHECK_HANDLE(stream, PeerStreamTag);
    stream->transport = transport;
    stream->link = BufferTransport{transport, transportWrite, transportRead};
    // A null transport clears the link, so sends and fills fail until another is set.
    stream->hasLink = transport != nullptr;
    return 1;
}

int PeerStream_SetByteTransport(PeerStream* stream, const BufferTransport* link) {
    CHECK_HANDLE(stream, PeerStreamTag);
    CHECK_POINTER(link);
    // The Transport is dropped, so Close closes nothing and GetTransport returns null.
    stream->transport = nullptr;
    stream->link = *link;
    stream->hasLink = 1;
    return 1;
}

int PeerStream_SetTrace(PeerStream* stream, int on) {
    CHECK_HANDLE(stream, PeerStreamTag);
    stream->trace = on ? 1 : 0;
    return 1;
}

int PeerStream_SetCipherKeys(PeerStream* stream, const uint8_t* sendKey, int sendLength,
                             const uint8_t* receiveKey, int receiveLength) {
    CHECK_HANDLE(stream, PeerStreamTag);
    CHECK_POINTER(sendKey);
    CHECK_POINTER(receiveKey);
    // The send key goes to the output buffer and the receive key to the input; encryption is then
    // switched on in both directions together.
    BufferIO_SetKey(stream->output, sendKey, sendLength);
    BufferIO_SetKey(stream->input, receiveKey, receiveLength);
    BufferIO_SetEncrypt(stream->output, 1);
    BufferIO_SetEncrypt(stream->input, 1);
    return 1;
}

// ---- Write ----------------------------------------------------------------------

int PeerStream_SendKeepAlive(PeerStream* stream) {
    CHECK_HANDLE(stream, PeerStreamTag);
    report(stream, "[Write] Keep alive");
    traceLine(stream, "S", PEER_KEEPALIVE, "");
    // Four zero bytes: a length of 0 and no id.
    uint8_t message[4] = {0, 0, 0, 0};
    return append(stream, message, 4, 1);
}

static const char* flowName(int id) {
    switch (id) {
    case PEER_CHOKE:
        return "Choke";
    case PEER_UNCHOKE:
        return "Unchoke";
    case PEER_INTERESTED:
        return "Interested";
    case PEER_NOT_INTERESTED:
        return "Not Interested";
    default:
        return "Unknown";
    }
}

int PeerStream_SendFlow(PeerStream* stream, int id) {
    CHECK_HANDLE(stream, PeerStreamTag);
    report(stream, "[Write] Flow [%d:%s]", id, flowName(id));
    // The report is made even for an id outside the four flow messages, which then returns 0
    // without queuing anything.
    if (id < PEER_CHOKE || id > PEER_NOT_INTERESTED) return 0;
    traceLine(stream, "S", id, "");
    return sendSimple(stream, id, nullptr, 0, 1);
}

int PeerStream_SendHave(PeerStream* stream, int index) {
    CHECK_HANDLE(stream, PeerStreamTag);
    report(stream, "[Write] Have it [%d]", index);
    traceLine(stream, "S", PEER_HAVE, "Index %d", index);
    uint32_t values[1] = {(uint32_t)index};
    return sendSimple(stream, PEER_HAVE, values, 1, 1);
}

int PeerStream_SendBitField(PeerStream* stream, const uint8_t* bytes, int length) {
    CHECK_HANDLE(stream, PeerStreamTag);
    CHECK_POINTER(bytes);
    // The length is checked before anything is queued, so a refused bitfield leaves the output
    // untouched.
    if (length < 0 || length > PEER_MAX_BLOCK) {
        report(stream, "[Write] BitField refused: length %d out of range (at most %d)", length,
               PEER_MAX_BLOCK);
        return 0;
    }
    report(stream, "[Write] BitField [%d]", length);
    traceLine(stream, "S", PEER_BITFIELD, "");
    uint8_t header[5];
    buildMessage(header, PEER_BITFIELD, length, nullptr, 0);
    // The header waits in the buffer and leaves with the bytes in the flushing append; when the
    // header append fails the bytes are not appended.
    return append(stream, header, 5, 0) && append(stream, bytes, length, 1);
}

int PeerStream_SendRequest(PeerStream* stream, int index, int offset, int length) {
    CHECK_HANDLE(stream, PeerStreamTag);
    report(stream, "[Write] Looking for [%d:%d:%d]", index, offset, length);
    traceLine(stream, "S", PEER_REQUEST, "Index/Offset/Length %d/%d/%d", index, offset, length);
    uint32_t values[3] = {(uint32_t)index, (uint32_t)offset, (uint32_t)length};
    // Requests are not flushed, so several queued in a row go out together at the next flush.
    return sendSimple(stream, PEER_REQUEST, values, 3, 0);
}

int PeerStream_SendPiece(PeerStream* stream, int index, int offset, const uint8_t* bytes,
                         int length) {
    CHECK_HANDLE(stream, PeerStreamTag);
    CHECK_POINTER(bytes);
    if (length < 0 || length > PEER_MAX_BLOCK) {
        report(stream, "[Write] Piece refused: length %d out of range (at most %d)", length,
               PEER_MAX_BLOCK);
        return 0;
    }
    report(stream, "[Write] Send Piece (%d:%d:%d)", index, offset, length);
    traceLine(stream, "S", PEER_PIECE, "Index/Offset %d/%d", index, offset);
    uint8_t header[13];
    uint32_t values[2] = {(uint32_t)index, (uint32_t)offset};
    // A 16384-byte block gives a length field of 1 + 8 + 16384 = 16393 and a 13-byte header, with
    // the block appended after it.
    buildMessage(header, PEER_PIECE, 8 + length, values, 2);
    return append(stream, header, 13, 0) && append(stream, bytes, length, 1);
}

int PeerStream_SendCancel(PeerStream* stream, int index, int offset, int length) {
    CHECK_HANDLE(stream, PeerStreamTag);
    report(stream, "[Write] Cancel [%d:%d:%d]", index, offset, length);
    traceLine(stream, "S", PEER_CANCEL, "Index/Offset/Length %d/%d/%d", index, offset, length);
    uint32_t values[3] = {(uint32_t)index, (uint32_t)offset, (uint32_t)length};
    // Cancels are not flushed either; they leave with the next flushing send or PeerStream_Flush.
    return sendSimple(stream, PEER_CANCEL, values, 3, 0);
}

int PeerStream_SendBuffer(PeerStream* stream, const uint8_t* bytes, int length) {
    CHECK_HANDLE(stream, PeerStreamTag);
    CHECK_POINTER(bytes);
    report(stream, "[Write] Buffer [%d]", length);
    // Raw bytes, sent as given with no header, and flushed.
    return append(stream, bytes, length, 1);
}

int PeerStream_SendHaveAll(PeerStream* stream) {
    CHECK_HANDLE(stream, PeerStreamTag);
    report(stream, "[Write] Have all");
    traceLine(stream, "S", PEER_HAVE_ALL, "");
    return sendSimple(stream, PEER_HAVE_ALL, nullptr, 0, 1);
}

int PeerStream_SendHaveNone(PeerStream* stream) {
    CHECK_HANDLE(stream, PeerStreamTag);
    report(stream, "[Write] Have none");
    traceLine(stream, "S", PEER_HAVE_NONE, "");
    return sendSimple(stream, PEER_HAVE_NONE, nullptr, 0, 1);
}

int PeerStream_SendSuggest(PeerStream* stream, int index) {
    CHECK_HANDLE(stream, PeerStreamTag);
    report(stream, "[Write] Suggest [%d]", index);
    traceLine(stream, "S", PEER_SUGGEST, "Index %d", index);
    uint32_t values[1] = {(uint32_t)index};
    return sendSimple(stream, PEER_SUGGEST, values, 1, 1);
}

int PeerStream_SendReject(PeerStream* stream, int index, int offset, int length) {
    CHECK_HANDLE(stream, PeerStreamTag);
    report(stream, "[Write] Send Reject (%d:%d:%d)", index, offset, length);
    traceLine(stream, "S", PEER_REJECT, "%d/%d", index, offset);
    uint32_t values[3] = {(uint32_t)index, (uint32_t)offset, (uint32_t)length};
    return sendSimple(stream, PEER_REJECT, values, 3, 1);
}

int PeerStream_SendAllowFast(PeerStream* stream, int index) {
    CHECK_HANDLE(stream, PeerStreamTag);
    report(stream, "[Write] Allow Fast [%d]", index);
    traceLine(stream, "S", PEER_ALLOW_FAST, "%d", index);
    uint32_t values[1] = {(uint32_t)index};
    return sendSimple(stream, PEER_ALLOW_FAST, values, 1, 1);
}

int PeerStream_Trace(PeerStream* stream, const char* direction, int id, const char* detail) {
    CHECK_HANDLE(stream, PeerStreamTag);
    CHECK_POINTER(direction);
    CHECK_POINTER(detail);
    // Direct calls print only while tracing is on, like traceLine.
    if (stream->trace)
        Debug_Print("[MSG] %s %s %s\n", direction, PeerStream_MessageName(id), detail);
    return 1;
}

// ---- Read and housekeeping ------------------------------------------------------

int PeerStream_Fill(PeerStream* stream) {
    // Same as FillAll with the full flag discarded.
    CHECK_HANDLE(stream, PeerStreamTag);
    int full = 0;
    return PeerStream_FillAll(stream, &full);
}

int PeerStream_FillAll(PeerStream* stream, int* full) {
    CHECK_HANDLE(stream, PeerStreamTag);
    CHECK_POINTER(full);
    *full = 0;
    // Without a link nothing is read; 0 comes back with *full still 0.
    if (!hasLink(stream)) return 0;
    // One fill takes at most the free space, and the buffer grows a step at a
    // time: fill again while the space was the limit, so a whole block can
    // arrive in one pass.
    for (;;) {
        int before = 0, after = 0, capacity = 0;
        BufferIO_GetLength(stream->input, &before);
        if (!BufferIO_Fill(stream->input, &stream->link)) return 0;
        BufferIO_GetLength(stream->input, &after);
        BufferIO_GetCapacity(stream->input, &capacity);
        // Stop when nothing new arrived or at least one step of free space remains, since the fill
        // was then not cut short by space; otherwise fill again, unless one more step would pass
        // BUFFERIO_LIMIT, which *full reports.
        if (after == before || capacity - after >= BUFFERIO_STEP) return 1;
        if (capacity + BUFFERIO_STEP > BUFFERIO_LIMIT) {
            *full = 1;
            return 1;
        }
    }
}

int PeerStream_HasMessage(PeerStream* stream, int* tooLong) {
    CHECK_HANDLE(stream, PeerStreamTag);
    if (tooLong) *tooLong = 0;
    uint8_t* data = nullptr;
    int held = 0;
    BufferIO_GetData(stream->input, &data);
    BufferIO_GetLength(stream->input, &held);
    // Fewer than 4 bytes cannot hold the length field, so nothing is complete yet.
    if (held < 4) return 0;
    uint32_t length = getInt(data);
    // An oversize length returns 0 like an incomplete message, but with *tooLong set so the caller
    // can tell that waiting will not help.
    if (length > (uint32_t)PEER_MAX_MESSAGE) {
        Debug_Print("%.8X: Message too long (%u > %d)\n", stream->transport, length,
                    (int)PEER_MAX_MESSAGE);
        if (tooLong) *tooLong = 1;
        return 0;
    }
    // Complete once the bytes after the length field cover it: with 10 bytes held and a length of
    // 13, 6 < 13 gives 0.
    return (uint32_t)held - 4 >= length;
}

int PeerStream_GetMessage(PeerStream* stream, PeerMessage* message) {
    CHECK_HANDLE(stream, PeerStreamTag);
    CHECK_POINTER(message);
    // The message is zeroed first, so a 0 return leaves it empty and fields a message lacks stay
    // 0.
    memset(message, 0, sizeof *message);
    int tooLong = 0;
    if (!PeerStream_HasMessage(stream, &tooLong)) return 0;
    uint8_t* data = nullptr;
    BufferIO_GetData(stream->input, &data);
    message->Length = getInt(data);
    if (message->Length == 0) {
        message->Id = PEER_KEEPALIVE;
        return 1;
    }
    message->Id = data[4];
    // Payload points into the input buffer, not a copy; the message stays buffered until Skip or
    // Consume removes it.
    message->Payload = data + 5;
    message->PayloadLength = (int)message->Length - 1;
    uint32_t* fields[3] = {&message->Index, &message->Offset, &message->BlockLength};
    // The first three integers are read as far as the payload holds them and Fields counts them:
    // Have (payload 4) sets Index only with Fields 1, Request (payload 12) sets all three.
    for (int i = 0; i < 3 && message->PayloadLength >= 4 * (i + 1); i++) {
        *fields[i] = getInt(message->Payload + 4 * i);
        message->Fields = i + 1;
    }
    return 1;
}

// Exposes every buffered input byte, framed or not, without removing any; PeerStream_Consume
// removes a chosen count.
int PeerStream_Peek(PeerStream* stream, const uint8_t** bytes, int* count) {
    CHECK_HANDLE(stream, PeerStreamTag);
    CHECK_POINTER(bytes);
    CHECK_POINTER(count);
    uint8_t* data = nullptr;
    BufferIO_GetData(stream->input, &data);
    BufferIO_GetLength(stream->input, count);
    *bytes = data;
    return 1;
}

int PeerStream_Consume(PeerStream* stream, int count) {
    CHECK_HANDLE(stream, PeerStreamTag);
    return BufferIO_Consume(stream->input, count);
}

int PeerStream_Skip(PeerStream* stream) {
    CHECK_HANDLE(stream, PeerStreamTag);
    if (!PeerStream_HasMessage(stream, nullptr)) return 0;
    uint8_t* data = nullptr;
    BufferIO_GetData(stream->input, &data);
    // Removes the length field and the Length bytes it announces; a keep-alive removes 4 bytes.
    return BufferIO_Consume(stream->input, (int)getInt(data) + 4);
}

int PeerStream_Flush(PeerStream* stream) {
    CHECK_HANDLE(stream, PeerStreamTag);
    if (!hasLink(stream)) return 0;
    return BufferIO_Flush(stream->output, &stream->link);
}

int PeerStream_HasOutput(PeerStream* stream) {
    CHECK_HANDLE(stream, PeerStreamTag);
    int length = 0;
    BufferIO_GetLength(stream->output, &length);
    return length > 0;
}

int PeerStream_GetOutputLength(PeerStream* stream, int* length) {
    CHECK_HANDLE(stream, PeerStreamTag);
    CHECK_POINTER(length);
    return BufferIO_GetLength(stream->output, length);
}

int PeerStream_Close(PeerStream* stream) {
    CHECK_HANDLE(stream, PeerStreamTag);
    // protocol starts at 1, so a transport whose protocol query sets nothing is closed; one
    // reading 2 is left open.
    int protocol = 1;
    if (stream->transport) {
        Transport_GetProtocol(stream->transport, &protocol);
        if (protocol != 2 && Transport_IsOpen(stream->transport))
            Transport_Close(stream->transport);
    }
    // Both buffers are emptied whatever the transport, dropping unread input and unsent output.
    BufferIO_Reset(stream->input);
    BufferIO_Reset(stream->output);
    return 1;
}

int PeerStream_KeyExchangeStep(PeerStream* stream, KeyExchange* exchange) {
    CHECK_HANDLE(stream, PeerStreamTag);
    CHECK_POINTER(exchange);
    if (!hasLink(stream)) return 0;
    // The exchange reads the input buffer and writes the output buffer through the same link
    // messages use.
    return KeyExchange_StepStream(exchange, stream->input, stream->output, &stream->link);
}

// ---- Query ----------------------------------------------------------------------

int PeerStream_GetTransport(PeerStream* stream, Transport** transport) {
    CHECK_HANDLE(stream, PeerStreamTag);
    CHECK_POINTER(transport);
    *transport = stream->transport;
    return 1;
}

const char* PeerStream_MessageName(int id) {
    switch (id) {
    case PEER_KEEPALIVE:
        return "KeepAlive";
    case PEER_CHOKE:
        return "Choke";
    case PEER_UNCHOKE:
        return "Unchoke";
    case PEER_INTERESTED:
        return "Int";
    case PEER_NOT_INTERESTED:
        return "NotInt";
    case PEER_HAVE:
        return "Have";
    case PEER_BITFIELD:
        return "BitField";
    case PEER_REQUEST:
        return "Request";
    case PEER_PIECE:
        return "Piece";
    case PEER_CANCEL:
        return "Cancel";
    case PEER_PORT:
        return "Port";
    case PEER_SUGGEST:
        return "FastSuggest";
    case PEER_HAVE_ALL:
        return "FastHaveAll";
    case PEER_HAVE_NONE:
        return "FastHaveNone";
    case PEER_REJECT:
        return "FastReject";
    case PEER_ALLOW_FAST:
        return "FastAllowFast";
    default:
        // Names feed trace lines; an unknown id gives "U".
        return "U";
    }
}
