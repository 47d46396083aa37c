// The HTTP client against a real web server: nginx, started by the test on a
// free port of 127.0.0.1 with its configuration, pid file, logs and temporary
// files inside the test's own folder, and stopped by it.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "net/webget.h"
#include "runtime/thread.h"
#include "runtime/vela-core.h"
#include "tests/interop/processes.h"
#include "tests/support/log_capture.h"

namespace fs = std::filesystem;

namespace {

// The body nginx must serve for small.txt, and the redirect targets' expected body.
const char SmallText[] = "small file served by nginx\n";
// Over 8 MiB, large enough that a streamed download takes several callbacks and exceeds the 1 MiB
// body limit set later.
const size_t LargeSize = 8 * 1024 * 1024 + 123;
const size_t RangeSize = 1000;

std::string fileBytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = (char)(generator() & 0xFF);
    return bytes;
}

// The server and the files it serves, in a folder of their own.
class Nginx {
  public:
    // Writes every served file before the server starts, so each test finds them in place.
    bool start() {
        fs::path html = folder / "html";
        fs::create_directories(html / "cookie");
        fs::create_directories(html / "nokeep");
        writeFile(html / "small.txt", SmallText);
        writeFile(html / "cookie" / "set.txt", "cookie set\n");
        writeFile(html / "large.bin", fileBytes(LargeSize, 7));
        writeFile(html / "range.bin", fileBytes(RangeSize, 11));
        return server.start(folder.path(), html, Locations);
    }
    std::string url(const std::string& path) const { return server.url(path); }
    std::string errorLog() const { return server.errorLog(); }

  private:
    static const char Locations[];
    interop::TempFolder folder{"tarn-nginx-"};
    interop::Nginx server;
};

// Extra server directives: two single redirects, a two-step loop, a self-redirect, pages that echo
// the connection serial with its request count (one of them with keep-alive off), a cookie echo,
// and a folder whose responses set a cookie.
const char Nginx::Locations[] =
    "    location = /r301 { return 301 /small.txt; }\n"
    "    location = /r302 { return 302 /small.txt; }\n"
    "    location = /loopA { return 302 /loopB; }\n"
    "    location = /loopB { return 302 /loopA; }\n"
    "    location = /self { return 302 /self; }\n"
    "    location = /connection { default_type text/plain;\n"
    "      return 200 \"$connection $connection_requests\"; }\n"
    "    location = /nokeep/connection { keepalive_timeout 0; default_type text/plain;\n"
    "      return 200 \"$connection $connection_requests\"; }\n"
    "    location = /cookie-echo { default_type text/plain;\n"
    "      return 200 \"[$http_cookie]\"; }\n"
    "    location /cookie/ { add_header Set-Cookie \"session=abc123; Path=/\"; }\n";

// Shared by every test of the suite, so nginx starts once. It is null when start failed.
Nginx* nginx = nullptr;

