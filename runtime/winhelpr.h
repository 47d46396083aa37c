// Paths and the system services the program needs: folder creation, special
// and temporary folders, the single-instance lock, the system's version text,
// the message pump, the save-file and folder choosers, and files deleted when
// the process ends.
//
// Paths use "/" as the separator and a folder path ends with "/". A path that
// comes from a person may hold "\": Path_Normalize turns it into "/" where the
// path enters the program; the other operations take normalised paths. A path
// that does not fit its buffer is refused (0), never used cut.
//
// The single-instance lock is a lock file in the user's private temporary
// folder, locked for as long as the process lives; the system releases it
// when the process ends, also when it crashes.
//
// Window placement and finding another instance's window belong to the
// window layer.
#pragma once
#include <cstdint>

#include "platform/chooser.h"
#include "platform/folders.h"
#include "runtime/file.h"

// Save chooser flags
enum {
    SAVE_DIALOG_ALL_FILES = 0x1,    // add "All Files (*.*)" to the filters
    SAVE_DIALOG_MULTIPLE = 0x2,     // several files may be chosen
    SAVE_DIALOG_NO_OVERWRITE = 0x4, // do not ask before choosing an existing file
};

// ---- Paths ----

// Status of the path, with one trailing "/" removed; 1 when it exists.
// `info` may be null.
int Path_Exists(const char* path, FileInfo* info);
// Creates every missing folder of the path; with stripLast the last
// component is left out (the path names a file).
int Path_CreateFolders(const char* path, int stripLast, int verbose);
// Turns "\" into "/"; as a folder a trailing "/" is added when missing, as a
// file one trailing "/" is removed. Refused (0, empty path) when the result
// does not fit the buffer.
int Path_Normalize(char* path, int size, int folder);
// The part after the last "/"; with stripExtension, cut at its last "."
// (a name that starts with its only "." keeps it).
int Path_GetFileName(const char* path, char* buffer, int size, int stripExtension);

// ---- Start-up ----

// Nothing to start on this system; kept so the start-up reads the same everywhere.
int System_InitControls(void);
int System_InitCOM(void);
int System_UninitCOM(void);

// ---- Folders ----

// The name of the program's temporary folder ("tarn" until set); one path
// component of letters, digits, ".", "-" and "_".
int System_SetProgramName(const char* name);
int System_GetSpecialFolder(PlatformFolder folder, char* buffer, int size);
int System_GetProgramFolder(char* buffer, int size);
int System_GetTempFolder(char* buffer, int size);
int System_GetCurrentFolder(char* buffer, int size);

// ---- Version ----

// The short form names the distribution ("Debian GNU/Linux 12 (bookworm)");
// the long form adds the kernel and the machine
// ("Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64 on x86_64").
int System_GetVersionText(int shortForm, char* buffer, int size);

// ---- Single instance ----

// 0 when this process holds the lock named `name` (taken now, or earlier),
// waiting up to timeoutMs for it; 1 when another process holds it, after
// telling the person so when `message` is 1. A lock that cannot be made at
// all is reported in a message box and gives 0: the program goes on alone.
// `windowClass`, `title` and `bringToFront` name the other instance's window,
// which the window layer will bring forward.
int Instance_Lock(const char* name, const char* windowClass, const char* title, uint32_t timeoutMs,
                  int bringToFront, int message);
// Gives up a lock this process holds; 0 when it holds none of that name.
int Instance_Unlock(const char* name);

// ---- Messages ----

// Handles the calling thread's pending window messages, or yields the
// processor when there are none. Always 1.
int System_PumpMessages(void);

// ---- Choosers ----

// Asks for a file to save. `folder` and `fileName` hold the proposal and
// receive the choice (the folder normalised as a folder). `pairs` holds
// pairCount pairs of description and pattern; the default extension is the
// text after the last "." of the first pattern. 0 when cancelled.
int System_SaveFileDialog(PlatformWindow* owner, const char* title, char* folder, int folderSize,
                          char* fileName, int fileNameSize, int flags, int pairCount,
                          const char* const* pairs);
// Asks for a folder inside `folder` (or anywhere when it is empty), starting
// at `initialFolder`; the choice replaces `folder`, normalised as a folder.
// 0 when cancelled.
int System_BrowseFolderDialog(PlatformWindow* owner, const char* title, char* folder, int size,
                              const char* initialFolder);

// ---- Deleting at the end ----

// Deletes the file (or empty folder) when the process ends: at exit(), or
// at System_DeletePending, which an orderly shutdown calls (a process ended
// with Platform_Exit runs no exit handlers).
int System_DeleteAtReboot(const char* path);
// Deletes every file noted so far; 1 when all of them went.
int System_DeletePending(void);
