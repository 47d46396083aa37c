/*
 * Command-line helpers for tarn. They match option names and take option values from
 * "--name=value" or the next argument through an ArgCursor. They parse bounded numbers, dotted
 * IPv4 addresses and peer address:port pairs, turn backslashes into slashes in paths and check
 * that a path is a regular file. Usage and failure messages go to stderr and return tarn's exit
 * statuses.
 */
#include "tools/tarn/args.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "tools/tarn/status.h"

// "--port" and "--port=5" match the name "--port", but "--ports" does not.
int Args_IsOption(const char* arg, const char* name) {
    size_t length = strlen(name);
    return strncmp(arg, name, length) == 0 && (arg[length] == 0 || arg[length] == '=');
}

int Args_TakeValue(ArgCursor* cursor, const char* arg, const char* name, std::string* value,
                   std::string* error) {
    // Only arguments starting "--" take an inline value; otherwise the next argument is consumed
    // and the cursor moves past it.
    const char* equals = strchr(arg, '=');
    if (equals && arg[0] == '-' && arg[1] == '-') {
        *value = equals + 1;
        return 1;
    }
    if (cursor->next >= cursor->count) {
        *error = std::string("option '") + name + "' needs a value";
        return 0;
    }
    *value = cursor->values[cursor->next++];
    return 1;
}

// Plain decimal digits only, no sign and at most 18 of them, so the result fits in int64_t before
// the range check. "007" gives 7, and "" is refused.
int Args_ParseNumber(const std::string& text, const char* name, int64_t low, int64_t high,
                     int64_t* number, std::string* error) {
    int64_t result = 0;
    int digits = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || digits >= 18) {
            digits = -1;
            break;
        }
        result = result * 10 + (c - '0');
        digits++;
    }
    if (digits <= 0 || result < low || result > high) {
        *error = std::string("invalid value '") + text + "' for " + name + " (a number from " +
                 std::to_string(low) + " to " + std::to_string(high) + ")";
        return 0;
    }
    *number = result;
    return 1;
}

static int parseAddress(const std::string& host, uint8_t address[4]) {
    if (host == "localhost") {
        const uint8_t loopback[4] = {127, 0, 0, 1};
        memcpy(address, loopback, 4);
        return 1;
    }
    int part = 0;
    size_t at = 0;
    // Each part is one to three digits up to 255, and the last part runs to the end, so
    // "1.2.3.4.5" fails on the '.' in "4.5". Leading zeros are accepted: "010" gives 10.
    for (; part < 4; part++) {
        size_t end = host.find('.', at);
        if (part == 3) end = host.size();
        if (end == std::string::npos || end == at || end - at > 3) return 0;
        int value = 0;
        for (size_t i = at; i < end; i++) {
            if (host[i] < '0' || host[i] > '9') return 0;
            value = value * 10 + (host[i] - '0');
        }
        if (value > 255) return 0;
        address[part] = (uint8_t)value;
        at = end + 1;
    }
    return 1;
}

int Args_ParseAddress(const std::string& text, const char* name, uint8_t address[4],
                      std::string* error) {
    if (parseAddress(text, address)) return 1;
    *error = "invalid address '" + text + "' for " + name + " (expected A.B.C.D)";
    return 0;
}

int Args_ParsePeer(const std::string& text, PeerAddress* peer, std::string* error) {
    size_t colon = text.rfind(':');
    int64_t port = 0;
    std::string ignored;
    // The number parser's own message is dropped in favour of one naming the expected form.
    if (colon == std::string::npos || !parseAddress(text.substr(0, colon), peer->address) ||
        !Args_ParseNumber(text.substr(colon + 1), "--peer", 1, 65535, &port, &ignored)) {
        *error = "invalid peer '" + text + "' (expected A.B.C.D:PORT)";
        return 0;
    }
    peer->port = (int)port;
    return 1;
}

// Any "://" counts, whatever the scheme.
int Args_IsUrl(const std::string& source) {
    return source.find("://") != std::string::npos;
}

// "skins\\a.png" becomes "skins/a.png"; nothing else changes.
std::string Args_Path(const std::string& typed) {
    std::string path = typed;
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

int Args_ReadableFile(const std::string& path, std::string* reason) {
    std::error_code failure;
    // std::filesystem::status follows symbolic links, so a link to a regular file passes.
    std::filesystem::file_status status = std::filesystem::status(path, failure);
    if (failure) {
        *reason = failure.message();
        return 0;
    }
    if (!std::filesystem::is_regular_file(status)) {
        *reason = "not a file";
        return 0;
    }
    return 1;
}

// With a command, the message and the help hint name it.
int Args_UsageError(const char* command, const std::string& message) {
    if (command)
        fprintf(stderr, "tarn %s: %s\nTry 'tarn %s --help' for more information.\n", command,
                message.c_str(), command);
    else
        fprintf(stderr, "tarn: %s\nTry 'tarn --help' for more information.\n", message.c_str());
    return TARN_USAGE;
}

int Args_Failure(const std::string& message) {
    fprintf(stderr, "tarn: %s\n", message.c_str());
    return TARN_FAILED;
}
