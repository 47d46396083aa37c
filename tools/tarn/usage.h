// The help texts of the tool and its sub-commands, and its version line.
#pragma once

// ---- Output -------------------------------------------------------------------------
// Help for "get", "make", "info", or the tool itself (null), on stdout.
void Usage_PrintHelp(const char* command);
void Usage_PrintVersion(void);
