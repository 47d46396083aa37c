// The HTTP client against a real web server: nginx, started by the test on a
// free port of 127.0.0.1 with its configuration, pid file, logs and temporary
// files inside the test's own folder, and stopped by it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "net/socket.h"
#include "net/webget.h"
#include "runtime/thread.h"
#include "runtime/vela-core.h"
#include "tests/runtime/print_capture.h"

namespace fs = std::filesystem;

namespace {

const uint8_t Loopback[4] = {127, 0, 0, 1};
const char NginxProgram[] = "/usr/sbin/nginx";
const char SmallText[] = "small file served by nginx\n";
const size_t LargeSize = 8 * 1024 * 1024 + 123;
const size_t RangeSize = 1000;

std::string fileBytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = (char)(generator() & 0xFF);
    return bytes;
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A port of 127.0.0.1 that was free a moment ago.
int freePort() {
    Socket* probe;
    Socket_Create(&probe);
    Socket_Open(probe, SOCKET_PROTOCOL_TCP);
    Socket_Bind(probe, Loopback, 0);
    uint8_t address[4];
    int port = 0;
    Socket_GetLocalAddress(probe, address, &port);
    Socket_Destroy(&probe);
    return port;
}

bool accepting(int port) {
    Socket* probe;
    Socket_Create(&probe);
    Socket_Open(probe, SOCKET_PROTOCOL_TCP);
    Socket_SetTimeouts(probe, 500, 500, 500);
    bool connected = Socket_Connect(probe, Loopback, port) == 1;
    Socket_Destroy(&probe);
    return connected;
}

class Nginx {
  public:
    bool start() {
        std::random_device random;
        folder = fs::temp_directory_path() / ("tarn-nginx-" + std::to_string(random()));
        fs::create_directories(folder / "html" / "cookie");
        fs::create_directories(folder / "html" / "nokeep");
        fs::create_directories(folder / "logs");
        fs::create_directories(folder / "temp");
        writeFile(folder / "html" / "small.txt", SmallText);
        writeFile(folder / "html" / "cookie" / "set.txt", "cookie set\n");
        writeFile(folder / "html" / "large.bin", fileBytes(LargeSize, 7));
        writeFile(folder / "html" / "range.bin", fileBytes(RangeSize, 11));
        for (int tries = 0; tries < 5; tries++) {
            port = freePort();
            writeConfiguration();
            if (std::system(command("").c_str()) != 0) continue;
            for (int wait = 0; wait < 100 && !accepting(port); wait++)
                Thread_Sleep(50);
            if (accepting(port)) return true;
            stop();
        }
        return false;
    }

    void stop() {
        if (!fs::exists(folder / "nginx.pid")) return;
        std::system(command(" -s stop").c_str());
        for (int wait = 0; wait < 100 && fs::exists(folder / "nginx.pid"); wait++)
            Thread_Sleep(50);
    }

    ~Nginx() {
        stop();
        std::error_code ignored;
        if (!folder.empty()) fs::remove_all(folder, ignored);
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    std::string errorLog() const { return readFile(folder / "logs" / "error.log"); }

    fs::path folder;
    int port = 0;

  private:
    std::string command(const std::string& signal) const {
        std::string f = folder.string();
        return std::string(NginxProgram) + " -p " + f + "/ -c " + f + "/nginx.conf -e " + f +
               "/logs/error.log" + signal + " >>" + f + "/logs/start.log 2>&1";
    }

    void writeConfiguration() const {
        std::string f = folder.string();
        std::string p = std::to_string(port);
        std::string text =
            "daemon on;\n"
            "master_process off;\n" // one process, running as the current user
            "pid " +
            f +
            "/nginx.pid;\n"
            "error_log " +
            f +
            "/logs/error.log;\n"
            "events { worker_connections 64; }\n"
            "http {\n"
            "  access_log " +
            f +
            "/logs/access.log;\n"
            "  client_body_temp_path " +
            f +
            "/temp/body;\n"
            "  proxy_temp_path " +
            f +
            "/temp/proxy;\n"
            "  fastcgi_temp_path " +
            f +
            "/temp/fastcgi;\n"
            "  uwsgi_temp_path " +
            f +
            "/temp/uwsgi;\n"
            "  scgi_temp_path " +
            f +
            "/temp/scgi;\n"
            "  default_type application/octet-stream;\n"
            "  keepalive_timeout 30;\n"
            "  server {\n"
            "    listen 127.0.0.1:" +
            p +
            ";\n"
            "    root " +
            f +
            "/html;\n"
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
            "    location /cookie/ { add_header Set-Cookie \"session=abc123; Path=/\"; }\n"
            "  }\n"
            "}\n";
        writeFile(folder / "nginx.conf", text);
    }
};

Nginx* nginx = nullptr;

class WebGetNginx : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        nginx = new Nginx;
        if (!fs::exists(NginxProgram)) return;
        if (!nginx->start()) {
            delete nginx;
            nginx = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete nginx;
        nginx = nullptr;
    }

