// Helpers shared by the engine's tests: the log capture, and an engine clock
// the test moves by hand.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/clock.h"
#include "runtime/vela-core.h"
#include "tests/support/log_capture.h"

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
