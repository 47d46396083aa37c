/*
 * Turns the skin's status keywords into the text scripts show. SkinKeys_Register hooks one
 * callback per table row plus catch-all "User" and "Language" classes. A status expansion resolves
 * the controller from the context, finds the key with SkinKeys_Find and routes it through valueOf.
 * System keys read the tick counter, generator or output names, while transfer keys gather figures
 * under the controller's lock and go through SkinKeys_Compute. The damped speed and time estimate
 * are copied in and back out, so they persist between expansions, and reaching 100% while
 * downloading can fire the completion script.
 */
#include "CLIENT/skinkeys.h"

#include <atomic>

#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/content.h"
#include "BASE/engine.h"
#include "BASE/torrent.h"
#include "CLIENT/skindl.h"
#include "platform/process.h"
#include "runtime/bitfield.h"
#include "runtime/random.h"
#include "runtime/vela-core.h"
#include "skin/script.h"
#include "skin/skin.h"

namespace {

// Maps the class and name a script writes, such as "Transfer.Speed", to a key number.
struct KeyName {
    const char* Class;
    const char* Name;
    int Key;
};

// Drives both registration and lookup, so a new row also needs a case in systemKeyword or
// computeDemo and computeLoaded; without one the key's computation returns 0 and the keyword
// expands to empty text.
const KeyName Keys[] = {
    {"System", "Random", SKINKEY_SYSTEM_RANDOM},
    {"System", "Incrementor", SKINKEY_SYSTEM_INCREMENTOR},
    {"System", "Percent", SKINKEY_SYSTEM_PERCENT},
    {"System", "OutputFile", SKINKEY_SYSTEM_OUTPUT_FILE},
    {"System", "OutputPath", SKINKEY_SYSTEM_OUTPUT_PATH},
    {"System", "InstallFile", SKINKEY_SYSTEM_INSTALL_FILE},
    {"Overall", "Percent", SKINKEY_OVERALL_PERCENT},
    {"Download", "Percent", SKINKEY_DOWNLOAD_PERCENT},
    {"Scanning", "Percent", SKINKEY_SCANNING_PERCENT},
    {"Transfer", "Speed", SKINKEY_TRANSFER_SPEED},
    {"Transfer", "SpeedUp", SKINKEY_TRANSFER_SPEED_UP},
    {"Transfer", "DampedSpeed", SKINKEY_TRANSFER_DAMPED_SPEED},
    {"Transfer", "TotalMBytes", SKINKEY_TRANSFER_TOTAL_MBYTES},
    {"Transfer", "MBytesLeft", SKINKEY_TRANSFER_MBYTES_LEFT},
    {"Transfer", "TimeLeft", SKINKEY_TRANSFER_TIME_LEFT},
    {"Transfer", "Peers", SKINKEY_TRANSFER_PEERS},
    {"Transfer", "Sources", SKINKEY_TRANSFER_SOURCES},
};

// Divisor for the megabyte figures: a Total of 5242880 bytes shows "5.0".
const double MiB = 1048576.0;
// Time left stays "Estimating Time..." until more than 60 s have passed and at least 1 MiB has
// been read.
const double EstimateAfterSeconds = 60.0;
const uint64_t EstimateAfterBytes = 1048576;
// A language string may name itself through Language.*: stop well before
// the stack would.
const int MaxLanguageDepth = 4;
// Kept per thread because each script thread nests its own lookups.
thread_local int languageDepth = 0;

int put(char* text, int size, const char* value) {
    return String_Copy(text, value, size);
}

// Success means String_Format wrote a positive length.
int putOneDecimal(char* text, int size, double value) {
    return String_Format(text, size, "%.1f", value) > 0;
}

// pieces × 100 ÷ of, "0.0" when there is nothing to count against.
int putShare(char* text, int size, int pieces, int of) {
    // Example: 37 of 200 pieces gives 18.5, shown as "18.5".
    return putOneDecimal(text, size, of > 0 ? pieces * 100.0 / of : 0.0);
}

int putRate(char* text, int size, double rate) {
    // Rate is in bytes per second: 51200 gives "50.0 KB/Sec " with its trailing space, while
    // anything up to about 102 bytes/s shows a single space.
    if (rate / 1024.0 > 0.1) return String_Format(text, size, "%.1f KB/Sec ", rate / 1024.0) > 0;
    return put(text, size, " ");
}

// Synthetic values driven by the tick counter alone. Ticks 500 gives "50.0" percent; time left
// counts 10 - Ticks/100, so Ticks 350 shows "0:7 left".
int computeDemo(int key, const SkinKeysFigures* f, char* text, int size) {
    int downloading = f->State == SKINDL_STATE_DOWNLOADING;
    switch (key) {
    case SKINKEY_OVERALL_PERCENT:
        return putOneDecimal(text, size, f->Ticks / 10.0);
    case SKINKEY_DOWNLOAD_PERCENT:
        // Download only moves once checking is over, and scanning reads 100 from downloading on.
        return f->State > SKINDL_STATE_CHECKING ? putOneDecimal(text, size, f->Ticks / 10.0)
                                                : put(text, size, "0.0");
    case SKINKEY_SCANNING_PERCENT:
        return f->State < SKINDL_STATE_DOWNLOADING ? putOneDecimal(text, size, f->Ticks / 10.0)
                                                   : put(text, size, "100");
    case SKINKEY_TRANSFER_SPEED:
    case SKINKEY_TRANSFER_SPEED_UP:
    case SKINKEY_TRANSFER_DAMPED_SPEED:
        return put(text, size, downloading ? "400KB/Sec" : " ");
    case SKINKEY_TRANSFER_TOTAL_MBYTES:
        return put(text, size, downloading ? "400" : " ");
    case SKINKEY_TRANSFER_MBYTES_LEFT:
        return downloading ? putOneDecimal(text, size, f->Ticks / 10.0 * 4) : put(text, size, " ");
    case SKINKEY_TRANSFER_TIME_LEFT:
        return downloading ? String_Format(text, size, "0:%d left", 10 - f->Ticks / 100) > 0
                           : put(text, size, " ");
    case SKINKEY_TRANSFER_PEERS:
    case SKINKEY_TRANSFER_SOURCES:
        return put(text, size, downloading ? "8" : " ");
    default:
        return 0;
    }
}

// Before loading, or while in the created state, every percent reads "0.0". While checking,
// overall and scanning follow pieces checked. Any later state except downloading shows "100".
int computePercent(int key, const SkinKeysFigures* f, char* text, int size, int* complete) {
    if (!f->Loaded || f->State == SKINDL_STATE_CREATED) return put(text, size, "0.0");
    if (f->State == SKINDL_STATE_CHECKING)
        return key == SKINKEY_DOWNLOAD_PERCENT
                   ? put(text, size, "0.0")
                   : putShare(text, size, f->PiecesChecked, f->PieceCount);
    if (f->State != SKINDL_STATE_DOWNLOADING || key == SKINKEY_SCANNING_PERCENT)
        return put(text, size, "100");
    // PieceCount > 0 keeps a torrent with no pieces from ever reporting completion. Example: 200
    // of 200 present gives "100.0" and sets *complete.
    if (f->PieceCount > 0 && f->PiecesPresent >= f->PieceCount) {
        *complete = 1;
        return putOneDecimal(text, size, 100.0);
    }
    return putShare(text, size, f->PiecesPresent, f->PieceCount);
}

// The rate blends the current read rate (10%) with the average since the start (90%). Example: 100
// s and 10 MiB read give an average of 104857.6 B/s; a ReadRate of 204800 makes 114851.84, so 20
// MiB left is about 182.6 s. The estimate is stored in memory for the transfer to keep.
int computeTimeLeft(const SkinKeysFigures* f, SkinKeysMemory* memory, char* text, int size) {
    if (f->State != SKINDL_STATE_DOWNLOADING || !f->Loaded || f->Left <= 0)
        return put(text, size, " ");
    if (f->Elapsed <= EstimateAfterSeconds || f->BytesRead < EstimateAfterBytes) {
        // Puts the stored estimate back to the one-week "no estimate" value.
        memory->EstimatedSecondsLeft = SKINDL_NO_ESTIMATE;
        return put(text, size, "Estimating Time...");
    }
    double rate = f->ReadRate * 0.1 + (double)f->BytesRead / f->Elapsed * 0.9;
    double estimate = (double)f->Left / rate;
    memory->EstimatedSecondsLeft = estimate;
    if (estimate < 60.0) return put(text, size, "Less than a minute");
    char duration[SKINKEYS_TEXT_SIZE];
    if (!String_FormatDuration(estimate, DURATION_ESTIMATE, duration, sizeof duration)) return 0;
    return String_Format(text, size, "%s left", duration) > 0;
}

int computeLoaded(int key, const SkinKeysFigures* f, SkinKeysMemory* memory, char* text, int size,
                  int* complete) {
    // Speeds read as zero, shown as a space, before loading and after completion; sizes still show
    // once complete.
    int shown = f->Loaded && f->State != SKINDL_STATE_COMPLETE;
    switch (key) {
    case SKINKEY_OVERALL_PERCENT:
    case SKINKEY_DOWNLOAD_PERCENT:
    case SKINKEY_SCANNING_PERCENT:
        return computePercent(key, f, text, size, complete);
    case SKINKEY_TRANSFER_SPEED:
        return putRate(text, size, shown ? f->ReadRate : 0.0);
    case SKINKEY_TRANSFER_SPEED_UP:
        return putRate(text, size, shown ? f->WriteRate : 0.0);
    case SKINKEY_TRANSFER_DAMPED_SPEED:
        // Updated on every expansion of this keyword, shown or not, so its pace depends on how
        // often the skin asks. Example: damped 1000 and ReadRate 2000 give 1100.
        memory->DampedSpeed = memory->DampedSpeed * 0.9f + f->ReadRate * 0.1f;
        return putRate(text, size, shown ? memory->DampedSpeed : 0.0);
    case SKINKEY_TRANSFER_TOTAL_MBYTES:
        return f->Loaded ? putOneDecimal(text, size, (double)f->Total / MiB) : put(text, size, " ");
    case SKINKEY_TRANSFER_MBYTES_LEFT:
        return f->Loaded ? putOneDecimal(text, size, (double)f->Left / MiB) : put(text, size, " ");
    case SKINKEY_TRANSFER_TIME_LEFT:
        return computeTimeLeft(f, memory, text, size);
    case SKINKEY_TRANSFER_PEERS:
        return f->Loaded ? String_Format(text, size, "%d", f->Peers) > 0 : put(text, size, " ");
    case SKINKEY_TRANSFER_SOURCES:
        return f->Loaded ? String_Format(text, size, "%d", f->Sources) > 0 : put(text, size, " ");
    default:
        return 0;
    }
}

// ---- Gathering -----------------------------------------------------------------------------

void gatherBase(Base* base, SkinKeysFigures* f) {
    // Each getter fills its field only on success; otherwise the field keeps the zero gather set.
    // Peers come from the swarm part, and sources sum the web part's incoming and outgoing counts,
    // but only when that part offers GetConnectionCounts.
    Content* content = Base_GetContent(base);
    BitField* have = nullptr;
    Content_GetPieceCount(content, &f->PieceCount);
    if (Content_GetHave(content, &have) && have) BitField_GetCount(have, &f->PiecesPresent);
    Content_GetScanPosition(content, &f->PiecesChecked);
    Content_GetTotalLength(content, &f->Total);
    Content_GetLeft(content, &f->Left);
    BaseRates rates = {};
    if (Base_GetReadRates(base, &rates)) f->ReadRate = rates.Overall;
    rates = {};
    if (Base_GetWriteRates(base, &rates)) f->WriteRate = rates.Overall;
    BaseTotals totals = {};
    if (Base_GetDetailedTotals(base, &totals)) f->BytesRead = totals.Read;
    const BasePartOps* ops = nullptr;
    void* part = nullptr;
    if (Base_GetPart(base, BASE_PART_SWARM, &ops, &part) && part)
        BitBase_GetConnectionCount((BitBase*)part, &f->Peers);
    int64_t incoming = 0, outgoing = 0;
    if (Base_GetPart(base, BASE_PART_WEB, &ops, &part) && part && ops->GetConnectionCounts &&
        ops->GetConnectionCounts(part, &incoming, &outgoing))
        f->Sources = (int)(incoming + outgoing);
}

// Under the controller's lock: the transfer stays while it is read.
void gather(SkinDL* controller, SkinKeysFigures* f) {
    *f = {};
    f->Demo = controller->Demo;
    f->Ticks = controller->Ticks.load();
    SkinDLTransfer* transfer = controller->Transfer;
    if (!transfer) return;
    f->State = transfer->State.load();
    // Seconds since the transfer's StartTime, the basis of the time-left average.
    f->Elapsed = Time_Seconds() - transfer->StartTime;
    Base* base = SkinDL_GetBase(controller);
    if (!base) return;
    f->Loaded = 1;
    gatherBase(base, f);
}

// Gathers, computes and writes back under one lock, so two script threads cannot interleave the
// damped speed update. With no transfer, the estimate starts at no-estimate and is dropped.
int figureKeyword(SkinDL* controller, int key, char* text, int size) {
    int complete = 0, result;
    {
        std::lock_guard<std::mutex> hold(controller->Lock);
        SkinKeysFigures figures;
        gather(controller, &figures);
        SkinKeysMemory memory = {controller->DampedSpeed,
                                 controller->Transfer ? controller->Transfer->EstimatedSecondsLeft
                                                      : SKINDL_NO_ESTIMATE};
        result = SkinKeys_Compute(key, &figures, &memory, text, size, &complete);
        controller->DampedSpeed = memory.DampedSpeed;
        if (controller->Transfer)
            controller->Transfer->EstimatedSecondsLeft = memory.EstimatedSecondsLeft;
    }
    // Scripts start outside the lock: they may expand keywords themselves.
    if (complete && SkinDL_Complete(controller))
        Skin_RunScript(controller->Document, controller->Window, "Main", "DownloadComplete");
    return result;
}

// In the demonstration, the path is empty and the file name is the "FakeInstaller" user setting,
// else "notepad.exe". Otherwise it gives the save folder, or the file name, falling back to the
// content's name when that is empty. With no torrent loaded, the folder reads "" and the file a
// single space.
int outputName(SkinDL* controller, int folder, char* text, int size) {
    text[0] = 0;
    if (controller->Demo) {
        if (folder) return 1;
        if (!Skin_GetUserSetting(controller->Document, "FakeInstaller", text, SKINDL_NAME_SIZE))
            String_Copy(text, "notepad.exe", size);
        return 1;
    }
    // The lock keeps the transfer in place while its Base is read.
    std::lock_guard<std::mutex> hold(controller->Lock);
    Base* base = SkinDL_GetBase(controller);
    if (!base) return put(text, size, folder ? "" : " ");
    Content* content = Base_GetContent(base);
    char value[SKINDL_VALUE_SIZE] = "";
    if (folder)
        Content_GetSaveFolder(content, value, sizeof value);
    else if (!Content_GetFileName(content, value, sizeof value) || !value[0])
        Content_GetName(content, value, sizeof value);
    // The controller shows at most 79 characters of either.
    value[SKINDL_NAME_SIZE - 1] = 0;
    return put(text, size, value);
}

int systemKeyword(SkinDL* controller, int key, char* text, int size) {
    int ticks = controller->Ticks.load();
    switch (key) {
    case SKINKEY_SYSTEM_RANDOM: {
        // The generator is shared by every script thread, hence the lock.
        std::lock_guard<std::mutex> hold(controller->Lock);
        return String_Format(text, size, "%d", (int)Random_Next(controller->Generator)) > 0;
    }
    case SKINKEY_SYSTEM_INCREMENTOR:
        return String_Format(text, size, "%d", ticks) > 0;
    case SKINKEY_SYSTEM_PERCENT:
        // Cycles 0 to 100 in tenths: ticks 1234 gives 233, printed by "%f" as "23.300000".
        return String_Format(text, size, "%f", (ticks % 1001) / 10.0) > 0;
    case SKINKEY_SYSTEM_OUTPUT_FILE:
        return outputName(controller, 0, text, size);
    case SKINKEY_SYSTEM_OUTPUT_PATH:
        return outputName(controller, 1, text, size);
    case SKINKEY_SYSTEM_INSTALL_FILE:
        // The running program's own path.
        return Platform_ProgramPath(text, size);
    default:
        return 0;
    }
}

int valueOf(SkinDL* controller, int key, char* text, int size) {
    // Relies on every system key numbering at or below SKINKEY_SYSTEM_INSTALL_FILE and every
    // transfer key above it.
    if (key <= SKINKEY_SYSTEM_INSTALL_FILE) return systemKeyword(controller, key, text, size);
    return figureKeyword(controller, key, text, size);
}

int writeValue(ScriptKeyword* keyword, const char* value, const char* argument, char* output,
               int room) {
    return ScriptList_FormatValue(keyword, value, argument, output, room);
}

// An unresolved context or an unknown name still formats an empty value; a failed computation
// clears any partial text before formatting.
int statusCallback(ScriptList*, ScriptKeyword* keyword, const char* argument, void* context,
                   char* output, int room) {
    char value[SKINKEYS_TEXT_SIZE] = "";
    SkinDL* controller = SkinDL_FromContext(context);
    int key = 0;
    if (controller && SkinKeys_Find(keyword->Class->Name, keyword->Name, &key) &&
        !valueOf(controller, key, value, sizeof value))
        value[0] = 0;
    return writeValue(keyword, value, argument, output, room);
}

int userCallback(ScriptList*, ScriptKeyword* keyword, const char* argument, void* context,
                 char* output, int room) {
    // Prefixes "User." (5 characters), so a keyword User.Folder reads the override named
    // "User.Folder"; a missing override gives empty text.
    char name[SCRIPT_NAME_SIZE + 8] = "User.", value[SKINDL_VALUE_SIZE] = "";
    ScriptList_GetName(keyword, name + 5, SCRIPT_NAME_SIZE);
    if (SkinDL* controller = SkinDL_FromContext(context))
        SkinDL_GetOverride(controller, name, value, sizeof value);
    return writeValue(keyword, value, argument, output, room);
}

// The "Main" dialog's string of that name; empty when missing.
int languageCallback(ScriptList*, ScriptKeyword* keyword, const char* argument, void* context,
                     char* output, int room) {
    char name[SCRIPT_NAME_SIZE], value[SKINKEYS_TEXT_SIZE] = "";
    ScriptList_GetName(keyword, name, sizeof name);
    SkinDL* controller = SkinDL_FromContext(context);
    // The fifth nested lookup on one thread logs and expands to empty instead of recursing.
    if (controller && languageDepth < MaxLanguageDepth) {
        languageDepth++;
        Skin_GetString(controller->Document, "Main", name, value, sizeof value);
        languageDepth--;
    } else if (controller) {
        Debug_Print("Language string [%s] nests too deep\n", name);
    }
    return writeValue(keyword, value, argument, output, room);
}

} // namespace

