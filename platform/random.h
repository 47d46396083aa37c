// Secure random bytes from the operating system.
#pragma once
#include <cstddef>

// 1 when the whole buffer was filled.
int Platform_RandomBytes(void* buffer, size_t length);
