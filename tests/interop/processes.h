// Programs that the interop tests run beside our engine: start one in the
// background with its output in a log file, wait (always with a deadline) for
// its port, a file, a line in its log or its exit, and stop it with SIGTERM and
// then SIGKILL. A Process stops its program when it goes out of scope, so a
// failing test leaves nothing running; the program also dies with the test
// process should that be killed.
//
// Beside it: free ports, temporary folders, files of random bytes, byte-for-
// byte comparison of files and folders, and one starter each for the servers
// and clients the tests talk to (nginx, opentracker, transmission-cli).
// Every operating-system call of the interop tests lives in processes.cpp.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace interop {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A program running in the background.
class Process {
  public:
    Process() = default;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts `argv` (argv[0] a path, or a name looked up in PATH) with its
    // standard output and error appended to `logPath` and its input from
    // /dev/null; `environment` entries ("NAME=value") are added to ours.
    // False when it cannot be started (the reason is in the log file). Start
    // programs from the test's main thread: a program ends when the thread
    // that started it does.
    bool start(const std::vector<std::string>& argv, const std::string& logPath,
               const std::vector<std::string>& environment = {});

    int pid() const { return id; }
    const std::string& logPath() const { return log; }
    std::string output() const; // the log file as it is now
    // The command line, for failure messages.
    std::string commandLine() const;

    // True while it runs (collects its status once it has ended).
    bool running();
    // Waits until it ends or the time is up; true when it has ended.
    bool waitExit(Clock::duration limit);
    // Its exit code once ended normally; -1 while running or when a signal
    // ended it (see `signalled`).
    int exitCode() const { return code; }
    int signalled() const { return killedBy; }
    // "exit 3", "signal 9", "running" - for failure messages.
    std::string describeEnd() const;

    // Sends a signal (SIGINT = 2, SIGTERM = 15, ...) while it runs.
    void signal(int number);
    // SIGTERM, then SIGKILL once `grace` has passed; always collects it.
    void stop(Clock::duration grace = seconds(5));

    // Waits until 127.0.0.1:`port` accepts a connection. False when the time
    // is up or the program ended first.
    bool waitPort(int port, Clock::duration limit);
    // Waits for a line of the log starting with `prefix`; returns that line
    // (empty when the time is up or the program ended without printing it).
    std::string waitLine(const std::string& prefix, Clock::duration limit);
    // The same for a line holding `text` anywhere.
    std::string waitText(const std::string& text, Clock::duration limit);

  private:
    void collect(int status);
    std::string waitFor(const std::string& text, bool atStart, Clock::duration limit);
    int id = 0;
    int code = -1;
    int killedBy = 0;
    bool ended = false;
    std::string log;
    std::vector<std::string> arguments;
};

// Runs a program to its end with its output in `logPath` (replaced): its exit
// code, or -1 when it could not start, was ended by a signal or was still
// running after `limit` (it is stopped then).
int runToEnd(const std::vector<std::string>& argv, const std::string& logPath,
             Clock::duration limit);

// A port of 127.0.0.1 that was free a moment ago.
int freePort();
// True when 127.0.0.1:`port` accepts a TCP connection now.
bool accepting(int port);
// Waits until `path` exists or the time is up.
bool waitFile(const fs::path& path, Clock::duration limit);
// A plain HTTP/1.0 GET to 127.0.0.1:`port`: the body of a 200 reply, or empty.
std::string httpGet(int port, const std::string& target, Clock::duration limit = seconds(5));

// A private folder under the temporary folder, removed with all it holds
// (unless TARN_INTEROP_KEEP=1 is set).
class TempFolder {
  public:
    explicit TempFolder(const std::string& prefix = "tarn-interop-");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return root; }
    fs::path operator/(const std::string& name) const { return root / name; }

  private:
    fs::path root;
};

// Bytes that look random but come back the same for the same seed.
std::string randomBytes(size_t size, uint32_t seed);
// Writes `size` such bytes to `path`, making its folders.
void writeRandomFile(const fs::path& path, size_t size, uint32_t seed);

// Empty when both files hold the same bytes; otherwise what differs.
std::string compareFiles(const fs::path& expected, const fs::path& actual);
// Empty when both folders hold the same names and every file the same bytes.
std::string compareTrees(const fs::path& expected, const fs::path& actual);

// Lower-case hex of 20 bytes, as trackers list info hashes.
std::string hexHash(const uint8_t* hash);

// opentracker on 127.0.0.1, chrooted in its own folder, serving only the info
// hashes given (hex). It takes `port` when given (a torrent may already name
// it), else a free one.
class OpenTracker {
  public:
    static const char Program[];
    bool start(const fs::path& folder, const std::vector<std::string>& hexHashes, int port = 0);
    void stop() { process.stop(); }
    std::string url(const std::string& path = "/announce") const;
    // How many peers the tracker lists as seeds of the hash, or -1 when the
    // scrape fails.
    int seeds(const uint8_t* hash);
    std::string log() const { return process.output(); }
    int port = 0;
    Process process;
};

// nginx in the foreground as one process of the current user, on a free port
// of 127.0.0.1, serving `root`; its configuration, pid file, logs and
// temporary files all in `folder`. `serverLines` go into the server block
// (locations, rate limits...).
class Nginx {
  public:
    static const char Program[];
    bool start(const fs::path& folder, const fs::path& root, const std::string& serverLines = "");
    void stop() { process.stop(); }
    std::string url(const std::string& path) const;
    std::string errorLog() const;
    std::string accessLog() const;
    int port = 0;
    Process process;

  private:
    fs::path home;
};

// Debian's own python3, which holds libtorrent's binding.
constexpr const char* Python = "/usr/bin/python3";
// The command line of libtorrent's client as the tests drive it
// (tests/interop/lt_peer.py) with its arguments.
std::vector<std::string> ltPeerCommand(const std::vector<std::string>& arguments);

// transmission-cli with its settings in `folder`, bound to 127.0.0.1 on `port`,
// with DHT, local discovery, peer exchange, uTP and port mapping off, saving
// into `saveFolder`. `encryption`: 0 allows, 1 prefers, 2 requires it.
class Transmission {
  public:
    static const char Program[];
    bool start(const fs::path& folder, const std::string& torrent, const std::string& saveFolder,
               int port, int encryption);
    void stop() { process.stop(); }
    // Its log without the status lines it keeps redrawing.
    std::string log() const;
    Process process;
};

} // namespace interop
