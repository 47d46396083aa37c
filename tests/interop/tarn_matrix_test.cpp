// The command-line tool against independent clients and against itself: in
// each case one program seeds a fresh torrent of random bytes and another
// downloads it over 127.0.0.1, meeting either through a real tracker
// (opentracker) or by being told the seed's port, with the tool's default
// encryption or with RC4 required. The download must end by itself within a
// bounded time, and its files must equal the seed's byte for byte; a tool
// that downloads never tries the masked handshake and gets through on its
// first attempt. Every program started here is stopped when its case ends,
// passed or not.
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/interop/processes.h"

namespace {

namespace fs = std::filesystem;
using interop::Clock;
using interop::seconds;

#ifdef TARN_BINARY
const char TarnProgram[] = TARN_BINARY;
#else
const char TarnProgram[] = ""; // the tool is not part of this build
#endif
using interop::Python;
const char Aria2[] = "/usr/bin/aria2c";

// Bounds: a download, a seed getting ready, and a short step such as making
// the torrent. Transmission may unchoke only on its next 10 s round.
const auto DownloadLimit = seconds(90);
const auto ReadyLimit = seconds(30);
const auto StepLimit = seconds(20);

enum class Client { Tarn, Libtorrent, Transmission, Aria2 };

struct MatrixCase {
    const char* name;
    Client seed;
    Client leech;
    bool tracker;   // they meet through opentracker; else the leech gets the seed's port
    bool multiFile; // a folder of files with an odd last piece; else one file
    // Every tool in the case runs with "--encryption require"; else its default.
    bool tarnRequires = false;
    // The other client requires encryption (transmission) or RC4 (the others).
    bool peerRequires = false;
};

const MatrixCase Cases[] = {
    {"TarnFromLibtorrent", Client::Libtorrent, Client::Tarn, false, true},
    {"TarnRequiringFromLibtorrent", Client::Libtorrent, Client::Tarn, false, false, true},
    {"TarnFromLibtorrentRequiring", Client::Libtorrent, Client::Tarn, false, true, false, true},
    {"LibtorrentFromTarn", Client::Tarn, Client::Libtorrent, false, false},
    {"LibtorrentFromTarnRequiring", Client::Tarn, Client::Libtorrent, false, true, true},
    {"TarnFromTransmission", Client::Transmission, Client::Tarn, false, true},
    {"TarnFromTransmissionRequiring", Client::Transmission, Client::Tarn, false, false, false,
     true},
    {"TarnRequiringFromTransmissionRequiring", Client::Transmission, Client::Tarn, false, true,
     true, true},
    {"Aria2FromTarn", Client::Tarn, Client::Aria2, true, true},
    {"Aria2FromTarnRequiring", Client::Tarn, Client::Aria2, true, false, true},
    {"TarnFromAria2", Client::Aria2, Client::Tarn, true, true},
    {"TarnRequiringFromAria2", Client::Aria2, Client::Tarn, true, false, true},
    {"TarnFromTarnThroughTracker", Client::Tarn, Client::Tarn, true, true},
    {"TarnFromTarnWithPeer", Client::Tarn, Client::Tarn, false, false},
    {"TarnFromTarnRequiring", Client::Tarn, Client::Tarn, false, true, true},
};

const char* programOf(Client client) {
    switch (client) {
    case Client::Tarn:
        return TarnProgram;
    case Client::Libtorrent:
        return Python;
    case Client::Transmission:
        return interop::Transmission::Program;
    case Client::Aria2:
        return Aria2;
    }
    return "";
}

// The last lines of a log, for failure messages.
std::string tail(const std::string& text, size_t count = 25) {
    size_t at = text.size();
    for (size_t lines = 0; lines <= count; lines++) {
        size_t newline = at ? text.rfind('\n', at - 1) : std::string::npos;
        if (newline == std::string::npos) return text;
        at = newline;
    }
    return text.substr(at + 1);
}

// The first word of 40 hex digits in a text.
std::string hexWord(const std::string& text) {
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        bool hex = word.size() == 40;
        for (char c : word)
            hex = hex && std::isxdigit((unsigned char)c);
        if (hex) return word;
    }
    return "";
}

