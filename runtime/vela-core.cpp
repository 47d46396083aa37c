// Runtime core: diagnostics, fatal reports, memory accounting, locks, events,
// clocks, minute stamps and command-line fields.
#include "runtime/vela-core.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/dialog.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/thread.h"

// A log that cannot be opened is tried up to 10 times, 100 ms apart, before it is reported.
enum {
    MESSAGE_BUFFER_SIZE = 4096,
    // Composed messages and dump lines are kept within this many characters.
    MESSAGE_LIMIT = 4086,
    LOG_PATH_SIZE = 260,
    LOG_OPEN_ATTEMPTS = 10,
    LOG_OPEN_PAUSE_MS = 100,
    // Indentation is capped here, so depth 600 gives 2048 spaces rather than 2400.
    MAX_INDENT = 2048,
};

static const char FatalCaption[] = "Internal error...";

// ---- Runtime state -----------------------------------------------------------

struct CoreState {
    // The single process-wide record behind diagnostics. After Core_Init its fields are used under
    // this lock, and the helpers below expect their callers to hold it.
    PlatformLock* lock;
    int lockEnabled;
    uint64_t mainThread;
    uint32_t options;
    char logPath[LOG_PATH_SIZE];
    // The one log file kept open between lines; its path is in openPath.
    PlatformFile openFile;
    // The extra 16 bytes hold what datedPath adds to a full log path: a dash and six digits, plus
    // ".log" when the name has no extension.
    char openPath[LOG_PATH_SIZE + 16];
    int debugLogOpened;                  // the first opening of the debug log in a run may empty it
    char failedPath[LOG_PATH_SIZE + 16]; // last log path that could not be opened
    int consoleOpen;
    DebugPrintHook hook;
    // One message buffer is shared by every thread, so it is filled and written only while the
    // lock is held.
    char message[MESSAGE_BUFFER_SIZE];
};

// With the lock pointer null and lockEnabled 0, Core_Lock and Core_Unlock do nothing until
// Core_Init.
static CoreState core = {nullptr, 0, 0, 0, "", PLATFORM_FILE_NONE, "", 0, "", 0, nullptr, ""};

struct Location {
    const char* file;
    int line;
};
// Each thread keeps the file and line of its own last check, so a fatal report names the place on
// the thread that failed.
static thread_local Location location = {nullptr, 0};

// Does nothing before Core_Init and after Core_Shutdown.
void Core_Lock(void) {
    if (core.lockEnabled) Platform_LockTake(core.lock);
}

void Core_Unlock(void) {
    if (core.lockEnabled) Platform_LockRelease(core.lock);
}

uint32_t Core_GetOptions(void) {
    return core.options;
}

// True only for the thread that called Core_Init.
int Core_IsMainThread(void) {
    return Platform_ThreadId() == core.mainThread;
}

// The path is copied under the lock because Core_SetOptions can change it from another thread.
void Core_GetLogPath(char* buffer, int size) {
    CHECK_POINTER(buffer);
    Core_Lock();
    String_Copy(buffer, core.logPath, size);
    Core_Unlock();
}

void Core_SetLocation(const char* file, int line) {
    location.file = file;
    location.line = line;
}

// The hook is called only for lines written while CORE_OPTION_EXTERNAL is set.
void Debug_SetPrintHook(DebugPrintHook hook) {
    Core_Lock();
    core.hook = hook;
    Core_Unlock();
}

// ---- Log file paths ----------------------------------------------------------

static const char* fileNameOf(const char* path) {
    // Returns the part after the last slash or backslash, or the whole path when there is none.
    const char* name = path;
    for (const char* p = path; *p; p++)
        if (*p == '/' || *p == '\\') name = p + 1;
    return name;
}

// The dot is searched for in the file name only, so a dotted folder does not count.
// C:\logs\debug.log becomes C:\logs\debug.err, and C:\logs\debug becomes C:\logs\error.log.
void Core_ErrorLogPath(const char* logPath, char* buffer, int size) {
    CHECK_POINTER(logPath);
    CHECK_POINTER(buffer);
    const char* name = fileNameOf(logPath);
    const char* dot = strrchr(name, '.');
    char stem[LOG_PATH_SIZE + 16];
    if (dot) {
        String_Format(stem, sizeof stem, "%.*s.err", (int)(dot - logPath), logPath);
    } else {
        String_Format(stem, sizeof stem, "%.*serror.log", (int)(name - logPath), logPath);
    }
    String_Copy(buffer, stem, size);
}

// "debug.log" written on 2 May 2008 becomes "debug-050208.log".
static void datedPath(const char* path, const PlatformTime* now, char* buffer, int size) {
    // Years after 2000 lose a further 100, so 2008 gives 108 and then 8, printed as 08. A name
    // without an extension gets ".log".
    const char* name = fileNameOf(path);
    const char* dot = strrchr(name, '.');
    int stemLength = dot ? (int)(dot - path) : (int)strlen(path);
    const char* extension = dot ? dot + 1 : "log";
    int year = now->year - 1900;
    if (year > 100) year -= 100;
    String_Format(buffer, size, "%.*s-%.2d%.2d%.2d.%s", stemLength, path, now->month, now->day,
                  year, extension);
}

// Produces "MM/DD/YYYY HH:MM:SS" with a trailing space, written just before a line's text.
static void timeStamp(const PlatformTime* now, char* buffer, int size) {
    String_Format(buffer, size, "%.2d/%.2d/%.4d %.2d:%.2d:%.2d ", now->month, now->day, now->year,
                  now->hour, now->minute, now->second);
}

// ---- Writing one line to the outputs (caller holds the global lock) ----------

static void closeLogFile(void) {
    // openPath is emptied so no later path compares equal to the closed file.
    Platform_FileClose(&core.openFile);
    core.openPath[0] = 0;
}

// Opens the file for writing, creating it and then either appending or emptying it. On success the
// path becomes openPath and any earlier failure is forgotten. When the tries run out, a message
// box shows the error and the line's first 200 characters, and the path is remembered as failed.
// Only one failed path is kept, so a different failing path replaces it.
static int openLogFile(const char* path, int append, const char* text) {
    int flags = PLATFORM_OPEN_WRITE | PLATFORM_OPEN_CREATE;
    flags |= append ? PLATFORM_OPEN_APPEND : PLATFORM_OPEN_TRUNCATE;
    // A path that failed before is tried once more per line, without the
    // pause and without another report.
    int attempts = strcmp(path, core.failedPath) == 0 ? 1 : LOG_OPEN_ATTEMPTS;
    int error = 0;
    for (int attempt = 0; attempt < attempts; attempt++) {
        if (attempt) Platform_SleepMs(LOG_OPEN_PAUSE_MS);
        if (Platform_FileOpen(path, flags, &core.openFile, &error)) {
            String_Copy(core.openPath, path, sizeof core.openPath);
            core.failedPath[0] = 0;
            return 1;
        }
    }
    if (attempts > 1) {
        char report[600];
        String_Format(report, sizeof report,
                      "Unable to create log file [%s] due to error [%d]\n -- String [%.200s]", path,
                      error, text);
        Platform_MessageBox(report, FatalCaption, PLATFORM_BOX_ERROR);
        String_Copy(core.failedPath, path, sizeof core.failedPath);
    }
    return 0;
}

