/*
 * Wraps one platform file descriptor in a record that also carries the path, the open mode, retry
 * settings, a lazily made print buffer and a cached copy of the file's size, time and attributes.
 * File_Open stores the path and mode, then loops. An existing file is opened, locked, positioned
 * and possibly emptied by openLocked, with a 100 ms wait after each failed try, while a missing
 * file opened for writing is created once. The other operations refuse when no descriptor is open,
 * log failures and return 0. The cached information changes only through an open, File_SetPath or
 * File_Exists.
 */
#include "runtime/file.h"

#include <chrono>
#include <cstring>

#include "platform/clock.h"
#include "platform/process.h"
#include "runtime/winhelpr.h"

static const char FileTag[] = "file.cpp";

// With the default 20 attempts and a 100 ms wait after each failed open, a locked file is waited
// for about 2 s before File_Open gives up.
static const int DEFAULT_ATTEMPTS = 20;
static const int RETRY_WAIT_MS = 100;
static const int PRINT_BUFFER_SIZE = 4096;

CLASS_HANDLE_FIRST(File);

// ---- Helpers ----

static void setInfo(File* file, const PlatformFileInfo* status) {
    file->info.size = status->size;
    file->info.modified = status->modified;
    // Only the folder and read-only attributes are kept.
    file->info.attributes = (status->isFolder ? FILE_ATTRIBUTE_FOLDER : 0) |
                            (status->isReadOnly ? FILE_ATTRIBUTE_READONLY : 0);
}

static int readStatus(File* file, const char* path, int* error) {
    PlatformFileInfo status;
    if (!Platform_PathStatus(path, &status, error)) return 0;
    setInfo(file, &status);
    return 1;
}

// A path that does not fit is refused: a cut path would name another file.
static int storePath(File* file, const char* path) {
    // The path must leave room for its terminator, so 319 characters is the longest accepted.
    if ((int)strlen(path) >= FILE_PATH_SIZE) {
        Debug_Print("Path is longer than %d characters [%s]\n", FILE_PATH_SIZE - 1, path);
        return 0;
    }
    memcpy(file->path, path, strlen(path) + 1);
    return 1;
}

static int refuseWhileOpen(File* file, const char* path) {
    // Returns 1, meaning refuse, only when a descriptor is already open.
    if (file->descriptor == PLATFORM_FILE_NONE) return 0;
    Debug_Print("Previous file [%s] must be closed before opening [%s]\n", file->path, path);
    return 1;
}

static PlatformLockKind lockKind(int mode) {
    // Either sharing bit gives a shared lock; a mode with neither takes the file exclusively.
    return (mode & (FILE_MODE_SHARE_READ | FILE_MODE_SHARE_WRITE)) ? PLATFORM_LOCK_SHARED
                                                                   : PLATFORM_LOCK_EXCLUSIVE;
}

static int writeOnly(int mode) {
    return (mode & (FILE_MODE_READ | FILE_MODE_WRITE)) == FILE_MODE_WRITE;
}

// Opens, takes the sharing lock, then places the position: at the end with
// FILE_MODE_END; a file opened only for writing is cut there, which empties it
// unless it was moved to its end.
static int openLocked(File* file, int flags, int* error) {
    PlatformFile descriptor;
    if (!Platform_FileOpen(file->path, flags, &descriptor, error)) return 0;
    int64_t position = 0;
    PlatformFileInfo status;
    // The steps short-circuit in order. The lock comes before the seek and the cut, so a file that
    // another opener of this module holds is never truncated, and the status comes last so the
    // cached size reflects any cut. Without FILE_MODE_END the position stays 0, so a write-only
    // open cuts the file to zero bytes.
    int ready = Platform_FileLock(descriptor, lockKind(file->mode), error) &&
                (!(file->mode & FILE_MODE_END) ||
                 Platform_FileSeek(descriptor, 0, PLATFORM_SEEK_END, &position, error)) &&
                (!writeOnly(file->mode) || Platform_FileTruncate(descriptor, position, error)) &&
                Platform_FileStatus(descriptor, &status, error);
    if (!ready) {
        // After any failed step the descriptor is closed here, so file->descriptor stays
        // PLATFORM_FILE_NONE and *error holds the code of the step that failed.
        Platform_FileClose(&descriptor);
        return 0;
    }
    setInfo(file, &status);
    file->descriptor = descriptor;
    return 1;
}

