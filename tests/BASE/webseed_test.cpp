// HTTP sources against a scripted web server on 127.0.0.1: range requests per
// piece and per file part, the switch to whole files, short and broken
// answers, redirects, failures and their waits, and the "url-list" rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/piece.h"
#include "BASE/slice.h"
#include "BASE/urllist.h"
#include "BASE/webbase.h"
#include "BASE/webpeer.h"
#include "tests/BASE/engine_support.h"
#include "tests/BASE/peer_engine.h"
#include "tests/BASE/torrent_fixture.h"
#include "tests/net/http_server.h"

namespace {

using fixture::TorrentFile;
using fixture::TorrentSpec;

// ---- A web server answering each request through a handler -------------------------

struct HttpRequest {
    // Taken from the request line as the client sent it, so tests compare against percent-encoded
    // paths such as /web%20set/one.
    std::string path;  // as sent, still encoded
    std::string range; // the Range header's value, empty without one
    // A request with an empty Range value counts as having none.
    bool hasRange() const { return !range.empty(); }
};

// The complete answer, status line and headers included, written to the socket exactly as given.
struct HttpAnswer {
    std::string bytes;
    bool close = false; // close the connection after the bytes
};

using Handler = std::function<HttpAnswer(const HttpRequest&, int number)>;

// A single-file torrent of 16 KiB pieces with no tracker.
static TorrentSpec singleFile(const std::string& name, int64_t size) {
    TorrentSpec spec;
    spec.name = name;
    spec.single = true;
    spec.announce = "";
    spec.pieceLength = 16384;
    spec.files = {{{name}, size}};
    return spec;
}

// Lets a handler that holds its answer go when the test ends early; declared
// after the server's guard, so it ends first.
struct ReleaseAtEnd {
    // A reference to the flag a held handler polls. Setting it in the destructor releases the
    // handler, so the server's destructor, which runs after this one, can join that worker.
    std::atomic<bool>& flag;
    ~ReleaseAtEnd() { flag = true; }
};

// A threaded HTTP server on a ScriptedServer: one thread accepts, and each connection gets a
// worker that reads requests in a loop, records each under the lock and answers through the
// handler. The handler receives the request's 1-based number counted over all connections.
class WebServer {
  public:
    explicit WebServer(Handler handler) : handler(std::move(handler)) {
        // The accept loop starts in the constructor, so the server is already listening before any
        // URL is handed out.
        acceptor = std::thread([this] { acceptLoop(); });
    }
    ~WebServer() {
        // Set before the wake connection, so the woken accept loop closes that connection and
        // leaves instead of serving it.
        stopping = true;
        // Wakes the accept with a connection of our own.
        Socket* wake = nullptr;
        Socket_Create(&wake);
        Socket_Open(wake, SOCKET_PROTOCOL_TCP);
        // A throwaway connection unblocks the pending accept; without it join would wait on a
        // blocked accept forever.
        Socket_Connect(wake, http_test::Loopback, server.port);
        Socket_Destroy(&wake);
        acceptor.join();
        // A worker ends only when its peer closes or an answer is marked close, so the client side
        // must be gone first; stopAll resets the engine before the server for that reason.
        for (auto& worker : workers)
            worker.join();
    }
    std::string url(const std::string& path) const { return server.url(path); }
    // Returns a copy taken under the lock, since workers append concurrently.
    std::vector<HttpRequest> requests() {
        std::lock_guard<std::mutex> hold(lock);
        return seen;
    }
    // Counts every request received on any connection, including ones whose answer is still held.
    int count() { return (int)requests().size(); }

  private:
    void acceptLoop() {
        while (!stopping) {
            Socket* peer = server.accept();
            if (stopping) {
                http_test::ScriptedServer::close(&peer);
                break;
            }
            // accept can return null; the loop then tries again until stopping is set.
            if (!peer) continue;
            // Only this thread appends to workers; the destructor joins them after the acceptor
            // has finished, so no appends race with the join.
            workers.emplace_back([this, peer] { serve(peer); });
        }
    }
    void serve(Socket* peer) {
        for (;;) {
            std::string text = server.receive(peer);
            // An empty receive means the peer closed or sent nothing, which ends this connection.
            if (text.empty()) break;
            HttpRequest request = parse(text);
            // The number is taken under the same lock as the push, so numbers are unique and
            // follow the order in `seen`: the first request anywhere is number 1.
            int number;
            {
                std::lock_guard<std::mutex> hold(lock);
                seen.push_back(request);
                number = (int)seen.size();
            }
            // The handler runs outside the lock, so a handler that holds its answer blocks neither
            // other connections nor requests().
            HttpAnswer answer = handler(request, number);
            http_test::ScriptedServer::send(peer, answer.bytes);
            // A close answer ends the connection after its bytes, whatever its headers say.
            if (answer.close) break;
        }
        http_test::ScriptedServer::close(&peer);
    }
    // The path is the text between the first two spaces: "GET /a%20b HTTP/1.1" gives "/a%20b". The
    // Range header is found only after a CRLF and with this exact spelling, and its value runs to
    // the next CRLF; 9 is the length of CRLF plus "Range: ".
    static HttpRequest parse(const std::string& text) {
        HttpRequest request;
        size_t space = text.find(' ');
        size_t end = text.find(' ', space + 1);
        request.path = text.substr(space + 1, end - space - 1);
        size_t range = text.find("\r\nRange: ");
        if (range != std::string::npos) {
            size_t start = range + 9;
            request.range = text.substr(start, text.find("\r\n", start) - start);
        }
        return request;
    }

    http_test::ScriptedServer server;
    Handler handler;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::vector<std::thread> workers;
    std::mutex lock;
    std::vector<HttpRequest> seen;
};

// "bytes=a-b" (b may be empty).
bool parseRange(const std::string& value, size_t size, size_t* first, size_t* last) {
    // Reads "bytes=a-b" clipped to the body. For a 100-byte body, "bytes=90-200" and "bytes=90-"
    // both give 90 to 99. A start at or past the end, or a start after the end, returns false, and
    // callers then send the whole body.
    if (value.compare(0, 6, "bytes=") != 0) return false;
    size_t dash = value.find('-');
    *first = std::stoul(value.substr(6, dash - 6));
    std::string end = value.substr(dash + 1);
    *last = end.empty() ? size - 1 : std::min(std::stoul(end), size - 1);
    return *first <= *last && *first < size;
}

// A 200 with the whole body, the answer of a server that ignores ranges.
HttpAnswer whole(const std::string& body) {
    return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
            body};
}

