/*
 * Sends the runtime's diagnostic printing into a short in-memory history and switches file logging
 * on and off. Init installs the hook once; UseFolder and Close change only where lines are
 * written. Mark and LastReason clear and read the history under the runtime's lock, the same lock
 * the hook runs under.
 */
#include "tools/tarn/engine_log.h"

#include <deque>
#include <filesystem>
#include <system_error>

#include "platform/process.h"
#include "runtime/vela-core.h"

namespace {

// Lines kept for the failure messages; older ones are dropped.
const size_t KeptLines = 32;
const size_t KeptLineLength = 300;

std::deque<std::string> recent;

// Runs under the runtime's diagnostics lock.
void remember(const char* text) {
    std::string line(text ? text : "");
    // Trailing line breaks are stripped so that blank output is dropped and a stored line ends in
    // text.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line.empty()) return;
    if (line.size() > KeptLineLength) line.resize(KeptLineLength);
    recent.push_back(line);
    // Keeps the newest 32 lines: the 33rd push drops the oldest.
    if (recent.size() > KeptLines) recent.pop_front();
}

const uint32_t Quiet = CORE_OPTION_EXTERNAL;

} // namespace

void EngineLog_Init(void) {
    Core_Init("debug.log", 0);
    Memory_Init(INT64_MAX / 4, 0);
    Debug_SetPrintHook(remember);
    Core_SetOptions(nullptr, Quiet);
}

int EngineLog_UseFolder(const std::string& folder, std::string* error) {
    std::error_code failure;
    std::filesystem::create_directories(folder, failure);
    if (failure || !std::filesystem::is_directory(folder)) {
        *error = "cannot use log folder '" + folder +
                 "': " + (failure ? failure.message() : std::string("not a folder"));
        return 0;
    }
    std::string path = (std::filesystem::path(folder) / "debug.log").string();
    Core_SetOptions(path.c_str(), Quiet | CORE_OPTION_LOGFILE | CORE_OPTION_TIMESTAMP);
    return 1;
}

void EngineLog_Close(void) {
    Core_SetOptions(nullptr, Quiet);
}

void EngineLog_Mark(void) {
    Core_Lock();
    recent.clear();
    Core_Unlock();
}

std::string EngineLog_LastReason(void) {
    Core_Lock();
    std::string reason = recent.empty() ? std::string() : recent.back();
    for (auto line = recent.rbegin(); line != recent.rend(); ++line) {
        // rfind from position 0 is a prefix test: given "Unable to open x" and then "Done", the
        // first is returned.
        if (line->rfind("Unable", 0) == 0) {
            reason = *line;
            break;
        }
    }
    Core_Unlock();
    return reason;
}
