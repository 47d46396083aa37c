/*
 * Wraps platform calls into the runtime's system services: path checks and folder creation, the
 * program, temporary and current folders, a system version text, single-instance locks held as
 * exclusive file locks in the temporary folder, file and folder chooser dialogs, and paths deleted
 * at process exit. Text results reach caller buffers whole or not at all through copyWhole, so a
 * caller never sees a cut path. The program name, the held instance locks and the pending
 * deletions share one lazily made mutex, taken through the scoped Held guard. Waiting on file
 * locks and deleting files happen outside it. Failures go to Debug_Print, with error codes shown
 * in decimal and as 8 hex digits.
 */
#include "runtime/winhelpr.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/dialog.h"
#include "platform/messages.h"
#include "platform/process.h"
#include "platform/system.h"

// Paths read from the system (program path, choices) are bounded by this.
static const int SYSTEM_PATH_SIZE = 4096;
// Longest program name accepted, and the point where lockFileName stops copying a lock name,
// before its hash and ".lock" are added.
static const int NAME_LIMIT = 64;
// Pause between tries while another holder keeps an instance lock.
static const uint32_t LOCK_POLL_MS = 50;

// ---- Helpers ----

// Copies a whole text or nothing: 0 and an empty buffer when it does not fit.
static int copyWhole(char* buffer, int size, const std::string& text) {
    // A non-positive size leaves the buffer untouched and reports failure.
    if (size <= 0) return 0;
    // ">=" keeps room for the NUL: with size 8 a 7-character text fits, while an 8-character one
    // leaves an empty buffer.
    if ((int)text.size() >= size) {
        buffer[0] = 0;
        return 0;
    }
    memcpy(buffer, text.c_str(), text.size() + 1);
    return 1;
}