// Only one file is open at a time, so alternating between the debug log and the error log closes
// one and opens the other. Each line is synced before returning, and a failed open drops the line
// silently.
static void writeToFile(const char* path, int append, const char* stamp, const char* text) {
    if (core.openFile != PLATFORM_FILE_NONE && strcmp(path, core.openPath) != 0) closeLogFile();
    if (core.openFile == PLATFORM_FILE_NONE && !openLogFile(path, append, text)) return;
    if (stamp[0]) Platform_FileWrite(core.openFile, stamp, strlen(stamp), nullptr);
    Platform_FileWrite(core.openFile, text, strlen(text), nullptr);
    Platform_FileSync(core.openFile);
}

static void writeOutputs(const char* text, int error) {
    // The options are read once so the whole line follows one set: console, hook, debug log, then
    // the error log for error lines.
    uint32_t options = core.options;
    if (options & CORE_OPTION_CONSOLE) Platform_ConsoleWrite(text, strlen(text));
    if ((options & CORE_OPTION_EXTERNAL) && core.hook) core.hook(text);

    PlatformTime now;
    Platform_LocalTime(&now);
    char stamp[64] = "";
    if ((options & CORE_OPTION_LOGFILE) && core.logPath[0]) {
        if (options & CORE_OPTION_TIMESTAMP) timeStamp(&now, stamp, sizeof stamp);
        char path[LOG_PATH_SIZE + 16];
        // With CORE_OPTION_DATED the name follows the local date on every line, so lines after
        // midnight go to the next day's file.
        if (options & CORE_OPTION_DATED)
            datedPath(core.logPath, &now, path, sizeof path);
        else
            String_Copy(path, core.logPath, sizeof path);
        // Only the first opening in a run may empty the debug log. debugLogOpened stays 1 once a
        // line reaches it, so reopening after a switch to the error log appends.
        int append = (options & CORE_OPTION_APPEND) || core.debugLogOpened;
        writeToFile(path, append, stamp, text);
        if (strcmp(core.openPath, path) == 0) core.debugLogOpened = 1;
    }
    // Error lines also go to the error log beside the debug log, always stamped and appended, and
    // only when a debug log path is set.
    if (error && (options & CORE_OPTION_ERRORLOG) && core.logPath[0]) {
        char path[LOG_PATH_SIZE + 16];
        Core_ErrorLogPath(core.logPath, path, sizeof path);
        timeStamp(&now, stamp, sizeof stamp);
        writeToFile(path, 1, stamp, text);
    }
}

// Only the console, the debug log and the hook count; the timestamp, dated and other bits alone
// turn on no printing.
static int printingOn(void) {
    return (core.options & (CORE_OPTION_CONSOLE | CORE_OPTION_LOGFILE | CORE_OPTION_EXTERNAL)) != 0;
}

// Formats into the shared message buffer. A message longer than the limit is
// cut there: diagnostics often carry outside text, which must not end the process.
static void composeMessage(int offset, const char* format, const FormatArg* args, int count) {
    // offset skips an indent already in the buffer. A result longer than the limit ends with a
    // newline at position 4085 and a terminator at 4086.
    String_FormatList(core.message + offset, MESSAGE_BUFFER_SIZE - offset, format, args, count);
    if (strlen(core.message) > MESSAGE_LIMIT) {
        core.message[MESSAGE_LIMIT - 1] = '\n';
        core.message[MESSAGE_LIMIT] = 0;
    }
}

// ---- Diagnostics ---------------------------------------------------------------

void Debug_PrintList(const char* format, const FormatArg* args, int count) {
    CHECK_POINTER(format);
    Core_Lock();
    // Formatting is skipped entirely when no output would take the line.
    if (printingOn()) {
        composeMessage(0, format, args, count);
        writeOutputs(core.message, 0);
    }
    Core_Unlock();
}

void Debug_PrintIndentedList(int depth, const char* format, const FormatArg* args, int count) {
    CHECK_POINTER(format);
    Core_Lock();
    if (printingOn()) {
        // Four spaces per level, and none for zero or negative depth: depth 3 gives 12 spaces
        // before the text.
        int spaces = depth > 0 ? depth * 4 : 0;
        if (spaces > MAX_INDENT) spaces = MAX_INDENT;
        memset(core.message, ' ', (size_t)spaces);
        composeMessage(spaces, format, args, count);
        writeOutputs(core.message, 0);
    }
    Core_Unlock();
}

void Debug_Write(const char* text) {
    CHECK_POINTER(text);
    Core_Lock();
    // Unlike the formatted prints, any option bit lets the text through; writeOutputs then writes
    // only to the outputs that are on.
    if (core.options) writeOutputs(text, 0);
    Core_Unlock();
}

void Debug_Separator(const char* label) {
    Core_Lock();
    if (core.options) {
        char line[128];
        // The label is cut to 60 characters, so the line is always padded with '=' to 79
        // characters and ends with a newline, 80 in all.
        int length = label ? String_Format(line, sizeof line, "====[%.60s]", label)
                           : String_Format(line, sizeof line, "====");
        while (length < 79)
            line[length++] = '=';
        line[length++] = '\n';
        line[length] = 0;
        writeOutputs(line, 0);
    }
    Core_Unlock();
}

void Debug_Dump(int showCharacters, const void* bytes, int length) {
    CHECK_POINTER(bytes);
    if (length <= 0) return;
    Core_Lock();
    if (printingOn()) {
        const unsigned char* data = (const unsigned char*)bytes;
        if (showCharacters) {
            // Two columns per byte; the line stops with "..." before the buffer ends.
            int used = 0;
            for (int i = 0; i < length; i++) {
                if (used >= 2 * length - 10 || used >= MESSAGE_LIMIT) {
                    memcpy(core.message + used, "...", 3);
                    used += 3;
                    break;
                }
                // Bytes outside 32 to 126 show as spaces.
                core.message[used++] = (data[i] >= 32 && data[i] <= 126) ? (char)data[i] : ' ';
                core.message[used++] = ' ';
            }
            core.message[used++] = '\n';
            core.message[used] = 0;
            writeOutputs(core.message, 0);
        }
        // The hex line follows with or without the character line. It has two digits per byte and
        // no separators, so bytes 0x4F 0x0A give 4F0A, and it stops short of the limit.
        static const char digits[] = "0123456789ABCDEF";
        int used = 0;
        for (int i = 0; i < length && used + 3 < MESSAGE_LIMIT; i++) {
            core.message[used++] = digits[data[i] >> 4];
            core.message[used++] = digits[data[i] & 15];
        }
        core.message[used++] = '\n';
        core.message[used] = 0;
        writeOutputs(core.message, 0);
    }
    Core_Unlock();
}

