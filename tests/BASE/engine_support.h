// Helpers shared by the engine's tests: the diagnostics printed while a
// LogCapture lives, and an engine clock the test moves by hand.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "runtime/vela-core.h"

class LogCapture {
  public:
    LogCapture() : previous(Core_GetOptions()) {
        Core_GetLogPath(path, sizeof path);
        std::lock_guard<std::mutex> hold(guard());
        text().clear();
        Debug_SetPrintHook(collect);
        Core_SetOptions(path, CORE_OPTION_EXTERNAL);
    }
    ~LogCapture() {
        Core_SetOptions(path, previous);
        Debug_SetPrintHook(nullptr);
    }
    std::string all() const {
        std::lock_guard<std::mutex> hold(guard());
        return text();
    }
    // How many times `part` occurs in what was printed.
    int count(const std::string& part) const {
        std::string copy = all();
        int found = 0;
        for (size_t at = copy.find(part); at != std::string::npos; at = copy.find(part, at + 1))
            found++;
        return found;
    }
    bool has(const std::string& part) const { return count(part) > 0; }
    void clear() {
        std::lock_guard<std::mutex> hold(guard());
        text().clear();
    }

  private:
    char path[320];
    uint32_t previous;
    static std::mutex& guard() {
        static std::mutex lock;
        return lock;
    }
    static std::string& text() {
        static std::string collected;
        return collected;
    }
    static void collect(const char* line) {
        std::lock_guard<std::mutex> hold(guard());
        text() += line;
    }
};

// The engine clock as the test sets it, from the moment of creation until
// the clock goes out of scope.
class FakeClock {
  public:
    explicit FakeClock(uint64_t startMs) {
        now() = startMs;
        Platform_SetTickSource(ticks);
    }
    ~FakeClock() { Platform_SetTickSource(nullptr); }
    void set(uint64_t ms) { now() = ms; }
    void advance(uint64_t ms) { now() += ms; }
    uint64_t get() const { return now(); }

  private:
    static std::atomic<uint64_t>& now() {
        static std::atomic<uint64_t> value{0};
        return value;
    }
    static uint64_t ticks(void) { return now().load(); }
};
