// Collects the diagnostic lines printed while a LogCapture lives, so that a
// test can check what was reported.
#pragma once
#include <string>
#include <vector>

#include "runtime/vela-core.h"

class LogCapture {
  public:
    LogCapture() : previous(Core_GetOptions()) {
        lines().clear();
        Debug_SetPrintHook(collect);
        Core_SetOptions(nullptr, previous | CORE_OPTION_EXTERNAL);
    }
    ~LogCapture() {
        Core_SetOptions(nullptr, previous);
        Debug_SetPrintHook(nullptr);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // How many printed lines contain `part`.
    int count(const std::string& part) const {
        int found = 0;
        for (const std::string& line : lines())
            found += line.find(part) != std::string::npos;
        return found;
    }
    std::string all() const {
        std::string joined;
        for (const std::string& line : lines())
            joined += line;
        return joined;
    }
    void clear() { lines().clear(); }

  private:
    uint32_t previous;
    static std::vector<std::string>& lines() {
        static std::vector<std::string> collected;
        return collected;
    }
    static void collect(const char* text) { lines().push_back(text); }
};
