// The packed desktop program, run headless (no display), downloads a small
// torrent from a tarn seed that it finds through opentracker on 127.0.0.1,
// seeds until SIGTERM closes its window in order, and exits 0 with
// "Successful Exit..." in its log. The files match the seed's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <csignal>
#include <sstream>
#include <thread>
#include <string>

#include "tests/interop/processes.h"
#include "tests/support/drover_programs.h"

namespace {

namespace fs = std::filesystem;
using interop::Clock;
using interop::seconds;

using drover_programs::Bare;
using drover_programs::hashWord;
using drover_programs::Pack;
using drover_programs::SampleSkin;
using drover_programs::Tarn;

// Limit for each step that waits: making the torrent, packing, seeding and the download itself.
const auto StepLimit = seconds(60);

std::string loopback(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

TEST(DroverDownload, HeadlessProgramDownloadsSeedsAndClosesOnSigterm) {
    // An empty Bare path means the program was not built.
    ASSERT_NE(Bare[0], '\0') << "drover is not part of this build";
    ASSERT_TRUE(fs::exists(interop::OpenTracker::Program)) << "scripts/deps installs opentracker";
    interop::TempFolder folder("drover-interop-");
    fs::path seedFolder = folder / "seed", saveFolder = folder / "saved";
    // File sizes of 1048576 + 333 and 70000 bytes.
    interop::writeRandomFile(seedFolder / "album" / "one.bin", 1048576 + 333, 7);
    interop::writeRandomFile(seedFolder / "album" / "two.bin", 70000, 8);

    // The torrent names the tracker; the seed announces itself there.
    int trackerPort = interop::freePort();
    // No extension: the torrent file takes the name the torrent gives itself.
    std::string torrent = (folder / "album").string(); // named as the torrent names itself
    ASSERT_EQ(interop::runToEnd({Tarn, "make", (seedFolder / "album").string(), "-o", torrent,
                                 "--tracker", "http://" + loopback(trackerPort) + "/announce"},
                                (folder / "make.log").string(), StepLimit),
              0);
    // The 40 characters of the infohash in hex, which the tracker is started with.
    std::string hash = hashWord(readFile(folder / "make.log"));
    ASSERT_EQ(hash.size(), 40u);
    interop::OpenTracker tracker;
    ASSERT_TRUE(tracker.start(folder / "tracker", {hash}, trackerPort)) << tracker.log();
    interop::Process seed;
    // A separate free port for the seed, so its listener does not collide with the tracker's.
    ASSERT_TRUE(seed.start({Tarn, "get", torrent, "-o", seedFolder.string(), "--seed",
                            "--allow-local", "--port", std::to_string(interop::freePort())},
                           (folder / "seed.log").string()));
    // waitLine gives an empty string when the line does not appear in time.
    ASSERT_NE(seed.waitLine("tarn: seeding", StepLimit), "") << seed.output();

    // The publisher's program: the sample skin with this torrent and folder.
    std::string program = (folder / "drover").string();
    // The process ID makes the unique name differ from one test run to the next.
    std::string name = "Option.UniqueName=test-" + std::to_string(getpid());
    ASSERT_EQ(
        interop::runToEnd({Pack, SampleSkin, "-o", program, "--from", Bare, "--set",
                           "User.Torrent=" + torrent, "--set",
                           "User.SavePath=" + saveFolder.string(), "--set",
                           "User.AllowLocalIP=TRUE", "--set", "User.PromptOnExit=0", "--set", name},
                          (folder / "pack.log").string(), StepLimit),
        0)
        << readFile(folder / "pack.log");
    fs::create_directories(folder / "home");
    interop::Process drover;
    // An empty DISPLAY makes the program run headless. HOME and the XDG folders point into the
    // temporary folder, so the program writes its settings only there.
    ASSERT_TRUE(drover.start({program, "-debug"}, (folder / "drover.log").string(),
                             {"DISPLAY=", "HOME=" + (folder / "home").string(),
                              "XDG_CONFIG_HOME=" + (folder / "home" / "config").string(),
                              "XDG_DATA_HOME=" + (folder / "home" / "data").string(),
                              "XDG_CACHE_HOME=" + (folder / "home" / "cache").string()}));
    fs::path log = folder / "debug.log"; // beside the program, whose folder is writable
    auto until = Clock::now() + StepLimit;
    // The loop ends when the download-complete script is located, when the program exits, or when
    // time runs out; the ASSERT below tells these cases apart.
    while (Clock::now() < until && drover.running() &&
           readFile(log).find("Locating script [MainDownloadComplete]") == std::string::npos)
        std::this_thread::sleep_for(interop::milliseconds(100));
    ASSERT_NE(readFile(log).find("Locating script [MainDownloadComplete]"), std::string::npos)
        << drover.describeEnd() << "\n"
        << readFile(log).substr(0, 20000);
    // An empty result means the saved files match the seed's.
    EXPECT_EQ(interop::compareTrees(seedFolder / "album", saveFolder / "album"), "");

    drover.signal(SIGTERM);
    // SIGTERM must close the program within the step limit.
    ASSERT_TRUE(drover.waitExit(StepLimit)) << "still running after SIGTERM";
    EXPECT_EQ(drover.exitCode(), 0) << drover.describeEnd() << drover.output();
    std::string text = readFile(log);
    // Both lines show the exit went through the orderly shutdown path, not a kill.
    EXPECT_NE(text.find("Stop requested by a signal"), std::string::npos);
    EXPECT_NE(text.find("Successful Exit..."), std::string::npos)
        << text.substr(text.size() - 3000);
    seed.stop();
}

} // namespace
