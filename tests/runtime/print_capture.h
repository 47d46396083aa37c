// Collects the diagnostics printed while a PrintCapture lives, so a test can
// check what was reported and how often.
#pragma once
#include <string>
#include <vector>

#include "runtime/vela-core.h"

class PrintCapture {
  public:
    PrintCapture() : previous(Core_GetOptions()) {
        texts().clear();
        Debug_SetPrintHook(collect);
        Core_SetOptions(nullptr, previous | CORE_OPTION_EXTERNAL);
    }
    ~PrintCapture() {
        Core_SetOptions(nullptr, previous);
        Debug_SetPrintHook(nullptr);
    }
    // How many printed texts contain `part`.
    int count(const std::string& part) const {
        Core_Lock();
        int found = 0;
        for (const std::string& text : texts())
            found += text.find(part) != std::string::npos;
        Core_Unlock();
        return found;
    }
    // Everything printed, joined.
    std::string all() const {
        Core_Lock();
        std::string joined;
        for (const std::string& text : texts())
            joined += text;
        Core_Unlock();
        return joined;
    }

  private:
    uint32_t previous;
    static std::vector<std::string>& texts() {
        static std::vector<std::string> collected;
        return collected;
    }
    // The runtime calls the hook under its global lock.
    static void collect(const char* text) { texts().push_back(text); }
};
