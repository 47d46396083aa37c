// Files by descriptor: open with flags, read and write, flush to disk, close.
// Every descriptor is opened close-on-exec.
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

// Create and delete: 1 on success; on failure 0 and the system's error in *error.
int Platform_FileOpen(const char* path, int flags, PlatformFile* out, int* error);
int Platform_FileClose(PlatformFile* file);

// Operate
int Platform_FileWrite(PlatformFile file, const void* data, size_t length, size_t* written);
int Platform_FileRead(PlatformFile file, void* data, size_t length, size_t* read);
int Platform_FileSync(PlatformFile file);
