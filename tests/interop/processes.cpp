// Programs beside the interop tests, with the operating system's process,
// signal and socket calls that the tests need (see processes.h).
#include "tests/interop/processes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

// Read by Process::start, which copies every entry of the test process's environment into the
// child's before adding its own.
extern char** environ;

namespace interop {

namespace {

// Every polling loop below sleeps this long between checks, so waits end at most about 20 ms after
// their condition holds.
const milliseconds PollStep(20);

// The full path of a program named without a folder, looked up in PATH.
std::string resolve(const std::string& program) {
    // A name with a slash is used as it stands, because execve does no PATH search of its own. An
    // empty PATH entry means the current folder. An unset PATH falls back to "/usr/bin:/bin". A
    // name found nowhere is returned unchanged, so execve fails and the child writes "exec failed"
    // to its log and exits with 127.
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return program;
}

// The pointers aim into the strings' own buffers, so `texts` must outlive the list and must not be
// changed meanwhile. The trailing nullptr ends the array as execve requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> list;
    for (std::string& text : texts)
        list.push_back(text.data());
    list.push_back(nullptr);
    return list;
}

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void becomeChild(int logFile, int input, pid_t parent, const char* program,
                              char* const* argv, char* const* envp) {
    // Dies with the test process, whatever ends it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come, so a parent id that
    // differs from the one taken before fork ends the child at once.
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    // The mask and signal dispositions pass through fork and exec. Clearing the mask and restoring
    // default SIGPIPE, SIGINT and SIGTERM means stop()'s SIGTERM ends the program even if the test
    // process had blocked or ignored them.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard;
    std::memset(&standard, 0, sizeof standard);
    standard.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &standard, nullptr);
    sigaction(SIGINT, &standard, nullptr);
    sigaction(SIGTERM, &standard, nullptr);
    // Standard input reads /dev/null, and standard output and error both append to the one log.
    // The copies dup2 makes don't carry O_CLOEXEC, so they survive the exec while the originals
    // close.
    dup2(input, 0);
    dup2(logFile, 1);
    dup2(logFile, 2);
    execve(program, argv, envp);
    // Reached only when execve failed. File descriptor 2 already points at the log, and _exit
    // skips the exit handlers and stdio buffers copied from the parent.
    static const char failed[] = "exec failed\n";
    ssize_t ignored = write(2, failed, sizeof failed - 1);
    (void)ignored;
    _exit(127);
}

