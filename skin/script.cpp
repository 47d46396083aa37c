/*
 * Keeps a registry of classes, each holding named keywords with callbacks, and expands text by
 * replacing each reference of the form Open Class.Name-Argument Close with what the matching
 * callback writes. Classes and keywords sit in singly linked lists, newest first, and are found by
 * a CRC of the name under the list's HashMode together with its length; the names themselves are
 * never compared. ScriptList_Process copies plain bytes into a bounded output, collects a
 * reference after each Open delimiter and hands it to runKeyword, which writes unknown classes or
 * keywords back unchanged. A class's "*" keyword catches any name in that class, and its callback
 * gets a stack copy carrying the matched name. ScriptList_FormatValue helps callbacks turn a value
 * into text according to a dash argument.
 */
#include "skin/script.h"

#include <cstring>

#include "runtime/crc32.h"
#include "runtime/vela-core.h"
#include "skin/cgi.h"

// Each handle's ClassHandle is set to its own tag, and every public entry checks it with
// CHECK_HANDLE before use.
static const char ScriptListTag[] = "script.cpp";
static const char ScriptKeywordTag[] = "script.cpp:keyword";
CLASS_HANDLE_FIRST(ScriptList);
CLASS_HANDLE_FIRST(ScriptKeyword);

// SCRIPT_ADD_TIME_FAMILY appends each of these 19 suffixes to the base keyword name, registering
// 19 keywords that share one callback.
static const char* const TimeSuffixes[] = {"Time",
                                           "TimeDate",
                                           "TimeSecond",
                                           "TimeSecondPad",
                                           "TimeMinute",
                                           "TimeMinutePad",
                                           "TimeHour24",
                                           "TimeHour24Pad",
                                           "TimeHour",
                                           "TimeHourPad",
                                           "TimeAMPM",
                                           "TimeDay",
                                           "TimeDayPad",
                                           "TimeMonth",
                                           "TimeMonthPad",
                                           "TimeMonthName",
                                           "TimeMonthNameAbbreviation",
                                           "TimeYear2",
                                           "TimeYear4"};

// ---- Create and delete ------------------------------------------------------------------

int ScriptList_Create(ScriptList** list) {
    CHECK_POINTER(list);
    ScriptList* created = MEMORY_NEW(ScriptList);
    created->ClassHandle = ScriptListTag;
    // With these defaults a reference reads &Class.Name-Argument; in the text; both delimiters can
    // be changed with ScriptList_SetDelimiters.
    created->Open = '&';
    created->Close = ';';
    created->LogClasses = 1;
    created->LogKeywords = 1;
    *list = created;
    return 1;
}

int ScriptList_Clear(ScriptList* list) {
    CHECK_HANDLE(list, ScriptListTag);
    // Frees every class together with its keywords, newest first; the list, its delimiters and its
    // logging flags stay, so it can be filled again.
    while (ScriptClass* doomed = list->Classes) {
        list->Classes = doomed->Next;
        while (ScriptKeyword* keyword = doomed->Keywords) {
            doomed->Keywords = keyword->Next;
            MEMORY_FREE(keyword, sizeof(ScriptKeyword));
        }
        MEMORY_FREE(doomed, sizeof(ScriptClass));
    }
    list->ClassCount = 0;
    return 1;
}

void ScriptList_Delete(ScriptList** list) {
    CHECK_POINTER(list);
    CHECK_HANDLE(*list, ScriptListTag);
    ScriptList_Clear(*list);
    *list = (ScriptList*)MEMORY_FREE(*list, sizeof(ScriptList));
}

// ---- Configure --------------------------------------------------------------------------

int ScriptList_SetLogging(ScriptList* list, int classes, int keywords) {
    CHECK_HANDLE(list, ScriptListTag);
    list->LogClasses = classes ? 1 : 0;
    list->LogKeywords = keywords ? 1 : 0;
    return 1;
}

int ScriptList_SetDelimiters(ScriptList* list, char open, char close) {
    CHECK_HANDLE(list, ScriptListTag);
    list->Open = open;
    list->Close = close;
    return 1;
}

// Hashing starts from 0 under the list's HashMode, so lookups only match entries that were added
// under the same mode.
static uint32_t hashName(const ScriptList* list, const char* name) {
    uint32_t hash = 0;
    Crc32_String(name, list->HashMode, &hash);
    return hash;
}

// An entry matches on hash and length alone, so two different names with the same CRC and length
// count as one.
static ScriptClass* findClass(ScriptList* list, uint32_t hash, int length) {
    for (ScriptClass* c = list->Classes; c; c = c->Next)
        if (c->Hash == hash && c->Length == length) return c;
    return nullptr;
}

