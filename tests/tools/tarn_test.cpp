// The tarn tool as a user runs it: the built program in child processes,
// its exit statuses, messages and results on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/BASE/torrent_fixture.h"
#include "tests/net/http_server.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;
using fixture::TempFolder;

// Every python3 run in this file goes through this fixed path.
const char Python[] = "/usr/bin/python3";

// Puts single quotes around the text and writes each embedded quote as '\'', so the shell passes
// the text through untouched.
std::string quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Turns fixture::bytes for this length and seed into a string, for writeFile and for comparison
// with files read back.
std::string randomBytes(size_t length, uint32_t seed) {
    std::vector<uint8_t> data = fixture::bytes((int64_t)length, seed);
    return std::string((const char*)data.data(), data.size());
}

// The binary and each argument are quoted separately, so spaces and quotes in paths reach the tool
// as one argument each.
std::string commandLine(const std::vector<std::string>& args) {
    std::string line = quote(TARN_BINARY);
    for (const std::string& arg : args)
        line += " " + quote(arg);
    return line;
}

struct Outcome {
    // Stays -1 when the shell itself could not run the line.
    int status = -1;
    std::string out;
    std::string err;
};

// The tool run to its end.
Outcome run(const TempFolder& temp, const std::vector<std::string>& args) {
    // Each call overwrites these three files, so runs that share a folder must not overlap.
    const std::string out = temp / "run.out", err = temp / "run.err", status = temp / "run.status";
    // stdin comes from /dev/null, so the tool can never wait for input. The exit status is saved
    // by echo because std::system reports the status of the last command on the line, which is the
    // echo.
    std::string command = commandLine(args) + " > " + quote(out) + " 2> " + quote(err) +
                          " < /dev/null; echo $? > " + quote(status);
    Outcome outcome;
    if (std::system(command.c_str()) != 0) return outcome;
    // The leading "0" turns an empty file into 0, and "2\n" becomes "02", read as 2.
    outcome.status = std::stoi("0" + readFile(status));
    outcome.out = readFile(out);
    outcome.err = readFile(err);
    return outcome;
}

