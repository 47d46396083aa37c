// Idle cost of the engine: the processor time a running manager takes while
// nothing happens, first with no torrent, then with one idle torrent (loaded,
// started, no peers). Figures are percent of one core over the measured
// wall time, from the process's own processor-time clock, which counts every
// thread of the process. Goal: at most 2 %.
//
// While nothing is under way the loop waits up to 100 ms between passes; with
// connections open it waits at most 1 ms. For comparison the first figure is
// a bare thread doing nothing but 1 ms waits on the same poller: what waking a
// thousand times a second costs on this machine.
//
//   bench_manager_idle [seconds per figure, default 30]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/manager.h"
#include "platform/poller.h"
#include "platform/process.h"
#include "runtime/vela-core.h"
#include "runtime/winhelpr.h"

namespace fs = std::filesystem;

namespace {

const uint8_t Loopback[4] = {127, 0, 0, 1};

// Percent of one core used by the whole process while `seconds` pass.
double idleLoad(double seconds) {
    using Clock = std::chrono::steady_clock;
    std::clock_t cpuStart = std::clock();
    Clock::time_point wallStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double cpu = (double)(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
    return cpu / wall * 100.0;
}

// The same measure for a thread that only waits 1 ms at a time.
double floorLoad(double seconds) {
    PlatformPoller* poller = nullptr;
    int error = 0;
    if (!Platform_PollerCreate(&poller, &error)) return -1;
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
        int events = 0, failure = 0;
        while (!stop)
            Platform_PollerWait(poller, 1, &events, &failure);
    });
    double load = idleLoad(seconds);
    stop = true;
    waiter.join();
    Platform_PollerDelete(&poller);
    return load;
}

std::string text(const std::string& value) {
    return std::to_string(value.size()) + ":" + value;
}

// A one-piece single-file torrent; its data never needs to exist.
std::string writeTorrent(const fs::path& folder) {
    std::string torrent = "d" + text("announce") + text("http://127.0.0.1:9/announce") +
                          text("info") + "d" + text("length") + "i16384e" + text("name") +
                          text("idle.bin") + text("piece length") + "i16384e" + text("pieces") +
                          text(std::string(20, '\x5A')) + "ee";
    fs::path path = folder / "idle.torrent";
    std::ofstream(path, std::ios::binary) << torrent;
    return path.string();
}

} // namespace

int main(int argc, char** argv) {
    Platform_SetArgs(argc, argv);
    double seconds = argc > 1 ? atof(argv[1]) : 30.0;
    if (seconds <= 0) seconds = 30.0;
    Core_Init("bench_manager_idle.log", 0);
    Memory_Init(2147483647, 0);

    char temp[320];
    if (!System_GetTempFolder(temp, sizeof temp)) {
        fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    fs::path folder = fs::path(temp) / "bench-manager-idle";
    fs::create_directories(folder);

    double bare = floorLoad(seconds);

    Manager* manager = nullptr;
    Manager_Create(&manager);
    Manager_SetBindAddress(manager, Loopback);
    Manager_SetRunning(manager, 1);
    double empty = idleLoad(seconds);

    ManagerObject* object = nullptr;
    Manager_AddObject(manager, &object);
    Base* base = nullptr;
    Manager_GetObjectBase(manager, object, &base);
    Content* content = Base_GetContent(base);
    std::string torrent = writeTorrent(folder);
    Content_SetSource(content, CONTENT_SOURCE_FILE, torrent.c_str());
    if (!Content_Load(content)) {
        fprintf(stderr, "the torrent did not load\n");
        return 1;
    }
    Content_SetSaveFolder(content, (folder.string() + "/").c_str());
    Base_SetRunning(base, 1);
    double oneTorrent = idleLoad(seconds);

    Manager_ReleaseObject(manager, &object);
    Manager_Destroy(&manager);
    fs::remove_all(folder);

    printf("Idle engine, percent of one core over %.0f s (goal: at most 2 %%)\n", seconds);
    printf("  %-28s %6.2f %%\n", "bare 1 ms waits (floor)", bare);
    printf("  %-28s %6.2f %%\n", "no torrent", empty);
    printf("  %-28s %6.2f %%\n", "one idle torrent", oneTorrent);
    return 0;
}