static ScriptKeyword* findKeyword(ScriptClass* owner, uint32_t hash, int length) {
    for (ScriptKeyword* k = owner->Keywords; k; k = k->Next)
        if (k->Hash == hash && k->Length == length) return k;
    return nullptr;
}

static int addOne(ScriptList* list, const char* className, const char* keywordName,
                  ScriptCallback callback) {
    int classLength = String_Length(className), keywordLength = String_Length(keywordName);
    // Names must leave room for the terminator; a name of SCRIPT_NAME_SIZE characters or more is
    // fatal, not refused.
    if (classLength >= SCRIPT_NAME_SIZE)
        FATAL("Class keyword too long (%s) (%d > %d)\n", className, classLength, SCRIPT_NAME_SIZE);
    if (keywordLength >= SCRIPT_NAME_SIZE)
        FATAL("Script keyword too long (%s) (%d > %d)\n", keywordName, keywordLength,
              SCRIPT_NAME_SIZE);
    uint32_t classHash = hashName(list, className);
    ScriptClass* owner = findClass(list, classHash, classLength);
    // A class is created the first time it is named and stays even when its keyword is then
    // refused.
    if (!owner) {
        owner = MEMORY_NEW(ScriptClass);
        String_Copy(owner->Name, className, sizeof owner->Name);
        owner->Hash = classHash;
        owner->Length = classLength;
        owner->Next = list->Classes;
        list->Classes = owner;
        list->ClassCount++;
    }
    uint32_t hash = hashName(list, keywordName);
    // A keyword that collides with one already in the class is refused with 0, and the earlier one
    // keeps its callback.
    if (ScriptKeyword* same = findKeyword(owner, hash, keywordLength)) {
        Debug_Print("Matching quick CRC's and lengths (%s) and (%s)\n", same->Name, keywordName);
        return 0;
    }
    ScriptKeyword* keyword = MEMORY_NEW(ScriptKeyword);
    keyword->ClassHandle = ScriptKeywordTag;
    String_Copy(keyword->Name, keywordName, sizeof keyword->Name);
    keyword->Hash = hash;
    keyword->Length = keywordLength;
    keyword->Callback = callback;
    keyword->Class = owner;
    keyword->Next = owner->Keywords;
    owner->Keywords = keyword;
    owner->KeywordCount++;
    return 1;
}

int ScriptList_Add(ScriptList* list, const char* className, const char* keywordName, int type,
                   ScriptCallback callback) {
    CHECK_HANDLE(list, ScriptListTag);
    CHECK_POINTER(className);
    CHECK_POINTER(keywordName);
    CHECK_POINTER(callback);
    if (type == SCRIPT_ADD_KEYWORD) return addOne(list, className, keywordName, callback);
    if (type != SCRIPT_ADD_TIME_FAMILY) {
        Debug_Print("Unknown ScriptList Add type (%d)\n", type);
        return 0;
    }
    // A refused name makes the whole family return 0, while the other names that were accepted
    // stay registered.
    int result = 1;
    for (const char* suffix : TimeSuffixes) {
        char name[SCRIPT_NAME_SIZE * 2];
        // For "Clock" this gives ClockTime, ClockTimeDate and so on up to ClockTimeYear4.
        String_Format(name, sizeof name, "%s%s", keywordName, suffix);
        result &= addOne(list, className, name, callback);
    }
    return result;
}

// ---- Expanding ----------------------------------------------------------------------------

static int isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The dot is a name character, so a Name runs across further dots, and the Argument starts at the
// first other character, usually '-'.
static int isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
}

// One "{Class.Name-Argument}" split into its parts.
struct Reference {
    char Class[SCRIPT_COLLECT_MAX + 1];
    char Name[SCRIPT_COLLECT_MAX + 1];
    char Argument[SCRIPT_COLLECT_MAX + 1];
};

// Splits at the first dot. For "Disk.Free-Comma" this gives Class "Disk", Name "Free" and Argument
// "-Comma"; for "Disk.a.b-X" the Name is "a.b". Without a dot only Class is set, and Process then
// copies the Open byte literally.
static void splitReference(const char* collected, Reference* ref) {
    ref->Class[0] = ref->Name[0] = ref->Argument[0] = 0;
    const char* dot = strchr(collected, '.');
    if (!dot) {
        String_Copy(ref->Class, collected, sizeof ref->Class);
        return;
    }
    String_CopyWhole(ref->Class, sizeof ref->Class, collected, (size_t)(dot - collected));
    const char* name = dot + 1;
    const char* end = name;
    while (isNameChar(*end))
        end++;
    String_CopyWhole(ref->Name, sizeof ref->Name, name, (size_t)(end - name));
    String_Copy(ref->Argument, end, sizeof ref->Argument);
}