// A 206 carrying body[first..last] but announcing it at announcedFirst, so a test can label bytes
// from one place as another's. With first 16384, last 32767 and announcedFirst 0, the header reads
// "bytes 0-16383/total" over the second block's bytes.
HttpAnswer partial(const std::string& body, size_t first, size_t last, size_t total,
                   size_t announcedFirst) {
    std::string part = body.substr(first, last - first + 1);
    return {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
            std::to_string(announcedFirst) + "-" +
            std::to_string(announcedFirst + part.size() - 1) + "/" + std::to_string(total) +
            "\r\nContent-Length: " + std::to_string(part.size()) + "\r\n\r\n" + part};
}

// An answer with an empty body and any status code; `extra` must end in CRLF (a Location header,
// for example), since only the closing blank line is added.
HttpAnswer status(int code, const std::string& extra = "") {
    return {"HTTP/1.1 " + std::to_string(code) + " Status\r\nContent-Length: 0\r\n" + extra +
            "\r\n"};
}

// Serves files by their encoded request paths, with ranges.
struct Files {
    std::map<std::string, std::string> byPath;
    // Unknown paths get 404. A usable Range gets a 206 for exactly that span, and anything else
    // (no header, or a range parseRange rejects) gets the whole file.
    HttpAnswer answer(const HttpRequest& request) const {
        auto found = byPath.find(request.path);
        if (found == byPath.end()) return status(404);
        const std::string& body = found->second;
        size_t first, last;
        if (request.hasRange() && parseRange(request.range, body.size(), &first, &last))
            return partial(body, first, last, body.size(), first);
        return whole(body);
    }
};

// The content of a torrent description, file by file.
std::vector<std::string> fileContents(const TorrentSpec& spec) {
    // Cuts the torrent's concatenated content by file length, so a zero-length file yields an
    // empty string and the indexes match spec.files.
    std::vector<uint8_t> data = spec.content();
    std::vector<std::string> out;
    int64_t at = 0;
    for (const auto& f : spec.files) {
        out.emplace_back((const char*)data.data() + at, (size_t)f.length);
        at += f.length;
    }
    return out;
}

// Root keys added to a torrent: a string or a list of strings each.
struct RootKey {
    std::string name;
    std::vector<std::string> values;
    // When false, only values[0] is written, as a plain string.
    bool asList = false;
};

std::string torrentWith(const TorrentSpec& spec, const std::vector<RootKey>& keys) {
    // Each key goes into the torrent's root as a string member followed by its value member: a
    // string, or a list filled with the values in order.
    return fixture::encode(spec, [&](MetaFile* doc, MetaMember*) {
        MetaMember *root = nullptr, *member = nullptr, *list = nullptr;
        MetaFile_GetRoot(doc, &root);
        for (const RootKey& key : keys) {
            MetaFile_AddString(doc, root, nullptr, key.name.c_str(), &member);
            if (!key.asList) {
                MetaFile_AddString(doc, root, nullptr, key.values.at(0).c_str(), &member);
                continue;
            }
            MetaFile_AddList(doc, root, nullptr, &list);
            for (const std::string& value : key.values)
                MetaFile_AddString(doc, list, nullptr, value.c_str(), &member);
        }
    });
}

// A multi-file torrent whose pieces span files, with a zero-length file, a
// one-byte file, and names that need encoding.
TorrentSpec spanningSpec() {
    // The sizes 10000, 0, 1, 30000 and 5000 make 45001 bytes in three 16384-byte pieces. Piece 0
    // runs through a b#1.bin, the empty file, "one" and the first 6383 bytes of c#2?.bin, so a
    // single piece needs ranges from three files.
    TorrentSpec spec;
    spec.name = "web set";
    spec.announce = "";
    spec.pieceLength = 16384;
    spec.files = {{{"a b#1.bin"}, 10000},
                  {{"empty.txt"}, 0},
                  {{"one"}, 1},
                  {{"dir x", "c#2?.bin"}, 30000},
                  {{"tail.bin"}, 5000}};
    spec.seed = 5;
    return spec;
}

// The request path of each spanningSpec file in order: the torrent name as the folder, with
// spaces, '#' and '?' percent-encoded, since a bare '#' or '?' would end the path.
const std::vector<std::string> SpanningPaths = {"/web%20set/a%20b%231.bin", "/web%20set/empty.txt",
                                                "/web%20set/one", "/web%20set/dir%20x/c%232%3F.bin",
                                                "/web%20set/tail.bin"};

// Pairs paths with file contents by position; an empty path only adds an entry that no request can
// reach, which is how paddedSpec leaves pad files unserved.
Files servedFiles(const TorrentSpec& spec, const std::vector<std::string>& paths) {
    Files files;
    std::vector<std::string> contents = fileContents(spec);
    for (size_t i = 0; i < paths.size(); i++)
        files.byPath[paths[i]] = contents[i];
    return files;
}

// ---- An engine with one torrent, driven pass by pass ---------------------------------

class WebSeedTest : public ::testing::Test {
  protected:
    void load(const std::string& torrent, int chunkSelection = -1) {
        std::string path = folder / "test.torrent";
        writeFile(path, torrent);
        // Each test loads one torrent into a fresh engine, saving under the test's temporary
        // folder.
        engine = std::make_unique<peers::TestEngine>(path, folder.folder() + "save/");
        // A negative value keeps the engine's default picking; otherwise the mode is set before
        // the engine starts.
        if (chunkSelection >= 0) Base_SetChunkSelection(engine->base, chunkSelection);
        const BasePartOps* ops = nullptr;
        void* part = nullptr;
        // The web part holds the torrent's HTTP sources; its pointer is kept as the WebBase the
        // helpers below query.
        ASSERT_EQ(Base_GetPart(engine->base, BASE_PART_WEB, &ops, &part), 1);
        sources = (WebBase*)part;
    }
    void start() { engine->startManual(); }
    // Steps until `done` holds; false after `passes`.
    bool stepUntil(const std::function<bool()>& done, int passes = 20000) {
        // done is checked before each step and once more after the last, so a condition that
        // already holds costs no step.
        for (int i = 0; i < passes; i++) {
            if (done()) return true;
            engine->step();
        }
        return done();
    }
    bool downloads() {
        return stepUntil([&] { return engine->complete() != 0; });
    }
    std::vector<WebPeer*> peers() {
        std::vector<WebPeer*> found;
        WebBaseEntry* entry = nullptr;
        // First and Next return 0 once no entry is left, which ends the walk.
        for (int more = WebBase_First(sources, &entry); more;
             more = WebBase_Next(sources, entry, &entry)) {
            WebPeer* peer = nullptr;
            WebBase_GetPeer(sources, entry, &peer);
            found.push_back(peer);
        }
        return found;
    }
    WebPeer* only() {
        // Tests that use only() expect exactly one source; with none the expectation fails and
        // null is returned.
        std::vector<WebPeer*> all = peers();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? nullptr : all[0];
    }
    int state(WebPeer* peer) {
        // -1 stays if the getter writes nothing.
        int value = -1;
        WebPeer_GetState(peer, &value);
        return value;
    }
    WebPeerCounters counters(WebPeer* peer) {
        WebPeerCounters value = {};
        WebPeer_GetCounters(peer, &value);
        return value;
    }
    BaseTotals totals() {
        BaseTotals value = {};
        WebBase_GetTotals(sources, &value);
        return value;
    }
    void expectSaved(const TorrentSpec& spec, const std::string& folderName) {
        std::vector<std::string> contents = fileContents(spec);
        for (size_t i = 0; i < spec.files.size(); i++) {
            std::string path = folder.folder() + "save/" + folderName;
            for (size_t p = 0; p < spec.files[i].path.size(); p++)
                path += (p || !folderName.empty() ? "/" : "") + spec.files[i].path[p];
            EXPECT_EQ(readFile(path), contents[i]) << path;
        }
    }

