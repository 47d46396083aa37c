// Special and temporary folders. Every folder path ends with "/".
//
// The user's folders come from the XDG base and user directories: the
// variables XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME (absolute paths
// only), and the file user-dirs.dirs in the configuration folder for desktop,
// documents, downloads, music, pictures and videos. A folder that is not
// configured falls back to the home folder (the desktop to ~/Desktop), as the
// XDG tools do. The home folder is $HOME, or the account's entry when $HOME is
// not an absolute path.
//
// The temporary folder is private to the user: a folder named after the
// program under $XDG_RUNTIME_DIR, or "<name>-<uid>" under $TMPDIR (or /tmp).
// It is created with mode 0700 and accepted only when it is a real folder
// owned by this user; group and other permissions found on it are removed.
// Files are never put directly into a shared folder such as /tmp.
#pragma once

enum PlatformFolder {
    PLATFORM_FOLDER_HOME,
    PLATFORM_FOLDER_DESKTOP,
    PLATFORM_FOLDER_DOCUMENTS,
    PLATFORM_FOLDER_DOWNLOAD,
    PLATFORM_FOLDER_MUSIC,
    PLATFORM_FOLDER_PICTURES,
    PLATFORM_FOLDER_VIDEOS,
    PLATFORM_FOLDER_CONFIG, // settings
    PLATFORM_FOLDER_DATA,   // the user's own data files
    PLATFORM_FOLDER_CACHE,  // data that can be made again
};

// Query. Each returns 0 (and an empty buffer) when the folder cannot be found
// or its path does not fit the buffer.
int Platform_SpecialFolder(PlatformFolder folder, char* buffer, int size);
// `name` is one path component of letters, digits, ".", "-" and "_".
int Platform_TempFolder(const char* name, char* buffer, int size, int* error);
int Platform_CurrentFolder(char* buffer, int size);