// The output of one expansion.
struct Expansion {
    char* Text;
    int Size;
    int Length;
    int Full; // something did not fit
};

static void emit(Expansion* out, const char* text, int count) {
    // One byte is kept for the terminator: with Size 10 and Length 8 one more byte fits (9 <= 9)
    // but two do not. Once Full is set every later emit is dropped.
    if (out->Full || out->Length + count > out->Size - 1) {
        out->Full = 1;
        return;
    }
    memcpy(out->Text + out->Length, text, (size_t)count);
    out->Length += count;
    out->Text[out->Length] = 0;
}

static void writeBack(ScriptList* list, Expansion* out, const Reference* ref) {
    char text[SCRIPT_COLLECT_MAX * 3 + 8];
    // Rebuilds the reference with the current delimiters, so an unknown reference passes through
    // exactly as it was written.
    String_Format(text, sizeof text, "%c%s.%s%s%c", list->Open, ref->Class, ref->Name,
                  ref->Argument, list->Close);
    emit(out, text, String_Length(text));
}

// Runs the keyword for the reference; 0 when the expansion must end.
static int runKeyword(ScriptList* list, void* context, Expansion* out, const Reference* ref) {
    ScriptClass* owner = findClass(list, hashName(list, ref->Class), String_Length(ref->Class));
    if (!owner) {
        if (list->LogClasses)
            Debug_Print("Unknown class = '%s':'%s':'%s'\n", ref->Class, ref->Name, ref->Argument);
        writeBack(list, out, ref);
        return 1;
    }
    ScriptKeyword* keyword =
        findKeyword(owner, hashName(list, ref->Name), String_Length(ref->Name));
    // An exact name wins; the class's "*" keyword is only looked up when the name itself is not
    // registered.
    ScriptKeyword* wildcard = keyword ? nullptr : findKeyword(owner, hashName(list, "*"), 1);
    if (!keyword && !wildcard) {
        if (list->LogKeywords)
            Debug_Print("Unknown keyword = '%s':'%s':'%s'\n", ref->Class, ref->Name, ref->Argument);
        writeBack(list, out, ref);
        return 1;
    }
    owner->UseCount++;
    ScriptKeyword* used = keyword ? keyword : wildcard;
    used->UseCount++;
    // A wildcard's matched name lives in a copy of its own, so expansions on
    // other threads never see each other's names.
    ScriptKeyword matched;
    if (wildcard) {
        matched.ClassHandle = ScriptKeywordTag;
        String_Copy(matched.Name, wildcard->Name, sizeof matched.Name);
        String_Copy(matched.MatchedName, ref->Name, sizeof matched.MatchedName);
        matched.Hash = wildcard->Hash;
        matched.Length = wildcard->Length;
        matched.UseCount = 0;
        matched.Callback = wildcard->Callback;
        matched.Class = owner;
        matched.Next = nullptr;
        used = &matched;
    }
    // The callback writes straight into the output's tail; room counts the bytes left, terminator
    // included.
    int room = out->Size - out->Length;
    char* position = out->Text + out->Length;
    position[0] = 0;
    int goOn = used->Callback(list, used, ref->Argument, context, position, room);
    int written = (int)strnlen(position, (size_t)room);
    // With room 5 and a callback that writes five non-zero bytes, strnlen returns 5, the last byte
    // becomes the terminator, written becomes 4 and Full is set, so Process rolls this expansion
    // back.
    if (written >= room) { // a callback that filled the room has not terminated its text
        out->Text[out->Size - 1] = 0;
        written = room - 1;
        out->Full = 1;
    }
    out->Length += written;
    return goOn;
}

