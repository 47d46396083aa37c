// ScriptList: the keyword engine behind the skin's text templates. The
// application registers keywords in classes, each with a callback that writes
// a live value; expanding a text replaces every "{Class.Name-Argument}" (with
// the list's delimiters) by what the keyword's callback writes.
//
// Names are found by their case-insensitive CRC-32 and their length. A
// keyword "*" answers every name of its class that has no keyword of its
// own; its callback learns the name asked for through ScriptList_GetName.
// Unknown classes and keywords are written back as they stood.
//
// An expansion is one pass: what a callback writes is never looked at again,
// so a value holding delimiters stays as it is. An expansion that does not
// fit its output fails (0) instead of passing on a cut text.
//
// Keywords are registered before any expansion starts; expansions may then
// run on several threads at once (only the use counts change).
#pragma once
#include <atomic>
#include <cstdint>

struct ScriptList;
struct ScriptClass;
struct ScriptKeyword;

enum {
    SCRIPT_NAME_SIZE = 80,      // names up to 79 characters
    SCRIPT_COLLECT_MAX = 80,    // characters between the delimiters
    SCRIPT_ADD_KEYWORD = 1,     // one keyword
    SCRIPT_ADD_TIME_FAMILY = 2, // <name>Time, <name>TimeDate, ... <name>TimeYear4
};

// Writes the keyword's text at `output` (room bytes, terminator included),
// as a rule through ScriptList_FormatValue. 0 ends the expansion.
typedef int (*ScriptCallback)(ScriptList* list, ScriptKeyword* keyword, const char* argument,
                              void* context, char* output, int room);

struct ScriptKeyword {
    const char* ClassHandle;
    char Name[SCRIPT_NAME_SIZE];
    char MatchedName[SCRIPT_NAME_SIZE]; // the name a wildcard answered
    uint32_t Hash;
    int Length;
    std::atomic<int> UseCount;
    ScriptCallback Callback;
    ScriptClass* Class;
    ScriptKeyword* Next;
};

struct ScriptClass {
    char Name[SCRIPT_NAME_SIZE];
    uint32_t Hash;
    int Length;
    std::atomic<int> UseCount;
    int KeywordCount;
    ScriptKeyword* Keywords; // newest first
    ScriptClass* Next;
};

struct ScriptList {
    const char* ClassHandle;
    char Open, Close;
    int HashMode; // 0: names hash without regard to letter case
    int LogClasses, LogKeywords;
    ScriptClass* Classes; // newest first
    int ClassCount;
};

// Create and delete
// Delimiters '&' and ';', both log lines on.
int ScriptList_Create(ScriptList** list);
void ScriptList_Delete(ScriptList** list);
int ScriptList_Clear(ScriptList* list);

// Configure
int ScriptList_SetLogging(ScriptList* list, int classes, int keywords);
int ScriptList_SetDelimiters(ScriptList* list, char open, char close);
// Type SCRIPT_ADD_KEYWORD or SCRIPT_ADD_TIME_FAMILY. Names longer than 79
// characters are programming errors (fatal); a keyword whose hash and length
// match one already in the class is refused (0).
int ScriptList_Add(ScriptList* list, const char* className, const char* keywordName, int type,
                   ScriptCallback callback);

// Operate
// Expands `length` bytes of `input` into `output`. 1 when all the input was
// expanded and fitted; 0 when the output was full first or a callback ended
// the expansion (the output then holds what was made, terminated, and must
// not be used as the whole text). consumed and produced may be null.
int ScriptList_Process(ScriptList* list, void* context, const char* input, int length, char* output,
                       int size, int* consumed, int* produced);
// Writes a keyword's value through its argument ("-Precision1", "-Approx",
// ...). 0 and an empty output when the result does not fit.
int ScriptList_FormatValue(ScriptKeyword* keyword, const char* value, const char* argument,
                           char* output, int size);

// Query
// The keyword's name, or for a wildcard the name it answered.
int ScriptList_GetName(ScriptKeyword* keyword, char* buffer, int size);