int loopbackSocket() {
    // With SOCK_CLOEXEC, children started later never inherit these test sockets.
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

sockaddr_in loopbackAddress(int port) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    // The address is always 127.0.0.1. Port 0 lets bind choose the port, which freePort relies on.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Connects within `limit`; the socket, or -1.
int connectWithin(int port, milliseconds limit) {
    // The connect is non-blocking so that `limit` bounds it. EINPROGRESS leads to a poll for
    // writability, and SO_ERROR then says whether the connection really succeeded. A limit of 0
    // polls once without waiting. The socket is set back to blocking before it is returned.
    int fd = loopbackSocket();
    if (fd < 0) return -1;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    sockaddr_in address = loopbackAddress(port);
    if (connect(fd, (sockaddr*)&address, sizeof address) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    pollfd ready = {fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    if (poll(&ready, 1, (int)limit.count()) != 1 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

milliseconds left(Clock::time_point until) {
    // Clamped at zero because poll takes a negative timeout as "wait forever".
    auto remaining = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    return std::max(remaining, milliseconds(0));
}

} // namespace

Process::~Process() {
    // A child still running when its Process is destroyed gets SIGTERM and, after the grace
    // period, SIGKILL.
    stop();
}

bool Process::start(const std::vector<std::string>& argv, const std::string& logPath,
                    const std::vector<std::string>& environment) {
    // Any earlier child is stopped first and the end state is reset, so one Process object can run
    // programs one after another. An empty argv fails without forking.
    stop();
    arguments = argv;
    log = logPath;
    ended = false;
    code = -1;
    killedBy = 0;
    if (argv.empty()) return false;
    // Everything the child needs is made before fork: a test process may
    // have other threads, and the child may only make safe calls until exec.
    std::string program = resolve(argv[0]);
    std::vector<std::string> args = argv;
    std::vector<std::string> env;
    // The extra `environment` entries come after the inherited ones.
    for (char** entry = environ; *entry; entry++)
        env.push_back(*entry);
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<char*> argp = pointers(args), envp = pointers(env);
    // The log is opened in append mode, so a reused path keeps earlier output (runToEnd deletes it
    // first). O_CLOEXEC keeps other children from inheriting it.
    int logFile = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (logFile < 0 || input < 0) {
        if (logFile >= 0) close(logFile);
        if (input >= 0) close(input);
        return false;
    }
    // Taken before fork so the child can tell whether its parent has already gone.
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) becomeChild(logFile, input, parent, program.c_str(), argp.data(), envp.data());
    // The parent closes its copies whether or not fork succeeded; the child keeps its own copies.
    close(logFile);
    close(input);
    if (child < 0) return false;
    id = child;
    return true;
}

std::string Process::output() const {
    // Each call reads the whole log again. It is empty when no log path was set.
    return log.empty() ? "" : readFile(log);
}

std::string Process::commandLine() const {
    std::string line;
    for (const std::string& argument : arguments)
        line += (line.empty() ? "" : " ") + argument;
    return line;
}

// After a signal `code` stays -1, and after a normal exit `killedBy` stays 0.
void Process::collect(int status) {
    ended = true;
    if (WIFEXITED(status)) code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) killedBy = WTERMSIG(status);
}

bool Process::running() {
    if (id <= 0 || ended) return false;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs, the child's id once it has ended (then
    // reaped here), and -1 when it is no longer this process's child.
    pid_t done = waitpid(id, &status, WNOHANG);
    if (done == id) collect(status);
    if (done < 0) ended = true; // not our child any more
    return !ended;
}

bool Process::waitExit(Clock::duration limit) {
    // Returns true once the child has ended, or false if it is still running when `limit` runs
    // out.
    auto until = Clock::now() + limit;
    while (running() && Clock::now() < until)
        std::this_thread::sleep_for(PollStep);
    return !running();
}

std::string Process::describeEnd() const {
    if (id <= 0) return "not started";
    if (!ended) return "running";
    if (killedBy) return "signal " + std::to_string(killedBy);
    return "exit " + std::to_string(code);
}

void Process::signal(int number) {
    if (running()) kill(id, number);
}

// The sequence is SIGTERM, then up to `grace` of polling, then SIGKILL and a blocking waitpid.
// `ended` is set even when that last waitpid fails, so later calls do nothing.
void Process::stop(Clock::duration grace) {
    if (!running()) return;
    kill(id, SIGTERM);
    if (waitExit(grace)) return;
    kill(id, SIGKILL);
    int status = 0;
    if (waitpid(id, &status, 0) == id) collect(status);
    ended = true;
}

// Gives up at once if the child ends. Each probe can itself take up to 500 ms, so the wait may run
// slightly past `limit`.
bool Process::waitPort(int port, Clock::duration limit) {
    auto until = Clock::now() + limit;
    while (running() && Clock::now() < until) {
        if (accepting(port)) return true;
        std::this_thread::sleep_for(PollStep);
    }
    return false;
}

std::string Process::waitLine(const std::string& prefix, Clock::duration limit) {
    return waitFor(prefix, true, limit);
}

std::string Process::waitText(const std::string& text, Clock::duration limit) {
    return waitFor(text, false, limit);
}

// Each round rereads the whole log. Carriage returns become line breaks, so progress updates count
// as separate lines. With `atStart`, "PORT 6881" matches prefix "PORT " (found at 0), but "got
// PORT 1" does not.
std::string Process::waitFor(const std::string& text, bool atStart, Clock::duration limit) {
    auto until = Clock::now() + limit;
    for (;;) {
        // Liveness is checked before the log is read, so a program that printed its line and then
        // exited still has that line seen on the final pass.
        bool alive = running(); // read after checking, so the last lines count
        std::string all = output();
        std::replace(all.begin(), all.end(), '\r', '\n');
        std::istringstream lines(all);
        std::string line;
        while (std::getline(lines, line)) {
            size_t at = line.find(text);
            if (at != std::string::npos && (at == 0 || !atStart)) return line;
        }
        // Empty means the child ended, or the time ran out, with no matching line.
        if (!alive || Clock::now() >= until) return "";
        std::this_thread::sleep_for(PollStep);
    }
}

int runToEnd(const std::vector<std::string>& argv, const std::string& logPath,
             Clock::duration limit) {
    std::error_code ignored;
    // Removes the previous run's log, because start appends to it.
    fs::remove(logPath, ignored);
    Process process;
    if (!process.start(argv, logPath)) return -1;
    // -1 covers both a failed start and a timeout; a child that overran is stopped first.
    if (!process.waitExit(limit)) {
        process.stop();
        return -1;
    }
    return process.exitCode();
}

// The port is closed again before it is returned, so another program may take it first. The
// callers below therefore retry with a fresh port. Returns 0 on failure.
int freePort() {
    int fd = loopbackSocket();
    if (fd < 0) return 0;
    sockaddr_in address = loopbackAddress(0);
    socklen_t size = sizeof address;
    int port = 0;
    if (bind(fd, (sockaddr*)&address, sizeof address) == 0 &&
        getsockname(fd, (sockaddr*)&address, &size) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

bool accepting(int port) {
    // A connection made within 500 ms counts as accepting, and it is closed right away.
    int fd = connectWithin(port, milliseconds(500));
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool waitFile(const fs::path& path, Clock::duration limit) {
    auto until = Clock::now() + limit;
    std::error_code error;
    // An error while checking counts as "not there yet".
    while (!fs::exists(path, error) && Clock::now() < until)
        std::this_thread::sleep_for(PollStep);
    return fs::exists(path, error);
}

std::string httpGet(int port, const std::string& target, Clock::duration limit) {
    auto until = Clock::now() + limit;
    // One deadline covers the connect and every read. HTTP/1.0 makes the server close after its
    // reply, and recv returning 0 then ends the loop. The reply is cut off once it reaches 1 MiB,
    // give or take the last 4096-byte read.
    int fd = connectWithin(port, left(until));
    if (fd < 0) return "";
    std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    std::string reply;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == (ssize_t)request.size()) {
        char buffer[4096];
        const size_t MostKept = 1 << 20;
        pollfd ready = {fd, POLLIN, 0};
        while (reply.size() < MostKept && poll(&ready, 1, (int)left(until).count()) == 1) {
            ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            reply.append(buffer, (size_t)got);
        }
    }
    close(fd);
    size_t body = reply.find("\r\n\r\n");
    // The status code sits at offsets 9 to 11 of "HTTP/1.x 200 ...". Any other status, a reply too
    // short, or one without a blank line after the headers gives "", just as an empty body would.
    if (reply.rfind("HTTP/1.", 0) != 0 || reply.size() < 12 || reply.compare(9, 3, "200") != 0 ||
        body == std::string::npos)
        return "";
    return reply.substr(body + 4);
}

// create_directory fails on an existing name, so a clash just draws another random name, up to 100
// times. `root` stays empty if every try fails. Only the owner gets access.
TempFolder::TempFolder(const std::string& prefix) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100 && root.empty(); attempt++) {
        fs::path candidate = base / (prefix + std::to_string(random()));
        std::error_code error;
        if (fs::create_directory(candidate, error)) root = candidate;
    }
    if (!root.empty()) fs::permissions(root, fs::perms::owner_all);
}

TempFolder::~TempFolder() {
    // TARN_INTEROP_KEEP=1 keeps the folder, logs included, for a closer look.
    const char* keep = std::getenv("TARN_INTEROP_KEEP");
    if (keep && keep[0] == '1') {
        std::fprintf(stderr, "kept %s\n", root.string().c_str());
        return;
    }
    std::error_code error;
    if (!root.empty()) fs::remove_all(root, error);
}

// The same seed always gives the same bytes. Whole words are copied in host byte order, and each
// of the last one to three bytes takes the low byte of a fresh draw. For example, size 10 uses two
// words for bytes 0 to 7 and two more draws for bytes 8 and 9.
std::string randomBytes(size_t size, uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    size_t at = 0;
    for (; at + 4 <= size; at += 4) {
        uint32_t word = generator();
        std::memcpy(&bytes[at], &word, 4);
    }
    for (; at < size; at++)
        bytes[at] = (char)(generator() & 0xFF);
    return bytes;
}

void writeRandomFile(const fs::path& path, size_t size, uint32_t seed) {
    writeFile(path, randomBytes(size, seed));
}

// Returns "" when the files match. Only `actual` is checked for existence. An unreadable
// `expected` reads as zero bytes, so a non-empty `actual` is then reported as having more bytes.
// Files are read in 64 KiB chunks: a difference at byte 70000 is found in the second chunk, with
// offset 65536 plus same 4464.
std::string compareFiles(const fs::path& expected, const fs::path& actual) {
    std::error_code error;
    if (!fs::is_regular_file(actual, error)) return actual.string() + " is missing";
    std::ifstream a(expected, std::ios::binary), b(actual, std::ios::binary);
    std::vector<char> bufferA(1 << 16), bufferB(1 << 16);
    uint64_t offset = 0;
    for (;;) {
        a.read(bufferA.data(), (std::streamsize)bufferA.size());
        b.read(bufferB.data(), (std::streamsize)bufferB.size());
        size_t gotA = (size_t)a.gcount(), gotB = (size_t)b.gcount();
        size_t same = 0;
        while (same < std::min(gotA, gotB) && bufferA[same] == bufferB[same])
            same++;
        if (same < std::min(gotA, gotB))
            return actual.string() + " differs at byte " + std::to_string(offset + same);
        if (gotA != gotB)
            return actual.string() + " has " + (gotA < gotB ? "more" : "fewer") + " bytes than " +
                   expected.string();
        if (gotA == 0) return "";
        offset += gotA;
    }
}

namespace {

// Paths are relative to `root`, and folders get a trailing "/". Sorting lets callers use == and
// binary_search. An error, such as a missing root, stops the walk and keeps what was found so far.
std::vector<std::string> names(const fs::path& root) {
    std::vector<std::string> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error))
        found.push_back(fs::relative(it->path(), root).string() + (it->is_directory() ? "/" : ""));
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace

// The names must match before any contents are compared. Files are then compared in sorted order,
// and the first difference is returned.
std::string compareTrees(const fs::path& expected, const fs::path& actual) {
    std::vector<std::string> want = names(expected), have = names(actual);
    if (want != have) {
        std::string text = "the folders hold different names:";
        for (const std::string& name : want)
            if (!std::binary_search(have.begin(), have.end(), name)) text += " missing " + name;
        for (const std::string& name : have)
            if (!std::binary_search(want.begin(), want.end(), name)) text += " extra " + name;
        return text;
    }
    if (want.empty()) return "";
    for (const std::string& name : want) {
        if (name.back() == '/') continue;
        std::string difference = compareFiles(expected / name, actual / name);
        if (!difference.empty()) return difference;
    }
    return "";
}

// Reads exactly 20 bytes and gives 40 lowercase hex digits.
std::string hexHash(const uint8_t* hash) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 20; i++) {
        text += digits[hash[i] >> 4];
        text += digits[hash[i] & 15];
    }
    return text;
}