int ScriptList_Process(ScriptList* list, void* context, const char* input, int length, char* output,
                       int size, int* consumed, int* produced) {
    CHECK_HANDLE(list, ScriptListTag);
    CHECK_POINTER(input);
    CHECK_POINTER(output);
    // A size of zero or less returns 0 without touching output, consumed or produced.
    if (size <= 0) return 0;
    output[0] = 0;
    Expansion out{output, size, 0, 0};
    int at = 0, ended = 0;
    // Stops at length, at a NUL, when the output is full, or when a callback returns 0.
    while (at < length && input[at] && !out.Full && !ended) {
        if (input[at] != list->Open) {
            emit(&out, input + at, 1);
            // at only moves past bytes that were written, so consumed counts just what reached the
            // output.
            if (!out.Full) at++;
            continue;
        }
        char collected[SCRIPT_COLLECT_MAX + 1];
        int count = 0, scan = at + 1;
        // Collects at most SCRIPT_COLLECT_MAX characters and stops at Open, Close, whitespace, NUL
        // or the end. A longer reference is not followed by Close at scan, so its Open byte is
        // copied literally and scanning resumes just after it.
        while (scan < length && count < SCRIPT_COLLECT_MAX && input[scan] &&
               input[scan] != list->Open && input[scan] != list->Close && !isSpace(input[scan]))
            collected[count++] = input[scan++];
        collected[count] = 0;
        Reference ref;
        splitReference(collected, &ref);
        // A keyword runs only when Close directly follows the collected text and both Class and
        // Name are non-empty.
        if (scan < length && input[scan] == list->Close && ref.Class[0] && ref.Name[0]) {
            // On overflow everything the keyword added is cut off again at mark, and at stays on
            // the Open byte, so consumed points at the reference that was not expanded.
            int mark = out.Length;
            ended = !runKeyword(list, context, &out, &ref);
            if (!out.Full)
                at = scan + 1;
            else
                out.Text[out.Length = mark] = 0;
        } else {
            emit(&out, input + at, 1);
            if (!out.Full) at++;
        }
    }
    // consumed and produced are set on failure too, showing how far the expansion got.
    if (consumed) *consumed = at;
    if (produced) *produced = out.Length;
    if (out.Full) {
        Debug_Print("Text does not fit its expansion (%d bytes) [%.60s]\n", size, input);
        return 0;
    }
    if (ended) {
        Debug_Print("Expansion ended by a keyword at %d of %d\n", at, length);
        return 0;
    }
    return 1;
}

// ---- Formatting a value -------------------------------------------------------------------

static int put(const char* text, char* output, int size) {
    // Text that does not fit with its terminator leaves the output empty rather than cut.
    if (String_Length(text) >= size) {
        output[0] = 0;
        return 0;
    }
    String_Copy(output, text, size);
    return 1;
}

// Gives the size of a unit in bytes: upper-case letters count bytes ('K' is 1024), lower-case
// count bits ('k' is 1024 bits, 128 bytes), 'b' is one bit; any other character counts 1.
static double unitSize(char unit) {
    switch (unit) {
    case 'b':
        return 1.0 / 8;
    case 'k':
        return 128;
    case 'K':
        return 1024;
    case 'm':
        return 131072;
    case 'M':
        return 1048576;
    case 'g':
        return 134217728;
    case 'G':
        return 1073741824;
    case 't':
        return 137438953472.0;
    case 'T':
        return 1099511627776.0;
    }
    return 1;
}

static int decimalsOf(char digit) {
    // A digit from '1' to '9' gives that many decimals; anything else, including the terminator,
    // gives 0.
    return digit >= '1' && digit <= '9' ? digit - '0' : 0;
}

static int putReal(double value, int decimals, char* output, int size) {
    char format[8], text[400];
    // Builds a format such as "%.3f"; decimals never exceed 9, so it fits the 8-byte buffer.
    String_Format(format, sizeof format, "%%.%df", decimals);
    String_Format(text, sizeof text, format, value);
    return put(text, output, size);
}

// The rounding step grows with the value: 73 gives 50, 1234 gives 200 and 750000 gives 100000;
// from 1000000 up the step is 500000.
static int64_t approxStep(int64_t value) {
    if (value >= 4294967296ll) return 500000;
    static const struct {
        int64_t Below, Step;
    } Steps[] = {{100, 50},       {1000, 100},     {2000, 200},      {5000, 500},
                 {10000, 1000},   {20000, 2000},   {50000, 5000},    {100000, 10000},
                 {200000, 20000}, {500000, 50000}, {1000000, 100000}};
    for (const auto& s : Steps)
        if (value < s.Below) return s.Step;
    return 500000;
}

// Thousands separators, no decimals; a leading '+' of the value is kept.
static int putGrouped(const char* value, double number, char* output, int size) {
    char text[400];
    int plus = value[0] == '+';
    if (plus) text[0] = '+';
    String_FormatNumber(number, text + plus, (int)sizeof text - plus, 1, 0, 0);
    return put(text, output, size);
}

static int escapeQuotes(const char* value, char* output, int size) {
    int length = 0;
    for (const char* p = value; *p; p++) {
        // A backslash goes before each double quote and backslash; if the whole result does not
        // fit, the output is left empty.
        int need = (*p == '"' || *p == '\\') ? 2 : 1;
        if (length + need > size - 1) {
            output[0] = 0;
            return 0;
        }
        if (need == 2) output[length++] = '\\';
        output[length++] = *p;
    }
    output[length] = 0;
    return 1;
}