    // Declared first, so it outlives the server and engine declared after it and still captures
    // their last lines.
    LogCapture log;
    fixture::TempFolder folder;
    std::unique_ptr<WebServer> server;
    std::unique_ptr<peers::TestEngine> engine;
    WebBase* sources = nullptr;

    void TearDown() override { stopAll(); }
    void stopAll() {
        // The engine goes first so its connections close and the server's workers, which serve
        // until their peer leaves, can be joined.
        engine.reset();
        server.reset();
    }
    // The handler may use the test's locals: the returned guard, declared after
    // them, stops the engine and the server before they go.
    struct Serving {
        WebSeedTest* test;
        ~Serving() { test->stopAll(); }
    };
    // nodiscard because a discarded guard would be destroyed at once and stop the engine and
    // server immediately.
    [[nodiscard]] Serving serve(Handler handler) {
        server = std::make_unique<WebServer>(std::move(handler));
        return Serving{this};
    }
};

// ---- Range requests --------------------------------------------------------------------

TEST_F(WebSeedTest, PiecesSpanningFilesArriveByRangeAndVerify) {
    TorrentSpec spec = spanningSpec();
    Files files = servedFiles(spec, SpanningPaths);
    // The handler captures `files` by reference; the guard, declared after it, stops the server
    // before `files` is destroyed.
    auto serving = serve([&](const HttpRequest& request, int) { return files.answer(request); });
    load(torrentWith(spec, {{"url-list", {server->url("/")}}}));
    start();
    ASSERT_TRUE(downloads()) << log.all();
    expectSaved(spec, "web set");

    std::vector<HttpRequest> requests = server->requests();
    for (const HttpRequest& request : requests) {
        // The empty file adds no bytes to any piece, so it must never be requested.
        EXPECT_NE(request.path, "/web%20set/empty.txt") << "a zero-length file has no range";
        // Even a server that honours ranges is only ever asked for spans, never a whole file.
        EXPECT_TRUE(request.hasRange()) << request.path;
    }
    // The one-byte file is asked for with its own range.
    auto one = std::find_if(requests.begin(), requests.end(),
                            [](const HttpRequest& r) { return r.path == "/web%20set/one"; });
    ASSERT_NE(one, requests.end());
    // The one-byte file is fetched on its own as a one-byte range.
    EXPECT_EQ(one->range, "bytes=0-0");
    // The log shows the source moving from the first file to "one", past the empty file between
    // them.
    EXPECT_TRUE(log.has("Switching boundary member from [a b#1.bin] to [one]"));
    EXPECT_EQ(counters(only()).PiecesCorrupt, 0);
    // The web part's confirmed bytes equal all 45001 bytes, so every piece came from this source.
    EXPECT_EQ(totals().Confirmed, (uint64_t)spec.total());
}

struct UrlCase {
    const char* label;
    const char* key;
    const char* urlPath;  // the URL in the torrent, after the server's address
    const char* expected; // the path requests go to
};

class WebSeedUrlTest : public WebSeedTest, public ::testing::WithParamInterface<UrlCase> {};

