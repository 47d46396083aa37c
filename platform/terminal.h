// Whether the process's standard streams are attached to a terminal, so a
// program can redraw a status line in place there and print plain lines to
// files and pipes.
#pragma once

// ---- Query ----------------------------------------------------------------------------
int Platform_ErrorIsTerminal(void);
int Platform_OutputIsTerminal(void);