    void SetUp() override {
        // A missing or failing nginx is a failure, never a skip.
        ASSERT_TRUE(fs::exists(NginxProgram)) << NginxProgram << " is not installed (scripts/deps)";
        ASSERT_NE(nginx, nullptr) << "nginx did not start";
        WebGet_Create(&webget);
        WebGet_SetAttempts(webget, 1);
        WebGet_SetRetryDelay(webget, 0);
        WebGet_SetTimeout(webget, 10);
    }
    void TearDown() override {
        if (webget) WebGet_Destroy(&webget);
    }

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
        WebGet_SetRange(webget, c.first, c.last);
        ASSERT_EQ(get("/range.bin"), 1);
        EXPECT_EQ(status(), 206);
        EXPECT_EQ(header("Content-Range"), c.contentRange);
        EXPECT_EQ(WebGet_RangesHonoured(webget), 1);
        EXPECT_EQ(body(), c.expected);
    }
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
    PrintCapture log;
    EXPECT_EQ(get("/loopA"), 0);
    EXPECT_EQ(status(), 302);
    EXPECT_EQ(log.count("HTTP Redirect limit of 10 reached"), 1);
    EXPECT_EQ(get("/self"), 0);
    EXPECT_EQ(status(), 302);
    EXPECT_EQ(log.count("HTTP Redirect loop detected [" + nginx->url("/self") + "]"), 1);
}

TEST_F(WebGetNginx, CookiesSetByTheServerComeBack) {
    ASSERT_EQ(get("/cookie-echo"), 1);
    EXPECT_EQ(body(), "[]");
    ASSERT_EQ(get("/cookie/set.txt"), 1);
    EXPECT_EQ(header("Set-Cookie"), "session=abc123; Path=/");
    int count = 0;
    WebGet_GetCookieCount(webget, &count);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(get("/cookie-echo"), 1);
    EXPECT_EQ(body(), "[session=abc123]");
}

// The connection serial and the request count on it, as nginx sees them.
std::pair<std::string, int> connectionOf(const std::string& text) {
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
    EXPECT_EQ(second.second, first.second + 1);
    ASSERT_EQ(get("/small.txt"), 1);
    EXPECT_EQ(body(), SmallText);

    ASSERT_EQ(get("/nokeep/connection"), 1);
    EXPECT_EQ(header("Connection"), "close");
    auto closing = connectionOf(body());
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
    EXPECT_GT(streamed.calls, 1);
    EXPECT_EQ(body(), ""); // nothing kept

    WebGet_SetBodyLimit(webget, 1024 * 1024);
    WebGet_SetDataCallback(webget, nullptr, nullptr);
    EXPECT_EQ(get("/large.bin"), 0);
    EXPECT_EQ(status(), WEBGET_STATUS_SIZE);
}

TEST_F(WebGetNginx, NonBlockingStepsAndHead) {
    WebGet_SetBlocking(webget, 0);
    ASSERT_EQ(WebGet_SetURL(webget, nginx->url("/small.txt").c_str()), 1);
    int success = -1, steps = 0;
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
    EXPECT_EQ(header("Content-Length"), std::to_string(LargeSize));
    EXPECT_EQ(body(), "");
    WebGet_SetMethod(webget, WEBGET_METHOD_GET);
    EXPECT_EQ(get("/missing.txt"), 0);
    EXPECT_EQ(status(), 404);
}

} // namespace
