/*
 * Shows the about box. Each call builds a separate Skin from the main skin's container and makes a
 * dialog window that handles nothing until that skin is bound; then it binds the skin, stacks
 * boxProcedure above the skin's procedure and runs a modal loop. Script commands arrive on script
 * threads and only become posted messages, so closing and the swarm switch run in boxProcedure on
 * the window thread. openWindow publishes the box only while its loop runs, so the main window can
 * post it a close. Teardown deletes the skin before the window because the skin waits for its
 * script threads.
 */
#include "CLIENT/about.h"

#include <atomic>

#include "CLIENT/skindl.h"
#include "CLIENT/skinkeys.h"
#include "platform/process.h"
#include "platform/window.h"
#include "runtime/vela-core.h"
#include "skin/skin.h"

// Its address, stored as each record's ClassHandle, marks a context as an about record;
// About_GetController compares a context's first pointer against it.
static const char AboutTag[] = "about.cpp";

namespace {

const char AboutDialog[] = "About";
const char SettingsEntry[] = "settings.xml";

// The user-message value that boxProcedure recognises as the posted swarm switch.
enum { POST_TOGGLE_PEERS = 0x5E01 };

// ClassHandle must stay the first field, because About_GetController reads the first pointer of a
// bare context. Previous and PreviousContext hold the procedure that boxProcedure displaced and
// forwards to.
struct AboutRecord {
    const char* ClassHandle;
    SkinDL* Controller;
    PlatformWindow* Window;
    Skin* Look;
    PlatformWindowProcedure Previous;
    void* PreviousContext;
};

// Non-null only from activation until the modal loop ends.
std::atomic<PlatformWindow*> openWindow{nullptr};

int emptyProcedure(PlatformWindow*, const PlatformMessage*, void*) {
    return 0;
}

// Hiding the window and ending the modal loop make PlatformWindow_RunModal in About_Open return,
// after the skin has been shut down.
void closeBox(AboutRecord* record) {
    Skin_Shutdown(record->Look, record->Window, AboutDialog);
    PlatformWindow_Hide(record->Window);
    PlatformWindow_EndModal(record->Window, 0);
}

void togglePeers(SkinDL* controller) {
    int running = 0;
    // When the swarm's state cannot be read, for example with no torrent base yet, nothing
    // changes.
    if (SkinDL_GetPeersRunning(controller, &running)) SkinDL_SetPeersRunning(controller, !running);
}

int isCloseKey(const PlatformMessage* message) {
    return message->kind == PLATFORM_MESSAGE_KEY_DOWN && message->key == PLATFORM_KEY_ESCAPE;
}

// Above the skin's procedure: closing, Escape and the posted commands.
int boxProcedure(PlatformWindow* window, const PlatformMessage* message, void* context) {
    auto* record = (AboutRecord*)context;
    CHECK_HANDLE(record, AboutTag);
    // Every close path ends in closeBox and is consumed here, so the skin's procedure never sees
    // it.
    if (message->kind == PLATFORM_MESSAGE_CLOSE || isCloseKey(message) ||
        (message->kind == PLATFORM_MESSAGE_COMMAND &&
         (message->value1 == 1 || message->value1 == 2))) {
        closeBox(record);
        return 1;
    }
    if (message->kind == PLATFORM_MESSAGE_USER && message->value1 == POST_TOGGLE_PEERS) {
        togglePeers(record->Controller);
        return 1;
    }
    // Everything else reaches the skin's procedure; 0 when none was installed.
    return record->Previous ? record->Previous(window, message, record->PreviousContext) : 0;
}

// Commands from the box's scripts, on their threads: posted to the box.
void onCommand(Skin*, void* context, const char* command) {
    auto* record = (AboutRecord*)context;
    CHECK_HANDLE(record, AboutTag);
    Debug_Print("Command sent [%s]\n", command);
    PlatformMessage message = {};
    // Nothing is done on the script thread. Each known command becomes a message posted to the
    // box, so boxProcedure acts on it on the window thread; other commands are only logged.
    if (String_EqualNoCase(command, "Close")) {
        message.kind = PLATFORM_MESSAGE_CLOSE;
    } else if (String_EqualNoCase(command, "HTTPOnlyToggle")) {
        message.kind = PLATFORM_MESSAGE_USER;
        message.value1 = POST_TOGGLE_PEERS;
    } else {
        Debug_Print("Unknown command [%s]\n", command);
        return;
    }
    PlatformWindow_Post(record->Window, &message);
}

void centreOver(PlatformWindow* window, PlatformWindow* owner) {
    int ox, oy, ow, oh, x, y, width, height;
    // No move when there is no owner or either rectangle is unknown. Example: an owner at (100,
    // 100) sized 800×600 and a 400×300 box give (300, 250).
    if (!owner || !PlatformWindow_GetRect(owner, &ox, &oy, &ow, &oh) ||
        !PlatformWindow_GetRect(window, &x, &y, &width, &height))
        return;
    PlatformWindow_Move(window, ox + (ow - width) / 2, oy + (oh - height) / 2);
}

int createWindow(AboutRecord* record, PlatformWindow* owner) {
    PlatformWindowSpec spec = {};
    spec.title = AboutDialog;
    spec.className = SKINDL_WINDOW_CLASS;
    // centreOver moves the window later, so these values only serve until initialise runs.
    spec.x = spec.y = -1;
    spec.width = spec.height = 10;
    spec.type = PLATFORM_WINDOW_DIALOG;
    spec.owner = owner;
    // emptyProcedure handles nothing until initialise installs the skin and boxProcedure.
    if (PlatformWindow_Create(&record->Window, &spec, emptyProcedure, record)) return 1;
    int error = Platform_LastError();
    Debug_Print("Unable to open about dialog (%d 0x%.8X)\n", error, (unsigned)error);
    return 0;
}

void initialise(AboutRecord* record, PlatformWindow* owner) {
    // Binding comes before PlatformWindow_SetProcedure, so that what SetProcedure saves as
    // Previous, and boxProcedure forwards to, is whatever the bind installed.
    Skin_BindDialog(record->Look, record->Window, AboutDialog);
    Skin_SetCommandHandler(record->Look, AboutDialog, record, onCommand);
    int running = 0;
    // The button shows checked while the swarm is stopped (HTTP only). When the state is unknown
    // it keeps the skin's own setting.
    if (SkinDL_GetPeersRunning(record->Controller, &running))
        Skin_SetChecked(record->Look, AboutDialog, "HTTPOnlyButton", !running);
    PlatformWindow_SetProcedure(record->Window, boxProcedure, record, &record->Previous,
                                &record->PreviousContext);
    centreOver(record->Window, owner);
}

// Returns 0 on any failure. A skin created before the failure stays in record->Look, and
// About_Open deletes it.
int loadSkin(AboutRecord* record) {
    Skin* main = SkinDL_GetSkin(record->Controller);
    ScriptList* list = nullptr;
    // The box's strings may show the status keywords too.
    if (!Skin_Create(&record->Look) || !Skin_GetScriptList(record->Look, &list) ||
        !SkinKeys_Register(list) || !Skin_Load(record->Look, main->Container, SettingsEntry))
        return 0;
    // The box is drawn at the main skin's scale.
    Skin_SetScale(record->Look, Skin_GetScale(main));
    return 1;
}

} // namespace

