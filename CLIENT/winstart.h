// Start-up helpers of the process entry (CLIENT/winmain.cpp), kept in the
// library so that tests reach them: the command-line keys that become user
// setting overrides, the skin's scale and the torrent named on the command
// line, and where the debug log goes.
//
// Command-line keys are fields compared without letter case, with no "-" or
// "/" in front: SavePath, UpThrottle, DownThrottle, Port and MaxPeers take
// the next field as their value; NoReliable and NoPeer take none. The scan
// goes on with the field after the key, so a value field is itself looked at
// as a key. "--scale N" sets the skin's scale. A field that is neither a key
// nor a value and names an existing file or a URL becomes the torrent
// (User.Torrent), made absolute.
#pragma once

struct SkinDL;

enum {
    WINSTART_KEY_SIZE = 70,     // key names: up to 69 characters
    WINSTART_VALUE_SIZE = 320,  // values: up to 319 characters
    WINSTART_FIELD_SIZE = 1024, // a field as read (a long URL or path fits)
    WINSTART_PATH_SIZE = 4096,
};

// ---- Operate -----------------------------------------------------------------------------
// Applies the command line's keys to the controller; 0 when a field could
// not be read ("Couldn't get field (%d)", the scan stops there).
int WinStart_ApplyCommandLine(SkinDL* controller, const char* commandLine);

// ---- Query -------------------------------------------------------------------------------
// The debug log's path: "debug.log" in the program's folder when the program
// may write there, else in $XDG_DATA_HOME/drover/ (made private to the user).
int WinStart_LogPath(char* buffer, int size);
// 1 when the field names a URL the engine fetches (http:// or https://).
int WinStart_IsUrl(const char* field);
