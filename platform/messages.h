// The calling thread's window messages. Long waits on a window thread pump
// them so the window stays responsive.
#pragma once

// Dispatches the messages pending for the calling thread's windows; returns
// how many were handled.
int Platform_PumpMessages(void);