// Writes the report as an error line, so it also reaches the error log. It then shows the report
// in a message box without its two leading newlines and exits with code 1. printingOn is not
// checked, so the box appears even when no output is on. The calling thread's last recorded
// location, or "Unknown", ends the text.
static void fatalReport(const char* header, const char* format, const FormatArg* args, int count) {
    Core_Lock();
    int used = String_Format(core.message, MESSAGE_BUFFER_SIZE, "\n\n%s", header);
    composeMessage(used, format, args, count);
    used = (int)strlen(core.message);
    String_Format(core.message + used, MESSAGE_BUFFER_SIZE - used, "       (%s/%d)\n",
                  location.file ? location.file : "Unknown", location.line);
    writeOutputs(core.message, 1);
    Platform_MessageBox(core.message + 2, FatalCaption, PLATFORM_BOX_ERROR);
    Core_Unlock();
    Platform_Exit(1);
}

void Debug_AbortList(const char* format, const FormatArg* args, int count) {
    fatalReport("ABORT: ", format ? format : "", args, count);
    // The loop keeps the function from ever returning to its caller.
    for (;;) {
    }
}

void Debug_AssertList(int condition, const char* format, const FormatArg* args, int count) {
    if (condition) return;
    fatalReport("ASSERT:", format ? format : "", args, count);
}

void Debug_CheckPointer(const void* pointer, const char* file, int line) {
    if (pointer) return;
    // The location is recorded first so the abort report names the caller's file and line.
    Core_SetLocation(file, line);
    Debug_Abort("Pointer is NULL...\n");
}

// A tag's text for a report: "NULL", or "Unknown" when it does not end soon.
static const char* tagText(const char* tag) {
    // A tag with no terminator in its first 100 bytes is shown as "Unknown".
    if (!tag) return "NULL";
    return memchr(tag, 0, 100) ? tag : "Unknown";
}

void Debug_CheckClass(const void*, const char* found, const char* expected, const char* file,
                      int line) {
    // Tags are compared by address, not by text. Each file's tag is its own static array, so equal
    // strings from two files still differ.
    if (found == expected) return;
    Core_SetLocation(file, line);
    Debug_Abort("Class mismatch (%.8X:%s != %.8X:%s)...\n", (const void*)found, tagText(found),
                (const void*)expected, tagText(expected));
}

void Debug_CheckStruct(const void* record, const char* found, const char* expected,
                       const char* file, int line) {
    if (found == expected) return;
    Core_SetLocation(file, line);
    Debug_Abort("Struct mismatch pointer (%.8X:%s != %s) File [%s] Line %d\n", record,
                tagText(found), tagText(expected), file, line);
}

// ---- Start-up and options ------------------------------------------------------

struct OptionWord {
    const char* word;
    uint32_t bits;
};

// Each word found on the command line adds its bits; "unique" is "debug" plus appending and dated
// names.
static const OptionWord optionWords[] = {
    {"debug", CORE_OPTION_LOGFILE | CORE_OPTION_VERBOSE},
    {"unique", CORE_OPTION_LOGFILE | CORE_OPTION_VERBOSE | CORE_OPTION_APPEND | CORE_OPTION_DATED},
    {"window", CORE_OPTION_CONSOLE},
    {"timestamp", CORE_OPTION_TIMESTAMP},
    {"append", CORE_OPTION_APPEND},
    {"externalprint", CORE_OPTION_EXTERNAL},
};

// The result replaces *options rather than adding to options already in force.
int Core_ParseOptions(const char* commandLine, uint32_t* options) {
    CHECK_POINTER(commandLine);
    CHECK_POINTER(options);
    uint32_t bits = 0;
    for (const OptionWord& option : optionWords)
        if (CmdLine_HasOption(commandLine, option.word)) bits |= option.bits;
    *options = bits;
    return 1;
}

// The debug log's path: an absolute name stands; anything else goes beside
// the program file.
static void buildLogPath(const char* name, char* path, int size) {
    // A name starting with a slash or a backslash, or with a letter and a colon such as D:, is
    // absolute and used as it is.
    if (name && (name[0] == '/' || name[0] == '\\' || (name[0] && name[1] == ':'))) {
        String_Copy(path, name, size);
        return;
    }
    char program[4096];
    if (!Platform_ProgramPath(program, sizeof program)) program[0] = 0;
    const char* start = program;
    // A long-path prefix on the program path is dropped before its folder is taken.
    if (String_StartsWithNoCase(start, "\\\\?\\UNC\\"))
        start += 8;
    else if (String_StartsWithNoCase(start, "\\\\?\\"))
        start += 4;
    const char* folderEnd = start;
    for (const char* p = start; *p; p++)
        if (*p == '/' || *p == '\\') folderEnd = p + 1;
    // A missing name, or one shorter than two characters, means debug.log. With the program at
    // C:\app\vela.exe, run.log gives C:\app\run.log.
    const char* file = (name && strlen(name) >= 2) ? name : "debug.log";
    char built[4096 + 64];
    String_Format(built, sizeof built, "%.*s%s", (int)(folderEnd - start), start, file);
    if (!String_Copy(path, built, size)) path[0] = 0; // never use a cut path
}

void Core_Init(const char* logName, uint32_t options) {
    // The main thread is recorded before the checks. A second call aborts because the lock already
    // exists.
    core.mainThread = Platform_ThreadId();
    if (core.lock) Debug_Abort("Velacore already initialized\n");
    if (!Platform_LockCreate(&core.lock)) Debug_Abort("Unable to create the runtime lock\n");
    // From here on Core_Lock really takes the lock, so the work in Core_SetOptions is guarded.
    core.lockEnabled = 1;
    if (!Platform_CommandLine()) Debug_Abort("Unable to retrieve commandline!\n");
    char path[LOG_PATH_SIZE];
    buildLogPath(logName, path, sizeof path);
    // buildLogPath leaves the path empty when it does not fit, and an empty path means no debug
    // log file.
    Core_SetOptions(path, options);
}

