// Runtime core: tagged records and fatal reports, diagnostics, memory
// accounting, locks, events, clocks, minute stamps and command-line fields.
//
// Records that cross module boundaries start with `ClassHandle`, a pointer to
// the owning module's tag string; public operations check the pointer and the
// tag first and treat a mismatch as a programming error: a fatal report that
// names the place, shown in a message box and ending the process with status 1.
// Failures of the system or of outside input are logged and returned as 0.
//
// Diagnostics go to the debug log, the console and the error log as chosen by
// the option bits. All of them, and all memory accounting, run under one
// process-wide recursive lock.
//
// Memory blocks carry 4-byte guards before and after the user area and are
// counted against a limit; tracking records list live blocks for the leak
// report. User areas are aligned to 16 bytes and always zero-filled.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/vela-str.h"

#define VELACORE_VERSION "0.50"
#define VELACORE_REVISION "8.501.1707.2A"

// Start-up option bits
enum {
    CORE_OPTION_LOGFILE = 0x0001,   // debug log file
    CORE_OPTION_VERBOSE = 0x0002,   // the runtime's own progress messages
    CORE_OPTION_APPEND = 0x0004,    // append to an existing debug log
    CORE_OPTION_DATED = 0x0008,     // dated debug log name
    CORE_OPTION_CONSOLE = 0x0010,   // console output
    CORE_OPTION_TIMESTAMP = 0x0020, // time stamp before every log line
    CORE_OPTION_EXTERNAL = 0x0040,  // external print hook
    CORE_OPTION_ERRORLOG = 0x0080,  // fatal reports also go to the error log
    CORE_OPTION_STATISTICS = 0x0100 // lock statistics when a lock is deleted
};

const uint32_t WAIT_INFINITE = 0xFFFFFFFFu;

typedef void (*DebugPrintHook)(const char* text);

// ---- Tags and checks ---------------------------------------------------------

void Core_SetLocation(const char* file, int line);
void Debug_CheckPointer(const void* pointer, const char* file, int line);
void Debug_CheckClass(const void* record, const char* found, const char* expected, const char* file,
                      int line);
void Debug_CheckStruct(const void* record, const char* found, const char* expected,
                       const char* file, int line);

#define CHECK_POINTER(pointer) Debug_CheckPointer((const void*)(pointer), __FILE__, __LINE__)
#define CHECK_HANDLE(handle, tag)                                                                  \
    do {                                                                                           \
        Debug_CheckPointer((const void*)(handle), __FILE__, __LINE__);                             \
        Debug_CheckClass((const void*)(handle), (handle)->ClassHandle, (tag), __FILE__, __LINE__); \
    } while (0)
#define CHECK_STRUCT(record, tag)                                                                  \
    do {                                                                                           \
        Debug_CheckPointer((const void*)(record), __FILE__, __LINE__);                             \
        Debug_CheckStruct((const void*)(record), (record)->StructTag, (tag), __FILE__, __LINE__);  \
    } while (0)
// The tag must be the first member so that any record's tag can be read alike.
#define CLASS_HANDLE_FIRST(type)                                                                   \
    static_assert(offsetof(type, ClassHandle) == 0,                                                \
                  "ClassHandle must be first member of structure!\n")

// ---- Diagnostics -------------------------------------------------------------

void Debug_PrintList(const char* format, const FormatArg* args, int count);
void Debug_PrintIndentedList(int depth, const char* format, const FormatArg* args, int count);
void Debug_Write(const char* text);
void Debug_Separator(const char* label);
void Debug_Dump(int showCharacters, const void* bytes, int length);
[[noreturn]] void Debug_AbortList(const char* format, const FormatArg* args, int count);
void Debug_AssertList(int condition, const char* format, const FormatArg* args, int count);
void Debug_SetPrintHook(DebugPrintHook hook);

template <typename... Values> inline void Debug_Print(const char* format, const Values&... values) {
    const FormatArg args[sizeof...(Values) + 1] = {FormatArg_Make(values)..., FormatArg{}};
    Debug_PrintList(format, args, (int)sizeof...(Values));
}
template <typename... Values>
inline void Debug_PrintIndented(int depth, const char* format, const Values&... values) {
    const FormatArg args[sizeof...(Values) + 1] = {FormatArg_Make(values)..., FormatArg{}};
    Debug_PrintIndentedList(depth, format, args, (int)sizeof...(Values));
}
template <typename... Values>
[[noreturn]] inline void Debug_Abort(const char* format, const Values&... values) {
    const FormatArg args[sizeof...(Values) + 1] = {FormatArg_Make(values)..., FormatArg{}};
    Debug_AbortList(format, args, (int)sizeof...(Values));
}
template <typename... Values>
inline void Debug_Assert(int condition, const char* format, const Values&... values) {
    if (condition) return;
    const FormatArg args[sizeof...(Values) + 1] = {FormatArg_Make(values)..., FormatArg{}};
    Debug_AssertList(condition, format, args, (int)sizeof...(Values));
}

