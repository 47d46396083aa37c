// drover-pack: packs a skin folder into a copy of the program, and lists or
// extracts what a program carries.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/process.h"
#include "tools/drover-pack/inspect.h"
#include "tools/drover-pack/pack.h"
#include "tools/drover-pack/pack_log.h"
#include "tools/drover-pack/settings_edit.h"
#include "tools/drover-pack/status.h"

namespace {

// Printed in full for -h or --help and after every command-line error.
const char Usage[] =
    "usage: drover-pack SKIN_FOLDER -o PROGRAM [--from PROGRAM_FILE] [--exact-names]\n"
    "                   [--set Section.Name=VALUE]...\n"
    "       drover-pack --list PROGRAM\n"
    "       drover-pack --extract PROGRAM FOLDER\n"
    "\n"
    "Packs every file of SKIN_FOLDER into a resource container appended to a copy\n"
    "of PROGRAM_FILE (without --from: a container file of its own) and writes it\n"
    "to PROGRAM. Entries are compressed with Comp2 when that makes them smaller.\n"
    "\n"
    "  -o PROGRAM          the file to write\n"
    "  --from FILE         the program to copy; an old container in it is left out\n"
    "  --exact-names       names match with their letter case (default: without)\n"
    "  --set Section.Name=VALUE\n"
    "                      the packed settings.xml gets VALUE (escaped) as the text\n"
    "                      of Application.Section.Name, Section being User or Option;\n"
    "                      the element (and section) is added when missing, the rest\n"
    "                      of the document, comments too, is kept; repeatable, and\n"
    "                      the skin folder itself is not changed\n"
    "  --list PROGRAM      one line per entry: name, stored size, decoded size, method\n"
    "  --extract PROGRAM FOLDER\n"
    "                      writes every entry back as a file below FOLDER (settings.xml\n"
    "                      as packed, with the values --set wrote)\n"
    "  -h, --help          this text\n"
    "\n"
    "Exit status: 0 done, 1 failed (a message says why), 2 wrong command line.\n";

// Returns PACK_USAGE so that main can exit with it directly.
int usageError(const std::string& message) {
    fprintf(stderr, "drover-pack: %s\n%s", message.c_str(), Usage);
    return PACK_USAGE;
}

// Maps the result of an operation to an exit status, printing the error only on failure.
int finish(int done, const std::string& error) {
    if (done) return PACK_OK;
    fprintf(stderr, "drover-pack: %s\n", error.c_str());
    return PACK_FAILED;
}

// Returns PACK_OK once options is filled, or the usage status on the first bad argument. A
// repeated -o or --from replaces the earlier value.
int parsePack(int argc, char** argv, PackOptions* options) {
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        const bool takesValue =
            strcmp(arg, "-o") == 0 || strcmp(arg, "--from") == 0 || strcmp(arg, "--set") == 0;
        // Checked before the value is consumed, so a trailing "-o" is reported instead of reading
        // past argv.
        if (takesValue && i + 1 >= argc)
            return usageError(std::string("option '") + arg + "' needs a value");
        if (strcmp(arg, "-o") == 0)
            options->output = argv[++i];
        else if (strcmp(arg, "--from") == 0)
            options->program = argv[++i];
        else if (strcmp(arg, "--set") == 0) {
            SkinSetting setting;
            std::string error;
            // Each --set is parsed as soon as it is seen, so bad syntax counts as a command-line
            // error.
            if (!SettingsEdit_Parse(argv[++i], &setting, &error)) return usageError(error);
            options->settings.push_back(setting);
        } else if (strcmp(arg, "--exact-names") == 0)
            options->exactNames = true;
        else if (arg[0] == '-')
            return usageError(std::string("unknown option '") + arg + "'");
        else if (options->folder.empty())
            options->folder = arg;
        else
            return usageError(std::string("more than one skin folder ('") + arg + "')");
    }
    // Both required arguments are checked only after the loop, so their order on the command line
    // is free.
    if (options->folder.empty()) return usageError("missing the skin folder");
    if (options->output.empty()) return usageError("missing '-o PROGRAM'");
    return PACK_OK;
}

} // namespace

// --list and --extract are recognised only as the first argument; anything else is read as pack
// options.
int main(int argc, char** argv) {
    Platform_SetArgs(argc, argv);
    PackLog_Init();
    // With no arguments at all, the pack mode's first missing argument is reported.
    if (argc < 2) return usageError("missing the skin folder");
    const std::string first = argv[1];
    std::string error;
    if (first == "-h" || first == "--help") {
        fputs(Usage, stdout);
        return PACK_OK;
    }
    if (first == "--list") {
        // Arguments are counted exactly, so extra words after --list are refused.
        if (argc != 3) return usageError("'--list' takes one program file");
        return finish(Inspect_List(argv[2], &error), error);
    }
    if (first == "--extract") {
        if (argc != 4) return usageError("'--extract' takes a program file and a folder");
        return finish(Inspect_Extract(argv[2], argv[3], &error), error);
    }
    PackOptions options;
    int status = parsePack(argc, argv, &options);
    if (status != PACK_OK) return status;
    return finish(Pack_Folder(options, &error), error);
}
