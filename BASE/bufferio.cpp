/*
 * Holds one direction of a connection's bytes in a single block whose live range always starts at
 * offset zero, and moves them between callers and a BufferTransport. Outgoing bytes are appended,
 * RC4-ciphered as they enter when encryption is on, and later flushed. Incoming bytes are filled
 * from the transport, deciphered as they land, and consumed from the front. The block grows in
 * fixed steps up to a hard limit, and total counts only bytes that actually crossed the transport.
 */
#include "BASE/bufferio.h"

#include <cstring>

#include "runtime/rc4.h"
#include "runtime/vela-core.h"

static const char BufferIOTag[] = "bufferio.cpp";

struct BufferIO {
    const char* ClassHandle;
    uint8_t* data;
    int capacity;
    int length; // bytes held, always at the start of data
    // Bytes moved by Flush and Fill only; appends and consumes leave it unchanged.
    uint64_t total;
    int encrypt;
    // One keystream per buffer: every byte appended or filled advances it, so bytes must pass in
    // wire order and each exactly once.
    Rc4* cipher;
};
CLASS_HANDLE_FIRST(BufferIO);

int BufferIO_Create(BufferIO** buffer) {
    CHECK_POINTER(buffer);
    BufferIO* created = MEMORY_NEW(BufferIO);
    created->ClassHandle = BufferIOTag;
    created->capacity = BUFFERIO_INITIAL;
    created->data = (uint8_t*)MEMORY_ALLOC(created->capacity);
    Rc4_Create(&created->cipher);
    *buffer = created;
    return 1;
}

void BufferIO_Delete(BufferIO** buffer) {
    CHECK_POINTER(buffer);
    CHECK_HANDLE(*buffer, BufferIOTag);
    BufferIO* doomed = *buffer;
    doomed->data = (uint8_t*)MEMORY_FREE(doomed->data, doomed->capacity);
    Rc4_Delete(&doomed->cipher);
    *buffer = (BufferIO*)MEMORY_FREE(doomed, sizeof(BufferIO));
}

// Takes effect from the next append or fill; bytes already held are not re-ciphered.
int BufferIO_SetEncrypt(BufferIO* buffer, int on) {
    CHECK_HANDLE(buffer, BufferIOTag);
    buffer->encrypt = on ? 1 : 0;
    return 1;
}

int BufferIO_SetKey(BufferIO* buffer, const uint8_t* key, int length) {
    CHECK_HANDLE(buffer, BufferIOTag);
    CHECK_POINTER(key);
    Rc4_SetKey(buffer->cipher, key, length);
    return 1;
}

int BufferIO_Reset(BufferIO* buffer) {
    CHECK_HANDLE(buffer, BufferIOTag);
    buffer->length = 0;
    return 1;
}

static void checkTransport(const BufferTransport* transport) {
    CHECK_POINTER(transport);
    CHECK_POINTER(transport->Write);
    CHECK_POINTER(transport->Read);
}

static int freeSpace(const BufferIO* buffer) {
    return buffer->capacity - buffer->length;
}

// Moves the block to a larger one in a single step; refuses to pass the limit.
static int growTo(BufferIO* buffer, int capacity) {
    // Copies only the held bytes and frees the old block, so pointers from BufferIO_GetData are
    // stale after any growth.
    if (capacity > BUFFERIO_LIMIT) {
        Debug_Print("Buffer cannot grow larger (%d >= %d)\n", capacity, (int)BUFFERIO_LIMIT);
        return 0;
    }
    uint8_t* data = (uint8_t*)MEMORY_ALLOC(capacity);
    memcpy(data, buffer->data, (size_t)buffer->length);
    MEMORY_FREE(buffer->data, buffer->capacity);
    buffer->data = data;
    buffer->capacity = capacity;
    return 1;
}

// Drops the first count bytes and moves the rest to the front.
static void dropFront(BufferIO* buffer, int count) {
    // memmove, not memcpy, because source and destination overlap whenever fewer than half the
    // bytes are dropped.
    memmove(buffer->data, buffer->data + count, (size_t)(buffer->length - count));
    buffer->length -= count;
}

// Guards dropFront and the length arithmetic against a transport reporting more than the room it
// was given.
static void checkMoved(int moved, int room) {
    if (moved < 0 || moved > room) FATAL("Transport moved %d bytes of %d\n", moved, room);
}

