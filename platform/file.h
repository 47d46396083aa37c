// Files and folders.
//
// Files by descriptor: open with flags, read and write sequentially or at an
// offset, seek, truncate, pre-allocate, query size and modification time,
// flush to disk, close. Every descriptor is opened close-on-exec, and opening
// a folder as a file fails (EISDIR), as it does on other systems.
//
// Sharing between openers is an advisory lock on the open file: a shared lock
// lets other shared openers in, an exclusive one keeps every other locking
// opener out. Locks are never waited for; the caller decides whether to retry.
// The system drops a lock when its descriptor closes, also when the owning
// process dies.
//
// Paths: status, delete a file, remove an empty folder, make a folder with a
// mode, free space, and moving that never replaces an existing file.
//
// Failures return 0 and put the system's error number in *error (which may be
// null).
#pragma once
#include <cstddef>
#include <cstdint>

typedef intptr_t PlatformFile;
const PlatformFile PLATFORM_FILE_NONE = -1;

enum PlatformOpenFlags {
    PLATFORM_OPEN_READ = 0x01,
    PLATFORM_OPEN_WRITE = 0x02,
    PLATFORM_OPEN_CREATE = 0x04,   // create when missing
    PLATFORM_OPEN_TRUNCATE = 0x08, // empty an existing file
    PLATFORM_OPEN_APPEND = 0x10,   // every write goes to the end
};

enum PlatformSeekOrigin {
    PLATFORM_SEEK_START = 0,
    PLATFORM_SEEK_CURRENT = 1,
    PLATFORM_SEEK_END = 2,
};

enum PlatformLockKind {
    PLATFORM_LOCK_SHARED = 1,
    PLATFORM_LOCK_EXCLUSIVE = 2,
};

enum PlatformFolderResult {
    PLATFORM_FOLDER_FAILED = 0,
    PLATFORM_FOLDER_CREATED = 1,
    PLATFORM_FOLDER_EXISTED = 2, // the path already names a folder
};

struct PlatformFileInfo {
    int64_t size;
    int64_t modified; // seconds since 1970-01-01 00:00 UTC
    int isFolder;
    int isReadOnly; // the owner may not write it
};

// ---- Files: create and delete ----

// Created files are readable and writable by their owner (and readable by
// others, as the process's umask allows).
int Platform_FileOpen(const char* path, int flags, PlatformFile* out, int* error);
int Platform_FileClose(PlatformFile* file);

// ---- Files: operate ----

// Sequential transfer at the descriptor's position. A write is complete or
// reports how much went out before the failure; a read of 0 bytes is the end.
int Platform_FileWrite(PlatformFile file, const void* data, size_t length, size_t* written);
int Platform_FileRead(PlatformFile file, void* data, size_t length, size_t* read);
// Positioned transfer: the descriptor's position does not move. A read stops
// early only at the end of the file.
int Platform_FileWriteAt(PlatformFile file, int64_t offset, const void* data, size_t length,
                         size_t* written, int* error);
int Platform_FileReadAt(PlatformFile file, int64_t offset, void* data, size_t length, size_t* read,
                        int* error);
int Platform_FileSeek(PlatformFile file, int64_t offset, PlatformSeekOrigin origin,
                      int64_t* position, int* error);
int Platform_FileTell(PlatformFile file, int64_t* position, int* error);
int Platform_FileTruncate(PlatformFile file, int64_t size, int* error);
// Reserves disk blocks so that later writes up to `size` cannot run out of
// space; the file grows to at least `size`.
int Platform_FileAllocate(PlatformFile file, int64_t size, int* error);
int Platform_FileSync(PlatformFile file);
// Takes the advisory lock without waiting: 0 with EWOULDBLOCK in *error when
// another opener holds a conflicting one.
int Platform_FileLock(PlatformFile file, PlatformLockKind kind, int* error);
int Platform_FileUnlock(PlatformFile file);

// ---- Files: query ----

int Platform_FileStatus(PlatformFile file, PlatformFileInfo* info, int* error);
// Whether an error number means "another opener holds the lock".
int Platform_ErrorIsLocked(int error);

// ---- Paths ----

// Status of a path, following symbolic links; 0 when it does not exist.
int Platform_PathStatus(const char* path, PlatformFileInfo* info, int* error);
// 1 when the path itself (not what it leads to) is a symbolic link.
int Platform_PathIsLink(const char* path);
// Moves a file or folder; fails with EEXIST when the new path exists, never
// replacing it. A file moved to another file system is copied, then removed.
int Platform_PathRename(const char* from, const char* to, int* error);
// Renames a file over an existing one in the same folder in one step, then
// makes the change durable: readers see the old or the new file, never a
// part. Only for files rewritten whole on purpose (resume files).
int Platform_PathReplace(const char* from, const char* to, int* error);
int Platform_FileDelete(const char* path, int* error);
// Lets the file be run: an execute bit for each of owner, group and others
// that may read it.
int Platform_PathSetExecutable(const char* path, int* error);
// Removes a folder that is empty.
int Platform_FolderRemove(const char* path, int* error);
// Makes one folder (its parent must exist) with the given permission bits,
// reduced by the process's umask.
PlatformFolderResult Platform_FolderCreate(const char* path, int mode, int* error);
// Bytes available to this user, and the whole size, of the file system
// holding the path.
int Platform_FreeSpace(const char* path, uint64_t* available, uint64_t* total, int* error);
