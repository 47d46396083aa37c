// File list: one torrent's files in metainfo order, laid end to end as the
// torrent's content.
//
// It maps a range of the content onto the files it touches and reads and
// writes through the block cache (or straight through the storage when there
// is none), pre-allocates missing files, tells which files are complete (so
// they lose their partial-file names) and erases them on request.
//
// Pad files (attribute "p", which align the next file to a piece) hold zeros
// by definition: they are never created, read or written; their bytes read
// as zeros and writes to them are dropped, and their paths may repeat. A
// file marked "x" gets the executable bit once complete; a link ("l") stays
// an ordinary file.
//
// Every path component of the torrent is checked when the list is built:
// empty, ".", "..", components holding "/", "\" or a NUL byte, duplicate
// paths and a file that is also another file's folder make the build fail.
// A file's logical path is the base folder plus its relative path; a path
// that does not fit is refused, never cut. So nothing the list creates or
// deletes lies outside its base folder.
//
// A list is used by its torrent's owner; pre-allocation runs on the
// preparing thread and stops when the owner's stop event is set.
#pragma once
#include <cstdint>

struct BitField;
struct Cache;
struct Event;
struct MetaFile;
struct Storage;

enum {
    FILELIST_PATH_SIZE = 320,     // relative, logical and disk paths, terminator included
    FILELIST_MAX_FILES = 1000000, // members of one torrent
    FILELIST_MAX_DEPTH = 64,      // components of one path; real torrents stay far below
};

// A member's attributes, from the torrent's "attr".
enum {
    FILELIST_ATTR_PAD = 1,
    FILELIST_ATTR_EXECUTABLE = 2,
    FILELIST_ATTR_LINK = 4,
};

struct FileList;
struct FileMember;

// ---- Create and delete ----------------------------------------------------------
int FileList_Create(FileList** list);
void FileList_Delete(FileList** list);
// Drops every member (their cached blocks written out and storage slots
// closed, without renaming) and empties the base folder.
int FileList_Reset(FileList* list);

// ---- Configure ------------------------------------------------------------------------
// The engine's storage and block cache (the cache may be null); set once.
int FileList_SetStorage(FileList* list, Storage* storage, Cache* cache);
// The event that cancels pre-allocation (may be null).
int FileList_SetStopEvent(FileList* list, Event* stop);
int FileList_SetPieceLength(FileList* list, int length);
// Normalised as a folder ("/" at the end); the list no longer owns it.
int FileList_SetFolder(FileList* list, const char* folder);
int FileList_GetFolder(FileList* list, char* buffer, int size);
// Builds the members from a metainfo document; the piece length must be set.
int FileList_Build(FileList* list, MetaFile* document);

// ---- Operate ----------------------------------------------------------------------------
// Creates and pre-allocates missing files, cuts longer ones and registers them
// with the cache. `existing` counts the files found with their exact length
// (above 0); `progress` is the piece reached.
int FileList_Open(FileList* list, int* progress, int* existing);
int FileList_Read(FileList* list, void* buffer, int64_t offset, int64_t length);
int FileList_Write(FileList* list, const void* buffer, int64_t offset, int64_t length);
int FileList_ReadFile(FileList* list, FileMember* member, void* buffer, int64_t offset,
                      int64_t length);
// Writes out the cached data of a content range; 1 when all of it is on disk.
int FileList_FlushRange(FileList* list, int64_t offset, int64_t length);
// The same for one piece.
int FileList_PieceDone(FileList* list, int index);
// Files whose pieces are all in `have` get their final names (with onlyOne,
// only the files that hold piece `index`).
int FileList_MarkCompleted(FileList* list, BitField* have, int onlyOne, int index);
// Deletes the files and the folders they made.
int FileList_Erase(FileList* list);
int FileList_SetLocked(FileList* list, int locked);
// Writes out and drops every member's cached data and closes its file.
int FileList_CloseAll(FileList* list);
// 1 when every member's cached data reached the disk.
int FileList_FlushAll(FileList* list);
// Forces every member's written data to the disk.
int FileList_SyncAll(FileList* list);
int FileList_ReportCache(FileList* list);
int FileList_Dump(FileList* list);

// ---- Query ----------------------------------------------------------------------------------
int FileList_GetCacheStats(FileList* list, double* efficiency, int64_t* bytes);
int FileList_GetWriteFailures(FileList* list, int* count);
int FileList_GetCount(FileList* list, int* count);
int FileList_GetTotalLength(FileList* list, int64_t* length);
// The bytes of the pad files in the total.
int FileList_GetPadLength(FileList* list, int64_t* length);
// 1 when the content range lies in pad files only.
int FileList_IsPadding(FileList* list, int64_t offset, int64_t length);
// The pad bytes in pieces that are wanted and missing, and in pieces that
// are not wanted (`wanted` may be null: all are).
int FileList_GetPadCounts(FileList* list, BitField* have, BitField* wanted, int64_t* left,
                          int64_t* skipped);
// The torrent's "name".
int FileList_GetTorrentName(FileList* list, char* buffer, int size);
int FileList_GetMD5(FileList* list, char* buffer, int size);
int FileList_GetFirst(FileList* list, FileMember** member);
int FileList_GetNext(FileList* list, FileMember* member, FileMember** next);
// The first member whose piece range holds the index.
int FileList_FindByPiece(FileList* list, int index, FileMember** member);
// The member holding the content byte at `offset` (never one of length 0).
int FileList_FindByOffset(FileList* list, int64_t offset, FileMember** member);
// The member whose relative path is exactly `path`.
int FileList_FindByName(FileList* list, const char* path, FileMember** member);

// ---- Members --------------------------------------------------------------------------------
// A new relative path must pass the same checks as the torrent's; it also
// becomes the display name.
int FileList_SetPath(FileList* list, FileMember* member, const char* path);
int FileList_GetPath(FileList* list, FileMember* member, char* buffer, int size);
int FileList_SetName(FileList* list, FileMember* member, const char* name);
int FileList_GetName(FileList* list, FileMember* member, char* buffer, int size);
int FileList_GetLength(FileList* list, FileMember* member, int64_t* length);
int FileList_GetOffset(FileList* list, FileMember* member, int64_t* offset);
// An empty range (a zero-length file at a piece boundary) has last = first - 1.
int FileList_GetPieceRange(FileList* list, FileMember* member, int* first, int* last);
int FileList_GetAttributes(FileList* list, FileMember* member, int* attributes);
int FileList_GetInclude(FileList* list, FileMember* member, int* include);
int FileList_GetCompleted(FileList* list, FileMember* member, int* completed);
// Base folder plus relative path; 0 when it does not fit.
int FileList_GetLogicalPath(FileList* list, FileMember* member, char* buffer, int size);
// The name on disk (partial name while incomplete).
int FileList_GetDiskPath(FileList* list, FileMember* member, char* buffer, int size);
