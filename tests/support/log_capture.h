// Collects what the runtime prints while a LogCapture lives, so a test can
// check what was reported and how often. One capture at a time: the runtime
// has a single print hook.
#pragma once
#include <cstdint>
#include <string>

class LogCapture {
  public:
    // Which of the runtime's outputs stay on while the capture lives.
    enum Outputs {
        HookOnly,    // every other output off: only the capture sees the prints
        KeepOutputs, // the outputs set before stay on beside the capture
    };
    explicit LogCapture(Outputs outputs = HookOnly);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything printed so far, joined.
    std::string all() const;
    // How many times `part` occurs in all that was printed.
    int count(const std::string& part) const;
    // How many single prints contain `part`.
    int printsWith(const std::string& part) const;
    bool has(const std::string& part) const { return count(part) > 0; }
    void clear();

  private:
    char path[320];
    uint32_t previous;
};