void Core_SetOptions(const char* logPath, uint32_t options) {
    Core_Lock();
    core.options = options;
    // Only a change of path resets debugLogOpened, so setting the same path again keeps appending
    // to the log started in this run.
    if (logPath && strcmp(logPath, core.logPath) != 0) {
        if (String_Copy(core.logPath, logPath, sizeof core.logPath)) {
            core.debugLogOpened = 0;
        } else {
            core.logPath[0] = 0; // too long for the buffer: no debug log rather than a cut path
        }
    }
    // The open file is always closed, so the next line reopens it under the new options, such as a
    // new dated name or append mode.
    closeLogFile();
    // The console is opened once and stays open even when later options drop CORE_OPTION_CONSOLE.
    if ((options & CORE_OPTION_CONSOLE) && !core.consoleOpen)
        core.consoleOpen = Platform_ConsoleOpen(core.logPath);
    Core_Unlock();
    // The banner is printed after the unlock, through the ordinary print path, which takes the
    // lock itself.
    if (options & CORE_OPTION_VERBOSE) {
        // A revision text starting with '?' is left out of the banner.
        if (VELACORE_REVISION[0] == '?')
            Debug_Print("VelaCore v%s\n", VELACORE_VERSION);
        else
            Debug_Print("VelaCore v%s (rev: %s)\n", VELACORE_VERSION, VELACORE_REVISION);
    }
}

void Core_Shutdown(void) {
    Core_Lock();
    closeLogFile();
    // lockEnabled is cleared while the lock is held, so once the lock is deleted, every later
    // Core_Lock and Core_Unlock does nothing.
    core.lockEnabled = 0;
    PlatformLock* lock = core.lock;
    Platform_LockRelease(lock);
    core.lock = nullptr;
    Platform_LockDelete(&lock);
}

// ---- Memory ------------------------------------------------------------------
//
// One heap allocation per block: a fixed header holding the tracking record,
// the leading guard right before the user area (aligned to 16), the user area
// rounded up to 4 bytes, then the trailing guard. The accounted size stays
// (requested + 11) rounded down to 4: the user area plus the two guards.

struct TrackRecord {
    // Sits at the start of each block's header. Tracked blocks are linked through next and
    // previous with memory.head first. tracked stays 0 in blocks allocated while tracking was off,
    // because their header is zeroed.
    int line;
    const char* file;
    int64_t size;
    int kind;
    int tracked;
    unsigned char* block;
    TrackRecord* next;
    TrackRecord* previous;
};

enum { BLOCK_HEADER = 64, GUARD_SIZE = 4, BLOCK_ALIGN = 16 };
// The record and the leading guard must both fit in the 64-byte header ahead of the user area.
static_assert(sizeof(TrackRecord) + GUARD_SIZE <= BLOCK_HEADER, "header too small");

struct MemoryState {
    // bytes is the accounted total of Memory_BlockSize values, which limit caps. lowest and
    // highest bound every block ever allocated and never shrink; they serve as the plausible range
    // for freed addresses and tracker links.
    int64_t blocks, bytes, limit, peakBlocks, peakBytes;
    uintptr_t lowest, highest;
    TrackRecord* head;
    int tracking;
};
// limit starts at 0, so any allocation before Memory_Init fails the limit check. lowest starts at
// the top so the first block sets it.
static MemoryState memory = {0, 0, 0, 0, 0, UINTPTR_MAX, 0, nullptr, 0};

struct QuickMemoryState {
    unsigned char* block;
    int size;
    int cursor;
    int largestUse;
    int frame;
};
static QuickMemoryState quick = {nullptr, 0, 0, 0, 0};

int64_t Memory_BlockSize(int64_t size) {
    // Size 10 gives (10 + 11) & ~3 = 20: 12 bytes of user area and two 4-byte guards.
    return (size + 11) & ~(int64_t)3;
}

static unsigned char* userAreaOf(unsigned char* raw) {
    return raw + BLOCK_HEADER;
}
static unsigned char* rawOf(unsigned char* user) {
    return user - BLOCK_HEADER;
}
static TrackRecord* recordOf(unsigned char* raw) {
    return (TrackRecord*)raw;
}
static size_t rawSize(int64_t blockSize) {
    // Four spare bytes keep the eight bytes from the trailing guard on readable
    // for the corruption report.
    size_t total = (size_t)(BLOCK_HEADER - GUARD_SIZE + blockSize + GUARD_SIZE);
    // Rounded up to a multiple of 16, as aligned_alloc takes sizes in multiples of the alignment.
    // Size 10 gives 60 + 20 + 4 = 84, then 96.
    return (total + BLOCK_ALIGN - 1) & ~(size_t)(BLOCK_ALIGN - 1);
}

// The guard bytes derive from the address of the leading guard.
static void guardPattern(const unsigned char* guard, unsigned char pattern[GUARD_SIZE]) {
    // Only the low 32 bits of the address count, and each pattern byte shifts them one more bit.
    // The pattern follows the block's address, and both guards of one block share it.
    uint32_t a = (uint32_t)(uintptr_t)guard;
    for (int i = 0; i < GUARD_SIZE; i++)
        pattern[i] = (unsigned char)(((a >> i) ^ 0xCC) & 0xFF);
}

static void writeGuards(unsigned char* user, int64_t blockSize) {
    unsigned char pattern[GUARD_SIZE];
    guardPattern(user - GUARD_SIZE, pattern);
    memcpy(user - GUARD_SIZE, pattern, GUARD_SIZE);
    // The trailing guard starts right after the rounded user area: for size 10, 12 bytes past the
    // user pointer.
    memcpy(user + blockSize - 2 * GUARD_SIZE, pattern, GUARD_SIZE);
}

static int guardMismatches(const unsigned char* guard, const unsigned char pattern[GUARD_SIZE]) {
    int count = 0;
    for (int i = 0; i < GUARD_SIZE; i++)
        if (guard[i] != pattern[i]) count++;
    return count;
}

static void listTracking(void) {
    // Only blocks allocated while tracking was on appear here.
    for (TrackRecord* record = memory.head; record; record = record->next)
        Debug_Print("Memory Tracking: 0x%.8X alloc'd from [Line %d/%s] [%d/0x%.8X]\n",
                    (const void*)userAreaOf(record->block), record->line, record->file,
                    record->size, record->kind);
}

[[noreturn]] static void abortAt(const char* file, int line, const char* format,
                                 const FormatArg* args, int count) {
    Core_SetLocation(file, line);
    Debug_AbortList(format, args, count);
}

template <typename... Values>
[[noreturn]] static void abortAt(const char* file, int line, const char* format,
                                 const Values&... values) {
    // One empty entry is added so a call with no values still has an array; the count passed on
    // excludes it.
    const FormatArg args[sizeof...(Values) + 1] = {FormatArg_Make(values)..., FormatArg{}};
    abortAt(file, line, format, args, (int)sizeof...(Values));
}

void Memory_SetTracking(int on) {
    Core_Lock();
    // Affects later allocations only; each block's own tracked flag decides how that block is
    // freed.
    memory.tracking = on ? 1 : 0;
    Core_Unlock();
}

void Memory_GetUsage(int64_t* blocks, int64_t* bytes) {
    Core_Lock();
    if (blocks) *blocks = memory.blocks;
    if (bytes) *bytes = memory.bytes;
    Core_Unlock();
}

static int verbose(void) {
    return (core.options & CORE_OPTION_VERBOSE) != 0;
}