int About_Open(SkinDL* controller, PlatformWindow* owner) {
    CHECK_POINTER(controller);
    auto* record = MEMORY_NEW(AboutRecord);
    record->ClassHandle = AboutTag;
    record->Controller = controller;
    int shown = loadSkin(record);
    if (shown && createWindow(record, owner)) {
        initialise(record, owner);
        // Published only around the modal loop, so closeWindow in skindl.cpp finds the box only
        // while a posted close can end it.
        openWindow = record->Window;
        PlatformWindow_Activate(record->Window);
        intptr_t result = 0;
        PlatformWindow_RunModal(record->Window, &result);
        openWindow = nullptr;
    }
    // The skin waits for its script threads, which may still use the window.
    if (record->Look) Skin_Delete(&record->Look);
    if (record->Window) PlatformWindow_Delete(&record->Window);
    // Cleared before freeing, so the record no longer matches AboutTag.
    record->ClassHandle = nullptr;
    MEMORY_FREE(record, sizeof(AboutRecord));
    return shown;
}

SkinDL* About_GetController(void* context) {
    // Accepts only a context whose first pointer is AboutTag, which lets SkinDL_FromContext
    // resolve an about record to its controller.
    if (!context || *(const char* const*)context != AboutTag) return nullptr;
    return ((AboutRecord*)context)->Controller;
}

PlatformWindow* About_GetWindow(void) {
    return openWindow.load();
}
