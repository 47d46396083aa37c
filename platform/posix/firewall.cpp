// The firewall family on POSIX systems: the packet filter keeps no list of
// programs allowed to accept connections, so there is no profile to open.
#include "platform/firewall.h"

int PlatformFirewall_Open(PlatformFirewall** firewall, int* error) {
    if (firewall) *firewall = nullptr;
    if (error) *error = PLATFORM_FIREWALL_NO_SERVICE;
    return 0;
}

void PlatformFirewall_Close(PlatformFirewall** firewall) {
    if (firewall) *firewall = nullptr;
}

int PlatformFirewall_IsListed(PlatformFirewall*, const char*) {
    return 0;
}

int PlatformFirewall_Add(PlatformFirewall*, const char*, const char*, int* error) {
    if (error) *error = PLATFORM_FIREWALL_NO_SERVICE;
    return 0;
}

int PlatformFirewall_Remove(PlatformFirewall*, const char*, int* error) {
    if (error) *error = PLATFORM_FIREWALL_NO_SERVICE;
    return 0;
}

const char* PlatformFirewall_ErrorText(int error) {
    if (error == PLATFORM_FIREWALL_NO_SERVICE) return "no firewall service";
    return "firewall error";
}
