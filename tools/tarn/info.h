// "tarn info": describes a torrent file as the engine reads it: name, info
// hash, total size, files, piece geometry, trackers and HTTP sources.
#pragma once

// ---- Operate ------------------------------------------------------------------------
// Returns the process's exit status; the description goes to stdout.
int Info_Run(const char* path);
int Info_Main(int argc, char** argv);
