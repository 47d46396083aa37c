/*
 * Maps the platform file and path calls onto POSIX descriptors. Most calls retry on EINTR and
 * report errno through an optional error pointer via fail. Moves without replacement try renameat2
 * first, then a hard link, then a copy across file systems. Replacing renames sync the folder, so
 * the new entry is on disk. Locks never block, and their failure is recognised by
 * Platform_ErrorIsLocked.
 */
#include "platform/file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

// The error pointer may be null. The return of 0 lets callers write return fail(error).
static int fail(int* error) {
    if (error) *error = errno;
    return 0;
}

static void fillInfo(const struct stat* status, PlatformFileInfo* info) {
    if (!info) return;
    info->size = (int64_t)status->st_size;
    info->modified = (int64_t)status->st_mtim.tv_sec;
    info->isFolder = S_ISDIR(status->st_mode) ? 1 : 0;
    // Read-only is judged by the owner's write bit alone.
    info->isReadOnly = (status->st_mode & S_IWUSR) ? 0 : 1;
}

static int openFlags(int flags) {
    // Close-on-exec is always set. Flags with neither read nor write open the file read-only.
    int mode = O_CLOEXEC;
    if ((flags & PLATFORM_OPEN_READ) && (flags & PLATFORM_OPEN_WRITE))
        mode |= O_RDWR;
    else if (flags & PLATFORM_OPEN_WRITE)
        mode |= O_WRONLY;
    else
        mode |= O_RDONLY;
    if (flags & PLATFORM_OPEN_CREATE) mode |= O_CREAT;
    if (flags & PLATFORM_OPEN_TRUNCATE) mode |= O_TRUNC;
    if (flags & PLATFORM_OPEN_APPEND) mode |= O_APPEND;
    return mode;
}

