// Two engines on 127.0.0.1: the time one takes to download a 64 MiB torrent
// from the other, with and without the fast extension. Prints figures; never
// fails. BENCH_FLOOR=n sets the least number of requests in flight (3 gives
// the fixed window of old for comparison).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/process.h"
#include "tests/BASE/peer_engine.h"

namespace {

double transfer(int fast, const std::string& torrent, const std::string& seedFolder,
                const std::string& leechFolder) {
    std::filesystem::remove_all(leechFolder);
    std::filesystem::create_directories(leechFolder);
    peers::EngineOptions options;
    options.fast = fast;
    peers::TestEngine seed(torrent, seedFolder, options);
    peers::TestEngine leech(torrent, leechFolder, options);
    seed.start();
    if (const char* floor = std::getenv("BENCH_FLOOR"))
        BitBase_SetMaxInFlight(leech.swarm, std::atoi(floor));
    leech.start();
    int port = seed.port();
    auto started = std::chrono::steady_clock::now();
    leech.addPeer(port);
    if (!leech.waitComplete(600)) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

} // namespace

int main(int argc, char** argv) {
    Platform_SetArgs(argc, argv);
    Core_Init("debug.log", 0);
    Memory_Init(2147483647, 0);
    fixture::TempFolder folder;
    fixture::TorrentSpec spec;
    spec.name = "bench.bin";
    spec.single = true;
    spec.pieceLength = 262144;
    spec.files = {{{"bench.bin"}, 64LL * 1048576}};
    std::string torrent = folder / "bench.torrent";
    writeFile(torrent, fixture::encode(spec));
    std::string seedFolder = folder.folder() + "seed/", leechFolder = folder.folder() + "leech/";
    fixture::writeContent(spec, seedFolder);
    for (int fast : {1, 0}) {
        double seconds = transfer(fast, torrent, seedFolder, leechFolder);
        if (seconds < 0)
            std::printf("engine to engine, fast %d: did not complete\n", fast);
        else
            std::printf("engine to engine, fast %d: 64 MiB in %.2f s (%.1f MiB/s)\n", fast, seconds,
                        64 / seconds);
    }
    Core_Shutdown();
    return 0;
}