void Memory_Init(int64_t limit, int quickSize) {
    if (verbose()) Debug_Separator("Memory Init");
    Core_Lock();
    // The counters are reset, but the tracking list and the address bounds are left as they are.
    memory.blocks = memory.bytes = memory.peakBlocks = memory.peakBytes = 0;
    memory.limit = limit;
    Core_Unlock();
    // The limit is set before the quick block is taken through MEMORY_ALLOC, so that block is
    // counted and limited like any other.
    QuickMemory_Init(quickSize);
    if (verbose()) {
        if (limit == 2147483647)
            Debug_Print("Memory Initialized (Maximum)\n");
        else
            Debug_Print("Memory Initialized (limit %dk)\n", limit / 1024);
        Debug_Separator(nullptr);
    }
}

void* Memory_Alloc(int64_t size, int kind, const char* file, int line) {
    Core_Lock();
    if (size <= 0) abortAt(file, line, "Invalid Memory Size (%d)\n", size);
    int64_t blockSize = Memory_BlockSize(size);
    // The limit is checked against the accounted size, not the larger heap request. A request past
    // it aborts rather than returning null.
    if (memory.bytes + blockSize > memory.limit)
        abortAt(file, line, "Memory exceeds limit ((%d + %d) / %d)\n", memory.bytes, blockSize,
                memory.limit);
    size_t total = rawSize(blockSize);
    unsigned char* raw = (unsigned char*)std::aligned_alloc(BLOCK_ALIGN, total);
    if (!raw) abortAt(file, line, "No Memory available (%d / %d)\n", size, blockSize);
    // The whole block is zeroed, so a new member reads as zeros, and with tracking off the
    // header's tracked flag is 0.
    memset(raw, 0, total);
    if (memory.tracking) {
        // New records go to the head of the list.
        TrackRecord* record = recordOf(raw);
        *record = TrackRecord{line, file, size, kind, 1, raw, memory.head, nullptr};
        if (memory.head) memory.head->previous = record;
        memory.head = record;
    }
    if ((uintptr_t)raw < memory.lowest) memory.lowest = (uintptr_t)raw;
    // The bounds grow to cover this block, header and padding included.
    if ((uintptr_t)raw + total > memory.highest) memory.highest = (uintptr_t)raw + total;
    unsigned char* user = userAreaOf(raw);
    writeGuards(user, blockSize);
    memory.blocks++;
    memory.bytes += blockSize;
    if (memory.blocks > memory.peakBlocks) memory.peakBlocks = memory.blocks;
    if (memory.bytes > memory.peakBytes) memory.peakBytes = memory.bytes;
    Core_Unlock();
    return user;
}

static int insideMarks(const void* address) {
    // lowest is inclusive and highest exclusive.
    return (uintptr_t)address >= memory.lowest && (uintptr_t)address < memory.highest;
}

static int insideMarksOrNull(const void* address) {
    return !address || insideMarks(address);
}

// Checks the block's tracking record and takes it off the list.
static void untrack(TrackRecord* record, int64_t size, unsigned char* raw, const char* file,
                    int line) {
    const char* unsafe = "Unsafe";
    if (!insideMarks(record)) {
        listTracking();
        abortAt(unsafe, 0, "Tracker invalid address <%.8X>\n", (const void*)record);
    }
    if (!insideMarksOrNull(record->next)) {
        listTracking();
        abortAt(unsafe, 0, "Tracker next invalid address <%.8X->%.8X>\n", (const void*)record,
                (const void*)record->next);
    }
    if (!insideMarksOrNull(record->previous)) {
        listTracking();
        abortAt(unsafe, 0, "Tracker prev invalid address <%.8X->%.8X>\n", (const void*)record,
                (const void*)record->previous);
    }
    if (!insideMarks(record->block)) {
        listTracking();
        abortAt(unsafe, 0, "Tracker pointer invalid address <%.8X->%.8X>\n", (const void*)record,
                (const void*)record->block);
    }
    // Both neighbours must then link back to this record.
    if (record->next && record->next->previous != record) {
        listTracking();
        abortAt(file, line, "Tracker next invalid link <%.8X->%.8X->%.8X>\n", (const void*)record,
                (const void*)record->next, (const void*)record->next->previous);
    }
    if (record->previous && record->previous->next != record) {
        listTracking();
        abortAt(file, line, "Tracker prev invalid link <%.8X->%.8X->%.8X>\n", (const void*)record,
                (const void*)record->previous, (const void*)record->previous->next);
    }
    // The size given to Memory_Free must equal the size allocated, and the record must belong to
    // this block.
    if (record->size != size || record->block != raw) {
        listTracking();
        abortAt(file, line, "Memory tracking mismatch (%d / %d) [%.8X / %.8X]\n", size,
                record->size, (const void*)raw, (const void*)record->block);
    }
    if (record->next) record->next->previous = record->previous;
    if (record->previous)
        record->previous->next = record->next;
    else
        memory.head = record->next;
    memset(record, 0, sizeof *record);
    record->size = -1;
}

static void reportCorruption(unsigned char* user, int64_t size, int64_t blockSize, const char* file,
                             int line) {
    unsigned char pattern[GUARD_SIZE];
    guardPattern(user - GUARD_SIZE, pattern);
    unsigned char* trailing = user + blockSize - 2 * GUARD_SIZE;
    int before = guardMismatches(user - GUARD_SIZE, pattern);
    int after = guardMismatches(trailing, pattern);
    // Nothing is printed when both guards are intact.
    if (!before && !after) return;
    Debug_Print("Memory corrupt (%d) <Addr:%.8X Before:%d After:%d Max:%d>\n", size,
                (const void*)user, before, after, GUARD_SIZE);
    char bytes[64];
    if (before) {
        // Eight bytes are shown from each damaged guard: the guard and the four bytes after it,
        // which for the leading guard are the first user bytes.
        const unsigned char* start = user - GUARD_SIZE;
        String_Format(bytes, sizeof bytes, " %.2X %.2X %.2X %.2X %.2X %.2X %.2X %.2X", start[0],
                      start[1], start[2], start[3], start[4], start[5], start[6], start[7]);
        Debug_Print("Prior corruption:%s\n", bytes);
    }
    if (after) {
        String_Format(bytes, sizeof bytes, " %.2X %.2X %.2X %.2X %.2X %.2X %.2X %.2X", trailing[0],
                      trailing[1], trailing[2], trailing[3], trailing[4], trailing[5], trailing[6],
                      trailing[7]);
        Debug_Print("After corruption:%s\n", bytes);
    }
    listTracking();
    abortAt(file, line, "Memory corrupt (%d) <Addr:%.8X Before:%d After:%d Max:%d>\n", size,
            (const void*)user, before, after, GUARD_SIZE);
}

