// Exit statuses of the tarn tool, shared by its sub-commands.
#pragma once

enum TarnStatus {
    TARN_OK = 0,
    TARN_FAILED = 1,        // the work could not be done; a message says why
    TARN_USAGE = 2,         // the command line is wrong
    TARN_INTERRUPTED = 130, // Ctrl-C (128 + the signal's number)
    TARN_TERMINATED = 143,  // termination request (128 + the signal's number)
};
