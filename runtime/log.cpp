/*
 * Writes time-stamped lines to files named from a prefix plus the current hour, day, week or
 * month. Log_WriteList picks the file with followDate and formats into `scratch` with formatLine.
 * appendLine then copies the line into `buffer`, and flushLocked appends the buffer through
 * writeToFile, which puts a "#Date:"/"#Fields:" header first when headerNeeded is set. Each setter
 * that changes naming, time zone, fields or buffer size flushes first, so buffered lines land
 * under the settings they were written with. The static helpers expect `lock` to be held by their
 * caller.
 */
#include "runtime/log.h"

#include <atomic>
#include <cstring>

#include "platform/clock.h"
#include "platform/file.h"
#include "runtime/vela-core.h"

static const char LogTag[] = "log.cpp";

enum {
    FIELDS_SIZE = 1024,
    PREFIX_SIZE = 320,
    // Room for the prefix plus the date part that fileNameFor appends.
    NAME_SIZE = PREFIX_SIZE + 32,
    // Room kept free after a line, so the next line of the limit always fits.
    FLUSH_RESERVE = LOG_LINE_LIMIT + 100,
    // Lines are formatted here first: far longer than the limit, so a long
    // line is measured and cut here rather than overrunning the formatter.
    SCRATCH_SIZE = 8 * LOG_LINE_LIMIT,
    MAX_BUFFER_SIZE = 64 * 1024 * 1024,
};

struct Log {
    const char* ClassHandle;
    Mutex* lock;
    int period;
    int enabled; // read without the lock by Log_WriteList's quick check
    int utc;
    int headerNeeded;
    // Set when a line enters an empty buffer, so it dates the first line the next flush writes.
    PlatformTime oldestPending; // time of the first line not yet in a file
    int cutReported;
    // Cleared by a successful write or a new file name, so one report covers a run of failures.
    int fileFailureReported;
    char fields[FIELDS_SIZE];
    char prefix[PREFIX_SIZE];
    char fileName[NAME_SIZE];
    char* buffer;
    int bufferSize;
    int bufferUsed;
    char scratch[SCRATCH_SIZE];
};
CLASS_HANDLE_FIRST(Log);

static int isEnabled(Log* log) {
    return std::atomic_ref<int>(log->enabled).load(std::memory_order_acquire);
}

static void currentTime(const Log* log, PlatformTime* now) {
    if (log->utc)
        Platform_UtcTime(now);
    else
        Platform_LocalTime(now);
}

static void fileNameFor(const Log* log, const PlatformTime* t, char* name, int size) {
    // Subtracting 2000 gives two-digit years. Hourly names leave the hour unpadded, so hour 9
    // gives "h9" while day 9 gives "d09". Weekly names count seven-day blocks of yday from 1, so
    // yday 13 gives "w02".
    int year = t->year - 2000;
    switch (log->period) {
    case LOG_HOURLY:
        String_Format(name, size, "%sy%.2d m%.2d d%.2d h%d.log", log->prefix, year, t->month,
                      t->day, t->hour);
        break;
    case LOG_WEEKLY:
        String_Format(name, size, "%sy%.2d w%.2d.log", log->prefix, year, t->yday / 7 + 1);
        break;
    case LOG_MONTHLY:
        String_Format(name, size, "%sy%.2d m%.2d.log", log->prefix, year, t->month);
        break;
    default:
        String_Format(name, size, "%sy%.2d m%.2d d%.2d.log", log->prefix, year, t->month, t->day);
        break;
    }
}

// The "#Date:" of a file is the time of the first line that follows it, so a
// file flushed after the date moved on still names its own day.
static int writeHeader(Log* log, PlatformFile file) {
    const PlatformTime& first = log->oldestPending;
    // The 96 bytes beyond the fields cover the whole date line plus the "#Fields: Date Time " text
    // and newline.
    char header[FIELDS_SIZE + 96];
    int length =
        String_Format(header, sizeof(header), "#Date: %.4d-%.2d-%.2d %.2d:%.2d:%.2d\n", first.year,
                      first.month, first.day, first.hour, first.minute, first.second);
    length += String_Format(header + length, (int)sizeof(header) - length,
                            "#Fields: Date Time %s\n", log->fields);
    return Platform_FileWrite(file, header, (size_t)length, nullptr);
}

// Appends to the current file. A file that cannot be written is reported
// once, and its lines are dropped, until a write succeeds or the file changes.
static void writeToFile(Log* log, const char* data, int length) {
    // Nothing is written before the first line has set a file name, and a disabled log drops what
    // it is handed.
    if (length <= 0 || !log->enabled || !log->fileName[0]) return;
    PlatformFile file = PLATFORM_FILE_NONE;
    int error = 0;
    if (!Platform_FileOpen(log->fileName,
                           PLATFORM_OPEN_WRITE | PLATFORM_OPEN_CREATE | PLATFORM_OPEN_APPEND, &file,
                           &error)) {
        if (!log->fileFailureReported)
            Debug_Print("Unable to open log file (%s), error %d: its lines are dropped\n",
                        log->fileName, error);
        log->fileFailureReported = 1;
        return;
    }
    int written = 1;
    // headerNeeded clears only once the header is written, so a file that failed gets its header
    // with the next batch that gets through.
    if (log->headerNeeded) {
        written = writeHeader(log, file);
        if (written) log->headerNeeded = 0;
    }
    if (written) written = Platform_FileWrite(file, data, (size_t)length, nullptr);
    Platform_FileClose(&file);
    if (!written && !log->fileFailureReported)
        Debug_Print("Unable to write log file (%s): its lines are dropped\n", log->fileName);
    log->fileFailureReported = !written;
}

