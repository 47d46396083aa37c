#include "platform/dialog.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

// Without a display a message box is a report on standard error.
void Platform_MessageBox(const char* text, const char* caption, PlatformBoxStyle) {
    char line[8192];
    int length = snprintf(line, sizeof line, "[%s] %s%s", caption ? caption : "", text ? text : "",
                          text && *text && text[strlen(text) - 1] == '\n' ? "" : "\n");
    if (length < 0) return;
    if ((size_t)length >= sizeof line) length = sizeof line - 1;
    ssize_t ignored = write(STDERR_FILENO, line, (size_t)length);
    (void)ignored;
}
