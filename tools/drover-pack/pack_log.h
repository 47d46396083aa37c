// The runtime's diagnostics as drover-pack uses them: kept off the terminal,
// with the last line remembered so that a failure can say what the reader
// reported.
#pragma once
#include <string>

// ---- Configure ----------------------------------------------------------------------
// Starts the runtime, quiet; once, at the start of the process.
void PackLog_Init(void);

// ---- Query --------------------------------------------------------------------------
// The last line printed since the previous call, without its line end.
std::string PackLog_TakeLast(void);
