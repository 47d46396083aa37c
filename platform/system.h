// The operating system's description: the kernel's name, release and machine
// from the kernel, and the distribution's names from os-release
// (/etc/os-release, else /usr/lib/os-release). A distribution that has no
// os-release file leaves its fields empty.
#pragma once

struct PlatformSystemDescription {
    char kernel[65];      // "Linux"
    char release[65];     // kernel release, "6.1.0-18-amd64"
    char machine[65];     // "x86_64"
    char name[128];       // NAME, "Debian GNU/Linux"
    char versionId[64];   // VERSION_ID, "12"
    char prettyName[256]; // PRETTY_NAME, "Debian GNU/Linux 12 (bookworm)"
};

// Query: 0 when the kernel cannot be asked.
int Platform_SystemDescribe(PlatformSystemDescription* out);

// Test seam: read the distribution's names from another file; null restores
// the system's own.
void Platform_SetOsReleasePath(const char* path);
