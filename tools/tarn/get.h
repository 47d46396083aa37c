// "tarn get": downloads one torrent's content into a folder, optionally
// seeding afterwards.
//
// The torrent comes from a file or an http URL. Data already in the folder
// is checked first, so a finished folder ends at once. The engine then runs
// on its own thread while the caller's thread shows the progress, watches
// for completion, write failures and stop signals, and finally takes the
// engine down (which sends the trackers' "stopped" announces).
#pragma once
#include "tools/tarn/get_options.h"

// ---- Operate ------------------------------------------------------------------------
// Runs a download; returns the process's exit status.
int Get_Run(const GetOptions& options);
// The whole sub-command: parse, help, run.
int Get_Main(int argc, char** argv);
