// Files: a record over one open file, with the open modes of the whole system,
// retried opens, sharing between openers, seeking, truncating and formatted
// writing.
//
// A mode is a set of FILE_MODE bits. Opening for writing creates a missing
// file (and, with the create-folders switch, its folders); a file opened for
// writing only, without FILE_MODE_END, is emptied. Text mode changes nothing
// here: lines are stored as they are written.
//
// Sharing is an advisory lock that every opener of this module takes: without
// a sharing bit the opener takes the file exclusively, and no other opener
// gets in until it closes; with either sharing bit the lock is shared, so
// sharing openers coexist and an exclusive opener waits for all of them.
// (Whether the others read or write is not told apart.) An opener that finds
// the file locked tries again, every 100 ms, up to the open attempts.
//
// The file information (size, modification time, attributes) is what the last
// open or status query saw, not a live value.
#pragma once
#include <cstdint>

#include "platform/file.h"
#include "runtime/vela-core.h"

// The longest path a file record keeps (characters); longer paths are refused.
const int FILE_PATH_SIZE = 320;

enum {
    FILE_MODE_READ = 0x01,
    FILE_MODE_WRITE = 0x02,
    FILE_MODE_TEXT = 0x10,
    FILE_MODE_END = 0x20,         // position at the end after opening
    FILE_MODE_SHARE_READ = 0x40,  // other openers may read
    FILE_MODE_SHARE_WRITE = 0x80, // other openers may write
};

enum FileOrigin {
    FILE_ORIGIN_START = 0,
    FILE_ORIGIN_CURRENT = 1,
    FILE_ORIGIN_END = 2,
};

enum {
    FILE_ATTRIBUTE_READONLY = 0x01,
    FILE_ATTRIBUTE_FOLDER = 0x10,
};

struct FileInfo {
    int64_t size;
    int64_t modified; // seconds since 1970-01-01 00:00 UTC
    uint32_t attributes;
};

struct File {
    const char* ClassHandle;
    int verbose;
    int attempts;
    int createFolders;
    char* printBuffer;
    int printSize;
    char path[FILE_PATH_SIZE];
    int mode;
    PlatformFile descriptor; // PLATFORM_FILE_NONE when closed
    FileInfo info;
};

// Create and delete
int File_Create(File** file);
void File_Delete(File** file);

// Configure
int File_SetAttempts(File* file, int attempts);
int File_SetCreateFolders(File* file, int on);
int File_SetVerbose(File* file, int on);
// Stores the path of a closed file; 1 when it exists (refreshing the file
// information).
int File_SetPath(File* file, const char* path);

// Operate
int File_Open(File* file, const char* path, int mode);
int File_Close(File* file);
int File_Seek(File* file, int64_t offset, FileOrigin origin);
int File_SeekStart(File* file, int64_t offset);
int File_SeekEnd(File* file, int64_t offset);
// Cuts the file at the current position.
int File_Truncate(File* file);
int File_Flush(File* file);
// 1 when at least one byte was read; 0 with *done 0 at the end of the file.
int File_Read(File* file, void* buffer, int count, int* done);
// 1 when every byte was written.
int File_Write(File* file, const void* bytes, int count, int* done);
// Reads and writes at an offset, leaving the file position alone. *done
// receives the bytes moved: a read returns 1 while it moved any (fewer at
// the end of the file), a write 1 when it moved them all; *error receives
// the system's code of a failed write.
int File_ReadAt(File* file, int64_t offset, void* buffer, int64_t count, int64_t* done);
int File_WriteAt(File* file, int64_t offset, const void* bytes, int64_t count, int64_t* done,
                 int* error);
// Makes the file at least `length` bytes long with its blocks reserved on the
// disk where the file system can (else extended, reading as zeros); *error
// receives the system's code of a failure.
int File_Reserve(File* file, int64_t length, int* error);
// Cuts or extends the file to `length` bytes.
int File_SetLength(File* file, int64_t length, int* error);
int File_PrintList(File* file, const char* format, const FormatArg* args, int count);
template <typename... Values>
inline int File_Print(File* file, const char* format, const Values&... values) {
    const FormatArg args[sizeof...(Values) + 1] = {FormatArg_Make(values)..., FormatArg{}};
    return File_PrintList(file, format, args, (int)sizeof...(Values));
}
// Deletes a file or removes an empty folder.
int File_Erase(File* file, const char* path);
// Moves or renames; an existing file at the new path is never replaced.
int File_Rename(File* file, const char* oldPath, const char* newPath);
// Lets the file be run by whoever may read it.
int File_SetExecutable(File* file, const char* path);

// Query
int File_IsOpen(File* file);
// 1 when the path exists (refreshing the file information).
int File_Exists(File* file, const char* path);
int File_Tell(File* file, int64_t* position);
int File_GetSize(File* file, int64_t* size);
// The modification time, read as UTC, as a minute stamp.
int File_GetTime(File* file, int* stamp);
