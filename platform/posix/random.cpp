/*
 * Fills the buffer from getrandom, looping over partial fills and interrupted calls, and returns 0
 * on any other error.
 */
#include "platform/random.h"

#include <cerrno>
#include <sys/random.h>

int Platform_RandomBytes(void* buffer, size_t length) {
    unsigned char* cursor = (unsigned char*)buffer;
    while (length > 0) {
        ssize_t got = getrandom(cursor, length, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        cursor += got;
        length -= (size_t)got;
    }
    return 1;
}