static std::string withoutTrailingSeparator(std::string path) {
    // The size check keeps the root "/" whole; only one separator goes, so "a//" becomes "a/".
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// "/a/b/" gives "/a", "/a" gives "/", and a name without any '/' gives an empty text.
static std::string parentOf(const std::string& path) {
    std::string trimmed = withoutTrailingSeparator(path);
    size_t last = trimmed.find_last_of('/');
    if (last == std::string::npos) return "";
    return trimmed.substr(0, last == 0 ? 1 : last);
}

// Backslashes become '/', so later searches only need to look for '/'.
static std::string withSlashes(const char* path) {
    std::string text = path;
    for (char& c : text)
        if (c == '\\') c = '/';
    return text;
}

// An empty path stays empty rather than becoming "/"; with folder set, "a" becomes "a/" and "a/"
// is left as it is.
static std::string normalised(const char* path, int folder) {
    std::string text = withSlashes(path);
    if (text.empty()) return text;
    if (folder && text.back() != '/') text += '/';
    if (!folder) text = withoutTrailingSeparator(text);
    return text;
}

// ---- Paths ----

int Path_Exists(const char* path, FileInfo* info) {
    CHECK_POINTER(path);
    PlatformFileInfo status;
    // The trailing '/' is dropped first, so "dir/" and "dir" get the same answer; backslashes are
    // not converted here.
    if (!Platform_PathStatus(withoutTrailingSeparator(path).c_str(), &status, nullptr)) return 0;
    if (info) {
        info->size = status.size;
        info->modified = status.modified;
        info->attributes = (status.isFolder ? FILE_ATTRIBUTE_FOLDER : 0) |
                           (status.isReadOnly ? FILE_ATTRIBUTE_READONLY : 0);
    }
    return 1;
}

// Parents first, by recursion: for "/a/b" with nothing present, it recurses to "/a" and then "/",
// which stops it, and creates "/a" and then "/a/b". A relative "x/y" stops at "x", whose parent is
// empty.
static int createFolder(const std::string& path, int verbose) {
    if (path.empty() || path == "/" || Path_Exists(path.c_str(), nullptr)) return 1;
    std::string parent = parentOf(path);
    if (!parent.empty() && !createFolder(parent, verbose)) return 0;
    int error = 0;
    PlatformFolderResult result = Platform_FolderCreate(path.c_str(), 0777, &error);
    if (result == PLATFORM_FOLDER_FAILED) {
        Debug_Print("Unable to create [%d:%.8X] Dir = %s\n", error, error, path.c_str());
        return 0;
    }
    // Any result other than failure counts as success; only a newly created folder is reported.
    if (verbose && result == PLATFORM_FOLDER_CREATED)
        Debug_Print("Create Dir = %s\n", path.c_str());
    return 1;
}

int Path_CreateFolders(const char* path, int stripLast, int verbose) {
    CHECK_POINTER(path);
    std::string folder = path;
    // With stripLast, "/data/out/file.txt" becomes "/data/out/"; a path without '/' becomes empty,
    // which succeeds without creating anything.
    if (stripLast) {
        size_t last = folder.find_last_of('/');
        folder = last == std::string::npos ? "" : folder.substr(0, last + 1);
    }
    if (verbose) Debug_Print("Check dir [%s]\n", folder.c_str());
    return createFolder(withoutTrailingSeparator(folder), verbose);
}

// Works in place: when the result does not fit, the caller's path is lost and the buffer is left
// empty.
int Path_Normalize(char* path, int size, int folder) {
    CHECK_POINTER(path);
    std::string text = normalised(path, folder);
    if (copyWhole(path, size, text)) return 1;
    Debug_Print("Path is too long for its buffer [%s]\n", text.c_str());
    return 0;
}

int Path_GetFileName(const char* path, char* buffer, int size, int stripExtension) {
    CHECK_POINTER(path);
    CHECK_POINTER(buffer);
    // Only '/' separates here; a backslash stays part of the name.
    const char* slash = strrchr(path, '/');
    std::string name = slash ? slash + 1 : path;
    if (stripExtension) {
        size_t dot = name.find_last_of('.');
        // "dot > 0" keeps a leading dot, so ".profile" stays whole while "a.tar.gz" becomes
        // "a.tar".
        if (dot != std::string::npos && dot > 0) name.erase(dot);
    }
    return copyWhole(buffer, size, name);
}

// ---- Start-up ----

int System_InitControls(void) {
    // These start-up hooks do no work and report success.
    return 1;
}

int System_InitCOM(void) {
    return 1;
}

int System_UninitCOM(void) {
    return 1;
}

// ---- The lock of this file's shared state ----

// One runtime lock guards the program name, the held instance locks and the
// paths to delete at the end; made on first use, kept for the process's life.
static Mutex* sharedLock() {
    // The lambda runs once, on the first call; C++ makes this initialisation thread-safe, so
    // threads calling at the same time get the same mutex.
    static Mutex* lock = [] {
        Mutex* made = nullptr;
        Mutex_Create(&made);
        return made;
    }();
    return lock;
}

namespace {
// Locks in its constructor and unlocks in its destructor, so every return path releases the mutex;
// copying is deleted so that no copy unlocks a second time.
struct Held {
    Held() { MUTEX_LOCK(sharedLock()); }
    ~Held() { MUTEX_UNLOCK(sharedLock()); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};
} // namespace

// ---- Folders ----

static std::string programName = "tarn";

// Accepts 1 to 64 characters of letters, digits, '.', '-' and '_', but not "." or ".."; strspn
// equal to the length means every character is in that set, so the name holds no separator.
static bool safeComponent(const char* name) {
    size_t length = strlen(name);
    if (length == 0 || length > (size_t)NAME_LIMIT || !strcmp(name, ".") || !strcmp(name, ".."))
        return false;
    return strspn(name, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") ==
           length;
}

int System_SetProgramName(const char* name) {
    CHECK_POINTER(name);
    if (!safeComponent(name)) {
        Debug_Print("Program name unfit for a folder name [%s]\n", name);
        return 0;
    }
    // Validation runs before the lock is taken; the lock covers only the assignment.
    Held hold;
    programName = name;
    return 1;
}

int System_GetSpecialFolder(PlatformFolder folder, char* buffer, int size) {
    CHECK_POINTER(buffer);
    if (Platform_SpecialFolder(folder, buffer, size)) return 1;
    Debug_Print("Unable to get special folder (%d : %.8X)\n", (int)folder, (int)folder);
    return 0;
}

int System_GetProgramFolder(char* buffer, int size) {
    CHECK_POINTER(buffer);
    char program[SYSTEM_PATH_SIZE];
    if (!Platform_ProgramPath(program, sizeof program)) {
        copyWhole(buffer, size, "");
        return 0;
    }
    // The executable's folder with a trailing '/': "/opt/app/bin/tool" gives "/opt/app/bin/".
    return copyWhole(buffer, size, normalised(parentOf(program).c_str(), 1));
}

int System_GetTempFolder(char* buffer, int size) {
    CHECK_POINTER(buffer);
    std::string name;
    {
        Held hold;
        name = programName;
    }
    int error = 0;
    if (Platform_TempFolder(name.c_str(), buffer, size, &error)) return 1;
    Debug_Print("Unable to get temporary folder [%d:%.8X]\n", error, error);
    return 0;
}

int System_GetCurrentFolder(char* buffer, int size) {
    CHECK_POINTER(buffer);
    return Platform_CurrentFolder(buffer, size);
}

// ---- Version ----

static std::string productName(const PlatformSystemDescription& system) {
    // Preference order: the pretty name, then "name versionId", then the name, then the kernel.
    if (system.prettyName[0]) return system.prettyName;
    if (system.name[0] && system.versionId[0])
        return std::string(system.name) + " " + system.versionId;
    if (system.name[0]) return system.name;
    return system.kernel;
}

int System_GetVersionText(int shortForm, char* buffer, int size) {
    CHECK_POINTER(buffer);
    PlatformSystemDescription system;
    if (!Platform_SystemDescribe(&system)) {
        // On failure the buffer holds this message and the result is 0.
        String_Copy(buffer, "Unable to get version", size);
        return 0;
    }
    std::string product = productName(system);
    // With product "P" and kernel "K", the long form is "P, K release on machine"; when the
    // product fell back to the kernel it becomes "K release on machine", with no repeat.
    if (shortForm)
        String_Format(buffer, size, "%s", product.c_str());
    else if (product == system.kernel)
        String_Format(buffer, size, "%s %s on %s", system.kernel, system.release, system.machine);
    else
        String_Format(buffer, size, "%s, %s %s on %s", product.c_str(), system.kernel,
                      system.release, system.machine);
    return 1;
}

// ---- Single instance ----

namespace {
// The name as the caller gave it, not the file name, together with the open file that carries the
// lock.
struct HeldLock {
    std::string name;
    PlatformFile file;
};
std::vector<HeldLock> heldLocks;
} // namespace

// 32-bit FNV-1a over the bytes of the name.
static uint32_t nameHash(const char* text) {
    uint32_t hash = 2166136261u;
    for (const unsigned char* p = (const unsigned char*)text; *p; p++)
        hash = (hash ^ *p) * 16777619u;
    return hash;
}

// The caller's name as a file name: unsafe characters become "_", and a name
// that had to change (or be shortened) gets its hash so that two different
// names never share a lock.
static std::string lockFileName(const char* name) {
    std::string safe;
    // Copying stops at NAME_LIMIT characters; a leading '.' becomes '_', so the file is never
    // hidden and never "." or "..".
    for (const char* p = name; *p && safe.size() < (size_t)NAME_LIMIT; p++) {
        char c = *p;
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || (c == '.' && !safe.empty());
        safe += allowed ? c : '_';
    }
    // A replaced or cut name no longer equals the input and gets "-" and 8 hex digits before
    // ".lock"; an unchanged name gets none.
    if (safe != name) {
        char hash[16];
        String_Format(hash, sizeof hash, "-%.8X", nameHash(name));
        safe += hash;
    }
    return safe + ".lock";
}

// Sees only locks this process recorded, matched on the caller's name.
static int holdsLock(const char* name) {
    Held hold;
    for (const HeldLock& held : heldLocks)
        if (held.name == name) return 1;
    return 0;
}

// 1 taken, 0 held elsewhere, -1 when no lock file can be made.
static int takeLock(const char* name, uint32_t timeoutMs) {
    char folder[FILE_PATH_SIZE];
    if (!System_GetTempFolder(folder, sizeof folder)) return -1;
    std::string path = std::string(folder) + lockFileName(name);
    PlatformFile file;
    int error = 0;
    if (!Platform_FileOpen(path.c_str(),
                           PLATFORM_OPEN_READ | PLATFORM_OPEN_WRITE | PLATFORM_OPEN_CREATE, &file,
                           &error)) {
        Debug_Print("Unable to open instance lock [%s] [%d:%.8X]\n", path.c_str(), error, error);
        return -1;
    }
    uint64_t deadline = Platform_TickMs() + timeoutMs;
    // The deadline is set once, after the file opens. With a 200 ms timeout the loop retries about
    // every 50 ms, roughly four times, then closes the file and returns 0. With timeout 0 the
    // first refusal returns 0. Any error other than "locked" returns -1 at once.
    while (!Platform_FileLock(file, PLATFORM_LOCK_EXCLUSIVE, &error)) {
        bool waiting = timeoutMs == WAIT_INFINITE || Platform_TickMs() < deadline;
        if (!Platform_ErrorIsLocked(error) || !waiting) {
            Platform_FileClose(&file);
            return Platform_ErrorIsLocked(error) ? 0 : -1;
        }
        Platform_SleepMs(LOCK_POLL_MS);
    }
    // The mutex is taken only after the wait, so polling never blocks other threads.
    Held hold;
    heldLocks.push_back({name, file});
    return 1;
}

// Returns 0 when the lock is taken now, is already held by this process, or cannot be made (after
// an error box). Returns 1 only when another holder kept it past the timeout.
int Instance_Lock(const char* name, const char* windowClass, const char* title, uint32_t timeoutMs,
                  int bringToFront, int message) {
    CHECK_POINTER(name);
    (void)windowClass, (void)title, (void)bringToFront; // the window layer's part
    // A repeat call for a name this process holds returns 0 without opening the file again.
    if (holdsLock(name)) return 0;
    int taken = takeLock(name, timeoutMs);
    if (taken < 0) {
        Platform_MessageBox("Unable to lock instance count", name, PLATFORM_BOX_ERROR);
        return 0;
    }
    if (taken) return 0;
    if (message)
        Platform_MessageBox("Only a single instance of this application can run", name,
                            PLATFORM_BOX_INFO);
    return 1;
}

// Closes the entry's file and forgets it; a name this process does not hold returns 0.
int Instance_Unlock(const char* name) {
    CHECK_POINTER(name);
    Held hold;
    for (size_t i = 0; i < heldLocks.size(); i++) {
        if (heldLocks[i].name != name) continue;
        Platform_FileClose(&heldLocks[i].file);
        heldLocks.erase(heldLocks.begin() + (long)i);
        return 1;
    }
    return 0;
}

// ---- Messages ----

int System_PumpMessages(void) {
    // The processor is yielded only when the pump returns 0.
    if (Platform_PumpMessages() == 0) Platform_Yield();
    return 1;
}

// ---- Choosers ----

static const char ALL_FILES[] = "All Files (*.*)";
static const char ALL_PATTERN[] = "*.*";

// Pairs run description, pattern; the extension comes from the first pattern after its last dot,
// so "*.txt" gives "txt".
static std::string defaultExtension(int pairCount, const char* const* pairs) {
    if (pairCount < 1 || !pairs[1]) return "";
    const char* dot = strrchr(pairs[1], '.');
    if (!dot || strpbrk(dot + 1, "*?;")) return ""; // "*.*" names no extension
    return dot + 1;
}

// Splits a chosen file path into its folder and its name.
static int storeChosenFile(const char* chosen, char* folder, int folderSize, char* fileName,
                           int fileNameSize) {
    std::string path = withSlashes(chosen); // a trailing "/" names a folder, not a file
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string where = slash == std::string::npos ? folder : path.substr(0, slash + 1);
    if (name.empty() || (int)where.size() >= folderSize || (int)name.size() >= fileNameSize) {
        Debug_Print("Chosen file does not fit [%s]\n", path.c_str());
        return 0;
    }
    copyWhole(folder, folderSize, where);
    copyWhole(fileName, fileNameSize, name);
    return 1;
}

int System_SaveFileDialog(PlatformWindow* owner, const char* title, char* folder, int folderSize,
                          char* fileName, int fileNameSize, int flags, int pairCount,
                          const char* const* pairs) {
    CHECK_POINTER(folder);
    CHECK_POINTER(fileName);
    if (pairCount > 0) CHECK_POINTER(pairs);
    std::vector<const char*> filters;
    // The caller's pairs are flattened into one list, and the request counts them as size / 2.
    for (int i = 0; i < 2 * pairCount; i++)
        filters.push_back(pairs[i]);
    if (flags & SAVE_DIALOG_ALL_FILES) {
        filters.push_back(ALL_FILES);
        filters.push_back(ALL_PATTERN);
    }
    std::string extension = defaultExtension(pairCount, pairs);
    // Overwriting is allowed unless SAVE_DIALOG_NO_OVERWRITE is set.
    PlatformSaveRequest request = {title,
                                   folder,
                                   fileName,
                                   filters.data(),
                                   (int)filters.size() / 2,
                                   extension.c_str(),
                                   (flags & SAVE_DIALOG_NO_OVERWRITE) ? 0 : 1,
                                   (flags & SAVE_DIALOG_MULTIPLE) ? 1 : 0};
    std::vector<char> chosen(SYSTEM_PATH_SIZE);
    PlatformChoice choice =
        Platform_ChooseSaveFile(owner, &request, chosen.data(), SYSTEM_PATH_SIZE);
    if (choice == PLATFORM_CHOICE_FAILED) Debug_Print("Unable to ask for a file to save\n");
    // On cancel or failure, folder and fileName keep the caller's values.
    if (choice != PLATFORM_CHOICE_MADE) return 0;
    return storeChosenFile(chosen.data(), folder, folderSize, fileName, fileNameSize);
}

int System_BrowseFolderDialog(PlatformWindow* owner, const char* title, char* folder, int size,
                              const char* initialFolder) {
    CHECK_POINTER(folder);
    // A copy, since folder may be overwritten below; an empty one is passed as null.
    std::string root = folder;
    std::string initial = withoutTrailingSeparator(initialFolder ? initialFolder : "");
    std::vector<char> chosen(SYSTEM_PATH_SIZE);
    PlatformChoice choice =
        Platform_ChooseFolder(owner, title, root.empty() ? nullptr : root.c_str(), initial.c_str(),
                              chosen.data(), SYSTEM_PATH_SIZE);
    if (choice == PLATFORM_CHOICE_FAILED) Debug_Print("Unable to ask for a folder\n");
    // An empty choice counts as no choice.
    if (choice != PLATFORM_CHOICE_MADE || !chosen[0]) return 0;
    std::string path = normalised(chosen.data(), 1);
    if (copyWhole(folder, size, path)) return 1;
    String_Copy(folder, root.c_str(), size); // keep the caller's folder, not a cut one
    Debug_Print("Chosen folder does not fit [%s]\n", path.c_str());
    return 0;
}

// ---- Deleting at the end ----

namespace {
// Shared paths waiting for deletion, guarded by the runtime lock.
std::vector<std::string> pendingDeletes;
bool exitHandlerSet = false;
} // namespace

// The list is swapped out under the lock and deleted without it, so a path queued meanwhile waits
// for the next call. A path that no longer exists counts as a failure. The result is 1 only when
// every path went; an empty list gives 1.
static int deletePending(int report) {
    std::vector<std::string> paths;
    {
        Held hold;
        paths.swap(pendingDeletes);
    }
    int all = 1;
    for (const std::string& path : paths) {
        PlatformFileInfo status;
        int error = 0;
        int gone = Platform_PathStatus(path.c_str(), &status, &error) &&
                   (status.isFolder ? Platform_FolderRemove(path.c_str(), &error)
                                    : Platform_FileDelete(path.c_str(), &error));
        if (gone) continue;
        all = 0;
        if (report)
            Debug_Print("Unable to delete at exit [%s] [%d:%.8X]\n", path.c_str(), error, error);
    }
    return all;
}

// The runtime may be shut down by the time exit handlers run: no reports.
static void deleteAtExit(void) {
    deletePending(0);
}

// Queued paths are deleted at normal process exit through deleteAtExit, or earlier by
// System_DeletePending.
int System_DeleteAtReboot(const char* path) {
    CHECK_POINTER(path);
    Held hold;
    // The flag is set only when registration succeeds, so a failed std::atexit is tried again on
    // the next call.
    if (!exitHandlerSet) exitHandlerSet = std::atexit(deleteAtExit) == 0;
    pendingDeletes.push_back(path);
    return 1;
}

// Each failure is reported; the list is emptied either way, so a failed path is not tried again.
int System_DeletePending(void) {
    return deletePending(1);
}
