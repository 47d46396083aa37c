// Storage: every disk read and write of every torrent, through a small set of
// open-file slots shared by the whole engine.
//
// Files are named by their logical path (the torrent's folder plus the file's
// relative path). While a file is incomplete it lives on disk under its
// logical path followed by the partial-file extension, unless a file already
// exists under the final name; closing it with the finalise switch renames it
// to the final name, never replacing another file.
//
// A slot holds one open file; when all are busy, the one used least recently
// is closed and reused. Slots are found by the exact logical path (letter
// case included); the path's CRC-32 only speeds the comparison. Transfers are
// positioned, so sequential and random access cost the same.
//
// Pre-allocation asks the file system to reserve the blocks (or extends the
// file), which reads back as zeros without writing every byte.
//
// All operations hold the storage's mutex.
#pragma once
#include <cstdint>

enum {
    STORAGE_DEFAULT_SLOTS = 10,
    STORAGE_MAX_SLOTS = 256,
    STORAGE_PATH_SIZE = 320,     // logical and disk paths, terminator included
    STORAGE_EXTENSION_SIZE = 80, // partial-file extension, terminator included
};

struct Storage;

// ---- Create and delete -------------------------------------------------------
int Storage_Create(Storage** storage);
// Closes every slot (without renaming) and frees them.
void Storage_Delete(Storage** storage);

// ---- Configure ----------------------------------------------------------------
// Between 1 and STORAGE_MAX_SLOTS; removed slots are closed first.
int Storage_SetSlots(Storage* storage, int count);
// A text that does not start with "." gets one in front; "" turns partial
// names off. 0 when it does not fit.
int Storage_SetPartialExtension(Storage* storage, const char* extension);
int Storage_GetPartialExtension(Storage* storage, char* buffer, int size);

// ---- Operate --------------------------------------------------------------------
// The name on disk: the logical path when a file of that name exists or no
// extension is set, else the logical path with the extension (partial 1).
// 0 when the result does not fit (never cut).
int Storage_MapPath(Storage* storage, const char* path, char* diskPath, int size, int* partial);
// 1 when every byte moved.
int Storage_Read(Storage* storage, const char* path, int64_t offset, void* buffer, int64_t length);
int Storage_Write(Storage* storage, const char* path, int64_t offset, const void* buffer,
                  int64_t length);
// Creates the file when missing and reserves `length` bytes for it; an
// existing longer file keeps its length.
int Storage_Allocate(Storage* storage, const char* path, int64_t length);
// Cuts (or extends) the file to `length`.
int Storage_Truncate(Storage* storage, const char* path, int64_t length);
// Forces the file's written data to the disk.
int Storage_Sync(Storage* storage, const char* path);
// Closes the file's slot; with finalise, a partial file takes its final name.
int Storage_Close(Storage* storage, const char* path, int finalise);
// Writes the slot table to the debug log.
int Storage_Dump(Storage* storage);
// Test seam: the next `count` writes fail as a full disk would.
int Storage_InjectWriteFailures(Storage* storage, int count);

// ---- Query ------------------------------------------------------------------------
// The current size on disk of the mapped file; 0 when it does not exist.
int Storage_GetSize(Storage* storage, const char* path, int64_t* size);
// The mapped file's modification time as a minute stamp (UTC).
int Storage_GetTime(Storage* storage, const char* path, int* stamp);
int Storage_GetOpenCount(Storage* storage, int* count);
