// The byte transport that a BufferIO moves data over.
//
// A connection (a socket, a UDT stream, or a fake one in tests) hands out its
// two calls with a context pointer. Both are non-blocking: each moves what it
// can at once and reports how much moved.
//
//   Write: 1 with *sent bytes taken (0 when the connection would block now);
//          0 when the connection failed.
//   Read:  1 with *received bytes stored (0 when nothing has arrived yet);
//          0 when the connection failed or the other side closed it.
//
// A call never reports more bytes than it was given room for.
#pragma once
#include <cstdint>

struct BufferTransport {
    void* context;
    int (*Write)(void* context, const uint8_t* data, int length, int* sent);
    int (*Read)(void* context, uint8_t* buffer, int length, int* received);
};