int ScriptList_FormatValue(ScriptKeyword* keyword, const char* value, const char* argument,
                           char* output, int size) {
    CHECK_HANDLE(keyword, ScriptKeywordTag);
    CHECK_POINTER(value);
    CHECK_POINTER(argument);
    CHECK_POINTER(output);
    if (size <= 0) return 0;
    output[0] = 0;
    // A value without a dash argument passes unchanged. Arguments are matched without regard to
    // case, some as prefixes and some whole; "-CheckedRed" with value "Red" gives CHECKED, since
    // the rest of the argument must equal the value exactly.
    if (argument[0] != '-') return put(value, output, size);
    const char* a = argument;
    if (String_StartsWithNoCase(a, "-Checked"))
        return put(String_Equal(value, a + 8) ? "CHECKED" : "", output, size);
    if (String_StartsWithNoCase(a, "-Selected"))
        return put(String_Equal(value, a + 9) ? "SELECTED" : "", output, size);
    if (String_StartsWithNoCase(a, "-ESC")) return escapeQuotes(value, output, size);
    if (String_StartsWithNoCase(a, "-CGI")) return CGI_URLEncode(value, output, size);
    if (String_StartsWithNoCase(a, "-HTML")) {
        if (CGI_HTMLEncode(value, output, size, 1)) return 1;
        output[0] = 0;
        return 0;
    }
    if (String_EqualNoCase(a, "-YESNO")) return put(value[0] == '1' ? "Yes" : "No", output, size);
    if (String_EqualNoCase(a, "-ONOFF")) return put(value[0] == '1' ? "On" : "Off", output, size);
    if (String_EqualNoCase(a, "-IsEmpty")) return put(value[0] ? "No" : "Yes", output, size);
    if (String_StartsWithNoCase(a, "-Clip")) {
        // "-Clip5" with "abcdefgh" gives "abcde..."; this needs limit + 4 bytes. A negative limit
        // or a shorter value passes whole.
        int64_t limit = String_ToInt(a + 5);
        if (limit < 0 || String_Length(value) < limit) return put(value, output, size);
        if (limit + 4 > size) {
            output[0] = 0;
            return 0;
        }
        memcpy(output, value, (size_t)limit);
        String_Copy(output + limit, "...", size - (int)limit);
        return 1;
    }
    if (String_StartsWithNoCase(a, "-Left")) {
        char text[32];
        // Prints 100 minus the value, so 30 gives 70.
        String_Format(text, sizeof text, "%I64d", (int64_t)100 - String_ToInt(value));
        return put(text, output, size);
    }
    // Needs three characters after the name: the value's unit, the unit to show and the decimals.
    // "-SizeConvertKM2" with 2048 gives 2048 * 1024 / 1048576 = "2.00".
    if (String_StartsWithNoCase(a, "-SizeConvert") && String_Length(a) >= 15) {
        double bytes = (double)String_ToInt(value) * unitSize(a[12]);
        return putReal(bytes / unitSize(a[13]), decimalsOf(a[14]), output, size);
    }
    if (String_StartsWithNoCase(a, "-Precision"))
        return putReal(String_ToFloat(value), decimalsOf(a[10]), output, size);
    if (String_StartsWithNoCase(a, "-Approx")) {
        // A leading '+' is dropped for the arithmetic but kept by putGrouped. With 1234 the step
        // is 200 and (1234 + 100) / 200 * 200 gives 1200; negative values use a step of 50.
        int64_t number = String_ToInt(value[0] == '+' ? value + 1 : value);
        int64_t step = number < 0 ? 50 : approxStep(number);
        return putGrouped(value, (double)((number + step / 2) / step * step), output, size);
    }
    if (String_StartsWithNoCase(a, "-Comma"))
        return putGrouped(value, String_ToFloat(value[0] == '+' ? value + 1 : value), output, size);
    Debug_Print("Unknown argument [%s]\n", argument);
    return put(value, output, size);
}

// ---- Query --------------------------------------------------------------------------------

int ScriptList_GetName(ScriptKeyword* keyword, char* buffer, int size) {
    CHECK_HANDLE(keyword, ScriptKeywordTag);
    CHECK_POINTER(buffer);
    // A wildcard's copy carries the name taken from the reference, which is given in place of the
    // "*" it was registered under.
    const char* name = keyword->MatchedName[0] ? keyword->MatchedName : keyword->Name;
    if (size <= 0 || String_Length(name) >= size) {
        if (size > 0) buffer[0] = 0;
        return 0;
    }
    return String_Copy(buffer, name, size);
}