static int platformFlags(int mode) {
    // The text, end and sharing bits do not reach the platform open; they act through openLocked.
    return (mode & FILE_MODE_READ ? PLATFORM_OPEN_READ : 0) |
           (mode & FILE_MODE_WRITE ? PLATFORM_OPEN_WRITE : 0);
}

// ---- Create and delete ----

int File_Create(File** file) {
    CHECK_POINTER(file);
    File* created = MEMORY_NEW(File);
    created->ClassHandle = FileTag;
    // New records try an open 20 times and create missing folders unless configured otherwise.
    created->attempts = DEFAULT_ATTEMPTS;
    created->createFolders = 1;
    created->descriptor = PLATFORM_FILE_NONE;
    *file = created;
    return 1;
}

void File_Delete(File** file) {
    CHECK_POINTER(file);
    File* gone = *file;
    CHECK_HANDLE(gone, FileTag);
    if (gone->descriptor != PLATFORM_FILE_NONE) {
        Debug_Print("File not properly closed on delete [%s]\n", gone->path);
        // A record deleted while still open is closed first.
        File_Close(gone);
    }
    if (gone->printBuffer)
        gone->printBuffer = (char*)MEMORY_FREE(gone->printBuffer, gone->printSize);
    *file = (File*)MEMORY_FREE(gone, sizeof(File));
}

// ---- Configure ----

int File_SetAttempts(File* file, int attempts) {
    CHECK_HANDLE(file, FileTag);
    // Values below 1 become 1, so File_Open always makes at least one attempt.
    file->attempts = attempts < 1 ? 1 : attempts;
    return 1;
}

int File_SetCreateFolders(File* file, int on) {
    CHECK_HANDLE(file, FileTag);
    file->createFolders = on ? 1 : 0;
    return 1;
}

int File_SetVerbose(File* file, int on) {
    CHECK_HANDLE(file, FileTag);
    file->verbose = on ? 1 : 0;
    return 1;
}

int File_SetPath(File* file, const char* path) {
    CHECK_HANDLE(file, FileTag);
    CHECK_POINTER(path);
    // The path is stored even when it does not exist; the result is then 0 and the cached
    // information stays as it was.
    if (refuseWhileOpen(file, path) || !storePath(file, path)) return 0;
    return readStatus(file, file->path, nullptr);
}

// ---- Operate ----

int File_Open(File* file, const char* path, int mode) {
    CHECK_HANDLE(file, FileTag);
    CHECK_POINTER(path);
    if (refuseWhileOpen(file, path)) return 0;
    // A mode with neither read nor write is refused before the path is stored.
    if (!(mode & (FILE_MODE_READ | FILE_MODE_WRITE))) {
        Debug_Print("Unknown mode [%d]\n", mode);
        return 0;
    }
    if (!storePath(file, path)) return 0;
    // The mode is stored before opening because openLocked reads its lock, end and write-only bits
    // from file->mode.
    file->mode = mode;
    int flags = platformFlags(mode);
    int error = 0;
    for (int attempt = 0; attempt < file->attempts; attempt++) {
        // An existing file is opened; a failure, such as another opener holding the lock, waits
        // 100 ms and tries again, and when attempts exceed 1 the wait happens after the last
        // attempt too.
        if (readStatus(file, file->path, &error)) {
            if (openLocked(file, flags, &error)) return 1;
            if (file->attempts > 1) Platform_SleepMs(RETRY_WAIT_MS);
            continue;
        }
        if (!(mode & FILE_MODE_WRITE)) continue; // nothing to read: the attempt fails
        // Folders are made only when the file is missing on the first attempt.
        if (attempt == 0 && file->createFolders) Path_CreateFolders(file->path, 1, 0);
        // Creation is tried only once: a failure ends the loop instead of retrying, and the logged
        // flags then include the create bit.
        flags |= PLATFORM_OPEN_CREATE;
        if (openLocked(file, flags, &error)) return 1;
        break;
    }
    Debug_Print("Unable to open file [%s][%.8X](%d : %.8X)\n", file->path, flags, error, error);
    return 0;
}