// Fatal report at the caller's place.
#define FATAL(...)                                                                                 \
    do {                                                                                           \
        Core_SetLocation(__FILE__, __LINE__);                                                      \
        Debug_Abort(__VA_ARGS__);                                                                  \
    } while (0)

// ---- Core --------------------------------------------------------------------

int Core_ParseOptions(const char* commandLine, uint32_t* options);
void Core_Init(const char* logName, uint32_t options);
void Core_SetOptions(const char* logPath, uint32_t options);
void Core_Shutdown(void);
void Core_Lock(void);
void Core_Unlock(void);
uint32_t Core_GetOptions(void);
void Core_GetLogPath(char* buffer, int size);
// The path of the error log that belongs to a debug log path.
void Core_ErrorLogPath(const char* logPath, char* buffer, int size);
// Whether the calling thread is the one that called Core_Init.
int Core_IsMainThread(void);

// ---- Memory ------------------------------------------------------------------

void Memory_SetTracking(int on);
void Memory_Init(int64_t limit, int quickSize);
void* Memory_Alloc(int64_t size, int kind, const char* file, int line);
void* Memory_Free(void* pointer, int64_t size, int kind, const char* file, int line);
void Memory_Remove(void);
int Memory_Compare(const void* a, const void* b, size_t length);
int Memory_Find(const void* buffer, size_t length, const void* pattern, size_t patternLength,
                const void** position);
// Blocks and accounted bytes in use.
void Memory_GetUsage(int64_t* blocks, int64_t* bytes);
// The accounted size of a block of `size` requested bytes.
int64_t Memory_BlockSize(int64_t size);

void QuickMemory_Init(int size);
void QuickMemory_Remove(void);

#define MEMORY_ALLOC(size) Memory_Alloc((size), 1, __FILE__, __LINE__)
#define MEMORY_FREE(pointer, size) Memory_Free((pointer), (size), 1, __FILE__, __LINE__)

// Allocates a zeroed record of the given type.
#define MEMORY_NEW(type) ((type*)Memory_Alloc(sizeof(type), 1, __FILE__, __LINE__))

// ---- Locks and events --------------------------------------------------------

struct Mutex;
struct Event;

int Mutex_Create(Mutex** mutex);
void Mutex_Delete(Mutex** mutex);
int Mutex_Lock(Mutex* mutex, uint32_t timeoutMs, const char* file, int line);
int Mutex_Unlock(Mutex* mutex, const char* file, int line);
void Mutex_SetStallReports(Mutex* mutex, int on);

#define MUTEX_LOCK(mutex) Mutex_Lock((mutex), WAIT_INFINITE, __FILE__, __LINE__)
#define MUTEX_UNLOCK(mutex) Mutex_Unlock((mutex), __FILE__, __LINE__)

int Event_Create(Event** event);
void Event_Delete(Event** event);
int Event_Set(Event* event, int signalled);
int Event_Wait(Event* event, int* signalled, int64_t timeoutMs, const char* file, int line);

// ---- Clocks and minute stamps -----------------------------------------------

// A stamp never set: far enough back that every interval since it has
// passed, also on an engine clock that starts at 0.
const double TIME_NEVER = -1.0e9;
inline int Time_WasSet(double stamp) {
    return stamp > TIME_NEVER;
}

double Time_Seconds(void);
double Time_PreciseSeconds(void);
int Time_ToMinutes(int hour, int minute, int month, int day, int years);
int Time_NowMinutes(void);
void Time_FromMinutes(int stamp, int* hour, int* minute, int* month, int* day, int* years);

// ---- Command-line fields ------------------------------------------------------

int CmdLine_CountFields(const char* commandLine, int* count);
int CmdLine_GetField(const char* commandLine, int index, char* buffer, int size);
int CmdLine_HasOption(const char* commandLine, const char* word);
