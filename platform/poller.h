// Readiness poller: one thread sleeps until a watched socket has news, until
// another thread wakes it, or until its time-out passes.
//
// The engine loop waits here between passes, so incoming connections and
// arriving data are served at once instead of on the next tick. Sockets are
// reported when they become ready (an edge), not again while they stay ready:
// a reader that leaves data unread is not woken over and over, and its next
// pass finds the data anyway. A socket that is closed drops out of the poller
// on its own.
//
// A wake is remembered: waking a poller that is not waiting makes its next
// wait return at once.
#pragma once

#include "platform/socket.h"

struct PlatformPoller;

// ---- Create and delete ----------------------------------------------------------

int Platform_PollerCreate(PlatformPoller** out, int* error);
void Platform_PollerDelete(PlatformPoller** poller);

// ---- Configure -----------------------------------------------------------------

// Watches the socket for the readiness bits (PLATFORM_SOCKET_READABLE,
// PLATFORM_SOCKET_WRITABLE); watching it again replaces the bits.
int Platform_PollerWatch(PlatformPoller* poller, PlatformSocket socket, int wanted, int* error);
int Platform_PollerForget(PlatformPoller* poller, PlatformSocket socket, int* error);

// ---- Operate --------------------------------------------------------------------

// From any thread: the current wait (or the next one) returns at once.
int Platform_PollerWake(PlatformPoller* poller);
// Waits up to timeoutMs (0 polls, negative waits without end). *events counts
// the sockets that became ready plus 1 for a wake; 0 when the time ran out.
// An interrupted wait succeeds with no events.
int Platform_PollerWait(PlatformPoller* poller, int timeoutMs, int* events, int* error);