int Platform_FileOpen(const char* path, int flags, PlatformFile* out, int* error) {
    *out = PLATFORM_FILE_NONE;
    int fd;
    do {
        // The 0644 mode only matters when the call creates the file.
        fd = open(path, openFlags(flags), 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(error);
    // A read-only open of a folder succeeds here but is never a file.
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        close(fd);
        if (error) *error = EISDIR;
        return 0;
    }
    *out = fd;
    return 1;
}

int Platform_FileClose(PlatformFile* file) {
    // Closing PLATFORM_FILE_NONE succeeds. The handle is reset even when close fails.
    if (*file == PLATFORM_FILE_NONE) return 1;
    int result = close((int)*file);
    *file = PLATFORM_FILE_NONE;
    return result == 0 ? 1 : 0;
}

// Partial writes are continued until all bytes are written, an error occurs, or a write makes no
// progress. *written reports the bytes done, and success needs every byte written.
int Platform_FileWrite(PlatformFile file, const void* data, size_t length, size_t* written) {
    const char* cursor = (const char*)data;
    size_t done = 0;
    while (done < length) {
        ssize_t result = write((int)file, cursor + done, length - done);
        if (result < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (result == 0) break;
        done += (size_t)result;
    }
    if (written) *written = done;
    return done == length ? 1 : 0;
}

// A single read that may return fewer bytes than asked. At the end of the file it succeeds with 0
// bytes read.
int Platform_FileRead(PlatformFile file, void* data, size_t length, size_t* read_) {
    ssize_t result;
    do {
        result = read((int)file, data, length);
    } while (result < 0 && errno == EINTR);
    if (read_) *read_ = result > 0 ? (size_t)result : 0;
    return result >= 0 ? 1 : 0;
}

// pwrite leaves the file position alone. A write that makes no progress is reported as ENOSPC.
int Platform_FileWriteAt(PlatformFile file, int64_t offset, const void* data, size_t length,
                         size_t* written, int* error) {
    const char* cursor = (const char*)data;
    size_t done = 0;
    int result = 1;
    while (done < length) {
        ssize_t count = pwrite((int)file, cursor + done, length - done, (off_t)offset + done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            if (count == 0) errno = ENOSPC;
            result = fail(error);
            break;
        }
        done += (size_t)count;
    }
    if (written) *written = done;
    return result;
}

// A short count at the end of the file still succeeds, so callers compare *read_ with length.
int Platform_FileReadAt(PlatformFile file, int64_t offset, void* data, size_t length, size_t* read_,
                        int* error) {
    char* cursor = (char*)data;
    size_t done = 0;
    int result = 1;
    while (done < length) {
        ssize_t count = pread((int)file, cursor + done, length - done, (off_t)offset + done);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            result = fail(error);
            break;
        }
        if (count == 0) break; // the end of the file
        done += (size_t)count;
    }
    if (read_) *read_ = done;
    return result;
}

int Platform_FileSeek(PlatformFile file, int64_t offset, PlatformSeekOrigin origin,
                      int64_t* position, int* error) {
    int whence = origin == PLATFORM_SEEK_END       ? SEEK_END
                 : origin == PLATFORM_SEEK_CURRENT ? SEEK_CUR
                                                   : SEEK_SET;
    off_t result = lseek((int)file, (off_t)offset, whence);
    if (result < 0) return fail(error);
    if (position) *position = (int64_t)result;
    return 1;
}

int Platform_FileTell(PlatformFile file, int64_t* position, int* error) {
    return Platform_FileSeek(file, 0, PLATFORM_SEEK_CURRENT, position, error);
}

int Platform_FileTruncate(PlatformFile file, int64_t size, int* error) {
    int result;
    do {
        result = ftruncate((int)file, (off_t)size);
    } while (result < 0 && errno == EINTR);
    return result == 0 ? 1 : fail(error);
}

int Platform_FileAllocate(PlatformFile file, int64_t size, int* error) {
    // Sizes of zero or less allocate nothing and succeed.
    if (size <= 0) return 1;
    int result;
    do {
        // posix_fallocate returns its error number instead of setting errno, so EINTR is tested on
        // the result.
        result = posix_fallocate((int)file, 0, (off_t)size);
    } while (result == EINTR);
    if (result == 0) return 1;
    if (error) *error = result; // returned, not left in errno
    return 0;
}

int Platform_FileSync(PlatformFile file) {
    return fdatasync((int)file) == 0 ? 1 : 0;
}

int Platform_FileLock(PlatformFile file, PlatformLockKind kind, int* error) {
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting.
    int operation = (kind == PLATFORM_LOCK_SHARED ? LOCK_SH : LOCK_EX) | LOCK_NB;
    int result;
    do {
        result = flock((int)file, operation);
    } while (result < 0 && errno == EINTR);
    return result == 0 ? 1 : fail(error);
}

int Platform_FileUnlock(PlatformFile file) {
    return flock((int)file, LOCK_UN) == 0 ? 1 : 0;
}

int Platform_FileStatus(PlatformFile file, PlatformFileInfo* info, int* error) {
    struct stat status;
    if (fstat((int)file, &status) != 0) return fail(error);
    fillInfo(&status, info);
    return 1;
}

int Platform_ErrorIsLocked(int error) {
    // Both codes are checked because they may differ between systems.
    return error == EWOULDBLOCK || error == EAGAIN;
}

int Platform_PathStatus(const char* path, PlatformFileInfo* info, int* error) {
    struct stat status;
    if (stat(path, &status) != 0) return fail(error);
    fillInfo(&status, info);
    return 1;
}

int Platform_PathIsLink(const char* path) {
    struct stat status;
    // lstat does not follow the link, so a link to a missing file still counts.
    return lstat(path, &status) == 0 && S_ISLNK(status.st_mode);
}

// ---- Moving without replacing ----

static int copyContent(int from, int to) {
    char block[65536];
    for (;;) {
        ssize_t count = read(from, block, sizeof block);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return 0;
        if (count == 0) return 1;
        size_t written;
        // Platform_FileWrite can stop without setting errno. Since copyAcross clears errno first,
        // such a stop is reported as ENOSPC.
        if (!Platform_FileWrite(to, block, (size_t)count, &written)) {
            if (errno == 0) errno = ENOSPC;
            return 0;
        }
    }
}

// Across file systems a file is copied under the new name (created only when
// absent), with its permissions and times, and the old one removed after the
// copy is on disk. A failed copy leaves the old file and removes the new one.
static int copyAcross(const char* from, const char* to) {
    int source = open(from, O_RDONLY | O_CLOEXEC);
    if (source < 0) return 0;
    struct stat status;
    int statusRead = fstat(source, &status) == 0;
    if (!statusRead || !S_ISREG(status.st_mode)) {
        // A source that is not a regular file reports EXDEV, the error that led here. A failed
        // fstat keeps its own errno.
        int saved = statusRead ? EXDEV : errno; // only files are copied across
        close(source);
        errno = saved;
        return 0;
    }
    // O_EXCL keeps an existing target from being replaced. Only the permission bits are copied.
    int target = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, status.st_mode & 07777);
    if (target < 0) {
        int saved = errno;
        close(source);
        errno = saved;
        return 0;
    }
    errno = 0;
    struct timespec times[2] = {status.st_atim, status.st_mtim};
    // The content is synced before the old name is removed. The times are set last, because the
    // writes would change them.
    int copied = copyContent(source, target) && fsync(target) == 0 && futimens(target, times) == 0;
    int saved = errno;
    close(source);
    // A close error counts only when everything before it succeeded, so the first error is the one
    // reported.
    if (close(target) != 0 && copied) {
        copied = 0;
        saved = errno;
    }
    if (copied && unlink(from) == 0) return 1;
    if (copied) saved = errno;
    // Any failure removes the new copy and leaves the source in place.
    unlink(to);
    errno = saved;
    return 0;
}

