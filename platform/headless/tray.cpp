// Headless tray icons: the host is a switch a test turns, and docked icons
// are only recorded, so tests read back which windows sit in the tray and
// with which tip. Clicks on them are injected PLATFORM_MESSAGE_TRAY messages.
#include <atomic>
#include <cstring>
#include <set>

#include "platform/ui_backend.h"

namespace {
std::atomic<int> hostPresent{1};
std::set<PlatformTrayIcon*> docked; // owner thread only
int Docked = 1;                     // the native record of a docked icon points here

template <typename Work> int onOwner(Work work) {
    struct Call {
        Work* work;
        int result;
    } call = {&work, 0};
    PlatformUI_Call(
        [](void* argument) {
            Call* c = (Call*)argument;
            c->result = (*c->work)();
        },
        &call);
    return call.result;
}
} // namespace

int PlatformHeadless_TrayHostPresent(void) {
    return hostPresent.load();
}

int PlatformHeadless_TrayAdd(PlatformTrayIcon* icon) {
    if (!hostPresent) return 0;
    icon->native = &Docked;
    docked.insert(icon);
    return 1;
}

int PlatformHeadless_TraySetTip(PlatformTrayIcon*) {
    return 1; // the neutral record holds the tip
}

void PlatformHeadless_TrayRemove(PlatformTrayIcon* icon) {
    docked.erase(icon);
    icon->native = nullptr;
}

uintptr_t PlatformHeadless_TrayNativeHandle(PlatformTrayIcon*) {
    return 0;
}

void PlatformHeadless_SetTrayHost(int present) {
    hostPresent = present != 0;
}

int PlatformHeadless_TrayCount(void) {
    return onOwner([] { return (int)docked.size(); });
}

int PlatformHeadless_TrayTip(PlatformWindow* owner, char* buffer, int size) {
    if (!owner || !buffer || size <= 0) return 0;
    return onOwner([&] {
        for (PlatformTrayIcon* icon : docked)
            if (icon->owner == owner && strlen(icon->tip) < (size_t)size) {
                strcpy(buffer, icon->tip);
                return 1;
            }
        return 0;
    });
}