// opentracker

const char OpenTracker::Program[] = "/usr/bin/opentracker";

// A port of 0 means a free port is picked, with up to five tries. A given port is tried only once.
// The same number is passed to both -p and -P, and the whitelist holds one hash per line.
bool OpenTracker::start(const fs::path& folder, const std::vector<std::string>& hexHashes,
                        int wantedPort) {
    // It reads its whitelist inside its chroot after giving up root, so that
    // folder is open to all (the folder around it may be private).
    fs::path jail = folder / "jail";
    fs::create_directories(jail);
    fs::permissions(jail, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    std::string whitelist;
    for (const std::string& hash : hexHashes)
        whitelist += hash + "\n";
    writeFile(jail / "whitelist.txt", whitelist);
    writeFile(folder / "opentracker.conf", "access.whitelist /whitelist.txt\n");
    for (int tries = 0; tries < (wantedPort ? 1 : 5); tries++) {
        port = wantedPort ? wantedPort : freePort();
        std::string p = std::to_string(port);
        if (!process.start({Program, "-i", "127.0.0.1", "-p", p, "-P", p, "-d", jail.string(), "-f",
                            (folder / "opentracker.conf").string()},
                           (folder / "out.log").string()))
            continue;
        if (process.waitPort(port, seconds(5))) return true;
        process.stop();
    }
    return false;
}

std::string OpenTracker::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

// Every hash byte is percent-encoded, even printable ones. The number after the first "complete"
// key in the bencoded scrape reply is returned. The result is -1 when that key is absent, which
// includes a failed request.
int OpenTracker::seeds(const uint8_t* hash) {
    std::string target = "/scrape?info_hash=";
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < 20; i++) {
        target += '%';
        target += digits[hash[i] >> 4];
        target += digits[hash[i] & 15];
    }
    std::string body = httpGet(port, target);
    const std::string key = "8:completei";
    size_t at = body.find(key);
    if (at == std::string::npos) return -1;
    return std::atoi(body.c_str() + at + key.size());
}

