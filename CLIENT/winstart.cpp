/*
 * Turns the process's command line into settings for the download controller and picks where the
 * debug log goes. WinStart_ApplyCommandLine walks the fields from index 1 and matches each against
 * Keys without letter case. A match overrides the key's User setting, taking the next field as its
 * value when the rule asks for one. "--scale" uses up its value field. Any other field that was
 * not a key's value goes to takeTorrent, which accepts an http or https URL or an existing file,
 * made absolute. WinStart_LogPath uses the program's folder when a probe file can be written
 * there, else a private folder under the user data folder.
 */
#include "CLIENT/winstart.h"

#include "CLIENT/skindl.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "runtime/vela-core.h"
#include "runtime/winhelpr.h"
#include "skin/skin.h"

namespace {

// Key is matched without letter case. Setting is the override's name. TakesValue 1 uses the next
// field as the value; 0 sets the override to an empty string.
struct KeyRule {
    const char* Key;
    const char* Setting;
    int TakesValue;
};

const KeyRule Keys[] = {
    {"SavePath", "User.SavePath", 1},
    {"UpThrottle", "User.UpThrottle", 1},
    {"DownThrottle", "User.DownThrottle", 1},
    {"Port", "User.Port", 1},
    {"MaxPeers", "User.MaxPeers", 1},
    {"NoReliable", "User.NoReliable", 0},
    {"NoPeer", "User.NoPeer", 0},
};

const KeyRule* findKey(const char* field) {
    // A field of 70 or more characters can never match a key, so it is turned down before any
    // comparison.
    if (String_Length(field) >= WINSTART_KEY_SIZE) return nullptr;
    for (const KeyRule& rule : Keys)
        if (String_EqualNoCase(rule.Key, field)) return &rule;
    return nullptr;
}

// The value field after a key: "" when there is none, at most 319 characters.
void readValue(const char* commandLine, int index, char* value) {
    char field[WINSTART_FIELD_SIZE];
    value[0] = 0;
    // When the key is the last field, the value stays empty, and the caller still sets the
    // override to that empty value.
    if (CmdLine_GetField(commandLine, index, field, sizeof field))
        String_Copy(value, field, WINSTART_VALUE_SIZE);
}

int existingFile(const char* path) {
    PlatformFileInfo info = {};
    // A missing path fails the status call, and a folder is refused, so only an existing
    // non-folder name can become the torrent.
    return Platform_PathStatus(path, &info, nullptr) && !info.isFolder;
}

// Whether this user may make files in the folder: a probe made and deleted.
int folderWritable(const char* folder) {
    char probe[WINSTART_PATH_SIZE];
    PlatformFile file = PLATFORM_FILE_NONE;
    // The probe's name is appended straight to the folder text, and the folder is judged writable
    // only if that file can be created.
    if (String_Format(probe, sizeof probe, "%s.drover-write-test", folder) <= 0 ||
        !Platform_FileOpen(probe, PLATFORM_OPEN_WRITE | PLATFORM_OPEN_CREATE, &file, nullptr))
        return 0;
    Platform_FileClose(&file);
    Platform_FileDelete(probe, nullptr);
    return 1;
}

// The folder's parents as the XDG tools make them, the folder itself private.
int makePrivateFolder(const char* parent, const char* name, char* folder, int size) {
    // The finished name must be shorter than size-1 characters, which keeps at least one byte
    // spare before Path_Normalize runs on the buffer.
    if (!Path_CreateFolders(parent, 0, 0) ||
        String_Format(folder, size, "%s%s", parent, name) <= 0 || String_Length(folder) >= size - 1)
        return 0;
    // Mode 0700 limits the folder to its owner, and only a PLATFORM_FOLDER_FAILED result stops it
    // here.
    return Platform_FolderCreate(folder, 0700, nullptr) != PLATFORM_FOLDER_FAILED &&
           Path_Normalize(folder, size, 1);
}

// The torrent named on the command line, as an absolute path or a URL.
void takeTorrent(SkinDL* controller, const char* field) {
    // A URL is passed on as given, with no check that it can be reached.
    if (WinStart_IsUrl(field)) {
        SkinDL_SetOverride(controller, "User.Torrent", field);
        return;
    }
    if (!existingFile(field)) return;
    char path[WINSTART_FIELD_SIZE] = "";
    // A name not starting with '/' is appended to the current folder's text. An absolute name is
    // copied alone into the empty buffer.
    if (field[0] != '/' && !System_GetCurrentFolder(path, sizeof path)) return;
    // The buffer holds 1024 bytes, but the result must fit an override value of at most 319
    // characters.
    if (!String_AppendBounded(path, field, sizeof path) ||
        String_Length(path) >= WINSTART_VALUE_SIZE) {
        Debug_Print("The torrent's path is too long [%.100s]\n", field);
        return;
    }
    SkinDL_SetOverride(controller, "User.Torrent", path);
}

void setScale(SkinDL* controller, const char* value) {
    // Any other number, for example 3, is logged and ignored, and the skin keeps its scale.
    int64_t scale = String_ToInt(value);
    if (scale == 1 || scale == 2)
        Skin_SetScale(SkinDL_GetSkin(controller), (int)scale);
    else
        Debug_Print("Unknown scale [%s]: 1 or 2\n", value);
}

} // namespace