// The tool running in the background; killed at the end if still running.
class Background {
  public:
    // Starts a background subshell that launches the tool in the background, records its pid,
    // waits for it and records its exit status. Each file is written under ".tmp" and then
    // renamed, so a reader never sees a half-written pid or status. std::system returns at once
    // because the whole subshell ends in &.
    Background(const TempFolder& temp, const std::string& name,
               const std::vector<std::string>& args)
        : pidPath(temp / (name + ".pid")), statusPath(temp / (name + ".status")),
          errPath(temp / (name + ".err")) {
        std::string command = "( " + commandLine(args) + " > /dev/null 2> " + quote(errPath) +
                              " < /dev/null & echo $! > " + quote(pidPath + ".tmp") + "; mv " +
                              quote(pidPath + ".tmp") + " " + quote(pidPath) +
                              "; wait $!; echo $? > " + quote(statusPath + ".tmp") + "; mv " +
                              quote(statusPath + ".tmp") + " " + quote(statusPath) + " ) &";
        EXPECT_EQ(std::system(command.c_str()), 0);
        // Polls up to 500 times at 10 ms, about five seconds, for the pid file, trimming the
        // trailing newline and spaces left by echo.
        for (int i = 0; i < 500 && pid.empty(); i++) {
            pid = readFile(pidPath);
            while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' '))
                pid.pop_back();
            if (pid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_FALSE(pid.empty());
    }
    // Stopped the clean way first, so the wrapper shell has nothing to report.
    ~Background() {
        // Does nothing when the tool never started or its status file already exists. Otherwise it
        // sends TERM, waits up to ten seconds, and then sends KILL.
        if (pid.empty() || fs::exists(statusPath)) return;
        std::system(("kill -TERM " + pid + " 2>/dev/null").c_str());
        if (waitExit(10) < 0) std::system(("kill -KILL " + pid + " 2>/dev/null").c_str());
    }
    void signal(const char* name) {
        // The signal is given by name, such as "INT" or "TERM", and kill must succeed.
        ASSERT_EQ(std::system(("kill -" + std::string(name) + " " + pid).c_str()), 0);
    }
    // The exit status, or -1 when it is still running after `seconds`.
    int waitExit(double seconds) {
        // Polls the status file every 20 ms until the deadline, reading it with the same
        // leading-"0" rule as run.
        auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds((int64_t)(seconds * 1000));
        while (std::chrono::steady_clock::now() < until) {
            if (fs::exists(statusPath)) return std::stoi("0" + readFile(statusPath));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    // Waits for a whole line of stderr holding `text`; the rest of that line.
    std::optional<std::string> waitFor(const std::string& text, double seconds) {
        auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds((int64_t)(seconds * 1000));
        // Rereads the whole stderr file on each pass and looks only at the first occurrence of
        // text. A match whose newline has not arrived yet is retried on the next pass. For
        // "listening on port 6881\n" and the text "listening on port ", the result is "6881".
        while (std::chrono::steady_clock::now() < until) {
            std::string err = readFile(errPath);
            size_t at = err.find(text);
            if (at != std::string::npos) {
                size_t end = err.find('\n', at);
                if (end != std::string::npos)
                    return err.substr(at + text.size(), end - at - text.size());
            }
            // Once the tool has exited no more output can come, so waiting stops early and nullopt
            // is returned.
            if (fs::exists(statusPath)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }
    // The stderr written so far, for failure messages.
    std::string err() const { return readFile(errPath); }

  private:
    // pid stays empty until the constructor reads it; the destructor and signal use it as text.
    std::string pidPath, statusPath, errPath, pid;
};

// ---- Command line ------------------------------------------------------------------------

struct UsageCase {
    // Becomes the test's name through the instantiation's name generator.
    const char* name;
    std::vector<std::string> args;
};

class Usage : public testing::TestWithParam<UsageCase> {
  protected:
    // Each case gets its own temporary folder for the run files.
    TempFolder temp;
};

TEST_P(Usage, BadUsageEndsWithStatusTwoAndAHint) {
    Outcome outcome = run(temp, GetParam().args);
    // Usage errors must end with status 2, unlike the status 1 that the failure tests expect from
    // a command that was understood.
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    EXPECT_NE(outcome.err.find("--help' for more information"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    // Nothing was made on the way.
    EXPECT_FALSE(fs::exists(temp / "d"));
}

// A complete get command line; each case adds one faulty part to it through with().
const std::vector<std::string> Get = {"get", "x.torrent", "-o", "d"};

// Both vectors are taken by value; the result is args followed by more.
std::vector<std::string> with(std::vector<std::string> args, std::vector<std::string> more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Usage,
    testing::Values(UsageCase{"NoCommand", {}}, UsageCase{"UnknownCommand", {"fetch"}},
                    UsageCase{"UnknownToolOption", {"--verbose"}},
                    UsageCase{"GetWithoutSource", {"get", "-o", "d"}},
                    UsageCase{"GetWithoutOutput", {"get", "x.torrent"}},
                    UsageCase{"GetOutputWithoutValue", {"get", "x.torrent", "-o"}},
                    UsageCase{"GetTwoSources", with(Get, {"y.torrent"})},
                    UsageCase{"GetUnknownOption", with(Get, {"--fast"})},
                    UsageCase{"PortZero", with(Get, {"--port", "0"})},
                    UsageCase{"PortTooLarge", with(Get, {"--port=65536"})},
                    UsageCase{"PortNotANumber", with(Get, {"--port", "80a"})},
                    UsageCase{"PeerWithoutPort", with(Get, {"--peer", "127.0.0.1"})},
                    UsageCase{"PeerPortZero", with(Get, {"--peer", "127.0.0.1:0"})},
                    UsageCase{"PeerHostName", with(Get, {"--peer", "example.com:6881"})},
                    UsageCase{"PeerBadAddress", with(Get, {"--peer", "127.0.0.256:6881"})},
                    UsageCase{"BindHostName", with(Get, {"--bind", "localhost.localdomain"})},
                    UsageCase{"NegativeUpLimit", with(Get, {"--up", "-1"})},
                    UsageCase{"HugeDownLimit", with(Get, {"--down", "99999999999999999999"})},
                    UsageCase{"SeedWithoutPeers", with(Get, {"--seed", "--no-peer"})},
                    UsageCase{"EncryptionUnknown", with(Get, {"--encryption", "maybe"})},
                    UsageCase{"EncryptionWithoutValue", with(Get, {"--encryption"})},
                    UsageCase{"NoSourceAtAll", with(Get, {"--no-peer", "--no-reliable"})},
                    UsageCase{"MakeWithoutPath", {"make", "-o", "d"}},
                    UsageCase{"MakeWithoutOutput", {"make", "content"}},
                    UsageCase{"PieceSizeNotPowerOfTwo",
                              {"make", "content", "-o", "d", "--piece-size", "65537"}},
                    UsageCase{"PieceSizeTooSmall",
                              {"make", "content", "-o", "d", "--piece-size", "8192"}},
                    UsageCase{"TrackerNotAUrl", {"make", "content", "-o", "d", "--tracker", "x"}},
                    UsageCase{"WebSeedNotHttp",
                              {"make", "content", "-o", "d", "--web-seed", "ftp://127.0.0.1/x"}},
                    UsageCase{"InfoWithoutFile", {"info"}},
                    UsageCase{"InfoTwoFiles", {"info", "a", "b"}},
                    UsageCase{"InfoUnknownOption", {"info", "--all", "a"}}),
    [](const testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

struct HelpCase {
    const char* name;
    std::vector<std::string> args;
    // A prefix that stdout must begin with.
    const char* starts;
};

class Help : public testing::TestWithParam<HelpCase> {
  protected:
    TempFolder temp;
};

TEST_P(Help, PrintsOnStdoutAndSucceeds) {
    Outcome outcome = run(temp, GetParam().args);
    EXPECT_EQ(outcome.status, 0);
    // rfind from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(outcome.out.rfind(GetParam().starts, 0), 0u) << outcome.out;
    EXPECT_EQ(outcome.err, "");
}

// In the GetAfterOptions case, help given after other arguments still wins over the missing -o.
INSTANTIATE_TEST_SUITE_P(
    Table, Help,
    testing::Values(HelpCase{"Tool", {"--help"}, "Usage: tarn COMMAND"},
                    HelpCase{"ToolShort", {"-h"}, "Usage: tarn COMMAND"},
                    HelpCase{"Get", {"get", "--help"}, "Usage: tarn get SOURCE -o DIR"},
                    HelpCase{"GetAfterOptions", {"get", "x", "-h"}, "Usage: tarn get"},
                    HelpCase{"Make", {"make", "-h"}, "Usage: tarn make PATH"},
                    HelpCase{"Info", {"info", "--help"}, "Usage: tarn info"},
                    HelpCase{"Version", {"--version"}, "tarn 0.80 ("}),
    [](const testing::TestParamInfo<HelpCase>& info) { return std::string(info.param.name); });

// ---- make and info -------------------------------------------------------------------------

// The info hash and the layout of a torrent file, read by python3 alone.
const char Decoder[] = R"(import sys, hashlib
data = open(sys.argv[1], 'rb').read()
def value(i):
    c = data[i:i+1]
    if c == b'i':
        end = data.index(b'e', i)
        return int(data[i+1:end]), end + 1
    if c == b'l' or c == b'd':
        items, i = [], i + 1
        while data[i:i+1] != b'e':
            item, i = value(i)
            items.append(item)
        if c == b'l':
            return items, i + 1
        keys = items[0::2]
        assert keys == sorted(keys), 'keys out of order'
        return dict(zip(keys, items[1::2])), i + 1
    colon = data.index(b':', i)
    length = int(data[i:colon])
    return data[colon+1:colon+1+length], colon + 1 + length
def info_span():
    i = 1
    while data[i:i+1] != b'e':
        key, at = value(i)
        _, end = value(at)
        if key == b'info':
            return data[at:end]
        i = end
root, end = value(0)
assert end == len(data), 'trailing bytes'
info = root[b'info']
print('hash', hashlib.sha1(info_span()).hexdigest())
print('name', info[b'name'].decode())
print('piece', info[b'piece length'], len(info[b'pieces']) // 20)
for f in info.get(b'files', []):
    print('file', f[b'length'], '/'.join(p.decode() for p in f[b'path']))
if b'length' in info:
    print('file', info[b'length'], info[b'name'].decode())
for key in (b'announce', b'reliable'):
    if key in root:
        print(key.decode(), root[key].decode())
for key in (b'announce-list', b'reliable-list'):
    for tier in root.get(key, []):
        print(key.decode(), ' '.join(u.decode() for u in tier))
if b'url-list' in root:
    seeds = root[b'url-list']
    print('url-list', seeds.decode() if isinstance(seeds, bytes) else ' '.join(u.decode() for u in seeds))
print('created', b'created by' in root, b'creation date' in root)
)";

// Runs the python script held in Decoder on a torrent. The script parses the bencoding itself and
// fails on keys out of order or bytes after the end. It prints a "hash" line with the SHA-1 of the
// info dictionary's bytes exactly as they appear in the file. Then it prints the name, the piece
// length and count, the files, the tracker and reliable lists, the web seeds, and whether the
// creation fields are present.
std::string decode(const TempFolder& temp, const std::string& torrent) {
    writeFile(temp / "decode.py", Decoder);
    std::string command = std::string(Python) + " " + quote(temp / "decode.py") + " " +
                          quote(torrent) + " > " + quote(temp / "decoded.txt");
    // A non-zero status means one of the script's checks failed; the text is returned anyway so
    // the comparisons can show it.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return readFile(temp / "decoded.txt");
}

struct MakeCase {
    const char* name;
    // With more than one entry the target is the content folder; a single entry is shared directly
    // by its own path.
    std::vector<std::pair<std::string, size_t>> files; // under "content/"; one: "single.bin"
    // Appended after "make TARGET -o TORRENT".
    std::vector<std::string> options;
    // Everything the script prints after the hash line, since the hash depends on the content.
    std::string expected; // python's reading, after the hash line
};

class MakeInfo : public testing::TestWithParam<MakeCase> {
  protected:
    TempFolder temp;
};

TEST_P(MakeInfo, RoundTrip) {
    const MakeCase& c = GetParam();
    // Each file gets the next seed, so the files of one case differ from each other.
    uint32_t seed = 1;
    for (const auto& [path, size] : c.files)
        writeFile(temp / path, randomBytes(size, seed++));
    std::string target = c.files.size() == 1 ? temp / c.files[0].first : temp / "content";
    const std::string torrent = temp / "made.torrent";
    Outcome made = run(temp, with({"make", target, "-o", torrent}, c.options));
    ASSERT_EQ(made.status, 0) << made.err;

    // The printed hash is the SHA-1 of the bencoded info dictionary.
    std::string decoded = decode(temp, torrent);
    ASSERT_EQ(decoded.rfind("hash ", 0), 0u) << decoded;
    // The 40 hex digits that follow "hash ".
    std::string hash = decoded.substr(5, 40);
    // On stdout, make prints nothing but the info hash and a newline.
    EXPECT_EQ(made.out, hash + "\n");
    EXPECT_EQ(decoded.substr(decoded.find('\n') + 1), c.expected);

    // Our own reader agrees.
    Outcome info = run(temp, {"info", torrent});
    ASSERT_EQ(info.status, 0) << info.err;
    // The tool's own info command must report the same hash as python.
    EXPECT_NE(info.out.find("info hash:   " + hash + "\n"), std::string::npos) << info.out;
}

// Piece counts: 100000 bytes in 16384-byte pieces need 7; the folder's 70001 bytes in 32768-byte
// pieces need 3; 49152 is exactly 3 pieces; 20000 and 20100 bytes need 2. In the folder case,
// "a/empty" and "a/z.bin" come before "a-b.bin" even though '-' sorts before '/' byte by byte, so
// files are ordered by path component. One web seed prints as a single URL and several as a list.
// With several trackers or reliable sources, the first also fills the single key.
INSTANTIATE_TEST_SUITE_P(
    Table, MakeInfo,
    testing::Values(
        MakeCase{"SingleFile",
                 {{"single.bin", 100000}},
                 {"--tracker", "http://127.0.0.1:1/announce"},
                 "name single.bin\npiece 16384 7\nfile 100000 single.bin\n"
                 "announce http://127.0.0.1:1/announce\ncreated True True\n"},
        MakeCase{"FolderInSortedOrder",
                 {{"content/b.bin", 40000},
                  {"content/a/z.bin", 1},
                  {"content/a/empty", 0},
                  {"content/a-b.bin", 30000}},
                 {"--piece-size", "32768", "--tracker", "http://127.0.0.1:1/a", "--tracker",
                  "http://127.0.0.1:2/b", "--reliable", "http://127.0.0.1:3/files/"},
                 "name content\npiece 32768 3\nfile 0 a/empty\nfile 1 a/z.bin\n"
                 "file 30000 a-b.bin\nfile 40000 b.bin\nannounce http://127.0.0.1:1/a\n"
                 "reliable http://127.0.0.1:3/files/\nannounce-list http://127.0.0.1:1/a\n"
                 "announce-list http://127.0.0.1:2/b\ncreated True True\n"},
        MakeCase{"SeveralReliableSources",
                 {{"single.bin", 16384 * 3}},
                 {"--reliable", "http://127.0.0.1:3/a", "--reliable", "http://127.0.0.1:4/b"},
                 "name single.bin\npiece 16384 3\nfile 49152 single.bin\n"
                 "reliable http://127.0.0.1:3/a\nreliable-list http://127.0.0.1:3/a\n"
                 "reliable-list http://127.0.0.1:4/b\ncreated True True\n"},
        MakeCase{"OneWebSeed",
                 {{"single.bin", 20000}},
                 {"--web-seed", "http://127.0.0.1:5/single.bin"},
                 "name single.bin\npiece 16384 2\nfile 20000 single.bin\n"
                 "url-list http://127.0.0.1:5/single.bin\ncreated True True\n"},
        MakeCase{"SeveralWebSeeds",
                 {{"content/a.bin", 20000}, {"content/b.bin", 100}},
                 {"--web-seed", "http://127.0.0.1:5/", "--web-seed", "http://127.0.0.1:6/m/"},
                 "name content\npiece 16384 2\nfile 20000 a.bin\nfile 100 b.bin\n"
                 "url-list http://127.0.0.1:5/ http://127.0.0.1:6/m/\ncreated True True\n"}),
    [](const testing::TestParamInfo<MakeCase>& info) { return std::string(info.param.name); });

// 20005 bytes in all shows as "19.5 KiB" and, at 16384 bytes a piece, needs 2 pieces. Each file
// line shows the right-aligned size before the relative path, and with no tracker option the
// trackers line reads "(none)".
TEST(MakeInfoText, ListsWhatTheEngineReads) {
    TempFolder temp;
    writeFile(temp / "content/one.bin", randomBytes(20000, 3));
    writeFile(temp / "content/sub/two.bin", randomBytes(5, 4));
    const std::string torrent = temp / "t.torrent";
    ASSERT_EQ(
        run(temp, {"make", temp / "content", "-o", torrent, "--reliable", "http://127.0.0.1:3/x/"})
            .status,
        0);
    Outcome info = run(temp, {"info", torrent});
    ASSERT_EQ(info.status, 0);
    for (const char* line :
         {"name:        content\n", "total size:  19.5 KiB (20005 bytes)\n",
          "piece size:  16.0 KiB (16384 bytes)\n", "pieces:      2\n", "files:       2\n",
          "         20000  one.bin\n", "             5  sub/two.bin\n", "trackers:    (none)\n",
          "reliable:    http://127.0.0.1:3/x/\n"})
        EXPECT_NE(info.out.find(line), std::string::npos) << line << info.out;
}

// Sparse files of zeros stand in for large content.
TEST(MakePieceSize, ChosenForAtMost2400Pieces) {
    // 16384 × 2400 bytes fills exactly 2400 pieces of 16384. One byte more would need 2401, so
    // 32768 is chosen, giving 1201 pieces. 80 MiB (83886080 bytes) would be 2560 pieces of 32768,
    // so 65536 is chosen, giving 1280.
    const std::pair<int64_t, int64_t> cases[] = {
        {1, 16384}, {16384 * 2400, 16384}, {16384 * 2400 + 1, 32768}, {80 << 20, 65536}};
    for (const auto& [size, piece] : cases) {
        TempFolder temp;
        { std::ofstream(temp / "zeros.bin"); }
        // An empty file extended by resize_file reads as zeros, so large sizes cost no real
        // writing.
        fs::resize_file(temp / "zeros.bin", (uintmax_t)size);
        ASSERT_EQ(run(temp, {"make", temp / "zeros.bin", "-o", temp / "z.torrent"}).status, 0);
        std::string decoded = decode(temp, temp / "z.torrent");
        // Ceiling division: 1 byte in 16384-byte pieces is 1 piece.
        int64_t pieces = (size + piece - 1) / piece;
        EXPECT_NE(
            decoded.find("piece " + std::to_string(piece) + " " + std::to_string(pieces) + "\n"),
            std::string::npos)
            << size << "\n"
            << decoded;
    }
}

TEST(MakeFailure, RefusedWithoutLeavingAFile) {
    TempFolder temp;
    // A folder that holds only an empty subfolder has no file to share.
    fs::create_directories(temp / "empty/sub");
    Outcome outcome = run(temp, {"make", temp / "empty", "-o", temp / "e.torrent"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("nothing to share"), std::string::npos) << outcome.err;
    EXPECT_FALSE(fs::exists(temp / "e.torrent"));
    // The content itself is never overwritten.
    writeFile(temp / "data.bin", "precious");
    // The output path names the content file itself.
    outcome = run(temp, {"make", temp / "data.bin", "-o", temp / "data.bin"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(readFile(temp / "data.bin"), "precious");
    // A torrent our own engine would refuse (a path too long for it) is not kept.
    writeFile(temp / ("long/" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/f"), "x");
    outcome = run(temp, {"make", temp / "long", "-o", temp / "l.torrent"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("would not load"), std::string::npos) << outcome.err;
    EXPECT_FALSE(fs::exists(temp / "l.torrent"));
    // Neither the torrent nor a ".part" file beside it may be left behind.
    EXPECT_FALSE(fs::exists(temp / "l.torrent.part"));
    // A source that does not exist fails with its own message.
    outcome = run(temp, {"make", temp / "missing", "-o", temp / "e.torrent"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("cannot read"), std::string::npos) << outcome.err;
}

// ---- get: failures -----------------------------------------------------------------------

struct BadTorrentCase {
    const char* name;
    std::string bytes; // empty: no file at all
    // Looked for in stderr alongside the generic line. An empty message matches anywhere, so those
    // cases check only the generic line.
    const char* message;
};

class BadTorrent : public testing::TestWithParam<BadTorrentCase> {
  protected:
    TempFolder temp;
};

TEST_P(BadTorrent, EndsWithStatusOneAndAMessage) {
    // The torrent lives in saves/ and the output in saves/out, so a path that escapes the output
    // folder lands in saves/ or in temp itself.
    const std::string torrent = temp / "saves/bad.torrent";
    if (!GetParam().bytes.empty()) writeFile(torrent, GetParam().bytes);
    // get and info must both refuse the file in the same way.
    for (const char* command : {"get", "info"}) {
        std::vector<std::string> args = {command, torrent};
        if (std::string(command) == "get") args = with(args, {"-o", temp / "saves/out"});
        Outcome outcome = run(temp, args);
        EXPECT_EQ(outcome.status, 1) << command;
        EXPECT_NE(outcome.err.find("tarn: cannot read the torrent '" + torrent + "'"),
                  std::string::npos)
            << outcome.err;
        EXPECT_NE(outcome.err.find(GetParam().message), std::string::npos) << outcome.err;
    }
    // Nothing is written outside the output folder.
    EXPECT_FALSE(fs::exists(temp / "x"));
    // For pathTorrent(".."), the file "out/../x" would land at saves/x.
    EXPECT_FALSE(fs::exists(temp / "saves/x"));
}

// Builds a multi-file info dictionary with keys in sorted order: one 5-byte file whose path is the
// given component followed by "x", name "n", piece length 16384 and one 20-byte hash. The
// component gets its length prefix, so ".." is written as "2:..".
std::string pathTorrent(const std::string& component) {
    return "d4:infod5:filesld6:lengthi5e4:pathl" + std::to_string(component.size()) + ":" +
           component + "1:xeee4:name1:n12:piece lengthi16384e6:pieces20:" + std::string(20, 'h') +
           "ee";
}

// One file cut into `pieces` pieces of `pieceLength` bytes.
std::string piecesTorrent(int64_t pieceLength, int64_t pieces) {
    // Twenty hash bytes per piece; the declared length is exactly pieceLength times pieces.
    const int64_t hashBytes = pieces * 20;
    return "d4:infod6:lengthi" + std::to_string(pieceLength * pieces) + "e4:name1:n" +
           "12:piece lengthi" + std::to_string(pieceLength) + "e6:pieces" +
           std::to_string(hashBytes) + ":" + std::string((size_t)hashBytes, 'h') + "ee";
}

// 1100000 one-byte pieces are refused for their size. 16-byte pieces meet the "at least 16" rule,
// so 1048577 of them, one more than 1048576 (2 to the 20th), are refused for the count alone. The
// v2 case has a file tree and meta version 2 but no pieces.
INSTANTIATE_TEST_SUITE_P(
    Table, BadTorrent,
    testing::Values(BadTorrentCase{"Missing", "", "No such file"},
                    BadTorrentCase{"NotBencode", "this is not a torrent\n", "Unable"},
                    BadTorrentCase{"Truncated", "d4:infod4:name1:n", "Unable"},
                    BadTorrentCase{"NoInfo", "d8:announce3:urle", ""},
                    BadTorrentCase{"PathLeavesTheFolder", pathTorrent(".."), ""},
                    BadTorrentCase{"OneBytePieces", piecesTorrent(1, 1100000),
                                   "(Unable to use pieces of 1 bytes (at least 16))"},
                    BadTorrentCase{"MorePiecesThanABitFieldHolds", piecesTorrent(16, 1048577),
                                   "(Unable to use a torrent of 1048577 pieces (at most 1048576))"},
                    BadTorrentCase{"VersionTwoOnly",
                                   "d4:infod9:file treed1:ad0:d6:lengthi5eeee12:meta versioni2e"
                                   "4:name1:n12:piece lengthi16384eee",
                                   "(Unable to use a torrent made for BitTorrent v2 only"}),
    [](const testing::TestParamInfo<BadTorrentCase>& info) {
        // The case name becomes the test name.
        return std::string(info.param.name);
    });

// A torrent and its content, made by the tool itself.
struct Shared {
    std::string torrent;
    std::string data;
};

Shared makeShared(const TempFolder& temp, size_t size) {
    // The content is kept in the result for comparing downloads.
    Shared shared{temp / "sample.torrent", randomBytes(size, 42)};
    // Written before make, so a get with "-o seed" finds the data already in place.
    writeFile(temp / "seed/sample.bin", shared.data);
    Outcome made = run(temp, {"make", temp / "seed/sample.bin", "-o", shared.torrent});
    EXPECT_EQ(made.status, 0) << made.err;
    return shared;
}

TEST(GetFailure, OutputFolderThatCannotBeMade) {
    TempFolder temp;
    Shared shared = makeShared(temp, 50000);
    writeFile(temp / "plain", "a file, not a folder");
    // "plain" is a file, so no folder can be made under it.
    Outcome outcome = run(temp, {"get", shared.torrent, "-o", temp / "plain/sub"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("cannot use output folder '" + (temp / "plain/sub") + "'"),
              std::string::npos)
        << outcome.err;
}

TEST(GetFailure, PortInUse) {
    TempFolder temp;
    Shared shared = makeShared(temp, 50000);
    Background seeder(
        temp, "seeder",
        {"get", shared.torrent, "-o", temp / "seed", "--seed", "--bind", "127.0.0.1"});
    // The seeder reports its port on stderr; an empty string means it did not do so within ten
    // seconds.
    std::string port = seeder.waitFor("listening on port ", 10).value_or("");
    ASSERT_FALSE(port.empty()) << seeder.err();
    // The second process asks for the same port on the same address.
    Outcome outcome = run(
        temp, {"get", shared.torrent, "-o", temp / "other", "--port", port, "--bind", "127.0.0.1"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("port " + port + " is already in use"), std::string::npos)
        << outcome.err;
}

TEST(GetFailure, NoPeersAndNoHttpSources) {
    TempFolder temp;
    Shared shared = makeShared(temp, 50000);
    // The torrent from makeShared names no reliable source or web seed, and --no-peer leaves no
    // other source.
    Outcome outcome = run(temp, {"get", shared.torrent, "-o", temp / "down", "--no-peer"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("names no HTTP source"), std::string::npos) << outcome.err;
}

// ---- get: connections --------------------------------------------------------------------------

struct EncryptionCase {
    const char* name;
    // Extra arguments appended to the get command; empty for the default mode.
    std::vector<std::string> option;
    // The connection type named in the first attempt on the peer.
    const char* firstFlow;
};

class GetEncryption : public testing::TestWithParam<EncryptionCase> {};

// The first attempt on a peer, as the engine's log names it; the peer's port
// is closed, which changes nothing before the connect fails.
TEST_P(GetEncryption, FirstAttemptFollowsTheMode) {
    TempFolder temp;
    Shared shared = makeShared(temp, 50000);
    std::vector<std::string> args = {"get",    shared.torrent, "-o",     temp / "down",
                                     "--peer", "127.0.0.1:1",  "--bind", "127.0.0.1",
                                     "--log",  temp / "logs"};
    args.insert(args.end(), GetParam().option.begin(), GetParam().option.end());
    Background leech(temp, "leech", args);
    const std::string marker = "Attempting connection type [";
    std::string log;
    // Polls debug.log every 20 ms, for up to about ten seconds, until the marker appears.
    for (int i = 0; i < 500 && log.find(marker) == std::string::npos; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = readFile(temp / "logs/debug.log");
    }
    size_t at = log.find(marker);
    ASSERT_NE(at, std::string::npos) << leech.err() << log;
    // Takes the text between the marker and the next ']'.
    EXPECT_EQ(log.substr(at + marker.size(), log.find(']', at) - at - marker.size()),
              GetParam().firstFlow);
}

// The default mode and "prefer" must begin the same way, while "require" and "off" each begin
// their own way.
INSTANTIATE_TEST_SUITE_P(Modes, GetEncryption,
                         testing::Values(EncryptionCase{"Default", {}, "PEBoth"},
                                         EncryptionCase{
                                             "Prefer", {"--encryption", "prefer"}, "PEBoth"},
                                         EncryptionCase{"Require", {"--encryption=require"}, "PE"},
                                         EncryptionCase{"Off", {"--encryption", "off"}, "Normal"}),
                         [](const testing::TestParamInfo<EncryptionCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- get: transfers and signals --------------------------------------------------------------

TEST(GetTransfer, FromAnHttpTorrentBetweenTwoProcessesOverLoopback) {
    TempFolder temp;
    // 3 MiB and 12345 bytes, which the tool prints as "3.0 MiB".
    Shared shared = makeShared(temp, 3 * 1048576 + 12345);
    Background seeder(temp, "seeder",
                      {"get", shared.torrent, "-o", temp / "seed", "--seed", "--allow-local",
                       "--bind", "127.0.0.1"});
    std::string port = seeder.waitFor("listening on port ", 10).value_or("");
    ASSERT_FALSE(port.empty()) << seeder.err();

    // The downloader fetches the torrent itself from an http URL.
    Socket_Startup();
    http_test::ScriptedServer server;
    const std::string torrent = readFile(shared.torrent);
    // The response carries the whole torrent as its body, with a matching Content-Length and
    // Connection: close.
    server.answerEach({"HTTP/1.1 200 OK\r\nContent-Type: application/x-bittorrent\r\n"
                       "Content-Length: " +
                       std::to_string(torrent.size()) + "\r\nConnection: close\r\n\r\n" + torrent});
    // The source is an http URL and the only peer is the seeder on loopback; --allow-local is
    // given to both sides.
    Outcome download = run(temp, {"get", server.url("/sample.torrent"), "-o", temp / "down",
                                  "--peer", "127.0.0.1:" + port, "--allow-local", "--bind",
                                  "127.0.0.1", "--log", temp / "logs"});
    EXPECT_EQ(download.status, 0) << download.err;
    // Compared with == inside EXPECT_TRUE, so a failure does not print megabytes of content.
    EXPECT_TRUE(readFile(temp / "down/sample.bin") == shared.data);
    EXPECT_NE(download.err.find("tarn: complete: 3.0 MiB in "), std::string::npos) << download.err;
    // The engine's diagnostics went where they were asked to.
    EXPECT_NE(readFile(temp / "logs/debug.log").find("Manager"), std::string::npos);
    // Not a terminal: plain progress lines.
    EXPECT_EQ(download.err.find('\r'), std::string::npos);

    // A second run finds everything in place and ends at once (the folder
    // typed with a backslash is the same folder).
    Outcome again = run(temp, {"get", shared.torrent, "-o", temp.path().string() + "\\down"});
    // Given no peer or log options, the run must still end with status 0 by finding the data
    // complete.
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("already complete"), std::string::npos) << again.err;
}

struct SignalCase {
    const char* name;
    // Signal name handed to kill.
    const char* signal;
    // The exit status the tool must end with.
    int status;
};

class SeedStop : public testing::TestWithParam<SignalCase> {};

TEST_P(SeedStop, EndsCleanlyWithTheSignalsStatus) {
    TempFolder temp;
    Shared shared = makeShared(temp, 100000);
    Background seeder(
        temp, "seeder",
        {"get", shared.torrent, "-o", temp / "seed", "--seed", "--bind", "127.0.0.1"});
    // Waits for "tarn: seeding" before signalling, so the signal reaches a seeder that is already
    // running.
    ASSERT_TRUE(seeder.waitFor("tarn: seeding", 10)) << seeder.err();
    seeder.signal(GetParam().signal);
    // Allows up to five seconds for the exit.
    EXPECT_EQ(seeder.waitExit(5), GetParam().status) << seeder.err();
    EXPECT_NE(seeder.err().find("tarn: stopping"), std::string::npos) << seeder.err();
    // The content is untouched.
    EXPECT_TRUE(readFile(temp / "seed/sample.bin") == shared.data);
}

// 130 and 143 are 128 plus the signal numbers of SIGINT (2) and SIGTERM (15).
INSTANTIATE_TEST_SUITE_P(Table, SeedStop,
                         testing::Values(SignalCase{"Interrupt", "INT", 130},
                                         SignalCase{"Terminate", "TERM", 143}),
                         [](const testing::TestParamInfo<SignalCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