void* Memory_Free(void* pointer, int64_t size, int kind, const char* file, int line) {
    (void)kind;
    Core_Lock();
    // size must be the one given to Memory_Alloc. It fixes where the header and trailing guard lie
    // and how many accounted bytes are taken back.
    if (size < 1) abortAt(file, line, "Invalid Memory Size (%d)\n", size);
    int64_t blockSize = Memory_BlockSize(size);
    if (!pointer) abortAt(file, line, "No Memory address to free (%d / %d)\n", size, blockSize);
    unsigned char* user = (unsigned char*)pointer;
    unsigned char* raw = rawOf(user);
    size_t total = rawSize(blockSize);
    // Both ends of the block must lie within the bounds of earlier allocations before the header
    // is read.
    if (!insideMarks(raw) || (uintptr_t)raw + total > memory.highest) {
        listTracking();
        abortAt(file, line, "Invalid memory address (%d) <From:%.8X To:%.8X>\n", size,
                (const void*)raw, (const void*)(raw + total));
    }
    TrackRecord* record = recordOf(raw);
    // Only blocks allocated with tracking on are taken off the list; the others have tracked 0 in
    // their zeroed header.
    if (record->tracked) untrack(record, size, raw, file, line);
    reportCorruption(user, size, blockSize, file, line);
    // The block is zeroed again before it goes back to the heap.
    memset(raw, 0, total);
    std::free(raw);
    memory.blocks--;
    memory.bytes -= blockSize;
    Core_Unlock();
    // Returns null so callers can assign the result to the pointer they freed.
    return nullptr;
}

void Memory_Remove(void) {
    if (verbose()) Debug_Separator("Memory Remove");
    // The quick block is freed first so it is not reported as unfreed.
    QuickMemory_Remove();
    Core_Lock();
    if (verbose())
        Debug_Print("Maximum Memory in use (%d / %dk)\n", memory.peakBlocks,
                    memory.peakBytes / 1024);
    // Any accounted bytes still held are reported, and the tracked blocks are listed.
    if (memory.bytes) {
        if (memory.bytes >= 1024)
            Debug_Print("Not all memory was free'd (%d / %dk)\n", memory.blocks,
                        memory.bytes / 1024);
        else
            Debug_Print("Not all memory was free'd (%d / %db)\n", memory.blocks, memory.bytes);
        listTracking();
    }
    Core_Unlock();
    if (verbose()) Debug_Separator(nullptr);
}

int Memory_Compare(const void* a, const void* b, size_t length) {
    CHECK_POINTER(a);
    CHECK_POINTER(b);
    // Returns 1 for equal and 0 for different, the reverse sense of memcmp; a length of 0 gives 1.
    return memcmp(a, b, length) == 0 ? 1 : 0;
}

int Memory_Find(const void* buffer, size_t length, const void* pattern, size_t patternLength,
                const void** position) {
    CHECK_POINTER(buffer);
    CHECK_POINTER(pattern);
    CHECK_POINTER(position);
    *position = nullptr;
    // An empty pattern, or one longer than the buffer, finds nothing. *position stays null on
    // every miss.
    if (patternLength == 0 || patternLength > length) return 0;
    const unsigned char* data = (const unsigned char*)buffer;
    const unsigned char first = *(const unsigned char*)pattern;
    // The first byte filters before memcmp. "ab" in "xabab" is found at offset 1, the earliest
    // match.
    for (size_t i = 0; i + patternLength <= length; i++) {
        if (data[i] == first && memcmp(data + i, pattern, patternLength) == 0) {
            *position = data + i;
            return 1;
        }
    }
    return 0;
}

void QuickMemory_Init(int size) {
    if (size == 2147483647) FATAL("Quickmemory size is invalid!\n");
    // A size of 0 or less leaves quick memory off.
    if (size > 0) {
        quick.block = (unsigned char*)MEMORY_ALLOC(size);
        quick.size = size;
        quick.cursor = 0;
    }
    if (verbose()) {
        if (size > 0)
            Debug_Print("Quickmemory Initialized (%dk)\n", size / 1024);
        else
            Debug_Print("Quickmemory Initialized (Disabled)\n");
    }
}

void QuickMemory_Remove(void) {
    if (!quick.block) return;
    if (verbose()) {
        Debug_Print("Quick Memory size was set to (%dk)\n", quick.size / 1024);
        Debug_Print("Maximum Quick Memory in use (%dk)  Largest Frame (%dk)\n",
                    quick.largestUse / 1024, quick.frame / 1024);
    }
    // Freed with the size it was allocated with, as Memory_Free requires.
    quick.block = (unsigned char*)MEMORY_FREE(quick.block, quick.size);
    quick = QuickMemoryState{nullptr, 0, 0, 0, 0};
}

// ---- Mutex ---------------------------------------------------------------------
//
// A spin word guards the counters; a thread that finds the lock held sleeps
// on a counting semaphore. Each release posts once per waiter it counts off,
// and a post is never lost, so no wake-up can be missed whatever the order in
// which waiters arrive, time out and are woken.

enum { STALL_THRESHOLD = 10000 };

// freeCount is the number of free units, at most maxCount (1, so the mutex is exclusive). waiters
// counts sleepers that no release has counted off yet. Both change only while spin is held, as do
// the statistics.
struct Mutex {
    const char* lastFile;
    int lastLine;
    int statistics;
    int stallReports;
    int stallThreshold;
    std::atomic<int> spin;
    int waiters;
    int freeCount;
    int maxCount;
    uint64_t acquisitions;
    uint64_t spins;
    uint64_t contended;
    PlatformSemaphore* wake;
};

static void takeSpin(Mutex* mutex, const char* file, int line) {
    int spins = 0;
    // The exchange with acquire ordering makes the previous holder's counter writes visible; the
    // loop yields between attempts.
    while (mutex->spin.exchange(1, std::memory_order_acquire) == 1) {
        spins++;
        // The stall line is printed once, when the attempts reach the threshold. The matching
        // release line is printed once the word is finally taken.
        if (spins == mutex->stallThreshold && mutex->stallReports)
            Debug_Print("Mutex lock [%.8X] stall encountered (%d) %s/%d (previous %s/%d)\n",
                        (const void*)mutex, spins, file, line, mutex->lastFile, mutex->lastLine);
        Platform_Yield();
    }
    mutex->acquisitions++;
    if (spins) {
        mutex->spins += (uint64_t)spins;
        mutex->contended++;
        if (spins >= mutex->stallThreshold && mutex->stallReports)
            Debug_Print("Mutex lock [%.8X] stall released (%d) %s/%d (previous %s/%d)\n",
                        (const void*)mutex, spins, file, line, mutex->lastFile, mutex->lastLine);
    }
}

static void releaseSpin(Mutex* mutex) {
    // Release ordering publishes the counter changes before the word reads free.
    mutex->spin.store(0, std::memory_order_release);
}