// For file systems that do not offer the no-replace flag: a hard link never
// replaces its target. Folders cannot be linked; for them the check and the
// move are two steps.
static int moveWithoutFlag(const char* from, const char* to) {
    // link fails with EEXIST if the target exists. Once linked, the old name is removed; if that
    // fails, the link is undone.
    if (link(from, to) == 0) {
        if (unlink(from) == 0) return 1;
        int saved = errno;
        unlink(to);
        errno = saved;
        return 0;
    }
    // EXDEV is passed back for the caller to copy instead. For other failures, such as folders
    // that cannot be linked, the target is checked and then renamed in two steps.
    if (errno == EEXIST || errno == EXDEV || errno == ENOENT) return 0;
    struct stat status;
    if (lstat(to, &status) == 0) {
        errno = EEXIST;
        return 0;
    }
    return rename(from, to) == 0;
}

int Platform_PathRename(const char* from, const char* to, int* error) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 1;
    int moved = 0;
    // These errors mean the file system does not support the no-replace flag.
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
        moved = moveWithoutFlag(from, to);
    // EXDEV may come from either renameat2 or the link attempt.
    if (!moved && errno == EXDEV) moved = copyAcross(from, to);
    return moved ? 1 : fail(error);
}

// The folder entry of a rename survives a crash only once the folder is synced.
static int syncFolderOf(const char* path) {
    const char* slash = strrchr(path, '/');
    // The folder keeps its trailing slash: "a/b/c" gives "a/b/" and "/x" gives "/". A bare name
    // uses ".".
    std::string folder = slash ? std::string(path, (size_t)(slash - path + 1)) : std::string(".");
    int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return 0;
    int synced = fsync(descriptor) == 0;
    close(descriptor);
    return synced;
}

int Platform_PathReplace(const char* from, const char* to, int* error) {
    if (rename(from, to) != 0) return fail(error);
    // If the folder sync fails, 0 is returned even though the rename has already happened.
    return syncFolderOf(to) ? 1 : fail(error);
}

int Platform_PathSetExecutable(const char* path, int* error) {
    struct stat status;
    if (stat(path, &status) != 0) return fail(error);
    mode_t mode = status.st_mode;
    // Execute is granted only to the classes that can read, so 0640 becomes 0750.
    if (mode & S_IRUSR) mode |= S_IXUSR;
    if (mode & S_IRGRP) mode |= S_IXGRP;
    if (mode & S_IROTH) mode |= S_IXOTH;
    return chmod(path, mode & 07777) == 0 ? 1 : fail(error);
}

int Platform_FileDelete(const char* path, int* error) {
    return unlink(path) == 0 ? 1 : fail(error);
}

int Platform_FolderRemove(const char* path, int* error) {
    return rmdir(path) == 0 ? 1 : fail(error);
}

PlatformFolderResult Platform_FolderCreate(const char* path, int mode, int* error) {
    if (mkdir(path, (mode_t)mode) == 0) return PLATFORM_FOLDER_CREATED;
    int saved = errno;
    struct stat status;
    // An existing folder counts as EXISTED. An existing non-folder under that name fails with
    // EEXIST.
    if (saved == EEXIST && stat(path, &status) == 0 && S_ISDIR(status.st_mode))
        return PLATFORM_FOLDER_EXISTED;
    if (error) *error = saved;
    return PLATFORM_FOLDER_FAILED;
}

int Platform_FreeSpace(const char* path, uint64_t* available, uint64_t* total, int* error) {
    struct statvfs space;
    if (statvfs(path, &space) != 0) return fail(error);
    // f_bavail counts the blocks free to unprivileged users, and both counts are scaled by the
    // fragment size f_frsize.
    if (available) *available = (uint64_t)space.f_bavail * space.f_frsize;
    if (total) *total = (uint64_t)space.f_blocks * space.f_frsize;
    return 1;
}
