// Stop requests from outside the process: Ctrl-C (interrupt) and the
// termination request.
//
// Installing the handlers turns both signals into a flag that a program's
// main loop polls. The first signal is recorded; a second one before the
// flag is cleared ends the process as the signal would by default, for a
// user who does not want to wait for a clean stop.
#pragma once

enum PlatformStopSignal {
    PLATFORM_STOP_NONE = 0,
    PLATFORM_STOP_INTERRUPT = 2, // Ctrl-C
    PLATFORM_STOP_TERMINATE = 15,
};

// ---- Configure ----------------------------------------------------------------------
// 1 when both handlers are in place.
int Platform_StopSignalsInstall(void);

// ---- Query and operate ----------------------------------------------------------------
// The first stop signal received since installation or the last clear; 0 none.
int Platform_StopSignalReceived(void);
void Platform_StopSignalClear(void);