class WebGetNginx : public testing::Test {
  protected:
    // The object is made even when nginx is missing; SetUp then fails on the missing program
    // before it is used. A failed start deletes it, so SetUp fails with "did not start".
    static void SetUpTestSuite() {
        nginx = new Nginx;
        if (!fs::exists(interop::Nginx::Program)) return;
        if (!nginx->start()) {
            delete nginx;
            nginx = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete nginx;
        nginx = nullptr;
    }

    // Each test gets a fresh client with one attempt, no retry delay and a timeout of 10, so a
    // failure shows at once.
    void SetUp() override {
        // A missing or failing nginx is a failure, never a skip.
        ASSERT_TRUE(fs::exists(interop::Nginx::Program))
            << interop::Nginx::Program << " is not installed (scripts/deps)";
        ASSERT_NE(nginx, nullptr) << "nginx did not start";
        WebGet_Create(&webget);
        WebGet_SetAttempts(webget, 1);
        WebGet_SetRetryDelay(webget, 0);
        WebGet_SetTimeout(webget, 10);
    }
    void TearDown() override {
        if (webget) WebGet_Destroy(&webget);
    }

    // Runs one blocking request. The result is -1 if WebGet_Process leaves success unset.
    int get(const std::string& path) {
        EXPECT_EQ(WebGet_SetURL(webget, nginx->url(path).c_str()), 1);
        int success = -1;
        WebGet_Process(webget, &success);
        return success;
    }
    int status() {
        int value = 0;
        WebGet_GetStatus(webget, &value);
        return value;
    }
    std::string body() {
        const uint8_t* data;
        uint64_t length;
        WebGet_GetBody(webget, &data, &length);
        return std::string((const char*)data, (size_t)length);
    }
    // An empty string when the header is absent; the value must fit 512 bytes.
    std::string header(const char* name) {
        char value[512];
        return WebGet_GetHeader(webget, name, value, sizeof value) ? value : "";
    }

    WebGet* webget = nullptr;
};

TEST_F(WebGetNginx, RangesAnswerWithPartialContent) {
    std::string whole = fileBytes(RangeSize, 11);
    struct Case {
        uint64_t first, last;
        std::string expected;
        const char* contentRange;
    } cases[] = {
        {100, 199, whole.substr(100, 100), "bytes 100-199/1000"},
        {990, 0, whole.substr(990), "bytes 990-999/1000"},
        {0, 9, whole.substr(0, 10), "bytes 0-9/1000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contentRange);
        // A last of 0 asks for everything from first to the end: 990 to 0 gives bytes 990 to 999.
        // A last of 9 is taken as given, as the third case shows.
        WebGet_SetRange(webget, c.first, c.last);
        ASSERT_EQ(get("/range.bin"), 1);
        EXPECT_EQ(status(), 206);
        EXPECT_EQ(header("Content-Range"), c.contentRange);
        EXPECT_EQ(WebGet_RangesHonoured(webget), 1);
        EXPECT_EQ(body(), c.expected);
    }
    // No range is set for this request, so the range of the last case must not carry over.
    ASSERT_EQ(get("/range.bin"), 1); // no range: the whole file
    EXPECT_EQ(status(), 200);
    EXPECT_EQ(WebGet_RangesHonoured(webget), 0);
    EXPECT_EQ(header("Accept-Ranges"), "bytes");
    EXPECT_EQ(body(), whole);
}

TEST_F(WebGetNginx, RedirectsAreFollowedAndLoopsEnd) {
    for (const char* path : {"/r301", "/r302"}) {
        SCOPED_TRACE(path);
        ASSERT_EQ(get(path), 1);
        EXPECT_EQ(status(), 200);
        EXPECT_EQ(body(), SmallText);
        char url[WEBGET_URL_SIZE];
        WebGet_GetURL(webget, url, sizeof url);
        EXPECT_EQ(std::string(url), nginx->url("/small.txt"));
    }
    LogCapture log(LogCapture::KeepOutputs);
    // loopA and loopB redirect to each other, so the chain ends at the redirect limit with the
    // last 302 as status.
    EXPECT_EQ(get("/loopA"), 0);
    EXPECT_EQ(status(), 302);
    EXPECT_EQ(log.printsWith("HTTP Redirect limit of 10 reached"), 1);
    // The self-redirect is caught as a loop on its URL, not by the limit.
    EXPECT_EQ(get("/self"), 0);
    EXPECT_EQ(status(), 302);
    EXPECT_EQ(log.printsWith("HTTP Redirect loop detected [" + nginx->url("/self") + "]"), 1);
}

TEST_F(WebGetNginx, CookiesSetByTheServerComeBack) {
    ASSERT_EQ(get("/cookie-echo"), 1);
    EXPECT_EQ(body(), "[]");
    ASSERT_EQ(get("/cookie/set.txt"), 1);
    EXPECT_EQ(header("Set-Cookie"), "session=abc123; Path=/");
    int count = 0;
    WebGet_GetCookieCount(webget, &count);
    EXPECT_EQ(count, 1);
    // Only the name and value come back; the Path attribute is not sent.
    ASSERT_EQ(get("/cookie-echo"), 1);
    EXPECT_EQ(body(), "[session=abc123]");
}

// The connection serial and the request count on it, as nginx sees them.
std::pair<std::string, int> connectionOf(const std::string& text) {
    // Splits text such as "5 2" into serial "5" and request count 2.
    size_t space = text.find(' ');
    return {text.substr(0, space), std::stoi(text.substr(space + 1))};
}

TEST_F(WebGetNginx, KeepAliveOnAndOff) {
    WebGet_SetPersistent(webget, 1);
    ASSERT_EQ(get("/connection"), 1);
    auto first = connectionOf(body());
    ASSERT_EQ(get("/connection"), 1);
    auto second = connectionOf(body());
    EXPECT_EQ(second.first, first.first);
    // Same serial and one more request shows the connection was reused.
    EXPECT_EQ(second.second, first.second + 1);
    ASSERT_EQ(get("/small.txt"), 1);
    EXPECT_EQ(body(), SmallText);

    ASSERT_EQ(get("/nokeep/connection"), 1);
    EXPECT_EQ(header("Connection"), "close");
    auto closing = connectionOf(body());
    // nginx answers this one with "Connection: close", so the next request must open a new
    // connection, whose request count starts at 1.
    EXPECT_EQ(closing.first, first.first); // still the kept connection, closed after this
    ASSERT_EQ(get("/connection"), 1);
    auto fresh = connectionOf(body());
    EXPECT_NE(fresh.first, first.first);
    EXPECT_EQ(fresh.second, 1);

    WebGet_SetPersistent(webget, 0); // a 1.1 request without keep-alive
    ASSERT_EQ(get("/connection"), 1);
    auto plain = connectionOf(body());
    ASSERT_EQ(get("/connection"), 1);
    EXPECT_NE(connectionOf(body()).first, plain.first);
}

struct Streamed {
    std::string bytes;
    int calls = 0;
};

// Appends each chunk and reports it as accepted through both *ok and the return value.
int stream(WebGet*, void* context, uint8_t* data, int length, int* ok) {
    Streamed* streamed = (Streamed*)context;
    streamed->bytes.append((const char*)data, (size_t)length);
    streamed->calls++;
    *ok = 1;
    return 1;
}

TEST_F(WebGetNginx, LargeFileInMemoryAndStreamed) {
    std::string expected = fileBytes(LargeSize, 7);
    ASSERT_EQ(get("/large.bin"), 1);
    EXPECT_TRUE(body() == expected) << "body of " << body().size() << " bytes differs";

    Streamed streamed;
    WebGet_SetDataCallback(webget, stream, &streamed);
    WebGet_SetPersistent(webget, 1);
    ASSERT_EQ(get("/large.bin"), 1);
    EXPECT_TRUE(streamed.bytes == expected) << streamed.bytes.size() << " bytes streamed";
    // More than one call shows the body came in chunks, not as one block.
    EXPECT_GT(streamed.calls, 1);
    EXPECT_EQ(body(), ""); // nothing kept

    // With no callback the body is kept in memory again, and 1 MiB is below LargeSize, so the
    // fetch fails with a size status.
    WebGet_SetBodyLimit(webget, 1024 * 1024);
    WebGet_SetDataCallback(webget, nullptr, nullptr);
    EXPECT_EQ(get("/large.bin"), 0);
    EXPECT_EQ(status(), WEBGET_STATUS_SIZE);
}

TEST_F(WebGetNginx, NonBlockingStepsAndHead) {
    WebGet_SetBlocking(webget, 0);
    ASSERT_EQ(WebGet_SetURL(webget, nginx->url("/small.txt").c_str()), 1);
    int success = -1, steps = 0;
    // In non-blocking mode WebGet_Process returns 1 while work remains. The loop is capped at
    // 100000 steps, and more than 3 steps show it returned before it had finished.
    while (WebGet_Process(webget, &success) == 1 && steps < 100000) {
        steps++;
        Thread_Sleep(1);
    }
    EXPECT_EQ(success, 1);
    EXPECT_GT(steps, 3);
    EXPECT_EQ(body(), SmallText);

    WebGet_SetBlocking(webget, 1);
    WebGet_SetMethod(webget, WEBGET_METHOD_HEAD);
    ASSERT_EQ(get("/large.bin"), 1);
    // HEAD reports the full length but carries no body.
    EXPECT_EQ(header("Content-Length"), std::to_string(LargeSize));
    EXPECT_EQ(body(), "");
    WebGet_SetMethod(webget, WEBGET_METHOD_GET);
    EXPECT_EQ(get("/missing.txt"), 0);
    EXPECT_EQ(status(), 404);
}

} // namespace
