// The running process: its command line, program path, errors and exit.
//
// The command line is rebuilt from argv with the runtime's field quoting: a
// field holding a separator (bytes 1 to 32) or a double quote, or an empty
// field, is enclosed in double quotes and each double quote inside it is
// doubled, so splitting the line into fields gives argv back.
#pragma once
#include <cstddef>
#include <cstdint>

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

// Starts a program with an argument vector (argv[0] is its path, or a name
// looked up on PATH), never through a shell, its standard input reading
// /dev/null. With `process` the caller waits for it (Platform_WaitProgram);
// without, it is collected in the background. *error receives the system's
// code when it cannot start.
int Platform_StartProgram(const char* const* argv, int64_t* process, int* error);
// Waits for a started program to end; *exitCode is its exit status, or 128
// plus the signal that ended it.
int Platform_WaitProgram(int64_t process, int* exitCode);
// 1 when the name is a program this user may run: a regular file with an
// execute bit, looked up on PATH when the name holds no '/'.
int Platform_IsProgram(const char* name);