std::string loopback(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

// aria2c on loopback, meeting others only through the tracker (it has no
// option for a direct peer).
std::vector<std::string> aria2Arguments(const std::string& folder, bool requiresRc4,
                                        const std::vector<std::string>& more) {
    std::vector<std::string> argv = {Aria2,
                                     "--dir=" + folder,
                                     "--enable-dht=false",
                                     "--enable-dht6=false",
                                     "--bt-enable-lpd=false",
                                     "--enable-peer-exchange=false",
                                     "--disable-ipv6=true",
                                     "--interface=127.0.0.1",
                                     "--listen-port=" + std::to_string(interop::freePort()),
                                     "--bt-tracker-interval=2",
                                     "--file-allocation=none",
                                     "--summary-interval=0",
                                     "--console-log-level=notice"};
    if (requiresRc4)
        argv.insert(argv.end(), {"--bt-require-crypto=true", "--bt-min-crypto-level=arc4"});
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
}

class TarnMatrix : public testing::TestWithParam<MatrixCase> {
  protected:
    void SetUp() override {
        ASSERT_FALSE(folder.path().empty());
        ASSERT_NE(TarnProgram[0], '\0') << "the tarn tool is not part of this build";
        std::vector<const char*> programs = {programOf(GetParam().seed),
                                             programOf(GetParam().leech)};
        if (GetParam().tracker) programs.push_back(interop::OpenTracker::Program);
        for (const char* program : programs) {
            ASSERT_TRUE(fs::exists(program)) << program << " is missing (scripts/deps installs it)";
        }
        seedFolder = folder / "seed";
        leechFolder = folder / "leech";
        fs::create_directories(leechFolder);
        makeContent();
        ASSERT_NO_FATAL_FAILURE(makeTorrent());
        if (GetParam().tracker) {
            ASSERT_TRUE(tracker.start(folder / "tracker", {infoHash}, trackerPort))
                << tracker.log();
        }
    }

    // The content, written where the seed saves the torrent's files; each
    // case has bytes (and so a torrent) of its own.
    void makeContent() {
        uint32_t seed = (uint32_t)std::hash<std::string>()(GetParam().name);
        if (GetParam().multiFile) {
            name = "matrix";
            interop::writeRandomFile(seedFolder / name / "first.bin", 2 * 1048576 + 4097, seed);
            interop::writeRandomFile(seedFolder / name / "sub" / "second.bin", 1048576 + 12345,
                                     seed + 1);
            interop::writeRandomFile(seedFolder / name / "sub" / "third.bin", 333, seed + 2);
        } else {
            name = "matrix.bin";
            interop::writeRandomFile(seedFolder / name, 4 * 1048576 + 1, seed);
        }
    }

    void makeTorrent() {
        torrent = (folder / "matrix.torrent").string();
        std::vector<std::string> argv = {TarnProgram, "make", (seedFolder / name).string(), "-o",
                                         torrent};
        if (GetParam().tracker) {
            trackerPort = interop::freePort();
            argv.insert(argv.end(), {"--tracker", "http://" + loopback(trackerPort) + "/announce"});
        }
        // Pieces larger than the last file and not dividing the total.
        if (GetParam().multiFile) argv.insert(argv.end(), {"--piece-size", "262144"});
        std::string log = (folder / "make.log").string();
        ASSERT_EQ(interop::runToEnd(argv, log, StepLimit), 0) << readFile(log);
        infoHash = hexWord(readFile(log));
        ASSERT_EQ(infoHash.size(), 40u) << readFile(log);
        for (char& c : infoHash)
            c = (char)std::tolower((unsigned char)c);
    }

    std::string logOf(const char* role) const { return (folder / role).string() + ".log"; }

    // Starts the seed and waits until it serves the whole content.
    void startSeed() {
        switch (GetParam().seed) {
        case Client::Tarn:
            seedPort = interop::freePort();
            ASSERT_TRUE(
                seed.start(tarnArguments({"get", torrent, "-o", seedFolder.string(), "--seed",
                                          "--port", std::to_string(seedPort), "--allow-local",
                                          "--log", (folder / "seed-log").string()}),
                           logOf("seed")));
            ASSERT_NE(seed.waitLine("tarn: seeding", ReadyLimit), "") << seed.output();
            break;
        case Client::Libtorrent: {
            ASSERT_TRUE(seed.start(
                libtorrentArguments({"seed", torrent, seedFolder.string(), "150"}), logOf("seed")));
            std::string port = seed.waitLine("PORT ", ReadyLimit);
            ASSERT_NE(port, "") << seed.output();
            seedPort = std::stoi(port.substr(5));
            ASSERT_NE(seed.waitLine("SEEDING", ReadyLimit), "") << seed.output();
            break;
        }
        case Client::Transmission:
            seedPort = interop::freePort();
            ASSERT_TRUE(transmission.start(folder / "transmission", torrent, seedFolder.string(),
                                           seedPort, GetParam().peerRequires ? 2 : 1));
            // Its log says when the data is checked (its status lines on
            // standard output come late, in blocks). No probe of its port: a
            // connection closed without a handshake has it turn away the
            // next ones from that address for a while.
            ASSERT_NE(transmission.process.waitText("Verification is done", ReadyLimit), "")
                << transmission.log();
            break;
        case Client::Aria2:
            // It checks the data, then announces itself as a seed.
            ASSERT_TRUE(seed.start(aria2Arguments(seedFolder.string(), GetParam().peerRequires,
                                                  {"--check-integrity=true", "--seed-ratio=0.0",
                                                   "--seed-time=10", torrent}),
                                   logOf("seed")));
            break;
        }
        if (GetParam().tracker) waitSeedListed();
    }

    // The tracker has heard of the seed, so a leech announcing now hears of it.
    void waitSeedListed() {
        auto until = Clock::now() + ReadyLimit;
        while (tracker.seeds(hash().data()) < 1 && Clock::now() < until)
            std::this_thread::sleep_for(interop::milliseconds(100));
        ASSERT_GE(tracker.seeds(hash().data()), 1) << tracker.log() << tail(seedOutput());
    }

    // A tarn seed stopped by SIGTERM ends with its documented status, and a
    // tracker no longer lists it (nor the leech, which has left too).
    void expectSeedLeaves() {
        seed.signal(SIGTERM);
        ASSERT_TRUE(seed.waitExit(StepLimit)) << tail(seed.output());
        EXPECT_EQ(seed.exitCode(), 128 + SIGTERM) << seed.describeEnd() << tail(seed.output());
        if (GetParam().tracker) {
            EXPECT_EQ(tracker.seeds(hash().data()), 0) << tracker.log();
        }
    }

    std::vector<uint8_t> hash() const {
        std::vector<uint8_t> bytes(20);
        for (int i = 0; i < 20; i++)
            bytes[i] = (uint8_t)std::stoi(infoHash.substr(2 * i, 2), nullptr, 16);
        return bytes;
    }

    std::string seedOutput() const {
        return GetParam().seed == Client::Transmission ? transmission.log() : seed.output();
    }

    // The tool with the case's encryption.
    std::vector<std::string> tarnArguments(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv = {TarnProgram};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        if (GetParam().tarnRequires) argv.insert(argv.end(), {"--encryption", "require"});
        return argv;
    }

    std::vector<std::string> libtorrentArguments(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv = interop::ltPeerCommand(arguments);
        if (GetParam().peerRequires) argv.push_back("--rc4");
        return argv;
    }

    std::vector<std::string> leechArguments() const {
        std::string out = leechFolder.string();
        switch (GetParam().leech) {
        case Client::Tarn: {
            std::vector<std::string> argv = tarnArguments(
                {"get", torrent, "-o", out, "--port", std::to_string(interop::freePort()),
                 "--allow-local", "--log", (folder / "leech-log").string()});
            if (!GetParam().tracker) argv.insert(argv.end(), {"--peer", loopback(seedPort)});
            return argv;
        }
        case Client::Libtorrent:
            return libtorrentArguments({"leech", torrent, out, std::to_string(seedPort), "85"});
        case Client::Aria2:
            return aria2Arguments(out, GetParam().peerRequires, {"--seed-time=0", torrent});
        case Client::Transmission:
            break;
        }
        ADD_FAILURE() << "transmission only seeds in this matrix";
        return {};
    }

    // The downloading tool's own account of its outgoing attempts: never the
    // masked handshake, and none that had to fall back.
    void expectFirstAttemptsSucceeded() const {
        std::string log = readFile(folder / "leech-log" / "debug.log");
        EXPECT_NE(log.find("Attempting connection type ["), std::string::npos) << tail(log);
        EXPECT_EQ(log.find("Munge"), std::string::npos) << tail(log);
        EXPECT_EQ(log.find("Failed to connect using"), std::string::npos) << tail(log);
    }

    fs::path content(const fs::path& saveFolder) const { return saveFolder / name; }

    interop::TempFolder folder{"tarn-matrix-"};
    fs::path seedFolder, leechFolder;
    std::string name, torrent, infoHash;
    int trackerPort = 0, seedPort = 0;
    // Declared after the folder, so they stop before it is removed.
    interop::OpenTracker tracker;
    interop::Process seed;
    interop::Transmission transmission;
    interop::Process leech;
};

TEST_P(TarnMatrix, DownloadIsComplete) {
    ASSERT_NO_FATAL_FAILURE(startSeed());
    std::vector<std::string> argv = leechArguments();
    ASSERT_FALSE(argv.empty());
    auto started = Clock::now();
    ASSERT_TRUE(leech.start(argv, logOf("leech"))) << leech.commandLine();
    bool ended = leech.waitExit(DownloadLimit);
    double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    ASSERT_TRUE(ended) << "no end after " << elapsed << " s: " << leech.commandLine() << "\n"
                       << tail(leech.output()) << "--- seed:\n"
                       << tail(seedOutput());
    EXPECT_EQ(leech.exitCode(), 0) << leech.describeEnd() << "\n"
                                   << tail(leech.output()) << "--- seed:\n"
                                   << tail(seedOutput());
    const fs::path expected = content(seedFolder), actual = content(leechFolder);
    std::string difference = GetParam().multiFile ? interop::compareTrees(expected, actual)
                                                  : interop::compareFiles(expected, actual);
    EXPECT_EQ(difference, "") << tail(leech.output());
    std::printf("%s: complete and verified after %.1f s\n", GetParam().name, elapsed);
    if (GetParam().leech == Client::Tarn) expectFirstAttemptsSucceeded();
    if (GetParam().seed == Client::Tarn) expectSeedLeaves();
}

INSTANTIATE_TEST_SUITE_P(Clients, TarnMatrix, testing::ValuesIn(Cases),
                         [](const testing::TestParamInfo<MatrixCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