static void flushLocked(Log* log) {
    if (log->bufferUsed == 0) return;
    writeToFile(log, log->buffer, log->bufferUsed);
    // Cleared even when writeToFile dropped the data, so failed lines are never retried.
    log->bufferUsed = 0;
}

static int bufferRoom(const Log* log) {
    return log->bufferSize - log->bufferUsed;
}

static void appendLine(Log* log, const PlatformTime* now, const char* line, int length) {
    // A line that does not fit flushes the buffer, then the check repeats. Only a buffer smaller
    // than the line, such as size 0, still lacks room, and then the line goes straight to the
    // file.
    if (bufferRoom(log) < length) flushLocked(log);
    if (log->bufferUsed == 0) log->oldestPending = *now;
    if (bufferRoom(log) < length) {
        writeToFile(log, line, length);
        return;
    }
    memcpy(log->buffer + log->bufferUsed, line, (size_t)length);
    log->bufferUsed += length;
    // Flushing once fewer than FLUSH_RESERVE bytes remain keeps room for a full next line. With
    // the default 25600 bytes this happens past 24476 used, and a buffer under 1124 bytes flushes
    // after every line.
    if (bufferRoom(log) < FLUSH_RESERVE) flushLocked(log);
}

// A new file name (the first line, or the date moved on) sends what is
// buffered to the old file first, and the new file gets its header.
static void followDate(Log* log, const PlatformTime* now) {
    char name[NAME_SIZE];
    fileNameFor(log, now, name, sizeof(name));
    if (log->fileName[0] && strcmp(name, log->fileName) == 0) return;
    // Buffered lines belong to the old file, so they go there before fileName changes. A prefix,
    // period or UTC change takes effect here on the next line, since the setters only flush.
    flushLocked(log);
    String_Copy(log->fileName, name, sizeof(log->fileName));
    log->headerNeeded = 1;
    log->fileFailureReported = 0;
}

// Formats the stamped line into the scratch area, cut to the line limit;
// returns its length, newline included.
static int formatLine(Log* log, const PlatformTime* now, const char* format, const FormatArg* args,
                      int count) {
    // The stamp takes 20 bytes, and the text gets the rest of scratch minus one byte kept for the
    // newline.
    int length =
        String_Format(log->scratch, SCRATCH_SIZE, "%.4d-%.2d-%.2d %.2d:%.2d:%.2d ", now->year,
                      now->month, now->day, now->hour, now->minute, now->second);
    length +=
        String_FormatList(log->scratch + length, SCRATCH_SIZE - length - 1, format, args, count);
    // Example: a 20-byte stamp and 2000 bytes of text give 2020, cut to 1023, and the newline
    // brings it to 1024, exactly LOG_LINE_LIMIT. Only the first cut is reported.
    if (length + 1 > LOG_LINE_LIMIT) {
        if (!log->cutReported)
            Debug_Print("Last string too large for buffer (%d > %d)\n", length + 1, LOG_LINE_LIMIT);
        log->cutReported = 1;
        length = LOG_LINE_LIMIT - 1;
    }
    log->scratch[length++] = '\n';
    log->scratch[length] = 0;
    return length;
}

int Log_Create(Log** log) {
    CHECK_POINTER(log);
    Log* created = MEMORY_NEW(Log);
    created->ClassHandle = LogTag;
    // If the lock cannot be made, the half-built log is freed and the caller gets null.
    if (!Mutex_Create(&created->lock)) {
        MEMORY_FREE(created, sizeof(Log));
        *log = nullptr;
        return 0;
    }
    created->period = LOG_DAILY;
    created->headerNeeded = 1;
    created->bufferSize = LOG_DEFAULT_BUFFER_SIZE;
    created->buffer = (char*)MEMORY_ALLOC(created->bufferSize);
    *log = created;
    return 1;
}

void Log_Delete(Log** log) {
    CHECK_POINTER(log);
    Log* doomed = *log;
    CHECK_HANDLE(doomed, LogTag);
    MUTEX_LOCK(doomed->lock);
    flushLocked(doomed);
    if (doomed->buffer) doomed->buffer = (char*)MEMORY_FREE(doomed->buffer, doomed->bufferSize);
    MUTEX_UNLOCK(doomed->lock);
    // The mutex is deleted only after the last flush has released it.
    Mutex_Delete(&doomed->lock);
    *log = (Log*)MEMORY_FREE(doomed, sizeof(Log));
}

