/*
 * Finds per-user folders on POSIX desktops and writes each into a caller buffer ending in '/'. The
 * home folder comes from HOME or the password database. XDG base folders come from their variables
 * or from defaults under home. Desktop, documents and the like are read from user-dirs.dirs under
 * the config folder and fall back to home. A temporary folder goes below XDG_RUNTIME_DIR when that
 * is a private folder of this user, else below TMPDIR or /tmp with the user id appended. Every
 * result leaves through copyOut, which writes an empty string when it fails.
 */
#include "platform/folders.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// user-dirs.dirs is a few hundred bytes; anything far larger is not it.
static const size_t USER_DIRS_LIMIT = 65536;

static bool isAbsolute(const char* path) {
    return path && path[0] == '/';
}

static std::string asFolder(std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

// Returns 1 only when the whole path and its terminator fit, so a 10-character path needs size 11.
// An empty or too long path leaves an empty string and returns 0. A size of 0 or less writes
// nothing.
static int copyOut(const std::string& path, char* buffer, int size) {
    if (size <= 0) return 0;
    if (path.empty() || path.size() + 1 > (size_t)size) {
        buffer[0] = 0;
        return 0;
    }
    memcpy(buffer, path.c_str(), path.size() + 1);
    return 1;
}

// HOME wins when it is absolute. Otherwise the password entry of the real user id is used, with a
// 4096-byte scratch buffer for its strings. An empty result means no usable home.
static std::string homeFolder(void) {
    const char* home = getenv("HOME");
    if (isAbsolute(home)) return home;
    struct passwd entry;
    struct passwd* found = nullptr;
    char text[4096];
    if (getpwuid_r(getuid(), &entry, text, sizeof text, &found) == 0 && found &&
        isAbsolute(found->pw_dir))
        return found->pw_dir;
    return "";
}

// An XDG base folder: the variable when it holds an absolute path, else the
// default under the home folder.
static std::string baseFolder(const char* variable, const char* underHome) {
    const char* value = getenv(variable);
    if (isAbsolute(value)) return value;
    std::string home = homeFolder();
    return home.empty() ? "" : asFolder(home) + underHome;
}

// Reads until end of file and retries reads cut short by a signal. A missing file gives an empty
// string, a read error keeps what came before it, and more than USER_DIRS_LIMIT bytes empties the
// text.
static std::string readSmallFile(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char block[4096];
    for (;;) {
        ssize_t count = read(fd, block, sizeof block);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        text.append(block, (size_t)count);
        if (text.size() > USER_DIRS_LIMIT) {
            text.clear();
            break;
        }
    }
    close(fd);
    return text;
}

// One value of user-dirs.dirs: "$HOME/rest" or "/absolute", in double quotes,
// with backslash escapes. Anything else is not a folder we can use.
static std::string userDirValue(const std::string& raw, const std::string& home) {
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return "";
    std::string value;
    for (size_t i = 1; i + 1 < raw.size(); i++) {
        if (raw[i] == '\\' && i + 2 < raw.size()) i++;
        value += raw[i];
    }
    if (value == "$HOME" || value == "$HOME/") return home; // a disabled folder
    if (value.compare(0, 6, "$HOME/") == 0) return asFolder(home) + value.substr(6);
    if (value[0] == '/') return value;
    return "";
}

// Matches XDG_<key>_DIR= after optional leading blanks on each line. A key that never appears
// gives an empty string, and so does one whose last value is unusable, because each match
// overwrites found.
static std::string userDir(const char* key, const std::string& home) {
    std::string configured = baseFolder("XDG_CONFIG_HOME", ".config");
    if (configured.empty()) return "";
    std::string text = readSmallFile(asFolder(configured) + "user-dirs.dirs");
    std::string wanted = std::string("XDG_") + key + "_DIR=";
    std::string found;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line.compare(first, wanted.size(), wanted) != 0) continue;
        std::string raw = line.substr(first + wanted.size());
        // An all-blank value gives npos, and npos + 1 wraps to 0, so the whole value is erased.
        raw.erase(raw.find_last_not_of(" \t\r") + 1);
        found = userDirValue(raw, home); // the last line for a key wins, as in a shell
    }
    return found;
}

