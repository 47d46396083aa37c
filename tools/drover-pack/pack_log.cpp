/*
 * Catches the runtime's printed diagnostics instead of showing them. PackLog_Init must run first
 * to start the core and install the hook. PackLog_TakeLast reads and clears the remembered line
 * under the lock the hook runs under.
 */
#include "tools/drover-pack/pack_log.h"

#include <cstdint>

#include "runtime/vela-core.h"

namespace {

// Shared by the hook and PackLog_TakeLast; guarded by the core lock.
std::string last;

// Runs under the runtime's diagnostics lock.
void remember(const char* text) {
    std::string line(text ? text : "");
    // Trailing line ends are dropped, and a blank line keeps the previous one.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (!line.empty()) last = line;
}

} // namespace

void PackLog_Init(void) {
    Core_Init("debug.log", 0);
    Memory_Init(INT64_MAX / 4, 0);
    Debug_SetPrintHook(remember);
    Core_SetOptions(nullptr, CORE_OPTION_EXTERNAL);
}

std::string PackLog_TakeLast(void) {
    Core_Lock();
    std::string line = last;
    last.clear();
    Core_Unlock();
    return line;
}
