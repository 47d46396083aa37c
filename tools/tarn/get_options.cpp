/*
 * Turns the arguments after "get" into a GetOptions and rejects bad usage before anything runs.
 * GetOptions_Parse walks the cursor and tries, in order, the end-of-options marker, help, the
 * value-less flags and the valued options. Anything else is the one torrent operand. Valued
 * options read their value through the shared args helpers, which may advance the same cursor.
 * Checks that need the whole line (source, output folder, conflicting flags) come after the loop.
 */
#include "tools/tarn/get_options.h"

#include <cstring>

namespace {

// Bounds the --peer list; a valid address beyond the 256th is refused rather than dropped.
const int MaxPeerOptions = 256;
const int64_t MaxKbps = 10 * 1000 * 1000; // 10 GB/s: far beyond any link
const int64_t MaxUploadSlots = 1000;

int parseFlag(const char* arg, GetOptions* options) {
    struct Flag {
        const char* name;
        // A pointer to an int member, so one table sets whichever flag matched to 1; repeating a
        // flag changes nothing.
        int GetOptions::*field;
    };
    static const Flag flags[] = {{"--seed", &GetOptions::seed},
                                 {"--no-reliable", &GetOptions::noReliable},
                                 {"--no-peer", &GetOptions::noPeer},
                                 {"--allow-local", &GetOptions::allowLocal}};
    for (const Flag& flag : flags) {
        if (strcmp(arg, flag.name) == 0) {
            options->*flag.field = 1;
            return 1;
        }
    }
    return 0;
}

int parseEncryption(const std::string& value, int* encryption, std::string* error) {
    static const struct {
        const char* name;
        int mode;
    } modes[] = {{"prefer", GET_ENCRYPTION_PREFER},
                 {"require", GET_ENCRYPTION_REQUIRE},
                 {"off", GET_ENCRYPTION_OFF}};
    for (const auto& mode : modes) {
        // Matching is exact and case-sensitive: "Prefer" is refused.
        if (value == mode.name) {
            *encryption = mode.mode;
            return 1;
        }
    }
    *error = "--encryption takes prefer, require or off, not '" + value + "'";
    return 0;
}

// Options that take a value; 1 when `arg` was one (then *good says whether
// its value was good, and *error why not), 0 when it is no such option.
int parseValued(ArgCursor* cursor, const char* arg, GetOptions* options, std::string* error,
                int* good) {
    // *good stays 0 on every early return, so a recognised option with a bad value still returns 1
    // and the caller stops with *error.
    std::string value;
    int64_t number = 0;
    *good = 0;
    if (strcmp(arg, "-o") == 0 || Args_IsOption(arg, "--output")) {
        if (!Args_TakeValue(cursor, arg, "--output", &value, error)) return 1;
        if (value.empty()) {
            *error = "the output folder is empty";
            return 1;
        }
        options->output = Args_Path(value);
    } else if (Args_IsOption(arg, "--peer")) {
        PeerAddress peer;
        if (!Args_TakeValue(cursor, arg, "--peer", &value, error) ||
            !Args_ParsePeer(value, &peer, error))
            return 1;
        // The address is parsed before the limit is checked, so a malformed 257th peer reports its
        // own error.
        if ((int)options->peers.size() >= MaxPeerOptions) {
            *error = "too many --peer options (at most " + std::to_string(MaxPeerOptions) + ")";
            return 1;
        }
        options->peers.push_back(peer);
    } else if (Args_IsOption(arg, "--port")) {
        if (!Args_TakeValue(cursor, arg, "--port", &value, error) ||
            !Args_ParseNumber(value, "--port", 1, 65535, &number, error))
            return 1;
        options->port = (int)number;
    } else if (Args_IsOption(arg, "--bind")) {
        if (!Args_TakeValue(cursor, arg, "--bind", &value, error) ||
            !Args_ParseAddress(value, "--bind", options->bind, error))
            return 1;
    } else if (Args_IsOption(arg, "--up") || Args_IsOption(arg, "--down")) {
        // Both names share this branch; name[2] is 'u' for "--up" and 'd' for "--down", which
        // later picks the field.
        const char* name = Args_IsOption(arg, "--up") ? "--up" : "--down";
        if (!Args_TakeValue(cursor, arg, name, &value, error) ||
            !Args_ParseNumber(value, name, 0, MaxKbps, &number, error))
            return 1;
        (name[2] == 'u' ? options->upKbps : options->downKbps) = number;
    } else if (Args_IsOption(arg, "--upload-slots")) {
        if (!Args_TakeValue(cursor, arg, "--upload-slots", &value, error) ||
            !Args_ParseNumber(value, "--upload-slots", 1, MaxUploadSlots, &number, error))
            return 1;
        options->uploadSlots = (int)number;
    } else if (Args_IsOption(arg, "--encryption")) {
        if (!Args_TakeValue(cursor, arg, "--encryption", &value, error) ||
            !parseEncryption(value, &options->encryption, error))
            return 1;
    } else if (Args_IsOption(arg, "--log")) {
        if (!Args_TakeValue(cursor, arg, "--log", &value, error)) return 1;
        if (value.empty()) {
            *error = "the log folder is empty";
            return 1;
        }
        options->logFolder = Args_Path(value);
    } else {
        return 0;
    }
    *good = 1;
    return 1;
}

} // namespace

int GetOptions_Parse(ArgCursor* cursor, GetOptions* options, int* help, std::string* error) {
    *options = GetOptions{};
    *help = 0;
    // Set by "--", after which arguments starting with '-' are operands too.
    int onlyOperands = 0;
    while (cursor->next < cursor->count) {
        const char* arg = cursor->values[cursor->next++];
        int good = 0;
        // A lone "-" has arg[1] == 0 and so is taken as an operand, not an option.
        if (!onlyOperands && arg[0] == '-' && arg[1] != 0) {
            if (strcmp(arg, "--") == 0) {
                onlyOperands = 1;
            } else if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
                *help = 1;
                // Returns at once: arguments after help are not read and the source and folder
                // checks are skipped.
                return 1;
            } else if (parseFlag(arg, options)) {
                continue;
            } else if (parseValued(cursor, arg, options, error, &good)) {
                // A repeated valued option keeps its last value, except --peer, which adds to the
                // list.
                if (!good) return 0;
            } else {
                *error = std::string("unknown option '") + arg + "'";
                return 0;
            }
        } else if (options->source.empty()) {
            options->source = arg;
            // An empty operand leaves source empty and would let the next operand replace it, so
            // it is refused here.
            if (options->source.empty()) {
                *error = "the torrent source is empty";
                return 0;
            }
        } else {
            *error = std::string("unexpected argument '") + arg + "'";
            return 0;
        }
    }
    if (options->source.empty()) {
        *error = "missing the torrent (a file or an http:// URL)";
        return 0;
    }
    // URLs keep their backslashes; only file paths are normalised.
    if (!Args_IsUrl(options->source)) options->source = Args_Path(options->source);
    if (options->output.empty()) {
        *error = "missing the output folder (-o DIR)";
        return 0;
    }
    // Flag conflicts are checked only after every argument is read, so their order on the line
    // does not matter.
    if (options->noPeer && options->noReliable) {
        *error = "--no-peer and --no-reliable together leave nothing to download from";
        return 0;
    }
    if (options->noPeer && options->seed) {
        *error = "--seed needs peers; it cannot go with --no-peer";
        return 0;
    }
    return 1;
}
