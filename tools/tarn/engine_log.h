// The engine's diagnostics as the tool uses them: kept quiet by default,
// written to "debug.log" in a folder of the user's choice with --log, and
// the most recent lines remembered so that a failure can say what the
// engine reported.
#pragma once
#include <string>

// ---- Configure ----------------------------------------------------------------------
// Starts the runtime, quiet; once, at the start of the process.
void EngineLog_Init(void);
// Diagnostics also go to "debug.log" in the folder (made when missing); 0
// and a message when it cannot be.
int EngineLog_UseFolder(const std::string& folder, std::string* error);
// Ends file logging; the lines are still remembered.
void EngineLog_Close(void);

// ---- Query --------------------------------------------------------------------------
// Forgets the lines remembered so far.
void EngineLog_Mark(void);
// The last line remembered since the mark that starts with "Unable", else
// the last line; empty when there is none.
std::string EngineLog_LastReason(void);
