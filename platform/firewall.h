// The system firewall's list of programs allowed to accept connections.
//
// A handle stands for the firewall's current profile, held for one
// operation. Systems without a firewall service that keeps such a list
// (Linux: the packet filter has no per-program list) refuse the open with
// PLATFORM_FIREWALL_NO_SERVICE, so callers log it and go on.
#pragma once

struct PlatformFirewall;

enum {
    PLATFORM_FIREWALL_NO_SERVICE = 1, // the system offers no program list
};

// ---- Open and close ----

// 0 with the error code when the profile cannot be reached.
int PlatformFirewall_Open(PlatformFirewall** firewall, int* error);
void PlatformFirewall_Close(PlatformFirewall** firewall);

// ---- Operate ----

// 1 when the program file is in the list.
int PlatformFirewall_IsListed(PlatformFirewall* firewall, const char* path);
int PlatformFirewall_Add(PlatformFirewall* firewall, const char* path, const char* name,
                         int* error);
int PlatformFirewall_Remove(PlatformFirewall* firewall, const char* path, int* error);

// ---- Query ----

// A short text for an error code of this family.
const char* PlatformFirewall_ErrorText(int error);
