#include "platform/signals.h"

#include <atomic>
#include <csignal>

#include <signal.h>

namespace {

std::atomic<int> received{0};

static_assert(std::atomic<int>::is_always_lock_free, "the signal flag must be lock free");

// A second signal while the first is being handled ends the process the
// usual way, for a user who will not wait for a clean stop.
void onStop(int number) {
    int none = 0;
    if (received.compare_exchange_strong(none, number)) return;
    signal(number, SIG_DFL);
    raise(number);
}

int install(int number) {
    struct sigaction action = {};
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    // Restart interrupted system calls: the main loop polls the flag anyway.
    action.sa_flags = SA_RESTART;
    return sigaction(number, &action, nullptr) == 0;
}

} // namespace

int Platform_StopSignalsInstall(void) {
    int interrupt = install(SIGINT);
    int terminate = install(SIGTERM);
    return interrupt && terminate;
}

int Platform_BrokenPipeIgnore(void) {
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGPIPE, &action, nullptr) == 0;
}

int Platform_StopSignalReceived(void) {
    return received.load();
}

void Platform_StopSignalClear(void) {
    received.store(0);
}
