// The process entry of drover: brings the runtime, the resource container
// appended to the program file, the engine and the download controller up in
// a fixed order, runs the skin-drawn main window until it is closed, and
// takes everything down again in the reverse order.
//
// Exit status: 0 after a normal run and when another instance already runs
// (it has said so); 1 when the program cannot run (a damaged container, a
// settings document that cannot be read, no window), after a message on
// standard error and in the debug log. SIGTERM and Ctrl-C close the window
// in order, as its close button does without asking.

#include "BASE/bitbase.h"
#include "BASE/manager.h"
#include "BASE/trnsport.h"
#include "CLIENT/skindl.h"
#include "CLIENT/winstart.h"
#include "SHARED/winxpfw.h"
#include "platform/dialog.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/window.h"
#include "runtime/thread.h"
#include "runtime/vela-core.h"
#include "runtime/winhelpr.h"
#include "skin/ffs-cmp2.h"
#include "skin/ffscntnr.h"
#include "skin/skin.h"

namespace {

const char DisplayName[] = SKINDL_DISPLAY_NAME;
const char VersionText[] = "0.845";
const char BuildLabel[] = "Beta";
const char DefaultUniqueName[] = "Drover";
const char SettingsEntry[] = "settings.xml";

enum { EXIT_OK = 0, EXIT_FAILED = 1 };

// A failure the person must hear of: standard error (and a box on a
// display), and the debug log.
int fail(const char* message) {
    Debug_Print("%s", message);
    Platform_MessageBox(message, DisplayName, PLATFORM_BOX_ERROR);
    return EXIT_FAILED;
}

void logInterfaceLine(const char* line) {
    Debug_Print("%s\n", line);
}

void startRuntime(const char* commandLine) {
    uint32_t options = 0;
    Core_ParseOptions(commandLine, &options);
    options |= CORE_OPTION_ERRORLOG;
    char logPath[WINSTART_PATH_SIZE];
    if (!WinStart_LogPath(logPath, sizeof logPath))
        String_Copy(logPath, "debug.log", sizeof logPath);
    Core_Init(logPath, options);
    Memory_SetTracking(1);
    Memory_Init(2147483647, 0);
    System_InitControls();
    if (!System_InitCOM()) Debug_Print("Unable to initialize COM\n");
    Transport_Startup();
    Thread_Startup();
    System_SetProgramName("drover");
    PlatformUI_SetLogHook(logInterfaceLine);
}

void stopRuntime(void) {
    Thread_Shutdown();
    Transport_Cleanup();
    System_UninitCOM();
    Memory_Remove();
}

int openContainer(void) {
    char program[WINSTART_PATH_SIZE];
    int64_t start = 0;
    if (!Platform_ProgramPath(program, sizeof program) || !FFS_FindStart(program, &start) ||
        !FFS_Open(program, start, 1))
        return 0;
    FFS_RegisterCodec("Comp2", "1.00", Comp2_Create, Comp2_Destroy, Comp2_Decode, Comp2_GetSize,
                      Comp2_Identify);
    return 1;
}

void logVersion(void) {
    char system[WINSTART_VALUE_SIZE] = "";
    Debug_Print("%s Version %s (%s)\n", DisplayName, VersionText, BuildLabel);
    System_GetVersionText(0, system, sizeof system);
    Debug_Print("Running on %s\n", system);
}

void applyFastExtension(SkinDL* controller, Manager* engine) {
    char text[WINSTART_VALUE_SIZE];
    if (!Skin_GetOption(SkinDL_GetSkin(controller), "UseFastExtension", text, sizeof text)) return;
    int on = 0;
    String_ToBool(text, &on, 0);
    Manager_SetFastExtension(engine, on);
}

// Runs the main window until it closes; 0 when it cannot be made.
int runWindow(SkinDL* controller) {
    PlatformWindow* window = nullptr;
    if (!SkinDL_CreateWindow(controller, &window)) {
        int error = Platform_LastError();
        Debug_Print("Unable to create the main window (%d 0x%.8X)\n", error, (unsigned)error);
        return 0;
    }
    if (!SkinDL_OpenWindow(controller, window)) return 0;
    intptr_t result = 0;
    PlatformWindow_RunModal(window, &result);
    return 1;
}

struct Process {
    Manager* Engine = nullptr;
    SkinDL* Controller = nullptr;
    char UniqueName[WINSTART_VALUE_SIZE] = "";
    int Listed = 0; // the firewall entry was asked for
};

// Engine and controller, with the settings; an exit status when it cannot go on.
int startController(Process* process, const char* commandLine, int* status) {
    Manager_Create(&process->Engine);
    Manager_SetPeerOps(process->Engine, BitBase_ManagerOps());
    Manager_SetPort(process->Engine, 0);
    if (!SkinDL_Create(&process->Controller)) {
        *status = fail("Unable to start the download controller.\n");
        return 0;
    }
    if (!SkinDL_LoadSettings(process->Controller, nullptr, SettingsEntry)) {
        *status =
            fail("The skin's settings.xml is missing or cannot be read; please re-install.\n");
        return 0;
    }
    SkinDLContext context = {process->Engine};
    SkinDL_SetContext(process->Controller, &context);
    Skin* skin = SkinDL_GetSkin(process->Controller);
    if (!Skin_GetOption(skin, "UniqueName", process->UniqueName, sizeof process->UniqueName) ||
        !process->UniqueName[0])
        String_Copy(process->UniqueName, DefaultUniqueName, sizeof process->UniqueName);
    if (Instance_Lock(process->UniqueName, SKINDL_WINDOW_CLASS, DisplayName, 0, 0, 1)) {
        Debug_Print("Another instance of [%s] runs\n", process->UniqueName);
        *status = EXIT_OK;
        return 0;
    }
    applyFastExtension(process->Controller, process->Engine);
    WinStart_ApplyCommandLine(process->Controller, commandLine);
    return 1;
}

void stopController(Process* process) {
    if (process->Listed) Firewall_RemoveProgram();
    SkinDL_Destroy(&process->Controller);
    PlatformUI_Stop();
    if (process->Engine) Manager_Destroy(&process->Engine);
}

} // namespace

int main(int argc, char** argv) {
    Platform_SetArgs(argc, (const char* const*)argv);
    const char* commandLine = Platform_CommandLine();
    startRuntime(commandLine);
    // Before anything that may need to tell the person: on a display, every
    // message (a damaged program, another copy running) shows as a box.
    int interface = PlatformUI_Start(PLATFORM_UI_AUTO, nullptr);
    Skin_DeletePending();
    Platform_StopSignalsInstall();
    if (!openContainer()) {
        char message[WINSTART_VALUE_SIZE];
        String_Format(message, sizeof message,
                      "%s has been corrupted, please re-install to correct the problem (r2).\n",
                      DisplayName);
        int status = fail(message);
        PlatformUI_Stop();
        stopRuntime();
        Core_Shutdown();
        return status;
    }
    logVersion();
    Process process;
    int status = EXIT_OK, ran = 0;
    if (startController(&process, commandLine, &status)) {
        Firewall_AddProgram(process.UniqueName);
        process.Listed = 1;
        ran = interface && runWindow(process.Controller);
        if (!ran) status = fail("Unable to open the main window.\n");
    }
    stopController(&process);
    FFS_Close();
    stopRuntime();
    if (ran && status == EXIT_OK) Debug_Print("Successful Exit...\n");
    Core_Shutdown();
    return status;
}