static const char* userDirKey(PlatformFolder folder) {
    switch (folder) {
    case PLATFORM_FOLDER_DESKTOP:
        return "DESKTOP";
    case PLATFORM_FOLDER_DOCUMENTS:
        return "DOCUMENTS";
    case PLATFORM_FOLDER_DOWNLOAD:
        return "DOWNLOAD";
    case PLATFORM_FOLDER_MUSIC:
        return "MUSIC";
    case PLATFORM_FOLDER_PICTURES:
        return "PICTURES";
    case PLATFORM_FOLDER_VIDEOS:
        return "VIDEOS";
    default:
        return nullptr;
    }
}

// Without a home folder every result is empty, even for an XDG variable that is set. A user folder
// with no usable entry falls back to home, except the desktop, which falls back to home/Desktop.
static std::string specialFolder(PlatformFolder folder) {
    std::string home = homeFolder();
    if (home.empty()) return "";
    switch (folder) {
    case PLATFORM_FOLDER_HOME:
        return home;
    case PLATFORM_FOLDER_CONFIG:
        return baseFolder("XDG_CONFIG_HOME", ".config");
    case PLATFORM_FOLDER_DATA:
        return baseFolder("XDG_DATA_HOME", ".local/share");
    case PLATFORM_FOLDER_CACHE:
        return baseFolder("XDG_CACHE_HOME", ".cache");
    default:
        break;
    }
    const char* key = userDirKey(folder);
    if (!key) return "";
    std::string configured = userDir(key, home);
    if (!configured.empty()) return configured;
    return folder == PLATFORM_FOLDER_DESKTOP ? asFolder(home) + "Desktop" : home;
}

int Platform_SpecialFolder(PlatformFolder folder, char* buffer, int size) {
    std::string path = specialFolder(folder);
    return copyOut(path.empty() ? path : asFolder(path), buffer, size);
}

// ---- Temporary folder ----

static bool safeName(const char* name) {
    // Allows only 1 to 64 letters, digits, '.', '-' and '_', and neither . nor .., so the name
    // cannot hold a path separator or step to the parent.
    size_t length = strlen(name);
    if (length == 0 || length > 64 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    for (const char* p = name; *p; p++) {
        char c = *p;
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

// A folder only this user can enter: a real folder (not a link to one) owned
// by us, with no permissions for anyone else.
static bool privateFolder(const char* path, bool repair, int* error) {
    // O_NOFOLLOW makes the open fail on a symbolic link, and fstat on the opened descriptor checks
    // the very folder that was opened.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    struct stat status;
    bool ours = fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid();
    bool closed = ours && (status.st_mode & 077) == 0;
    // With repair, a folder of ours that others may enter is narrowed to 0700. Without repair,
    // such a folder is refused with EPERM.
    if (ours && !closed && repair) closed = fchmod(fd, 0700) == 0;
    close(fd);
    if (!ours || !closed) *error = EPERM;
    return ours && closed;
}

// An entry that already exists is used only if it passes privateFolder with repair, so a link
// placed there, or a folder owned by someone else, fails.
static bool makePrivateFolder(const std::string& path, int* error) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = errno;
        return false;
    }
    return privateFolder(path.c_str(), true, error);
}

// Tries the runtime folder first and the shared temporary folder second. The error reported is
// that of the last failing step, starting at EINVAL, and a path that does not fit the buffer
// reports ENAMETOOLONG. With TMPDIR unset, name "app" and user id 1000, the fallback is
// /tmp/app-1000/.
int Platform_TempFolder(const char* name, char* buffer, int size, int* error) {
    int failure = EINVAL;
    if (size > 0) buffer[0] = 0;
    if (!name || !safeName(name)) {
        if (error) *error = failure;
        return 0;
    }
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (isAbsolute(runtime) && privateFolder(runtime, false, &failure)) {
        std::string path = asFolder(runtime) + name;
        if (makePrivateFolder(path, &failure)) {
            if (copyOut(asFolder(path), buffer, size)) return 1;
            failure = ENAMETOOLONG;
        }
    }
    const char* shared = getenv("TMPDIR");
    if (!isAbsolute(shared)) shared = "/tmp";
    std::string path = asFolder(shared) + name + "-" + std::to_string((unsigned long)geteuid());
    if (makePrivateFolder(path, &failure)) {
        if (copyOut(asFolder(path), buffer, size)) return 1;
        failure = ENAMETOOLONG;
    }
    if (error) *error = failure;
    return 0;
}

int Platform_CurrentFolder(char* buffer, int size) {
    char path[4096];
    if (!getcwd(path, sizeof path)) {
        if (size > 0) buffer[0] = 0;
        return 0;
    }
    return copyOut(asFolder(path), buffer, size);
}
