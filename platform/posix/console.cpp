/*
 * Writes text to standard output, looping over partial writes and stopping silently at the first
 * failed or empty write; opening the console does nothing.
 */
#include "platform/console.h"

#include <unistd.h>

int Platform_ConsoleOpen(const char*) {
    return 1;
}

void Platform_ConsoleWrite(const char* text, size_t length) {
    while (length > 0) {
        ssize_t written = write(STDOUT_FILENO, text, length);
        if (written <= 0) return;
        text += written;
        length -= (size_t)written;
    }
}
