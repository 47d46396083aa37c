// Firewall entry: each operation holds the firewall's current profile for
// its own length only. Every problem is logged and the program runs on.
#include "SHARED/winxpfw.h"

#include "platform/firewall.h"
#include "platform/process.h"
#include "runtime/vela-core.h"

// Firewall_Open stores this tag in ClassHandle, and every other operation on a record passes the
// same tag to CHECK_HANDLE.
static const char FirewallTag[] = "winxpfw.cpp";

enum { PROGRAM_PATH_SIZE = 320 };

// The error is printed twice, once signed for %d and once as uint32_t for %.8X; an error of -1
// prints as "-1:FFFFFFFF". The platform's text for the same code follows on its own line.
static void logError(const char* format, int error) {
    Debug_Print(format, error, (uint32_t)error);
    Debug_Print("    (%s)\n", PlatformFirewall_ErrorText(error));
}

int Firewall_Open(Firewall* firewall) {
    CHECK_POINTER(firewall);
    // ClassHandle is set before the platform call, so a record is tagged even when the open fails.
    // Profile starts null, so a failed open leaves IsListed and Add looking at no profile.
    firewall->ClassHandle = FirewallTag;
    firewall->Profile = nullptr;
    int error = 0;
    if (!PlatformFirewall_Open(&firewall->Profile, &error)) {
        logError("Failed to get firewall manager (%d:%.8X)\n", error);
        return 0;
    }
    return 1;
}

void Firewall_Close(Firewall* firewall) {
    CHECK_HANDLE(firewall, FirewallTag);
    PlatformFirewall_Close(&firewall->Profile);
}

int Firewall_IsListed(Firewall* firewall, const char* path) {
    CHECK_HANDLE(firewall, FirewallTag);
    CHECK_POINTER(path);
    // With no profile the path counts as not listed, and the platform is never asked.
    if (!firewall->Profile) return 0;
    return PlatformFirewall_IsListed(firewall->Profile, path);
}

int Firewall_Add(Firewall* firewall, const char* path, const char* name) {
    CHECK_HANDLE(firewall, FirewallTag);
    CHECK_POINTER(path);
    CHECK_POINTER(name);
    // An already-listed path returns 0 like a failure, and is told apart only by the log line.
    if (Firewall_IsListed(firewall, path)) {
        Debug_Print("Application is already in the system (%s)\n", path);
        return 0;
    }
    int error = 0;
    // When Profile is null, error is still 0 here, so the log shows "0:00000000".
    if (!firewall->Profile || !PlatformFirewall_Add(firewall->Profile, path, name, &error)) {
        logError("Failed to add firewall item (%d:%.8X)\n", error);
        return 0;
    }
    return 1;
}

int Firewall_Remove(Firewall* firewall, const char* path) {
    CHECK_HANDLE(firewall, FirewallTag);
    CHECK_POINTER(path);
    // A null profile makes IsListed return 0, so the platform remove below is reached only with a
    // profile.
    if (!Firewall_IsListed(firewall, path)) {
        Debug_Print("Application is not in the system (%s)\n", path);
        return 0;
    }
    int error = 0;
    if (!PlatformFirewall_Remove(firewall->Profile, path, &error)) {
        logError("Failed to remove firewall apps (%d:%.8X)\n", error);
        return 0;
    }
    return 1;
}

int Firewall_AddProgram(const char* name) {
    CHECK_POINTER(name);
    char path[PROGRAM_PATH_SIZE];
    // Every path through this function returns 1, so callers cannot see whether the entry was
    // made.
    if (!Platform_ProgramPath(path, sizeof path)) return 1;
    Firewall firewall;
    if (!Firewall_Open(&firewall)) return 1;
    // Checking first keeps an already-listed program quiet; Add alone would log "already in the
    // system".
    if (!Firewall_IsListed(&firewall, path) && !Firewall_Add(&firewall, path, name))
        Debug_Print("Unable to add app to XP firewall.\n");
    // Close runs only after a successful open, because a failed open has already returned.
    Firewall_Close(&firewall);
    return 1;
}

int Firewall_RemoveProgram(void) {
    char path[PROGRAM_PATH_SIZE];
    if (!Platform_ProgramPath(path, sizeof path)) return 1;
    Firewall firewall;
    if (!Firewall_Open(&firewall)) return 1;
    // The guard means Remove's "not in the system" message never appears here, and a failed
    // removal is only logged.
    if (Firewall_IsListed(&firewall, path)) Firewall_Remove(&firewall, path);
    Firewall_Close(&firewall);
    return 1;
}
