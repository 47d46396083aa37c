// Command-line reading shared by the sub-commands: options with values given
// as "--name VALUE" or "--name=VALUE", bounded numbers, peer addresses, and
// the messages for bad usage.
#pragma once
#include <cstdint>
#include <string>

// A cursor over the arguments of one sub-command.
struct ArgCursor {
    int count;
    char** values;
    int next;
};

struct PeerAddress {
    uint8_t address[4];
    int port;
};

// ---- Operate ------------------------------------------------------------------------

// Whether argument `arg` is the option `name` (also `name=...`).
int Args_IsOption(const char* arg, const char* name);
// The value of the option just read (after '=' or the next argument); 0 and
// a message in *error when it is missing.
int Args_TakeValue(ArgCursor* cursor, const char* arg, const char* name, std::string* value,
                   std::string* error);
// A whole decimal number within [low, high]; 0 and a message otherwise.
int Args_ParseNumber(const std::string& text, const char* name, int64_t low, int64_t high,
                     int64_t* number, std::string* error);
// "A.B.C.D" or "localhost"; host names are not looked up.
int Args_ParseAddress(const std::string& text, const char* name, uint8_t address[4],
                      std::string* error);
// "A.B.C.D:PORT" or "localhost:PORT".
int Args_ParsePeer(const std::string& text, PeerAddress* peer, std::string* error);

// Whether a source names a URL rather than a file.
int Args_IsUrl(const std::string& source);
// A path typed by a person: '\' separators become '/'.
std::string Args_Path(const std::string& typed);
// Whether the operand names a regular file; 0 and the reason otherwise.
int Args_ReadableFile(const std::string& path, std::string* reason);

// ---- Report -------------------------------------------------------------------------

// "tarn CMD: MESSAGE" and the hint to --help on stderr; returns TARN_USAGE.
int Args_UsageError(const char* command, const std::string& message);
// "tarn: MESSAGE" on stderr; returns TARN_FAILED.
int Args_Failure(const std::string& message);
