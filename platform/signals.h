// Stop requests from outside the process: Ctrl-C (interrupt) and the
// termination request; and broken pipes, which must not end a program.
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

// Writes to a pipe whose reader has gone fail with an error instead of
// ending the process, so a download outlives the pager it was piped into.
int Platform_BrokenPipeIgnore(void);

// ---- Query and operate ----------------------------------------------------------------
// The first stop signal received since installation or the last clear; 0 none.
int Platform_StopSignalReceived(void);
void Platform_StopSignalClear(void);