int File_Close(File* file) {
    CHECK_HANDLE(file, FileTag);
    // Closing a record that is not open counts as success.
    if (file->descriptor == PLATFORM_FILE_NONE) return 1;
    if (Platform_FileClose(&file->descriptor)) return 1;
    int error = Platform_LastError();
    Debug_Print("Unable to close file [%s](%d : %.8X)\n", file->path, error, error);
    return 0;
}

int File_Seek(File* file, int64_t offset, FileOrigin origin) {
    CHECK_HANDLE(file, FileTag);
    if (file->descriptor == PLATFORM_FILE_NONE) {
        Debug_Print("No file handle is open - cannot seek\n");
        return 0;
    }
    // Any origin other than end or current is treated as the start.
    PlatformSeekOrigin from = origin == FILE_ORIGIN_END       ? PLATFORM_SEEK_END
                              : origin == FILE_ORIGIN_CURRENT ? PLATFORM_SEEK_CURRENT
                                                              : PLATFORM_SEEK_START;
    int error = 0;
    if (Platform_FileSeek(file->descriptor, offset, from, nullptr, &error)) return 1;
    Debug_Print("Failed to seek [%s] (%d:%I64d) (%d)\n", file->path, (int)origin, offset, error);
    return 0;
}

int File_SeekStart(File* file, int64_t offset) {
    return File_Seek(file, offset, FILE_ORIGIN_START);
}

int File_SeekEnd(File* file, int64_t offset) {
    return File_Seek(file, offset, FILE_ORIGIN_END);
}

int File_Truncate(File* file) {
    CHECK_HANDLE(file, FileTag);
    if (file->descriptor == PLATFORM_FILE_NONE) {
        Debug_Print("No file handle is open - cannot truncate\n");
        return 0;
    }
    int64_t position = 0;
    int error = 0;
    // The cut is at the current position, so File_SeekStart(file, 100) followed by File_Truncate
    // leaves 100 bytes.
    if (Platform_FileTell(file->descriptor, &position, &error) &&
        Platform_FileTruncate(file->descriptor, position, &error))
        return 1;
    Debug_Print("Unable to truncate file [%s] [%I64d] [%d:%.8X]\n", file->path, position, error,
                error);
    return 0;
}

int File_Flush(File* file) {
    CHECK_HANDLE(file, FileTag);
    if (file->descriptor == PLATFORM_FILE_NONE) {
        Debug_Print("No file handle is open - cannot flush\n");
        return 0;
    }
    if (Platform_FileSync(file->descriptor)) return 1;
    int error = Platform_LastError();
    Debug_Print("Unable to flush file [%s] [%d:%.8X]\n", file->path, error, error);
    return 0;
}

static int openForOffsets(File* file, const char* what) {
    if (file->descriptor != PLATFORM_FILE_NONE) return 1;
    Debug_Print("No file handle is open - cannot %s\n", what);
    return 0;
}

int File_ReadAt(File* file, int64_t offset, void* buffer, int64_t count, int64_t* done) {
    CHECK_HANDLE(file, FileTag);
    CHECK_POINTER(buffer);
    CHECK_POINTER(done);
    *done = 0;
    if (!openForOffsets(file, "read") || offset < 0 || count < 0) return 0;
    size_t moved = 0;
    int error = 0;
    if (!Platform_FileReadAt(file->descriptor, offset, buffer, (size_t)count, &moved, &error))
        return 0;
    *done = (int64_t)moved;
    // At the end of the file a read with a positive count moves nothing and returns 0; a count of
    // 0 returns 1.
    return moved > 0 || count == 0;
}

int File_WriteAt(File* file, int64_t offset, const void* bytes, int64_t count, int64_t* done,
                 int* error) {
    CHECK_HANDLE(file, FileTag);
    CHECK_POINTER(bytes);
    CHECK_POINTER(done);
    CHECK_POINTER(error);
    *done = 0;
    *error = 0;
    if (!openForOffsets(file, "write") || offset < 0 || count < 0) return 0;
    size_t moved = 0;
    int ok = Platform_FileWriteAt(file->descriptor, offset, bytes, (size_t)count, &moved, error);
    *done = (int64_t)moved;
    // A short write returns 0, with *done telling how much got through.
    return ok && *done == count;
}