int Log_Enable(Log* log, int enabled) {
    CHECK_HANDLE(log, LogTag);
    if (!MUTEX_LOCK(log->lock)) return 0;
    enabled = enabled ? 1 : 0;
    // writeToFile drops lines once enabled is 0, so the flush must come before the store.
    if (!enabled) flushLocked(log);
    // This release store pairs with the acquire load in isEnabled.
    std::atomic_ref<int>(log->enabled).store(enabled, std::memory_order_release);
    MUTEX_UNLOCK(log->lock);
    return 1;
}

int Log_SetFields(Log* log, const char* fields) {
    CHECK_HANDLE(log, LogTag);
    CHECK_POINTER(fields);
    if (!MUTEX_LOCK(log->lock)) return 0;
    // Only the first 1023 characters count, as that is all `fields` keeps. A change flushes under
    // the old header and sets headerNeeded, so one file can hold several header pairs.
    if (strncmp(fields, log->fields, FIELDS_SIZE - 1) != 0) {
        flushLocked(log);
        String_Copy(log->fields, fields, FIELDS_SIZE);
        log->headerNeeded = 1;
    }
    MUTEX_UNLOCK(log->lock);
    return 1;
}

int Log_SetPeriod(Log* log, int period) {
    CHECK_HANDLE(log, LogTag);
    if (period < LOG_HOURLY || period > LOG_MONTHLY) {
        Debug_Print("Log_SetPeriod: no such period (%d)\n", period);
        return 0;
    }
    if (!MUTEX_LOCK(log->lock)) return 0;
    if (period != log->period) {
        flushLocked(log);
        // The file name follows the new period at the next line's followDate.
        log->period = period;
    }
    MUTEX_UNLOCK(log->lock);
    return 1;
}

int Log_SetBufferSize(Log* log, int size) {
    CHECK_HANDLE(log, LogTag);
    if (size < 0 || size > MAX_BUFFER_SIZE) {
        Debug_Print("Log_SetBufferSize: size out of range (%d)\n", size);
        return 0;
    }
    if (!MUTEX_LOCK(log->lock)) return 0;
    flushLocked(log);
    if (log->buffer) log->buffer = (char*)MEMORY_FREE(log->buffer, log->bufferSize);
    log->bufferSize = size;
    // A size of 0 leaves no buffer, so appendLine writes each line straight to its file.
    if (size > 0) log->buffer = (char*)MEMORY_ALLOC(size);
    MUTEX_UNLOCK(log->lock);
    return 1;
}

int Log_SetPrefix(Log* log, const char* prefix) {
    CHECK_HANDLE(log, LogTag);
    CHECK_POINTER(prefix);
    int length = String_Length(prefix);
    if (length >= PREFIX_SIZE) {
        Debug_Print("Log_SetPrefix: prefix too long (%d >= %d)\n", length, (int)PREFIX_SIZE);
        return 0;
    }
    if (!MUTEX_LOCK(log->lock)) return 0;
    // The buffered lines go to the old name, and followDate switches names on the next line.
    if (strcmp(prefix, log->prefix) != 0) {
        flushLocked(log);
        String_Copy(log->prefix, prefix, PREFIX_SIZE);
    }
    MUTEX_UNLOCK(log->lock);
    return 1;
}

int Log_SetUtc(Log* log, int utc) {
    CHECK_HANDLE(log, LogTag);
    if (!MUTEX_LOCK(log->lock)) return 0;
    utc = utc ? 1 : 0;
    if (utc != log->utc) {
        flushLocked(log);
        log->utc = utc;
    }
    MUTEX_UNLOCK(log->lock);
    return 1;
}

int Log_WriteList(Log* log, const char* format, const FormatArg* args, int count) {
    CHECK_HANDLE(log, LogTag);
    CHECK_POINTER(format);
    // The unlocked check lets a disabled log return 1 without taking the lock. The test under the
    // lock catches a Log_Enable that ran in between. The call returns 0 only when the lock fails.
    if (!isEnabled(log)) return 1;
    if (!MUTEX_LOCK(log->lock)) return 0;
    if (log->enabled) {
        PlatformTime now;
        currentTime(log, &now);
        followDate(log, &now);
        int length = formatLine(log, &now, format, args, count);
        appendLine(log, &now, log->scratch, length);
    }
    MUTEX_UNLOCK(log->lock);
    return 1;
}

int Log_Flush(Log* log) {
    CHECK_HANDLE(log, LogTag);
    if (!MUTEX_LOCK(log->lock)) return 0;
    flushLocked(log);
    MUTEX_UNLOCK(log->lock);
    return 1;
}

int Log_GetFileName(Log* log, char* buffer, int size) {
    CHECK_HANDLE(log, LogTag);
    CHECK_POINTER(buffer);
    if (!MUTEX_LOCK(log->lock)) return 0;
    int fitted = String_Copy(buffer, log->fileName, size);
    MUTEX_UNLOCK(log->lock);
    return fitted;
}