int Mutex_Create(Mutex** out) {
    CHECK_POINTER(out);
    Mutex* mutex = MEMORY_NEW(Mutex);
    mutex->lastFile = "Unknown";
    // Statistics follow the options at creation time; later option changes do not affect an
    // existing mutex.
    mutex->statistics = (core.options & CORE_OPTION_STATISTICS) ? 1 : 0;
    mutex->stallReports = 1;
    mutex->stallThreshold = STALL_THRESHOLD;
    // One free unit means the mutex starts unlocked, and the wake semaphore starts at 0.
    mutex->freeCount = 1;
    mutex->maxCount = 1;
    if (!Platform_SemaphoreCreate(&mutex->wake, 0)) FATAL("Unable to create mutex\n");
    *out = mutex;
    return 1;
}

void Mutex_Delete(Mutex** handle) {
    CHECK_POINTER(handle);
    Mutex* mutex = *handle;
    CHECK_POINTER(mutex);
    if (mutex->statistics) {
        // The average is printed only when some lock was contended, which keeps the division away
        // from zero.
        if (mutex->contended)
            Debug_Print("Mutex closed, total of %I64d locks (%I64d spins of %I64d loops avg) "
                        "[last call at %s/%d]\n",
                        mutex->acquisitions, mutex->contended, mutex->spins / mutex->contended,
                        mutex->lastFile, mutex->lastLine);
        else
            Debug_Print("Mutex closed, total of %I64d locks (no spins) [last call at %s/%d]\n",
                        mutex->acquisitions, mutex->lastFile, mutex->lastLine);
    }
    Platform_SemaphoreDelete(&mutex->wake);
    *handle = (Mutex*)MEMORY_FREE(mutex, sizeof(Mutex));
}

void Mutex_SetStallReports(Mutex* mutex, int on) {
    CHECK_POINTER(mutex);
    mutex->stallReports = on ? 1 : 0;
}

int Mutex_Lock(Mutex* mutex, uint32_t timeoutMs, const char* file, int line) {
    CHECK_POINTER(mutex);
    // Only a bounded wait needs the clock: reading it on every lock showed up
    // as a tenth of the engine thread's time on a fast transfer.
    const uint64_t deadline = timeoutMs == WAIT_INFINITE ? 0 : Platform_TickMs() + timeoutMs;
    takeSpin(mutex, file, line);
    // The test repeats after every wake-up. A newly arriving thread can take the unit between a
    // release's post and this thread retaking the spin word; this thread then counts itself as a
    // waiter again.
    while (mutex->freeCount <= 0) {
        mutex->waiters++;
        releaseSpin(mutex);
        int64_t remaining = -1;
        if (timeoutMs != WAIT_INFINITE) {
            uint64_t now = Platform_TickMs();
            // The remaining time is measured from the fixed deadline, so repeated wake-ups do not
            // stretch the timeout. With 50 ms asked and 30 ms gone, the next wait is 20 ms, and a
            // passed deadline gives a 0 ms poll.
            remaining = now < deadline ? (int64_t)(deadline - now) : 0;
        }
        int woken = Platform_SemaphoreWait(mutex->wake, remaining);
        takeSpin(mutex, file, line);
        // A release may have counted us off and posted just as the wait ended.
        if (woken != 1 && Platform_SemaphoreTryWait(mutex->wake) == 1) woken = 1;
        // With no post taken, no release counted this thread off, so it removes itself from
        // waiters before giving up. A finite wait returns 0; an endless one ends here only through
        // a platform failure, and aborts.
        if (woken != 1) {
            mutex->waiters--;
            releaseSpin(mutex);
            if (timeoutMs != WAIT_INFINITE) return 0;
            Core_SetLocation(file, line);
            Debug_Abort("Unable to lock mutex (%d:%.8X) from %s/%d\n", woken, (uint32_t)woken, file,
                        line);
        }
    }
    // lastFile and lastLine record the holder for stall and unbalanced-release reports.
    mutex->freeCount--;
    mutex->lastFile = file;
    mutex->lastLine = line;
    releaseSpin(mutex);
    return 1;
}

int Mutex_Unlock(Mutex* mutex, const char* file, int line) {
    CHECK_POINTER(mutex);
    takeSpin(mutex, file, line);
    // Releasing a mutex that is not held changes nothing. The values are copied under the spin
    // word and printed after it is dropped.
    if (mutex->freeCount >= mutex->maxCount) {
        int waiters = mutex->waiters, count = mutex->freeCount + 1, max = mutex->maxCount;
        const char* lastFile = mutex->lastFile;
        int lastLine = mutex->lastLine;
        releaseSpin(mutex);
        Debug_Print("Unbalanced mutex release (%d:%d:%d) from %s/%d (previous %s/%d)\n", waiters,
                    count, max, file, line, lastFile, lastLine);
        return 0;
    }
    mutex->freeCount++;
    // One waiter is counted off per release, matching the single post.
    int wake = mutex->waiters > 0;
    if (wake) {
        mutex->waiters--;
        Platform_SemaphorePost(mutex->wake, 1);
    }
    releaseSpin(mutex);
    // The yield after dropping the spin word gives the woken thread a chance to run.
    if (wake) Platform_Yield();
    return 1;
}

// ---- Event ---------------------------------------------------------------------

struct Event {
    PlatformEvent* event;
};

int Event_Create(Event** out) {
    CHECK_POINTER(out);
    *out = nullptr;
    // The platform event is made before the record, so a failure allocates nothing and leaves *out
    // null.
    PlatformEvent* platformEvent = nullptr;
    if (!Platform_EventCreate(&platformEvent)) {
        int error = Platform_LastError();
        Debug_Print("Unable to create event (%d:%.8X)\n", error, (uint32_t)error);
        return 0;
    }
    Event* event = MEMORY_NEW(Event);
    event->event = platformEvent;
    *out = event;
    return 1;
}

void Event_Delete(Event** handle) {
    CHECK_POINTER(handle);
    CHECK_POINTER(*handle);
    Platform_EventDelete(&(*handle)->event);
    *handle = (Event*)MEMORY_FREE(*handle, sizeof(Event));
}

int Event_Set(Event* event, int signalled) {
    CHECK_POINTER(event);
    int ok = signalled ? Platform_EventSet(event->event) : Platform_EventReset(event->event);
    // A failure is only printed; the call still returns 1.
    if (!ok) {
        int error = Platform_LastError();
        Debug_Print("Unable to set event (%d:%.8X)\n", error, (uint32_t)error);
    }
    return 1;
}