// Compares without letter case, and the first matching row wins; on 0, *key is left untouched.
int SkinKeys_Find(const char* className, const char* name, int* key) {
    for (const KeyName& entry : Keys)
        if (String_EqualNoCase(entry.Class, className) && String_EqualNoCase(entry.Name, name)) {
            *key = entry.Key;
            return 1;
        }
    return 0;
}

int SkinKeys_Compute(int key, const SkinKeysFigures* figures, SkinKeysMemory* memory, char* text,
                     int size, int* complete) {
    CHECK_POINTER(figures);
    CHECK_POINTER(memory);
    CHECK_POINTER(text);
    CHECK_POINTER(complete);
    // A zero or negative size returns 0 without writing; otherwise text and *complete are cleared
    // first, so a failing key leaves empty text.
    if (size <= 0) return 0;
    text[0] = 0;
    *complete = 0;
    // The demonstration ignores the loaded figures and never sets *complete.
    if (figures->Demo) return computeDemo(key, figures, text, size);
    return computeLoaded(key, figures, memory, text, size, complete);
}

int SkinKeys_Register(ScriptList* list) {
    CHECK_POINTER(list);
    // Adding goes on after a failure, so the rest still register; the result is 1 only when every
    // add succeeded.
    int all = 1;
    for (const KeyName& entry : Keys)
        all &= ScriptList_Add(list, entry.Class, entry.Name, SCRIPT_ADD_KEYWORD, statusCallback);
    all &= ScriptList_Add(list, "User", "*", SCRIPT_ADD_KEYWORD, userCallback);
    all &= ScriptList_Add(list, "Language", "*", SCRIPT_ADD_KEYWORD, languageCallback);
    return all;
}
