// Stop requests from outside the process: Ctrl-C (interrupt) and the
// termination request.
//
// Installing the handlers turns both signals into a flag that a program's
// main loop polls; the first signal is recorded and later ones are ignored
// until the flag is cleared, so a loop that is already stopping is not cut
// short. Nothing else happens inside the handler.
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