// The three rules in turn: a url-list URL naming a file is used as it stands; one ending in '/'
// gets the encoded file name appended; a "reliable" URL ending in '/' is treated the same way.
TEST_P(WebSeedUrlTest, SingleFileRequestsGoWhereTheRuleSays) {
    const UrlCase& c = GetParam();
    TorrentSpec spec = singleFile("single file.bin", 40000);
    // Only the expected path is served, so a request anywhere else gets 404 and the download
    // cannot finish.
    Files files = servedFiles(spec, {c.expected});
    auto serving = serve([&](const HttpRequest& request, int) { return files.answer(request); });
    load(torrentWith(spec, {{c.key, {server->url(c.urlPath)}}}));
    start();
    ASSERT_TRUE(downloads()) << log.all();
    for (const HttpRequest& request : server->requests())
        EXPECT_EQ(request.path, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, WebSeedUrlTest,
    ::testing::Values(UrlCase{"UrlListNamesTheFile", "url-list", "/files/data.bin",
                              "/files/data.bin"},
                      UrlCase{"UrlListFolder", "url-list", "/files/", "/files/single%20file.bin"},
                      UrlCase{"ReliableBase", "reliable", "/base/", "/base/single%20file.bin"}),
    [](const ::testing::TestParamInfo<UrlCase>& info) { return std::string(info.param.label); });

struct PartialCase {
    const char* label;
    std::vector<int> onDisk;      // blocks of piece 0 already written
    std::vector<int> outstanding; // blocks waiting in the picker's partial list, in this order
    std::vector<std::string> ranges;
};

class WebSeedPartialTest : public WebSeedTest, public ::testing::WithParamInterface<PartialCase> {};

// Piece 0 has four 16 KiB blocks; some are written to disk and the rest are queued in the picker's
// partial list before start. The source must ask only for the queued blocks, joining adjacent ones
// into one range.
TEST_P(WebSeedPartialTest, PartlyFetchedPieceAsksOnlyForItsOutstandingBlocks) {
    const PartialCase& c = GetParam();
    const int block = 16384;
    TorrentSpec spec;
    spec.name = "part.bin";
    spec.single = true;
    spec.announce = "";
    spec.pieceLength = 4 * block;
    spec.files = {{{"part.bin"}, 4 * block}};
    Files files = servedFiles(spec, {"/part.bin"});
    auto serving = serve([&](const HttpRequest& request, int) { return files.answer(request); });
    load(torrentWith(spec, {{"url-list", {server->url("/part.bin")}}}));
    std::vector<uint8_t> data = spec.content();
    Content* content = Base_GetContent(engine->base);
    for (int b : c.onDisk)
        ASSERT_EQ(Content_WriteBlock(content, data.data() + b * block, 0, b * block, block), 1);
    SliceQueue* partial = nullptr;
    // Blocks are queued straight into the picker's partial list, as if an earlier session had left
    // them outstanding.
    PiecePicker_GetPartialList(Base_GetPiecePicker(engine->base), &partial);
    for (int b : c.outstanding)
        ASSERT_EQ(SliceQueue_Add(partial, 0, b * block, block), 1);
    start();
    ASSERT_TRUE(downloads()) << log.all();
    std::vector<std::string> ranges;
    for (const HttpRequest& request : server->requests())
        ranges.push_back(request.range);
    // Requests are compared in the order the server received them.
    EXPECT_EQ(ranges, c.ranges);
    expectSaved(spec, "");
}

// LastThree: blocks 1 to 3 adjoin, so one range 16384-65535 covers them. WithGaps: blocks 3 and 1,
// queued in that order, are asked for as separate ranges, 16384-32767 and then 49152-65535.
INSTANTIATE_TEST_SUITE_P(
    Blocks, WebSeedPartialTest,
    ::testing::Values(PartialCase{"LastThree", {0}, {1, 2, 3}, {"bytes=16384-65535"}},
                      PartialCase{
                          "WithGaps", {0, 2}, {3, 1}, {"bytes=16384-32767", "bytes=49152-65535"}}),
    [](const ::testing::TestParamInfo<PartialCase>& info) {
        return std::string(info.param.label);
    });

// ---- Long ranges -------------------------------------------------------------------------

TEST_F(WebSeedTest, RunOfPiecesInOneRangeStopsAtAPieceAnotherSourceHolds) {
    // Ten pieces served under two paths with the same bytes, one of them answering late.
    TorrentSpec spec = singleFile("run.bin", 10 * 16384);
    Files files = servedFiles(spec, {"/slow/run.bin"});
    files.byPath["/fast/run.bin"] = files.byPath["/slow/run.bin"];
    // The slow server holds its answers until the fast one has asked.
    std::atomic<bool> release{false};
    auto serving = serve([&](const HttpRequest& request, int) {
        // Slow answers are held until `release`, polled every 2 ms, so the slow source's run stays
        // claimed while the fast one picks.
        while (request.path == "/slow/run.bin" && !release)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return files.answer(request);
    });
    // Declared after `serving`, so it is destroyed first and frees a held handler before the guard
    // joins the server.
    ReleaseAtEnd releaseAtEnd{release};
    // The source listed last asks first; it is given piece 5 ahead of order.
    load(torrentWith(
        spec, {{"url-list", {server->url("/fast/run.bin"), server->url("/slow/run.bin")}, true}}));
    // No range may cover more than eight pieces (131072 bytes).
    WebBase_SetRangeLimit(sources, 8 * 16384);
    ASSERT_EQ(PiecePicker_SetPriority(Base_GetPiecePicker(engine->base), 5), 1);
    start();
    auto asked = [&](const char* path) {
        std::vector<std::string> ranges;
        for (const HttpRequest& request : server->requests())
            if (request.path == path) ranges.push_back(request.range);
        return ranges;
    };
    // Waits until both sources have sent a request; the slow one is still unanswered, so both
    // ranges are fixed by now.
    ASSERT_TRUE(stepUntil([&] {
        return !asked("/fast/run.bin").empty() && !asked("/slow/run.bin").empty();
    })) << log.all();
    // Piece 5, then forward to the end and backward to the limit: pieces 2 to 9.
    EXPECT_EQ(asked("/slow/run.bin"), std::vector<std::string>{"bytes=32768-163839"});
    // The rest in one range, up to the pieces the slow source holds.
    EXPECT_EQ(asked("/fast/run.bin"), std::vector<std::string>{"bytes=0-32767"});
    release = true;
    ASSERT_TRUE(downloads()) << log.all();
    expectSaved(spec, "");
    // Two requests in all: each source fetched its share with one range.
    EXPECT_EQ(server->count(), 2);
    EXPECT_EQ(totals().Corrupt, 0u);
}

// Every answer closes the connection without announcing it. Each later request must reconnect
// without counting a failed request, and four one-piece ranges make four requests.
TEST_F(WebSeedTest, ServerClosingAKeptConnectionBetweenRequestsCostsNoFailure) {
    TorrentSpec spec = singleFile("closing.bin", 4 * 16384);
    Files files = servedFiles(spec, {"/closing.bin"});
    auto serving = serve([&](const HttpRequest& request, int) {
        HttpAnswer answer = files.answer(request);
        answer.close = true; // without saying so in the answer
        return answer;
    });
    load(torrentWith(spec, {{"url-list", {server->url("/closing.bin")}}}));
    // A limit of one piece per range turns four pieces into four requests.
    WebBase_SetRangeLimit(sources, 16384); // a request per piece
    start();
    ASSERT_TRUE(downloads()) << log.all();
    expectSaved(spec, "");
    EXPECT_EQ(counters(only()).FailedRequests, 0);
    EXPECT_EQ(server->count(), 4);
    EXPECT_GE(log.count("Kept connection closed by the server - connecting again"), 1);
}

// The server holds the second half of each answer until the next request has
// come: the source must send it ahead, on the same connection.
TEST_F(WebSeedTest, NextRangeGoesOutBeforeTheCurrentAnswerEnds) {
    // Checks that requests are sent ahead on one kept connection: the scripted server sends each
    // answer in two halves and reads the next request before sending the second half.
    TorrentSpec spec = singleFile("ahead.bin", 4 * 16384);
    const std::string body = servedFiles(spec, {"/ahead.bin"}).byPath["/ahead.bin"];
    http_test::ScriptedServer scripted;
    std::atomic<int> late{0};
    scripted.start([&](http_test::ScriptedServer& s) {
        Socket* peer = s.accept();
        std::string request = peer ? s.receive(peer) : "";
        size_t served = 0;
        while (!request.empty()) {
            // Adding 7 skips "Range: ", so parseRange gets a value starting at "bytes=".
            size_t at = request.find("Range: bytes="), first = 0, last = 0;
            if (at == std::string::npos) break;
            parseRange(request.substr(at + 7, request.find("\r\n", at) - at - 7), body.size(),
                       &first, &last);
            std::string answer = partial(body, first, last, body.size(), first).bytes;
            // half marks the split between the header plus the first half of the body and the
            // rest. For a 16384-byte range the last 8192 body bytes are held back.
            size_t half = answer.size() - (last - first + 1) / 2;
            served += last - first + 1;
            // Once the whole file has been served, no further request is awaited.
            bool more = served < body.size();
            http_test::ScriptedServer::send(peer, answer.substr(0, half));
            // An empty result means no next request arrived before the second half had to go out;
            // that request is then read afterwards and counted as late.
            std::string next = more ? s.receive(peer) : "";
            http_test::ScriptedServer::send(peer, answer.substr(half));
            if (more && next.empty()) {
                late++;
                next = s.receive(peer);
            }
            // The loop ends after the last answer or when no request followed, and the single
            // connection is then closed.
            request = more ? next : "";
        }
        http_test::ScriptedServer::close(&peer);
    });
    load(torrentWith(spec, {{"url-list", {scripted.url("/ahead.bin")}}}));
    WebBase_SetRangeLimit(sources, 16384); // a request per piece
    start();
    ASSERT_TRUE(downloads()) << log.all();
    EXPECT_EQ(counters(only()).FailedRequests, 0);
    // The engine is reset before join, so its connection closes and the scripted thread can
    // finish.
    engine.reset();
    scripted.join();
    expectSaved(spec, "");
    // One accepted connection carried all four requests.
    EXPECT_EQ(scripted.accepted, 1);
    EXPECT_EQ(scripted.requests.size(), 4u);
    EXPECT_EQ(late, 0) << "a request came only after the answer before it had ended";
}

// ---- Servers that ignore ranges -------------------------------------------------------

TEST_F(WebSeedTest, WholeFileAnswerTurnsSourceSequentialAndPlacesBytesByOffset) {
    // A server that ignores ranges and sends 200 with the whole file makes the source switch to
    // sequential picking. Random chunk selection is set first, so the switch shows in GetMode.
    TorrentSpec spec = spanningSpec();
    std::vector<std::string> contents = fileContents(spec);
    std::map<std::string, std::string> byPath;
    for (size_t i = 0; i < SpanningPaths.size(); i++)
        byPath[SpanningPaths[i]] = contents[i];
    auto serving = serve([&](const HttpRequest& request, int) {
        // Every request gets the whole file, or 404 for an unknown path, whatever its Range.
        auto found = byPath.find(request.path);
        return found == byPath.end() ? status(404) : whole(found->second);
    });
    load(torrentWith(spec, {{"url-list", {server->url("/")}}}), BASE_CHUNK_RANDOM);
    start();
    ASSERT_TRUE(downloads()) << log.all();
    expectSaved(spec, "web set");
    WebPeer* peer = only();
    int mode = -1;
    WebPeer_GetMode(peer, &mode);
    EXPECT_EQ(mode, PICKER_SEQUENTIAL);
    EXPECT_TRUE(log.has("Webserver appears to only support sequential reads - reconfiguring"));
    EXPECT_EQ(counters(peer).PiecesCorrupt, 0);
    // From the switch on, only whole files are asked for.
    std::vector<HttpRequest> requests = server->requests();
    // Only the first request may carry a Range: it was answered with a whole file, and all later
    // requests ask for whole files.
    for (size_t i = 1; i < requests.size(); i++)
        EXPECT_FALSE(requests[i].hasRange()) << i;
}

// One range over all 655360 bytes (40 pieces) answered with the whole body fills all 40 pieces
// from that one answer, none discarded or corrupt.
TEST_F(WebSeedTest, WholeFileAnswerToALongRangeServesEveryPiece) {
    TorrentSpec spec = singleFile("long.bin", 40 * 16384);
    Files files = servedFiles(spec, {"/long.bin"});
    const std::string body = files.byPath["/long.bin"];
    auto serving = serve([&](const HttpRequest&, int) { return whole(body); });
    load(torrentWith(spec, {{"url-list", {server->url("/long.bin")}}}));
    start();
    ASSERT_TRUE(downloads()) << log.all();
    expectSaved(spec, "");
    std::vector<HttpRequest> requests = server->requests();
    ASSERT_EQ(requests.size(), 1u) << "the one answer brought every piece";
    EXPECT_EQ(requests[0].range, "bytes=0-655359");
    WebPeerCounters c = counters(only());
    EXPECT_EQ(c.PiecesConfirmed, 40);
    EXPECT_EQ(c.PiecesCorrupt + c.PiecesDiscarded, 0);
}

TEST_F(WebSeedTest, WholeFileAnswerClosesTheOtherSources) {
    TorrentSpec spec = singleFile("two.bin", 8 * 16384);
    Files files = servedFiles(spec, {"/ranged/two.bin"});
    std::string body = files.byPath["/ranged/two.bin"];
    // The ranged server holds its answers until the other has switched.
    std::atomic<bool> switched{false};
    auto serving = serve([&](const HttpRequest& request, int) {
        // The whole-file source answers at once; the ranged one waits until the test has seen the
        // switch in the log.
        if (request.path == "/whole/two.bin") return whole(body);
        while (!switched)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return files.answer(request);
    });
    ReleaseAtEnd releaseAtEnd{switched};
    load(torrentWith(
        spec,
        {{"url-list", {server->url("/ranged/two.bin"), server->url("/whole/two.bin")}, true}}));
    // Single-piece ranges keep both sources busy with a request when the switch happens.
    WebBase_SetRangeLimit(sources, 16384); // both sources have pieces in flight
    start();
    ASSERT_TRUE(stepUntil([&] {
        return log.has("Webserver appears to only support sequential reads - reconfiguring");
    })) << log.all();
    switched = true;
    ASSERT_TRUE(downloads()) << log.all();
    expectSaved(spec, "");
    // Only the ranged source is closed for it; the other ends once nothing is left.
    EXPECT_EQ(log.count("Closing at [Webserver appears to only support sequential reads]"), 1);
}

// ---- Broken answers ---------------------------------------------------------------------

TEST_F(WebSeedTest, ShortBodyFailsThePieceAndTheDownloadGoesOn) {
    // The first answer claims 0-49151 but carries 100 fewer bytes, with a Content-Length that
    // matches what is sent. Pieces 0 and 1 arrive whole; piece 2 is short, counted corrupt once
    // (16384 bytes) and fetched by a second request, so three pieces confirm over two requests.
    TorrentSpec spec = singleFile("short.bin", 3 * 16384);
    Files files = servedFiles(spec, {"/short.bin"});
    const std::string& body = files.byPath["/short.bin"];
    auto serving = serve([&](const HttpRequest& request, int number) {
        size_t first, last;
        if (number == 1 && parseRange(request.range, body.size(), &first, &last)) {
            // The range asked for, with a body 100 bytes short of it.
            std::string part = body.substr(first, last - first + 1 - 100);
            return HttpAnswer{
                "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) +
                "-" + std::to_string(last) + "/" + std::to_string(body.size()) +
                "\r\nContent-Length: " + std::to_string(part.size()) + "\r\n\r\n" + part};
        }
        return files.answer(request);
    });
    load(torrentWith(spec, {{"url-list", {server->url("/short.bin")}}}));
    start();
    ASSERT_TRUE(downloads()) << log.all();
    expectSaved(spec, "");
    // One range for the three pieces: only the last, where the body stopped, fails.
    EXPECT_TRUE(log.has("Request size/delivered mismatch (49152:49052)"));
    WebPeerCounters c = counters(only());
    EXPECT_EQ(c.PiecesCorrupt, 1);
    EXPECT_EQ(totals().Corrupt, 16384u);
    EXPECT_EQ(c.PiecesConfirmed, 3);
    EXPECT_EQ(server->count(), 2);
}

// The first answer, covering both pieces, is cut 5000 bytes short and its connection closed. That
// counts one failed request, but piece 0 is already whole in the received bytes and is kept, so
// the second request asks only for piece 1.
TEST_F(WebSeedTest, CloseInMidBodyCountsAFailureAndFetchesAgain) {
    TorrentSpec spec = singleFile("cut.bin", 2 * 16384);
    Files files = servedFiles(spec, {"/cut.bin"});
    auto serving = serve([&](const HttpRequest& request, int number) {
        HttpAnswer answer = files.answer(request);
        if (number == 1) {
            answer.bytes.resize(answer.bytes.size() - 5000);
            answer.close = true;
        }
        return answer;
    });
    load(torrentWith(spec, {{"url-list", {server->url("/cut.bin")}}}));
    start();
    ASSERT_TRUE(downloads()) << log.all();
    expectSaved(spec, "");
    WebPeerCounters c = counters(only());
    EXPECT_EQ(c.FailedRequests, 1);
    // The success that follows resets the run of failures to 0, while FailedRequests keeps its
    // total.
    EXPECT_EQ(c.Failures, 0) << "a success clears the count of failures in a row";
    EXPECT_EQ(c.PiecesCorrupt, 0);
    // The first piece came in whole and stays; only the second is asked for again.
    ASSERT_EQ(server->count(), 2);
    EXPECT_EQ(server->requests()[1].range, "bytes=16384-32767");
}

// The first answer carries the other piece's bytes announced at that piece's offset, so its
// Content-Range differs from the range asked. Since nothing corrupt is counted, the answer is
// refused before its bytes reach a piece, and the download still completes.
TEST_F(WebSeedTest, RangeAnswerStartingElsewhereIsRefused) {
    TorrentSpec spec = singleFile("shift.bin", 2 * 16384);
    Files files = servedFiles(spec, {"/shift.bin"});
    const std::string& body = files.byPath["/shift.bin"];
    auto serving = serve([&](const HttpRequest& request, int number) {
        size_t first, last;
        if (number == 1 && parseRange(request.range, body.size(), &first, &last)) {
            // Bytes from one place announced as another's.
            size_t other = first == 0 ? 16384 : 0;
            return partial(body, other, other + last - first, body.size(), other);
        }
        return files.answer(request);
    });
    load(torrentWith(spec, {{"url-list", {server->url("/shift.bin")}}}));
    start();
    ASSERT_TRUE(downloads()) << log.all();
    expectSaved(spec, "");
    EXPECT_EQ(counters(only()).PiecesCorrupt, 0);
    EXPECT_EQ(totals().Corrupt, 0u);
}

// ---- Redirects ----------------------------------------------------------------------------

TEST_F(WebSeedTest, RedirectMovesLaterRequestsToTheNewServer) {
    // The old server answers every request with a 302 to the target server. Only the first request
    // goes to the old server, and the four single-piece requests reach the target.
    TorrentSpec spec = singleFile("moved file.bin", 4 * 16384);
    Files files = servedFiles(spec, {"/mirror/moved%20file.bin"});
    WebServer target([&](const HttpRequest& request, int) { return files.answer(request); });
    auto serving = serve([&](const HttpRequest& request, int) {
        // substr(5) drops "/old/", so "/old/moved%20file.bin" becomes the target's
        // "/mirror/moved%20file.bin".
        return status(302, "Location: " + target.url("/mirror/" + request.path.substr(5)) + "\r\n");
    });
    load(torrentWith(spec, {{"url-list", {server->url("/old/")}}}));
    WebBase_SetRangeLimit(sources, 16384); // a request per piece
    start();
    ASSERT_TRUE(downloads()) << log.all();
    expectSaved(spec, "");
    EXPECT_EQ(server->count(), 1) << "only the first request is redirected";
    EXPECT_EQ(target.count(), 4);
    engine.reset();
}

TEST_F(WebSeedTest, RedirectLoopEndsAndCountsAsFailure) {
    TorrentSpec spec = singleFile("loop.bin", 16384);
    // Location alternates between /loopA and /loopB, so no request can ever end in content.
    auto serving = serve([&](const HttpRequest& request, int) {
        return status(302, std::string("Location: ") +
                               (request.path == "/loopA" ? "/loopB" : "/loopA") + "\r\n");
    });
    load(torrentWith(spec, {{"url-list", {server->url("/loop.bin")}}}));
    start();
    WebPeer* peer = nullptr;
    ASSERT_TRUE(stepUntil([&] {
        peer = peers().empty() ? nullptr : peers()[0];
        return peer && state(peer) == WEBPEER_FAILURE;
    })) << log.all();
    // Each request follows at most the hop limit, then fails; four in a row pause the source.
    EXPECT_GE(server->count(), WEBPEER_MAX_FAILURES + 1);
    EXPECT_LE(server->count(), (WEBPEER_MAX_FAILURES + 1) * (WEBPEER_REDIRECT_LIMIT + 1));
    double delay = 0;
    WebPeer_GetRetryDelay(peer, &delay);
    // After the failures the source waits the failed-retry delay before trying again.
    EXPECT_EQ(delay, (double)WEBPEER_FAILED_RETRY_SECONDS);
}

// ---- Failures and waits ---------------------------------------------------------------------

TEST_F(WebSeedTest, NotFoundFailsFourTimesThenWaitsAnHour) {
    // The engine reads this clock, so the hour's wait passes only when the test advances it.
    FakeClock clock(1000000);
    TorrentSpec spec = singleFile("missing.bin", 16384);
    auto serving = serve([&](const HttpRequest&, int) { return status(404); });
    load(torrentWith(spec, {{"url-list", {server->url("/missing.bin")}}}));
    start();
    WebPeer* peer = nullptr;
    ASSERT_TRUE(stepUntil([&] {
        peer = peers().empty() ? nullptr : peers()[0];
        // Four 404 answers in a row put the source into the failure state.
        return peer && state(peer) == WEBPEER_FAILURE && server->count() == 4;
    })) << log.all();
    EXPECT_TRUE(log.has("Reliable server returned failure"));
    EXPECT_TRUE(log.has("Failed to contact reliable source ("));
    // No new request while the hour runs.
    clock.advance(3600 * 1000);
    engine->step(50);
    EXPECT_EQ(state(peer), WEBPEER_FAILURE);
    EXPECT_EQ(server->count(), 4);
    // Past it, the source contacts the server again.
    clock.advance(2000);
    // The wait is over, so the source asks the server again.
    ASSERT_TRUE(stepUntil([&] { return server->count() > 4; }, 2000));
}

TEST_F(WebSeedTest, SourceWithoutPiecesWaitsThirtySecondsWhileBytesAreMissing) {
    FakeClock clock(5000000);
    TorrentSpec spec = singleFile("busy.bin", 16384);
    // The server holds the one piece's request unanswered, so a second source finds no piece.
    std::atomic<bool> release{false};
    Files files = servedFiles(spec, {"/busy.bin"});
    // The query keeps the second URL distinct while it serves the same bytes.
    files.byPath["/busy.bin?2"] = files.byPath["/busy.bin"];
    // Every request is held, so the first source keeps the only piece and the second finds nothing
    // to fetch.
    auto serving = serve([&](const HttpRequest& request, int) {
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return files.answer(request);
    });
    ReleaseAtEnd releaseAtEnd{release};
    load(torrentWith(spec,
                     {{"url-list", {server->url("/busy.bin"), server->url("/busy.bin?2")}, true}}));
    start();
    WebPeer* idle = nullptr;
    ASSERT_TRUE(stepUntil(
        [&] {
            for (WebPeer* peer : peers())
                if (state(peer) == WEBPEER_FAILURE) idle = peer;
            return idle != nullptr;
        },
        5000))
        << log.all();
    double delay = 0;
    WebPeer_GetRetryDelay(idle, &delay);
    // A source that found no piece waits the shorter empty-retry delay, not the failure delay.
    EXPECT_EQ(delay, (double)WEBPEER_EMPTY_RETRY_SECONDS);
    const char* again = "Closing at [Unable to get next piece]";
    int closes = log.count(again);
    // At 29 seconds the source has not been tried again; past 31 it has, shown by another "Unable
    // to get next piece" close.
    clock.advance(29 * 1000);
    engine->step(20);
    EXPECT_EQ(state(idle), WEBPEER_FAILURE);
    EXPECT_EQ(log.count(again), closes);
    clock.advance(2 * 1000);
    engine->step(3);
    EXPECT_GT(log.count(again), closes) << "contacted again after the wait";
    // Releasing the server lets the held request finish the download.
    release = true;
    ASSERT_TRUE(downloads());
}

// ---- Files of a multi-file torrent ------------------------------------------------------

// Files aligned to pieces by pad files, as today's makers write them.
TorrentSpec paddedSpec() {
    // a.bin's 20000 bytes plus a 12768-byte pad make 32768, so b.bin starts at piece 2. c.bin's
    // 16284 plus a 100-byte pad make 16384, so d.bin starts at piece 6. The "p" field marks a pad
    // file.
    TorrentSpec spec;
    spec.name = "padded";
    spec.announce = "";
    spec.pieceLength = 16384;
    spec.files = {{{"a.bin"}, 20000},          {{".pad", "12768"}, 12768, "p"},
                  {{"b.bin"}, 3 * 16384},      {{"c.bin"}, 16384 - 100},
                  {{".pad", "100"}, 100, "p"}, {{"d.bin"}, 2 * 16384}};
    spec.seed = 9;
    return spec;
}

TEST_F(WebSeedTest, PadFilesAreNeverAskedForNorWritten) {
    TorrentSpec spec = paddedSpec();
    // Pad files get empty paths, so nothing is served for them.
    Files files = servedFiles(
        spec, {"/padded/a.bin", "", "/padded/b.bin", "/padded/c.bin", "", "/padded/d.bin"});
    auto serving = serve([&](const HttpRequest& request, int) { return files.answer(request); });
    load(torrentWith(spec, {{"url-list", {server->url("/")}}}));
    start();
    ASSERT_TRUE(downloads()) << log.all();
    std::vector<std::string> contents = fileContents(spec);
    // Only the four real files are compared, and the tree listing shows that no pad file was
    // written.
    for (size_t i : {0, 2, 3, 5})
        EXPECT_EQ(readFile(folder.folder() + "save/padded/" + spec.files[i].path[0]), contents[i])
            << i;
    EXPECT_EQ(fixture::tree(folder.folder() + "save/padded"),
              (std::vector<std::string>{"a.bin", "b.bin", "c.bin", "d.bin"}));
    for (const HttpRequest& request : server->requests())
        EXPECT_EQ(request.path.find(".pad"), std::string::npos) << request.path;
    EXPECT_EQ(counters(only()).FailedRequests, 0);
    EXPECT_EQ(totals().Corrupt, 0u);
}

// A file the server does not have waits an hour, as a single-file source
// would, while the other files come.
TEST_F(WebSeedTest, OneRefusedFileWaitsWhileTheOtherFilesDownload) {
    // missing.bin (pieces 3 and 4) is served under another path, so requests for it get 404 while
    // first.bin (pieces 0-2) and last.bin (pieces 5-7) download.
    FakeClock clock(1000000);
    TorrentSpec spec;
    spec.name = "set";
    spec.announce = "";
    spec.pieceLength = 16384;
    spec.files = {
        {{"first.bin"}, 3 * 16384}, {{"missing.bin"}, 2 * 16384}, {{"last.bin"}, 3 * 16384}};
    Files files = servedFiles(spec, {"/set/first.bin", "/set/nowhere", "/set/last.bin"});
    auto serving = serve([&](const HttpRequest& request, int) { return files.answer(request); });
    load(torrentWith(spec, {{"url-list", {server->url("/")}}}));
    // One piece per request means the missing file is asked for often, so its failures add up
    // quickly.
    WebBase_SetRangeLimit(sources, 16384); // a request per piece: the missing file comes up often
    start();
    BitField* have = nullptr;
    Content_GetHave(Base_GetContent(engine->base), &have);
    auto othersDone = [&] {
        for (int piece : {0, 1, 2, 5, 6, 7})
            if (!BitField_Get(have, piece)) return false;
        return true;
    };
    auto missingAsked = [&] {
        int count = 0;
        for (const HttpRequest& request : server->requests())
            count += request.path == "/set/missing.bin";
        return count;
    };
    ASSERT_TRUE(stepUntil(othersDone)) << log.all();
    // After the other files are done, 200 more passes show that no further request goes out for
    // missing.bin during its wait.
    engine->step(200);
    // Failures on missing.bin stop after WEBPEER_MAX_FAILURES + 1 requests, and the file then
    // waits its hour.
    EXPECT_EQ(missingAsked(), WEBPEER_MAX_FAILURES + 1);
    EXPECT_TRUE(
        log.has("Reliable source refuses [missing.bin] (404) - asking again in 3600 seconds"));
    // Neither piece of missing.bin is held.
    EXPECT_EQ(BitField_Get(have, 3) || BitField_Get(have, 4), 0);
    // After the hour the file is asked for again.
    clock.advance(3601 * 1000);
    ASSERT_TRUE(stepUntil([&] { return missingAsked() > WEBPEER_MAX_FAILURES + 1; }, 3000))
        << log.all();
}

// ---- The set of sources ----------------------------------------------------------------------

TEST_F(WebSeedTest, SourcesAreCappedAndSwitchedOnTheEngineThread) {
    // Twelve URLs are listed but none is ever served; the test only counts sources and their
    // states.
    TorrentSpec spec = singleFile("many.bin", 16384);
    std::vector<std::string> urls;
    for (int i = 0; i < 12; i++)
        urls.push_back("http://127.0.0.1:9/source" + std::to_string(i) + "/");
    load(torrentWith(spec, {{"url-list", urls, true}}));
    URLList* reliables = nullptr;
    Content_GetReliables(Base_GetContent(engine->base), &reliables);
    int listed = 0;
    URLList_GetCount(reliables, &listed);
    EXPECT_EQ(listed, 12);

    Base_SetRunning(engine->base, 1);
    // SetRunning alone does not enable the sources; that happens on the next engine step.
    EXPECT_EQ(WebBase_IsEnabled(sources), 0) << "nothing happens off the engine thread";
    engine->step();
    EXPECT_EQ(WebBase_IsEnabled(sources), 1);
    int active = 0;
    WebBase_GetActiveCount(sources, &active);
    // Only WEBBASE_MAX_SOURCES of the twelve become active sources, and reaching the limit is
    // logged.
    EXPECT_EQ(active, WEBBASE_MAX_SOURCES);
    EXPECT_TRUE(log.has("Reliable source limit reached"));

    // Disabling also waits for later steps; then every source is in WEBPEER_CLOSE.
    Base_SetWebPeerEnable(engine->base, 0);
    EXPECT_EQ(WebBase_IsEnabled(sources), 1);
    engine->step(3);
    EXPECT_EQ(WebBase_IsEnabled(sources), 0);
    for (WebPeer* peer : peers())
        EXPECT_EQ(state(peer), WEBPEER_CLOSE);
    char letters[WEBBASE_STATE_LINE + 8];
    ASSERT_EQ(WebBase_GetStateLetters(sources, letters, sizeof letters), 1);
    // One " D" per active source: eight entries.
    EXPECT_STREQ(letters, " D D D D D D D D");
    ASSERT_EQ(WebBase_LogStates(sources), 1);
    EXPECT_TRUE(log.has("Web = D:   0/   0      [  8    : D D D D D D D D]")) << log.all();
}

// AddAvailability adds the number of active sources (two here) to a per-piece counter capped at
// 250. saturated is 1 only when the sum passes 250 and is clipped: 248 becomes 250 with 0, 249
// becomes 250 with 1, and 250 or 255 stay unchanged with 0.
TEST_F(WebSeedTest, AvailabilityAddsActiveSourcesAndSaturates) {
    TorrentSpec spec;
    spec.name = "avail.bin";
    spec.single = true;
    spec.announce = "";
    spec.files = {{{"avail.bin"}, 100}};
    load(torrentWith(spec, {{"url-list", {"http://127.0.0.1:9/a", "http://127.0.0.1:9/b"}, true}}));
    Base_SetRunning(engine->base, 1);
    engine->step();
    struct Case {
        uint8_t before, after;
        int saturated;
    } cases[] = {{0, 2, 0},     {100, 102, 0}, {248, 250, 0},
                 {249, 250, 1}, {250, 250, 0}, {255, 255, 0}};
    for (const Case& c : cases) {
        uint8_t count = c.before;
        int saturated = -1;
        ASSERT_EQ(WebBase_AddAvailability(sources, 0, &count, 1, &saturated), 1);
        EXPECT_EQ(count, c.after) << (int)c.before;
        EXPECT_EQ(saturated, c.saturated) << (int)c.before;
    }
}

// ---- The "url-list" key -----------------------------------------------------------------------

struct UrlListCase {
    const char* label;
    bool single;
    bool asList;
    std::vector<std::string> urls;
    std::vector<int> rules; // of the kept URLs, in order
};

class UrlListTest : public ::testing::TestWithParam<UrlListCase> {};

// Loads only the content, with no engine running, and reads the rule value of each kept reliable
// URL in list order.
TEST_P(UrlListTest, KeptUrlsAndTheirRules) {
    const UrlListCase& c = GetParam();
    fixture::TempFolder folder;
    TorrentSpec spec;
    spec.name = "n";
    spec.single = c.single;
    spec.announce = "";
    // A single-file torrent's file is named after the torrent; a multi-file one gets a different
    // file name.
    spec.files = {{{c.single ? "n" : "x"}, 10}};
    fixture::Engine engine;
    Content* content =
        fixture::loadContent(engine, folder / "t.torrent",
                             torrentWith(spec, {{"url-list", c.urls, c.asList}}), folder.folder());
    ASSERT_NE(content, nullptr);
    URLList* list = nullptr;
    Content_GetReliables(content, &list);
    std::vector<int> rules;
    URLListEntry* entry = nullptr;
    for (int more = URLList_GetFirst(list, &entry); more;
         more = URLList_GetNext(list, entry, &entry)) {
        int rule = -1;
        URLList_GetCounter(list, entry, &rule);
        rules.push_back(rule);
    }
    EXPECT_EQ(rules, c.rules);
    // The torrent's shape is checked too, since the same URL takes a different rule in a
    // single-file torrent than in a multi-file one.
    EXPECT_EQ(Content_IsMultiFile(content), c.single ? 0 : 1);
    Content_Delete(&content);
}

// A single-file URL without a trailing slash names the file itself, and one with a slash names a
// folder; a multi-file URL names a folder with or without the slash. From the four-URL list only
// two are kept, and the last of those ends in '/' and takes the folder rule.
INSTANTIATE_TEST_SUITE_P(
    Keys, UrlListTest,
    ::testing::Values(
        UrlListCase{"SingleFileItself", true, false, {"http://h/f.bin"}, {CONTENT_RELIABLE_FILE}},
        UrlListCase{"SingleFolder", true, false, {"http://h/d/"}, {CONTENT_RELIABLE_NAMED}},
        UrlListCase{"MultiWithoutSlash", false, false, {"http://h/d"}, {CONTENT_RELIABLE_NAMED}},
        UrlListCase{"ListSkipsOtherSchemes",
                    true,
                    true,
                    {"ftp://h/f", "http://h/a", "https://h/b", "HTTP://h/c/"},
                    {CONTENT_RELIABLE_FILE, CONTENT_RELIABLE_NAMED}}),
    [](const ::testing::TestParamInfo<UrlListCase>& info) {
        return std::string(info.param.label);
    });

} // namespace
