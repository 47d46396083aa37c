#include "platform/messages.h"

// The headless backend has no message queue yet: windows arrive with the
// window layer, and with them the messages to dispatch here.
int Platform_PumpMessages(void) {
    return 0;
}