int File_Reserve(File* file, int64_t length, int* error) {
    CHECK_HANDLE(file, FileTag);
    CHECK_POINTER(error);
    *error = 0;
    if (!openForOffsets(file, "reserve") || length < 0) return 0;
    // When reserving blocks fails, a file that is already long enough counts as success; otherwise
    // the file is extended by truncating it to length. That step's own error code is not passed
    // on, so *error keeps the code from the reservation.
    if (Platform_FileAllocate(file->descriptor, length, error)) return 1;
    // Without reserved blocks, a file extended to its length still reads as zeros.
    PlatformFileInfo info;
    if (Platform_FileStatus(file->descriptor, &info, nullptr) && info.size >= length) return 1;
    int cutError = 0;
    return Platform_FileTruncate(file->descriptor, length, &cutError) ? 1 : 0;
}

int File_SetLength(File* file, int64_t length, int* error) {
    CHECK_HANDLE(file, FileTag);
    CHECK_POINTER(error);
    *error = 0;
    if (!openForOffsets(file, "set the length") || length < 0) return 0;
    // The platform truncate both cuts and extends here.
    return Platform_FileTruncate(file->descriptor, length, error);
}

int File_Read(File* file, void* buffer, int count, int* done) {
    CHECK_HANDLE(file, FileTag);
    CHECK_POINTER(buffer);
    if (count < 0) FATAL("Negative read count [%d]\n", count);
    if (done) *done = 0;
    if (file->descriptor == PLATFORM_FILE_NONE) {
        Debug_Print("File not opened for read [%s](%d)\n", file->path, count);
        return 0;
    }
    int total = 0;
    // A platform read may return fewer bytes than asked, so reading repeats until count is
    // reached, the file ends or a call fails: with 100 asked and 40 left, it gets 40, then 0, and
    // returns 1 with *done 40.
    while (total < count) {
        size_t got = 0;
        if (!Platform_FileRead(file->descriptor, (char*)buffer + total, (size_t)(count - total),
                               &got)) {
            int error = Platform_LastError();
            Debug_Print("Failed on File_Read [%s] %d (%d)\n", file->path, count, error);
            if (done) *done = total;
            return 0;
        }
        if (got == 0) break; // the end of the file
        total += (int)got;
    }
    if (done) *done = total;
    // A count of 0 reads nothing and therefore returns 0.
    return total > 0 ? 1 : 0;
}

int File_Write(File* file, const void* bytes, int count, int* done) {
    CHECK_HANDLE(file, FileTag);
    CHECK_POINTER(bytes);
    if (count < 0) FATAL("Negative write count [%d]\n", count);
    if (done) *done = 0;
    if (file->descriptor == PLATFORM_FILE_NONE) {
        Debug_Print("File not opened for write [%s](%d)\n", file->path, count);
        return 0;
    }
    size_t written = 0;
    int complete = Platform_FileWrite(file->descriptor, bytes, (size_t)count, &written);
    // The system error is taken right after the write, before any logging.
    int error = Platform_LastError();
    if (done) *done = (int)written;
    if (complete) return 1;
    // Nothing written is a failure worth a line; a short write is the caller's to report.
    if (written == 0) Debug_Print("Failed on File_Write [%s] %d (%d)\n", file->path, count, error);
    return 0;
}

