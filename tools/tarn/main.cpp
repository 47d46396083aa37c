// tarn: the engine on the command line. Dispatches to the sub-commands.
#include <cstring>

#include "platform/process.h"
#include "platform/signals.h"
#include "tools/tarn/args.h"
#include "tools/tarn/engine_log.h"
#include "tools/tarn/get.h"
#include "tools/tarn/info.h"
#include "tools/tarn/make.h"
#include "tools/tarn/status.h"
#include "tools/tarn/usage.h"

// Only argv[1] selects the command. Each sub-command gets argc - 2 and argv + 2, so its argv[0] is
// its own first argument. Help and version are recognised only in this first position.
int main(int argc, char** argv) {
    Platform_SetArgs(argc, argv);
    EngineLog_Init();
    Platform_BrokenPipeIgnore();
    if (argc < 2) return Args_UsageError(nullptr, "missing command (get, make or info)");
    const char* command = argv[1];
    if (strcmp(command, "-h") == 0 || strcmp(command, "--help") == 0) {
        Usage_PrintHelp(nullptr);
        return TARN_OK;
    }
    if (strcmp(command, "--version") == 0) {
        Usage_PrintVersion();
        return TARN_OK;
    }
    if (strcmp(command, "get") == 0) return Get_Main(argc - 2, argv + 2);
    if (strcmp(command, "make") == 0) return Make_Main(argc - 2, argv + 2);
    if (strcmp(command, "info") == 0) return Info_Main(argc - 2, argv + 2);
    // Any word starting with '-', a lone "-" included, is reported as an unknown option rather
    // than an unknown command.
    if (command[0] == '-')
        return Args_UsageError(nullptr, std::string("unknown option '") + command + "'");
    return Args_UsageError(nullptr, std::string("unknown command '") + command + "'");
}