// nginx

const char Nginx::Program[] = "/usr/sbin/nginx";

namespace {

// One process of the current user, everything it writes inside `f`.
std::string nginxConfiguration(const std::string& f, int port, const fs::path& root,
                               const std::string& serverLines) {
    // Running in the foreground as a single process keeps nginx a direct child that Process can
    // wait for and stop.
    std::string text = "daemon off;\nmaster_process off;\n";
    text += "pid " + f + "/nginx.pid;\nerror_log " + f + "/logs/error.log;\n";
    text += "events { worker_connections 64; }\n";
    text += "http {\n  access_log " + f + "/logs/access.log;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        text += std::string("  ") + temp + "_temp_path " + f + "/temp/" + temp + ";\n";
    text += "  default_type application/octet-stream;\n  keepalive_timeout 30;\n";
    text += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n";
    text += "    root " + root.string() + ";\n" + serverLines + "  }\n}\n";
    return text;
}

} // namespace

bool Nginx::start(const fs::path& folder, const fs::path& root, const std::string& serverLines) {
    home = folder;
    const std::string f = folder.string();
    for (const char* sub : {"logs", "temp"})
        fs::create_directories(folder / sub);
    for (int tries = 0; tries < 5; tries++) {
        // Each try takes a fresh port and rewrites the configuration to match it.
        port = freePort();
        writeFile(folder / "nginx.conf", nginxConfiguration(f, port, root, serverLines));
        if (!process.start(
                {Program, "-p", f + "/", "-c", f + "/nginx.conf", "-e", f + "/logs/error.log"},
                f + "/logs/start.log"))
            continue;
        if (process.waitPort(port, seconds(5))) return true;
        process.stop();
    }
    return false;
}