int File_PrintList(File* file, const char* format, const FormatArg* args, int count) {
    CHECK_HANDLE(file, FileTag);
    CHECK_POINTER(format);
    if (file->descriptor == PLATFORM_FILE_NONE) {
        Debug_Print("File not opened for print [%s](%s)\n", file->path, format);
        return 0;
    }
    if (!file->printBuffer) {
        // The buffer is made on the first print, reused by later prints and freed by File_Delete.
        file->printBuffer = (char*)MEMORY_ALLOC(PRINT_BUFFER_SIZE);
        file->printSize = PRINT_BUFFER_SIZE;
    }
    int length = String_FormatList(file->printBuffer, file->printSize, format, args, count);
    size_t written = 0;
    // The formatted length is written in one call; a failure is logged only in verbose mode.
    if (Platform_FileWrite(file->descriptor, file->printBuffer, (size_t)length, &written)) return 1;
    int error = Platform_LastError();
    if (file->verbose) Debug_Print("Failed on write [%s](%d)\n", file->path, error);
    return 0;
}

int File_Erase(File* file, const char* path) {
    CHECK_HANDLE(file, FileTag);
    CHECK_POINTER(path);
    PlatformFileInfo status;
    // The status decides between removing a folder and deleting a file; a path that cannot be
    // examined is not erased.
    if (!Platform_PathStatus(path, &status, nullptr)) {
        Debug_Print("Unable to get info to erase [%s]\n", path);
        return 0;
    }
    int error = 0;
    if (status.isFolder) {
        if (Platform_FolderRemove(path, &error)) return 1;
        Debug_Print("Unable to erase directory [%s] [%d:%.8X]\n", path, error, error);
        return 0;
    }
    if (Platform_FileDelete(path, &error)) return 1;
    Debug_Print("Unable to erase file [%s] [%d:%.8X]\n", path, error, error);
    return 0;
}

int File_SetExecutable(File* file, const char* path) {
    CHECK_HANDLE(file, FileTag);
    CHECK_POINTER(path);
    int error = 0;
    if (Platform_PathSetExecutable(path, &error)) return 1;
    Debug_Print("Unable to make executable [%s] [%d:%.8X]\n", path, error, error);
    return 0;
}

int File_Rename(File* file, const char* oldPath, const char* newPath) {
    CHECK_HANDLE(file, FileTag);
    CHECK_POINTER(oldPath);
    CHECK_POINTER(newPath);
    int error = 0;
    if (Platform_PathRename(oldPath, newPath, &error)) return 1;
    Debug_Print("Unable to rename file [%s] to [%s] [%d:%.8X]\n", oldPath, newPath, error, error);
    return 0;
}

// ---- Query ----

int File_IsOpen(File* file) {
    CHECK_HANDLE(file, FileTag);
    return file->descriptor != PLATFORM_FILE_NONE ? 1 : 0;
}

int File_Exists(File* file, const char* path) {
    CHECK_HANDLE(file, FileTag);
    CHECK_POINTER(path);
    // The information is read from the given path, which need not be the stored one, so afterwards
    // it can describe a file other than file->path.
    return readStatus(file, path, nullptr);
}

int File_Tell(File* file, int64_t* position) {
    CHECK_HANDLE(file, FileTag);
    CHECK_POINTER(position);
    *position = 0;
    if (file->descriptor == PLATFORM_FILE_NONE) {
        Debug_Print("No file handle is open - cannot tell\n");
        return 0;
    }
    if (Platform_FileTell(file->descriptor, position, nullptr)) return 1;
    *position = 0;
    return 0;
}

int File_GetSize(File* file, int64_t* size) {
    CHECK_HANDLE(file, FileTag);
    CHECK_POINTER(size);
    *size = file->info.size;
    return 1;
}

int File_GetTime(File* file, int* stamp) {
    CHECK_HANDLE(file, FileTag);
    CHECK_POINTER(stamp);
    using namespace std::chrono;
    sys_seconds moment{seconds{file->info.modified}};
    // floor rounds toward earlier days, so a time before 1970 still splits into a day and a
    // non-negative time of day.
    sys_days day = floor<days>(moment);
    year_month_day date{day};
    // The month is passed counting from 0 and the year as years since 1900: modified 90061 is
    // 1970-01-02 01:01:01, which gives hour 1, minute 1, month 0, day 2 and year 70.
    hh_mm_ss<seconds> time{moment - day};
    *stamp = Time_ToMinutes((int)time.hours().count(), (int)time.minutes().count(),
                            (int)(unsigned)date.month() - 1, (int)(unsigned)date.day(),
                            (int)date.year() - 1900);
    return 1;
}