int Event_Wait(Event* event, int* signalled, int64_t timeoutMs, const char* file, int line) {
    CHECK_POINTER(event);
    CHECK_POINTER(signalled);
    *signalled = 0;
    // A negative timeout waits without end.
    int result = Platform_EventWait(event->event, timeoutMs < 0 ? -1 : timeoutMs);
    if (result == 1) {
        *signalled = 1;
        return 1;
    }
    // A timeout returns 1 with *signalled 0. A failed finite wait returns 0, and a failed endless
    // wait aborts.
    if (result == 0) return 1;
    if (timeoutMs >= 0) return 0;
    Core_SetLocation(file, line);
    Debug_Abort("Unable to get signal (%d 0x%.8X)\n", result, (uint32_t)result);
}

// ---- Clocks and minute stamps --------------------------------------------------

double Time_Seconds(void) {
    // Derived from the millisecond tick, so the value moves in steps of a thousandth.
    return (double)Platform_TickMs() / 1000.0;
}

double Time_PreciseSeconds(void) {
    return Platform_PreciseSeconds();
}

// Days before each month in a year without 29 February.
static const int daysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Minutes since 1969-12-31 00:00 local time; every fourth year is a leap year.
int Time_ToMinutes(int hour, int minute, int month, int day, int years) {
    // A month outside 0 to 11 is taken as January. Months count from 0, days from 1 and years from
    // 1900.
    if (month < 0 || month > 11) month = 0;
    // (years - 68) / 4 counts the leap days from 1968 on, including this year's, which January and
    // February then take back. 1 Jan 1970 gives day 1, hence the 1969-12-31 origin, and 1 Mar 1972
    // gives 1 + 730 + 1 + 59 = 791.
    int days = day + 365 * (years - 70) + (years - 68) / 4 + daysBeforeMonth[month];
    if (years % 4 == 0 && month < 2) days--;
    return (days * 24 + hour) * 60 + minute;
}

void Time_FromMinutes(int stamp, int* hour, int* minute, int* month, int* day, int* years) {
    CHECK_POINTER(hour);
    CHECK_POINTER(minute);
    CHECK_POINTER(month);
    CHECK_POINTER(day);
    CHECK_POINTER(years);
    // Shifts the day count to start at 1 Jan 1969, the first year of a 1461-day cycle whose fourth
    // year is a leap year. 1 Jan 1970 gives d = 365: year 70, day of year 0.
    int d = stamp / 1440 + 364;
    int cycleDay = d % 1461;
    int yearOfCycle = cycleDay / 365 < 3 ? cycleDay / 365 : 3;
    *years = 69 + 4 * (d / 1461) + yearOfCycle;
    *hour = (stamp % 1440) / 60;
    *minute = stamp % 60;
    // Day 1460 of a cycle is 31 December of its leap year. Dividing by 365 would give a fifth year
    // and the remainder a wrong day, so this day is answered directly.
    if (cycleDay == 1460) {
        *month = 11;
        *day = 31;
        return;
    }
    int dayOfYear = cycleDay % 365;
    int leap = yearOfCycle == 3;
    int found = 0;
    // Months are searched from December down for the first that starts on or before the day,
    // starting one day later from March in a leap year. Day 60 of 1972 is 1 March.
    for (int m = 11; m >= 0; m--) {
        int start = daysBeforeMonth[m] + (leap && m >= 2 ? 1 : 0);
        if (start <= dayOfYear) {
            found = m;
            break;
        }
    }
    *month = found;
    *day = dayOfYear - (daysBeforeMonth[found] + (leap && found >= 2 ? 1 : 0)) + 1;
}

int Time_NowMinutes(void) {
    PlatformTime now;
    Platform_LocalTime(&now);
    // PlatformTime counts months from 1 and years in full, so both are converted.
    return Time_ToMinutes(now.hour, now.minute, now.month - 1, now.day, now.year - 1900);
}

// ---- Command-line fields ---------------------------------------------------------

static int isSeparator(char c) {
    // Bytes 1 to 32, the controls and space, separate fields. 0 ends the text, and bytes above 127
    // belong to fields.
    return (unsigned char)c >= 1 && (unsigned char)c <= 32;
}

// Reads the field that starts at or after `cursor`; stores its value through
// `emit` (which may be null) and returns the position after it, or null when
// no field is left.
template <typename Emit> static const char* readField(const char* cursor, Emit emit) {
    while (isSeparator(*cursor))
        cursor++;
    if (!*cursor) return nullptr;
    int quoted = 0;
    // A quote toggles quoting and is dropped, and inside quotes a doubled quote gives one quote.
    // So a"b c"d reads as ab cd, and "say ""hi""" reads as say "hi". An unclosed quote runs to the
    // end of the text.
    while (*cursor && (quoted || !isSeparator(*cursor))) {
        if (*cursor == '"') {
            if (quoted && cursor[1] == '"') {
                emit('"');
                cursor += 2;
                continue;
            }
            quoted = !quoted;
            cursor++;
            continue;
        }
        emit(*cursor++);
    }
    return cursor;
}

int CmdLine_CountFields(const char* commandLine, int* count) {
    CHECK_POINTER(commandLine);
    CHECK_POINTER(count);
    int fields = 0;
    for (const char* cursor = commandLine; (cursor = readField(cursor, [](char) {}));)
        fields++;
    *count = fields;
    // Returns 1 when at least one field was found, and 0 for an empty or blank line.
    return fields != 0;
}

int CmdLine_GetField(const char* commandLine, int index, char* buffer, int size) {
    CHECK_POINTER(commandLine);
    CHECK_POINTER(buffer);
    if (size <= 0) return 0;
    buffer[0] = 0;
    const char* cursor = commandLine;
    // Field indices count from 0, with the program path first. A line with fewer fields returns 0
    // with an empty buffer.
    for (int i = 0; cursor && i < index; i++)
        cursor = readField(cursor, [](char) {});
    if (!cursor) return 0;
    int length = 0, overflow = 0;
    cursor = readField(cursor, [&](char c) {
        if (length < size - 1)
            buffer[length++] = c;
        else
            overflow = 1;
    });
    buffer[length] = 0;
    if (!cursor || overflow) {
        buffer[0] = 0; // a field that does not fit is refused, not cut
        return 0;
    }
    return 1;
}

// Whole fields after the program path, "-word" or "/word" in any letter case:
// a value that merely ends in "/window" turns nothing on.
int CmdLine_HasOption(const char* commandLine, const char* word) {
    CHECK_POINTER(commandLine);
    CHECK_POINTER(word);
    // The program path is skipped. Quotes are removed before the test, so a quoted "-debug" still
    // counts. A field longer than 63 characters never matches.
    const char* cursor = readField(commandLine, [](char) {});
    while (cursor) {
        char field[64];
        int length = 0, tooLong = 0;
        cursor = readField(cursor, [&](char c) {
            if (length < (int)sizeof field - 1)
                field[length++] = c;
            else
                tooLong = 1;
        });
        if (!cursor) break;
        field[length] = 0;
        if (!tooLong && (field[0] == '-' || field[0] == '/') && String_EqualNoCase(field + 1, word))
            return 1;
    }
    return 0;
}
