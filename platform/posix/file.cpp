#include "platform/file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

int Platform_FileOpen(const char* path, int flags, PlatformFile* out, int* error) {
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
    int fd;
    do {
        fd = open(path, mode, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (error) *error = errno;
        *out = PLATFORM_FILE_NONE;
        return 0;
    }
    *out = fd;
    return 1;
}

int Platform_FileClose(PlatformFile* file) {
    if (*file == PLATFORM_FILE_NONE) return 1;
    int result = close((int)*file);
    *file = PLATFORM_FILE_NONE;
    return result == 0 ? 1 : 0;
}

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

int Platform_FileRead(PlatformFile file, void* data, size_t length, size_t* read_) {
    ssize_t result;
    do {
        result = read((int)file, data, length);
    } while (result < 0 && errno == EINTR);
    if (read_) *read_ = result > 0 ? (size_t)result : 0;
    return result >= 0 ? 1 : 0;
}

int Platform_FileSync(PlatformFile file) {
    return fdatasync((int)file) == 0 ? 1 : 0;
}
