// Dated activity logs: time-stamped text lines appended to files named after
// the date, one file per hour, day, week or month.
//
// Lines gather in a buffer and reach the file when little room is left, on
// Log_Flush, on a change of setting, when the date moves on to the next file
// and when the log is deleted. The first write to a file starts it with a
// "#Date:" line and a "#Fields:" line naming the columns. Every line starts
// with its date and time, local or UTC.
//
// A line is at most LOG_LINE_LIMIT bytes: a longer one is cut to fit. A file
// that cannot be opened loses the lines meant for it and is reported once;
// the program goes on either way. Each log has its own lock, so any thread
// may write to it.
#pragma once
#include <cstdint>

#include "runtime/vela-str.h"

struct Log;

enum LogPeriod { LOG_HOURLY = 1, LOG_DAILY = 2, LOG_WEEKLY = 3, LOG_MONTHLY = 4 };

// Bytes of one line, time stamp and newline included.
const int LOG_LINE_LIMIT = 1024;
const int LOG_DEFAULT_BUFFER_SIZE = 25600;

// Create and delete
// A new log is disabled, daily, buffered, in local time, with no prefix.
int Log_Create(Log** log);
// Writes what is buffered, then frees the log.
void Log_Delete(Log** log);

// Configure
// Switching off writes what is buffered.
int Log_Enable(Log* log, int enabled);
// The column names after "Date Time" in each file's "#Fields:" line.
int Log_SetFields(Log* log, const char* fields);
int Log_SetPeriod(Log* log, int period);
// 0 writes every line straight to its file.
int Log_SetBufferSize(Log* log, int size);
// Put before every file name: a folder ending in '/', a name stem or both.
int Log_SetPrefix(Log* log, const char* prefix);
int Log_SetUtc(Log* log, int utc);

// Operate
int Log_WriteList(Log* log, const char* format, const FormatArg* args, int count);
template <typename... Values>
inline int Log_Write(Log* log, const char* format, const Values&... values) {
    const FormatArg args[sizeof...(Values) + 1] = {FormatArg_Make(values)..., FormatArg{}};
    return Log_WriteList(log, format, args, (int)sizeof...(Values));
}
int Log_Flush(Log* log);

// Query
// The file the next line goes to if the date stays; empty before the first line.
int Log_GetFileName(Log* log, char* buffer, int size);
