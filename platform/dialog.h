// Message boxes. Without a display the text goes to standard error, with its
// caption, so a server or a test run still sees every report.
#pragma once

enum PlatformBoxStyle {
    PLATFORM_BOX_INFO = 0,
    PLATFORM_BOX_WARNING = 1,
    PLATFORM_BOX_ERROR = 2,
};

void Platform_MessageBox(const char* text, const char* caption, PlatformBoxStyle style);