int BufferIO_Append(BufferIO* buffer, const BufferTransport* transport, const void* bytes,
                    int count) {
    CHECK_HANDLE(buffer, BufferIOTag);
    checkTransport(transport);
    CHECK_POINTER(bytes);
    if (count < 0) FATAL("Negative append count (%d)\n", count);
    // Flushing first means the buffer grows only while the transport blocks; a failed flush
    // returns 0 with nothing appended.
    if (freeSpace(buffer) < count && !BufferIO_Flush(buffer, transport)) return 0;
    if (freeSpace(buffer) < count) {
        // Step by step, so that a refusal names the first size beyond the limit.
        int capacity = buffer->capacity;
        // Example: capacity 5120, length 5000 after a blocked flush, count 300: one step gives
        // 9216, leaving 4216 free, which fits.
        while (capacity - buffer->length < count && capacity <= BUFFERIO_LIMIT)
            capacity += BUFFERIO_STEP;
        if (!growTo(buffer, capacity)) return 0;
    }
    uint8_t* added = buffer->data + buffer->length;
    memcpy(added, bytes, (size_t)count);
    // Ciphered in place after the copy, so the caller's bytes are never altered.
    if (buffer->encrypt) Rc4_Crypt(buffer->cipher, added, count);
    buffer->length += count;
    return 1;
}

int BufferIO_AppendAndFlush(BufferIO* buffer, const BufferTransport* transport, const void* bytes,
                            int count) {
    if (!BufferIO_Append(buffer, transport, bytes, count)) return 0;
    return BufferIO_Flush(buffer, transport);
}

int BufferIO_Flush(BufferIO* buffer, const BufferTransport* transport) {
    CHECK_HANDLE(buffer, BufferIOTag);
    checkTransport(transport);
    int sent = 0, ok = 1;
    while (sent < buffer->length) {
        int room = buffer->length - sent, moved = 0;
        // Loops because a transport may take only part of the range per call.
        if (!transport->Write(transport->context, buffer->data + sent, room, &moved)) {
            ok = 0;
            break;
        }
        checkMoved(moved, room);
        // Zero means the connection would block now; whatever remains stays queued for the next
        // flush.
        if (moved == 0) break;
        sent += moved;
    }
    // Bytes that went out before a failure are gone from the queue too.
    dropFront(buffer, sent);
    buffer->total += (uint64_t)sent;
    return ok;
}

int BufferIO_Fill(BufferIO* buffer, const BufferTransport* transport) {
    CHECK_HANDLE(buffer, BufferIOTag);
    checkTransport(transport);
    // Ensures at least BUFFERIO_STEP free bytes before reading; e.g. capacity 5120 with 2000 held
    // grows to 9216.
    if (freeSpace(buffer) < BUFFERIO_STEP && !growTo(buffer, buffer->capacity + BUFFERIO_STEP))
        return 0;
    uint8_t* start = buffer->data + buffer->length;
    int space = freeSpace(buffer), received = 0, open = 1;
    // Reads until the free space is full or nothing more has arrived.
    while (received < space) {
        int room = space - received, moved = 0;
        if (!transport->Read(transport->context, start + received, room, &moved)) {
            open = 0;
            break;
        }
        checkMoved(moved, room);
        if (moved == 0) break;
        received += moved;
    }
    // Deciphers only the newly received range, even after a failure, so the keystream stays
    // aligned with the bytes held.
    if (buffer->encrypt) Rc4_Crypt(buffer->cipher, start, received);
    buffer->length += received;
    buffer->total += (uint64_t)received;
    return open;
}

int BufferIO_Consume(BufferIO* buffer, int count) {
    CHECK_HANDLE(buffer, BufferIOTag);
    if (count < 0) FATAL("Negative consume count (%d)\n", count);
    // A partial consume is refused rather than truncated.
    if (count > buffer->length) return 0;
    dropFront(buffer, count);
    return 1;
}

// The pointer stays valid only until an append or fill grows the block.
int BufferIO_GetData(BufferIO* buffer, uint8_t** data) {
    CHECK_HANDLE(buffer, BufferIOTag);
    CHECK_POINTER(data);
    *data = buffer->data;
    return 1;
}

int BufferIO_GetLength(BufferIO* buffer, int* length) {
    CHECK_HANDLE(buffer, BufferIOTag);
    CHECK_POINTER(length);
    *length = buffer->length;
    return 1;
}

int BufferIO_GetCapacity(BufferIO* buffer, int* capacity) {
    CHECK_HANDLE(buffer, BufferIOTag);
    CHECK_POINTER(capacity);
    *capacity = buffer->capacity;
    return 1;
}

int BufferIO_GetTotal(BufferIO* buffer, uint64_t* total) {
    CHECK_HANDLE(buffer, BufferIOTag);
    CHECK_POINTER(total);
    *total = buffer->total;
    return 1;
}

int BufferIO_GetCipher(BufferIO* buffer, Rc4** cipher) {
    CHECK_HANDLE(buffer, BufferIOTag);
    CHECK_POINTER(cipher);
    *cipher = buffer->cipher;
    return 1;
}