std::string Nginx::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

std::string Nginx::errorLog() const {
    return readFile(home / "logs" / "error.log");
}

std::string Nginx::accessLog() const {
    return readFile(home / "logs" / "access.log");
}

// transmission-cli

const char Transmission::Program[] = "/usr/bin/transmission-cli";

bool Transmission::start(const fs::path& folder, const std::string& torrent,
                         const std::string& saveFolder, int port, int encryption) {
    fs::create_directories(folder);
    // Loopback only, nothing that looks for peers elsewhere, no limits.
    std::string settings = "{\n  \"encryption\": " + std::to_string(encryption) + ",\n";
    settings += "  \"bind-address-ipv4\": \"127.0.0.1\",\n  \"bind-address-ipv6\": \"::1\",\n";
    for (const char* off :
         {"dht-enabled", "lpd-enabled", "pex-enabled", "utp-enabled", "port-forwarding-enabled",
          "blocklist-enabled", "incomplete-dir-enabled", "rename-partial-files",
          "peer-port-random-on-start", "ratio-limit-enabled", "speed-limit-up-enabled",
          "speed-limit-down-enabled"})
        settings += std::string("  \"") + off + "\": false,\n";
    settings += "  \"message-level\": 3\n}\n";
    writeFile(folder / "settings.json", settings);
    const char* flag = encryption >= 2 ? "-er" : encryption == 1 ? "-ep" : "-et";
    return process.start({Program, flag, "-M", "-D", "-U", "-v", "-g", folder.string() + "/", "-p",
                          std::to_string(port), "-w", saveFolder, torrent},
                         (folder / "out.log").string());
}

std::string Transmission::log() const {
    // Lines are split at either \r or \n. Status lines ("Progress: " anywhere, or starting with
    // "Seeding, ") and the empty lines left by \r\n pairs are dropped.
    std::string text = process.output(), kept;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        bool status =
            line.find("Progress: ") != std::string::npos || line.rfind("Seeding, ", 0) == 0;
        if (!status && !line.empty()) kept += line + "\n";
        at = end + 1;
    }
    return kept;
}

std::vector<std::string> ltPeerCommand(const std::vector<std::string>& arguments) {
    // The command is the interpreter, then the script from the source folder named at build time,
    // then the caller's arguments.
    std::vector<std::string> argv = {Python,
                                     std::string(TARN_TEST_SOURCE_DIR) + "/interop/lt_peer.py"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

} // namespace interop
