// The running process: its command line, program path, errors and exit.
//
// The command line is rebuilt from argv with the runtime's field quoting: a
// field holding a separator (bytes 1 to 32) or a double quote, or an empty
// field, is enclosed in double quotes and each double quote inside it is
// doubled, so splitting the line into fields gives argv back.
#pragma once
#include <cstddef>

// Configure
void Platform_SetArgs(int argc, const char* const* argv);

// Query
const char* Platform_CommandLine(void); // null until Platform_SetArgs
int Platform_ProgramPath(char* buffer, int size);
int Platform_LastError(void);
void Platform_ErrorText(int error, char* buffer, int size);

// Build one command-line field from an argument (quoted when it must be).
// Returns 0 when the buffer is too small.
int Platform_QuoteField(const char* argument, char* buffer, size_t size);

// Operate
[[noreturn]] void Platform_Exit(int status);
// Hands a document, folder or URL to the desktop's opener (xdg-open), run
// with an argument vector, never a shell; it is not waited for. 1 when the
// opener started; whether it found a program for the target is its own
// business.
int Platform_OpenWithDesktop(const char* target);
