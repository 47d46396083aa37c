// Console output: the "window" diagnostics go to the process's standard output.
#pragma once
#include <cstddef>

int Platform_ConsoleOpen(const char* title);
void Platform_ConsoleWrite(const char* text, size_t length);