int WinStart_IsUrl(const char* field) {
    CHECK_POINTER(field);
    return String_StartsWithNoCase(field, "http://") || String_StartsWithNoCase(field, "https://");
}

int WinStart_ApplyCommandLine(SkinDL* controller, const char* commandLine) {
    CHECK_POINTER(controller);
    CHECK_POINTER(commandLine);
    int count = 0;
    CmdLine_CountFields(commandLine, &count);
    int valueUntil = 0; // fields up to this one were values of a key
    for (int index = 1; index < count; index++) {
        char field[WINSTART_FIELD_SIZE];
        // The overrides already set by earlier fields stay in place when the scan stops here.
        if (!CmdLine_GetField(commandLine, index, field, sizeof field)) {
            Debug_Print("Couldn't get field (%d)\n", index);
            return 0;
        }
        if (const KeyRule* rule = findKey(field)) {
            char value[WINSTART_VALUE_SIZE] = "";
            if (rule->TakesValue) {
                readValue(commandLine, index + 1, value);
                // The value field is not skipped. It is examined again on the next pass, so "Port
                // NoPeer" sets User.Port to "NoPeer" and also applies NoPeer.
                valueUntil = index + 1;
            }
            SkinDL_SetOverride(controller, rule->Setting, value);
        } else if (String_EqualNoCase(field, "--scale")) {
            char value[WINSTART_VALUE_SIZE];
            readValue(commandLine, index + 1, value);
            setScale(controller, value);
            valueUntil = index + 1;
            // The scale's value is skipped, unlike a key's value, so it is never matched as a key.
            index++;
        } else if (index > valueUntil) {
            takeTorrent(controller, field);
        }
    }
    return 1;
}

int WinStart_LogPath(char* buffer, int size) {
    CHECK_POINTER(buffer);
    char folder[WINSTART_PATH_SIZE];
    // The fallback is used both when the program folder cannot be found and when the probe cannot
    // be written there.
    if (!System_GetProgramFolder(folder, sizeof folder) || !folderWritable(folder)) {
        char data[WINSTART_PATH_SIZE];
        if (!Platform_SpecialFolder(PLATFORM_FOLDER_DATA, data, sizeof data) ||
            !makePrivateFolder(data, "drover", folder, sizeof folder))
            return 0;
    }
    // 0 when the formatted path would be cut short or fills the buffer to its last byte.
    return String_Format(buffer, size, "%sdebug.log", folder) > 0 &&
           String_Length(buffer) < size - 1;
}
