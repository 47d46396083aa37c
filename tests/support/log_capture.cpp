// The one print hook behind LogCapture: the runtime calls it under its own
// lock, readers on other threads take this module's lock.
#include "tests/support/log_capture.h"

#include <mutex>
#include <vector>

#include "runtime/vela-core.h"

namespace {

// Shared by every LogCapture and filled by collect on whatever thread the runtime prints from;
// every access takes `guard`.
std::mutex guard;
std::vector<std::string> prints;

void collect(const char* text) {
    std::lock_guard<std::mutex> hold(guard);
    prints.push_back(text);
}

} // namespace

// `previous` is read in the initializer list, before anything changes, so the destructor can
// restore it; with HookOnly only CORE_OPTION_EXTERNAL is set.
LogCapture::LogCapture(Outputs outputs) : previous(Core_GetOptions()) {
    Core_GetLogPath(path, sizeof path);
    clear();
    Debug_SetPrintHook(collect);
    uint32_t kept = outputs == KeepOutputs ? previous : 0;
    Core_SetOptions(path, kept | CORE_OPTION_EXTERNAL);
}

LogCapture::~LogCapture() {
    Core_SetOptions(path, previous);
    Debug_SetPrintHook(nullptr);
}

std::string LogCapture::all() const {
    std::lock_guard<std::mutex> hold(guard);
    std::string joined;
    for (const std::string& text : prints)
        joined += text;
    return joined;
}

int LogCapture::count(const std::string& part) const {
    std::string text = all();
    int found = 0;
    // Searching again from one past each match counts overlaps, so "aa" in "aaa" counts 2. Because
    // the prints are joined first, a part split across two prints is found too, unlike printsWith.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        found++;
    return found;
}

int LogCapture::printsWith(const std::string& part) const {
    std::lock_guard<std::mutex> hold(guard);
    int found = 0;
    for (const std::string& text : prints)
        found += text.find(part) != std::string::npos;
    return found;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> hold(guard);
    prints.clear();
}
