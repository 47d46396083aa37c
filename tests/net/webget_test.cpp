/*
 * Drives the WebGet HTTP client against ScriptedServer, a local server that answers connections
 * with scripted bytes and records the requests it got, so each test checks both what was sent and
 * what the client made of the answer. Most tests run a whole request with client.get. Others set a
 * URL, step the client phase by phase, and send the answer in pieces to show that parsing resumes
 * across reads. One handle carries cookies, the Referer, a kept-alive socket and extra headers
 * from one request to the next, while a range, a 303 method change and separate post data apply to
 * one request only. Failures are read back through the status code and through lines caught by
 * LogCapture.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "net/socket.h"
#include "net/webget.h"
#include "platform/socket.h"
#include "runtime/thread.h"
#include "runtime/vela-core.h"
#include "tests/net/http_server.h"
#include "tests/support/log_capture.h"

using namespace http_test;

namespace {

// The Content-Length always matches the body. extra must be whole header lines, each ending in
// CRLF, and goes before the closing "Connection: close".
std::string okResponse(const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
           "Connection: close\r\n\r\n" + body;
}

// The request's header lines, without the request line.
std::vector<std::string> headerLines(const std::string& request) {
    // Only CRLF line ends are split. Parsing starts after the first CRLF, which skips the request
    // line, and stops at the blank line or when no further CRLF is found.
    std::vector<std::string> lines;
    size_t start = request.find("\r\n") + 2;
    for (;;) {
        size_t end = request.find("\r\n", start);
        if (end == std::string::npos || end == start) break;
        lines.push_back(request.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

std::string requestLine(const std::string& request) {
    return request.substr(0, request.find("\r\n"));
}

// Needs an exact whole-line match, so order and spacing inside the line count.
bool hasLine(const std::string& request, const std::string& line) {
    for (const std::string& l : headerLines(request))
        if (l == line) return true;
    return false;
}

// Matches "name:" at the start of a line, case-sensitively. "Range" therefore does not match
// "Accept-Ranges".
bool hasHeader(const std::string& request, const std::string& name) {
    for (const std::string& l : headerLines(request))
        if (l.compare(0, name.size() + 1, name + ":") == 0) return true;
    return false;
}

// ---- Text helpers ----------------------------------------------------------------------

TEST(WebGetEscape, QueryEncoding) {
    // Letters, digits and "*-.@_" pass through, a space becomes '+', and every other byte becomes
    // '%' and two upper-case hex digits. Embedded zero bytes are escaped too, because the length
    // is passed rather than found.
    struct Case {
        std::string input;
        const char* expected;
    } cases[] = {
        {"AZaz09*-.@_", "AZaz09*-.@_"},
        {"a b", "a+b"},
        {"a&b=c/d?", "a%26b%3Dc%2Fd%3F"},
        {std::string("\x00\xff\x12", 3), "%00%FF%12"},
        {"", ""},
    };
    for (const Case& c : cases) {
        char out[64];
        ASSERT_EQ(WebGet_Escape(c.input.data(), (int)c.input.size(), out, sizeof out), 1);
        EXPECT_STREQ(out, c.expected);
    }
    // Twenty 0xAB bytes escape to 20 × 3 = 60 characters. With the terminator that needs 61 bytes,
    // so 60 bytes fail and give an empty string.
    uint8_t hash[20];
    memset(hash, 0xAB, sizeof hash);
    char exact[61], small[60];
    EXPECT_EQ(WebGet_Escape(hash, 20, exact, sizeof exact), 1);
    EXPECT_EQ(strlen(exact), 60u);
    EXPECT_EQ(WebGet_Escape(hash, 20, small, sizeof small), 0);
    EXPECT_STREQ(small, "");
}

// Spaces become "%20" throughout. Backslashes become '/' only before the '?'; in the query they
// stay.
TEST(WebGetEscape, SpacesAndBackslashes) {
    struct Case {
        const char* input;
        const char* expected;
    } cases[] = {
        {"http://h.test/a b/c d.bin", "http://h.test/a%20b/c%20d.bin"},
        {"http://h.test\\dir\\f.bin?x=\\y z", "http://h.test/dir/f.bin?x=\\y%20z"},
        {"plain", "plain"},
    };
    for (const Case& c : cases) {
        char out[128];
        ASSERT_EQ(WebGet_EscapeSpaces(c.input, out, sizeof out), 1);
        EXPECT_STREQ(out, c.expected);
    }
    // "a b c d e" grows to 17 characters with "%20", well past 8 bytes, so the call returns 0.
    char small[8];
    EXPECT_EQ(WebGet_EscapeSpaces("a b c d e", small, sizeof small), 0);
}

TEST(WebGetAttribute, FindsByNameWithoutCase) {
    // Only the client's handle is used here; no request is made.
    Client client;
    // Attributes are separated by ';', whitespace and empty items are skipped, and names compare
    // without case. "b" does not match "ab", so names must match whole. A bare "flag" is found
    // with an empty value, and a miss still leaves value empty.
    struct Case {
        const char* list;
        const char* name;
        int found;
        const char* value;
    } cases[] = {
        {"max-age=1800", "max-age", 1, "1800"}, {"no-cache; MAX-AGE=60;x=1", "max-age", 1, "60"},
        {"  ;; a=1; b=2", "b", 1, "2"},         {"a=1; ab=2", "b", 0, ""},
        {"flag; a=1", "flag", 1, ""},           {"", "a", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        char value[32];
        EXPECT_EQ(WebGet_FindAttribute(client.webget, c.list, c.name, value, sizeof value),
                  c.found);
        EXPECT_STREQ(value, c.value);
    }
}

TEST(WebGetPhaseName, NamesEveryPhase) {
    // Phases 0 to 13 have names. Index 14 and any negative phase give "Unknown".
    const char* names[] = {"Unknown",  "Queued",  "Startup", "Reset", "Lookup",
                           "Connect",  "Request", "Header",  "Body",  "Retry",
                           "Evaluate", "Cleanup", "Done",    "Idle",  "Unknown"};
    for (int phase = 0; phase <= 14; phase++)
        EXPECT_STREQ(WebGet_PhaseName(phase), names[phase]);
    EXPECT_STREQ(WebGet_PhaseName(-3), "Unknown");
}

// ---- Parsing a header given by the caller --------------------------------------------------

// A few common answers and an unknown code, not a copy of the whole table.
TEST(WebGetParseHeader, StatusTexts) {
    // ParseHeader works on text the caller gives it, so the client needs no connection. Only the
    // code picks the status text; the reason phrase the server sent ("Whatever") is ignored.
    Client client;
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {200, "OK"},
        {206, "Partial content"},
        {302, "Moved temporarily"},
        {404, "Object not found"},
        {503, "Service unavailable"},
        {418, "Internal server error 418"},
    };
    for (const Case& c : cases) {
        std::string header = "HTTP/1.0 " + std::to_string(c.code) + " Whatever\r\n\r\n";
        ASSERT_EQ(WebGet_ParseHeader(client.webget, header.data(), (int64_t)header.size()), 1);
        EXPECT_EQ(client.status(), c.code);
        char text[64];
        WebGet_GetStatusText(client.webget, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
}

TEST(WebGetParseHeader, FieldsAtLineStartsWithoutCase) {
    Client client;
    // Fields are found only at the start of a line: "X-Content-Length" does not answer for
    // Content-Length, and "Length" finds nothing. Spaces after the colon are skipped, a tab ends
    // the value, and lines after the blank line are not header fields.
    std::string header = "HTTP/1.1 200 OK\r\n"
                         "X-Content-Length: 99\r\n"
                         "content-length:   42\r\n"
                         "Location: http://h.test/x\tjunk\r\n"
                         "Empty:\r\n"
                         "Cache-Control: max-age=120\r\n"
                         "\r\n"
                         "Late: not a header\r\n";
    ASSERT_EQ(WebGet_ParseHeader(client.webget, header.data(), (int64_t)header.size()), 1);
    EXPECT_EQ(client.status(), 200);
    EXPECT_EQ(client.header("Content-Length"), "42");
    EXPECT_EQ(client.header("LOCATION"), "http://h.test/x");
    EXPECT_EQ(client.header("Empty"), "");
    EXPECT_EQ(client.header("Length"), "");
    EXPECT_EQ(client.header("Late"), "");
    uint64_t length;
    int known;
    WebGet_GetContentLength(client.webget, &length, &known);
    EXPECT_EQ(known, 1);
    EXPECT_EQ(length, 42u);
    // "max-age=120" and its terminator need 12 bytes, so a 4-byte buffer returns 0.
    char small[4];
    EXPECT_EQ(WebGet_GetHeader(client.webget, "Cache-Control", small, sizeof small), 0);
}

TEST(WebGetParseHeader, EndsAtTheFirstBlankLineOfEitherForm) {
    Client client;
    // The header ends at the first "\n\n" here, so "B: 2" after it counts as body even though a
    // CRLF blank line follows.
    std::string lf = "HTTP/1.1 404 Nope\nA: 1\n\nB: 2\r\n\r\n";
    ASSERT_EQ(WebGet_ParseHeader(client.webget, lf.data(), (int64_t)lf.size()), 1);
    EXPECT_EQ(client.status(), 404);
    EXPECT_EQ(client.header("A"), "1");
    EXPECT_EQ(client.header("B"), "");

    LogCapture log(LogCapture::KeepOutputs);
    // Without a blank line the header is incomplete. The log line quotes the byte count given, 31
    // here.
    std::string open = "HTTP/1.1 200 OK\r\nA: 1\r\n";
    EXPECT_EQ(WebGet_ParseHeader(client.webget, open.data(), (int64_t)open.size()), 0);
    EXPECT_EQ(log.printsWith("Unable to find termination to header (" +
                             std::to_string(open.size()) + ")"),
              1);
}

// ---- Requests against a scripted server ------------------------------------------------------

TEST(WebGetRequest, GetSendsTheBuiltInHeaderInOrder) {
    ScriptedServer server;
    server.answerEach({okResponse("hello")});
    Client client;
    std::string url = server.url("/dir/file%20name.txt?q=1");
    ASSERT_EQ(client.get(url.substr(7)), 1); // without a scheme: http://
    server.join();
    EXPECT_EQ(client.body(), "hello");
    EXPECT_EQ(client.status(), 200);
    char text[WEBGET_URL_SIZE];
    WebGet_GetURL(client.webget, text, sizeof text);
    EXPECT_EQ(std::string(text), url);
    WebGet_GetFileName(client.webget, text, sizeof text);
    EXPECT_STREQ(text, "file name.txt");
    ASSERT_EQ(server.requests.size(), 1u);
    const std::string& request = server.requests[0];
    EXPECT_EQ(requestLine(request), "GET /dir/file%20name.txt?q=1 HTTP/1.0");
    // The built-in header lines go out in this fixed order, and a plain request uses HTTP/1.0 with
    // "Connection: close".
    std::vector<std::string> expected = {
        "Accept: */*",
        "Accept-Language: en-us",
        "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)",
        "Host: 127.0.0.1:" + std::to_string(server.port),
        "Connection: close",
        "Pragma: no-cache",
    };
    EXPECT_EQ(headerLines(request), expected);
}

// The answer is cut at every byte from 1 to size - 1. The client reads the first part before the
// rest is sent, so the header and body parsing must pick up where they stopped.
TEST(WebGetRequest, ResponseSplitAtEveryPositionIsFound) {
    const std::string bodyText = "0123456789";
    const std::string headers[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-A: b\r\n\r\n",
        "HTTP/1.1 200 OK\nContent-Length: 10\nX-A: b\n\n",
    };
    for (const std::string& header : headers) {
        std::string response = header + bodyText;
        for (size_t split = 1; split < response.size(); split++) {
            // "HTTP/1.1 200 OK" is 15 characters, so index 15 is '\r' in the CRLF header and '\n'
            // in the LF one.
            SCOPED_TRACE(std::to_string(split) + (header[15] == '\r' ? " CRLF" : " LF"));
            ScriptedServer server;
            Client client(0);
            ASSERT_EQ(WebGet_SetURL(client.webget, server.url("/f").c_str()), 1);
            client.stepUntil(WEBGET_PHASE_HEADER);
            Socket* peer = server.accept();
            ASSERT_NE(peer, nullptr);
            server.receive(peer);
            ScriptedServer::send(peer, response.substr(0, split));
            ASSERT_TRUE(client.readable(WaitMs));
            client.drain();
            ScriptedServer::send(peer, response.substr(split));
            EXPECT_EQ(client.finish(), 1);
            EXPECT_EQ(client.body(), bodyText);
            EXPECT_EQ(client.header("X-A"), "b");
            ScriptedServer::close(&peer);
        }
    }
}

struct Collected {
    std::string bytes;
};

// Data callback that stores every delivered byte and reports each piece as accepted.
int collect(WebGet*, void* context, uint8_t* data, int length, int* ok) {
    ((Collected*)context)->bytes.append((const char*)data, (size_t)length);
    *ok = 1;
    return 1;
}

TEST(WebGetChunked, SizeLinesSplitAtEveryPosition) {
    const std::string header = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                               "Content-Length: 3\r\n\r\n"; // chunking wins over a length
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    // Chunk sizes are hex: "1A" is 26, the length of letters. "0" ends the chunks and the last
    // blank line ends the trailer.
    const std::string chunks = "5\r\nHello\r\n1A\r\n" + letters + "\r\n0\r\n\r\n";
    // With a data callback the decoded bytes go to collected. Without one they are kept in the
    // client's body, and both must give the same text.
    for (int callback = 0; callback <= 1; callback++) {
        for (size_t split = 1; split < chunks.size(); split++) {
            SCOPED_TRACE(std::to_string(split) + (callback ? " callback" : " kept"));
            ScriptedServer server;
            Client client(0);
            Collected collected;
            if (callback) WebGet_SetDataCallback(client.webget, collect, &collected);
            ASSERT_EQ(WebGet_SetURL(client.webget, server.url("/c").c_str()), 1);
            client.stepUntil(WEBGET_PHASE_HEADER);
            Socket* peer = server.accept();
            ASSERT_NE(peer, nullptr);
            server.receive(peer);
            // The header and the two halves of the chunked body arrive as separate reads. Once
            // drain returns 0, the pieces still left are not sent.
            for (const std::string& piece :
                 {header, chunks.substr(0, split), chunks.substr(split)}) {
                ScriptedServer::send(peer, piece);
                ASSERT_TRUE(client.readable(WaitMs));
                if (!client.drain()) break;
            }
            EXPECT_EQ(client.finish(), 1);
            EXPECT_EQ(callback ? collected.bytes : client.body(), "Hello" + letters);
            ScriptedServer::close(&peer);
        }
    }
}

TEST(WebGetChunked, FramingErrorsEndTheRequest) {
    // Each body breaks the chunk framing in a different way. All must end the request with the
    // chunked status and one log line.
    const char* bodies[] = {
        "000000000005\r\nHello\r\n0\r\n\r\n", // size line longer than allowed
        "zz\r\nHello\r\n0\r\n\r\n",           // no digits
        "5\r\nHelloXX0\r\n\r\n",              // chunk data not followed by its line end
        "5\nHello\r\n0\r\n\r\n",              // a line end of another form
    };
    for (const char* chunked : bodies) {
        SCOPED_TRACE(chunked);
        ScriptedServer server;
        server.answerEach(
            {std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + chunked});
        Client client;
        LogCapture log(LogCapture::KeepOutputs);
        EXPECT_EQ(client.get(server.url("/c")), 0);
        EXPECT_EQ(client.status(), WEBGET_STATUS_CHUNKED);
        EXPECT_EQ(log.printsWith("Excessive chunked site"), 1);
        server.join();
    }
}

TEST(WebGetBody, BytesBeyondTheLengthAreNotDelivered) {
    ScriptedServer server;
    // Ten body bytes follow a Content-Length of 4, and only the first four are delivered.
    server.answerEach({"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n0123456789"});
    Client client;
    EXPECT_EQ(client.get(server.url("/x")), 1);
    EXPECT_EQ(client.body(), "0123");
}

TEST(WebGetBody, EmptyAndHeadAnswersSucceed) {
    // None of these answers carries body bytes to wait for except the HTTP/1.0 one, which has no
    // length and is read until the server closes.
    struct Case {
        int method;
        std::string response;
    } cases[] = {
        {WEBGET_METHOD_GET, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {WEBGET_METHOD_GET, "HTTP/1.1 204 No Content\r\n\r\n"},
        {WEBGET_METHOD_HEAD, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"},
        {WEBGET_METHOD_GET, "HTTP/1.0 200 OK\r\n\r\nuntil the end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.response);
        ScriptedServer server;
        bool untilClose = c.response.find("until") != std::string::npos;
        bool clientClosed = false;
        server.start([&](ScriptedServer& s) {
            Socket* peer = s.accept();
            s.receive(peer);
            ScriptedServer::send(peer, c.response);
            // Otherwise the connection stays open: the client must end without more bytes.
            if (!untilClose) clientClosed = ScriptedServer::closedByClient(peer, WaitMs);
            ScriptedServer::close(&peer);
        });
        Client client;
        WebGet_SetMethod(client.webget, c.method);
        EXPECT_EQ(client.get(server.url("/e")), 1);
        server.join();
        // substr(0, 4) includes the space after "GET" so both methods compare on four characters.
        EXPECT_EQ(requestLine(server.requests[0]).substr(0, 4),
                  c.method == WEBGET_METHOD_HEAD ? "HEAD" : "GET ");
        EXPECT_EQ(client.body(), untilClose ? "until the end" : "");
        EXPECT_EQ(clientClosed, !untilClose);
    }
}

TEST(WebGetBody, InterimAnswersAreSkipped) {
    ScriptedServer server;
    // The 100 answer and the final answer arrive in one stream; the client must read past the
    // first header to the second.
    server.answerEach({"HTTP/1.1 100 Continue\r\n\r\n" + okResponse("after")});
    Client client;
    EXPECT_EQ(client.get(server.url("/i")), 1);
    EXPECT_EQ(client.status(), 200);
    EXPECT_EQ(client.body(), "after");
}

TEST(WebGetBody, ServerClosingEarlyFails) {
    // Each answer stops early: inside the body, inside a chunk, before the blank line that ends
    // the chunks, inside a trailer, and inside the header. All report a reset.
    const char* responses[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nHel",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nHello\r\n0\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nHello\r\n0\r\nX-Sum: 1\r\n",
        "HTTP/1.1 200 OK\r\nContent-Le",
    };
    for (const char* response : responses) {
        SCOPED_TRACE(response);
        ScriptedServer server;
        server.answerEach({response});
        Client client;
        EXPECT_EQ(client.get(server.url("/x")), 0);
        EXPECT_EQ(client.status(), WEBGET_STATUS_RESET);
        server.join();
    }
}

TEST(WebGetRetry, ClosedBeforeTheHeaderRetriesAtOnce) {
    ScriptedServer server;
    // The first connection closes after a bare status line, so no header is complete. The second
    // connection gives the answer.
    server.answerEach({"HTTP/1.1 200", okResponse("second")});
    Client client;
    WebGet_SetAttempts(client.webget, 2);
    WebGet_SetTimeout(client.webget, 60); // a retry that waited for the time-out would hang here
    EXPECT_EQ(client.get(server.url("/r")), 1);
    server.join();
    EXPECT_EQ(client.body(), "second");
    EXPECT_EQ(server.accepted, 2);
}

TEST(WebGetRetry, RefusedConnectUsesUpTheAttempts) {
    int port;
    {
        // The server is destroyed at the end of this block, which leaves a port nobody listens on.
        ScriptedServer closed; // bound and closed again: nobody listens there
        port = closed.port;
    }
    Client client;
    WebGet_SetAttempts(client.webget, 3);
    LogCapture log(LogCapture::KeepOutputs);
    // Each of the three attempts fails to connect and logs both lines once.
    EXPECT_EQ(client.get("http://127.0.0.1:" + std::to_string(port) + "/"), 0);
    EXPECT_EQ(client.status(), WEBGET_STATUS_RESET);
    EXPECT_EQ(log.printsWith("Unable to connect ["), 3);
    EXPECT_EQ(log.printsWith("Failed on connect callback for URL"), 3);
}

TEST(WebGetRetry, SilentServerTimesOut) {
    ScriptedServer server;
    // The server reads the request and never answers, waiting for the client to close once its
    // time-out has passed.
    server.start([](ScriptedServer& s) {
        Socket* peer = s.accept();
        s.receive(peer);
        ScriptedServer::closedByClient(peer, WaitMs);
        ScriptedServer::close(&peer);
    });
    Client client;
    WebGet_SetTimeout(client.webget, 1);
    LogCapture log(LogCapture::KeepOutputs);
    EXPECT_EQ(client.get(server.url("/slow")), 0);
    EXPECT_EQ(client.status(), WEBGET_STATUS_RESET);
    EXPECT_EQ(log.printsWith("WebGet timeout on socket IO for request"), 1);
}

TEST(WebGetRetry, OnlyHttpIsFetched) {
    Client client;
    WebGet_SetAttempts(client.webget, 2);
    LogCapture log(LogCapture::KeepOutputs);
    // The https URL is refused on each of the two attempts and logged each time, ending with the
    // transport status.
    EXPECT_EQ(client.get("https://127.0.0.1:1/"), 0);
    EXPECT_EQ(client.status(), WEBGET_STATUS_TRANSPORT);
    EXPECT_EQ(log.printsWith("Unsupported transport type 'https://127.0.0.1:1/'"), 2);
}

// ---- Ranges ----------------------------------------------------------------------------------

TEST(WebGetRange, PartialAnswersAndWholeAnswers) {
    ScriptedServer server;
    // The four answers serve four requests in turn: a byte range, a whole answer to a range
    // request, then two plain answers.
    server.answerEach({
        "HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\nContent-Range: bytes 10-13/100"
        "\r\nContent-Length: 4\r\n\r\nabcd",
        okResponse("0123456789ABCDEFGHIJ", "Accept-Ranges: bytes\r\n"),
        okResponse("plain"),
        okResponse("open"),
    });
    Client client;
    WebGet_SetVerbose(client.webget, 1);
    LogCapture log(LogCapture::KeepOutputs);

    // A 206 with a matching Content-Range counts as honoured, and the body is just the four bytes
    // sent.
    WebGet_SetRange(client.webget, 10, 13);
    EXPECT_EQ(client.get(server.url("/r")), 1);
    EXPECT_EQ(WebGet_RangesHonoured(client.webget), 1);
    EXPECT_EQ(client.body(), "abcd");

    // A 200 to a range request is taken whole from offset 0, and the verbose log names the
    // mismatch.
    WebGet_SetRange(client.webget, 10, 19);
    EXPECT_EQ(client.get(server.url("/r")), 1);
    EXPECT_EQ(WebGet_RangesHonoured(client.webget), 0);
    EXPECT_EQ(client.body(), "0123456789ABCDEFGHIJ");
    EXPECT_EQ(log.printsWith("Byterange mismatch 200:[10-19] - starting from 0"), 1);

    EXPECT_EQ(client.get(server.url("/r")), 1); // the range was for one request only

    // An end of 0 asks for everything from the start, and is sent as "bytes=7-".
    WebGet_SetRange(client.webget, 7, 0);
    EXPECT_EQ(client.get(server.url("/r")), 1);
    server.join();
    ASSERT_EQ(server.requests.size(), 4u);
    EXPECT_TRUE(hasLine(server.requests[0], "Range: bytes=10-13"));
    EXPECT_TRUE(hasLine(server.requests[1], "Range: bytes=10-19"));
    EXPECT_FALSE(hasHeader(server.requests[2], "Range"));
    EXPECT_TRUE(hasLine(server.requests[3], "Range: bytes=7-"));
}

TEST(WebGetRange, AByteRangeAloneShowsItHonouredAndMustStartRight) {
    ScriptedServer server;
    // Neither answer has Accept-Ranges; Content-Range alone marks the range as honoured.
    std::string partial = "HTTP/1.1 206 Partial Content\r\nContent-Length: 4\r\nContent-Range: ";
    server.answerEach(
        {partial + "bytes 10-13/100\r\n\r\nabcd", partial + "bytes 0-3/100\r\n\r\nwxyz"});
    Client client;
    WebGet_SetRange(client.webget, 10, 13);
    EXPECT_EQ(client.get(server.url("/r")), 1);
    EXPECT_EQ(WebGet_RangesHonoured(client.webget), 1);
    WebGet_SetRange(client.webget, 10, 13);
    LogCapture log(LogCapture::KeepOutputs);
    // A partial answer whose range starts at 0 instead of the 10 asked for is refused with the
    // range status.
    EXPECT_EQ(client.get(server.url("/r")), 0);
    EXPECT_EQ(client.status(), WEBGET_STATUS_RANGE);
    EXPECT_EQ(log.printsWith("Byte range answer starts at 0 instead of 10"), 1);
}

// ---- Redirects -------------------------------------------------------------------------------

std::string redirectTo(const std::string& location, int status = 302) {
    // Every redirect carries an empty body, so the client can move on as soon as the header ends.
    return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
           "\r\nContent-Length: 0\r\n\r\n";
}

TEST(WebGetRedirect, LocationFormsAndNoAttemptUsed) {
    struct Case {
        std::string location;
        std::string finalPath;
    } cases[] = {
        {"/other/place.txt", "/other/place.txt"},
        {"sibling.txt", "/dir/sibling.txt"},
        {"../up.txt", "/up.txt"},
        {"with space.txt", "/dir/with+space.txt"},
        {"absolute", "/abs.txt"}, // replaced below by a full URL
    };
    for (Case& c : cases) {
        ScriptedServer server;
        // The absolute form needs the server's port, known only once the server exists.
        if (c.location == "absolute") c.location = server.url("/abs.txt");
        SCOPED_TRACE(c.location);
        server.answerEach({redirectTo(c.location, 301), okResponse("moved")});
        Client client; // one attempt: the redirect must not use it up
        EXPECT_EQ(client.get(server.url("/dir/start.txt")), 1);
        server.join();
        EXPECT_EQ(client.body(), "moved");
        char url[WEBGET_URL_SIZE];
        WebGet_GetURL(client.webget, url, sizeof url);
        EXPECT_EQ(std::string(url), server.url(c.finalPath));
        ASSERT_EQ(server.requests.size(), 2u);
        EXPECT_EQ(requestLine(server.requests[1]), "GET " + c.finalPath + " HTTP/1.0");
    }
}

// The codes servers send, with the method the next hop uses: a 303 reads the
// new place (a HEAD stays a HEAD), the rest repeat the request, body and all.
TEST(WebGetRedirect, EveryCodeAndTheMethodOfTheNextHop) {
    const char payload[] = "k=v";
    struct Case {
        int status;
        int method;
        const char* nextMethod;
        bool bodyAgain;
        const char* target; // where the redirect points
    } cases[] = {
        {301, WEBGET_METHOD_GET, "GET", false, "/moved"},
        {302, WEBGET_METHOD_POST, "POST", true, "/moved"},
        {303, WEBGET_METHOD_GET, "GET", false, "/moved"},
        {303, WEBGET_METHOD_POST, "GET", false, "/moved"},
        {303, WEBGET_METHOD_POST, "GET", false, "/start"}, // same place, read now: no loop
        {303, WEBGET_METHOD_HEAD, "HEAD", false, "/moved"},
        {307, WEBGET_METHOD_GET, "GET", false, "/moved"},
        {307, WEBGET_METHOD_POST, "POST", true, "/moved"},
        {308, WEBGET_METHOD_POST, "POST", true, "/moved"},
        {308, WEBGET_METHOD_HEAD, "HEAD", false, "/moved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(c.method) + " " + c.target);
        ScriptedServer server;
        server.answerEach({redirectTo(server.url(c.target), c.status), okResponse("done")});
        Client client; // one attempt: the redirect must not use it up
        WebGet_SetMethod(client.webget, c.method);
        if (c.method == WEBGET_METHOD_POST)
            WebGet_SetPostData(client.webget, payload, (int)strlen(payload));
        EXPECT_EQ(client.get(server.url("/start")), 1);
        server.join();
        EXPECT_EQ(client.status(), 200);
        ASSERT_EQ(server.requests.size(), 2u);
        EXPECT_EQ(requestLine(server.requests[1]),
                  std::string(c.nextMethod) + " " + c.target + " HTTP/1.0");
        const std::string& hop = server.requests[1];
        // The body of the second request is whatever follows its blank line. It must be the post
        // payload exactly when the method repeats with its body.
        EXPECT_EQ(hop.substr(hop.find("\r\n\r\n") + 4), c.bodyAgain ? payload : "");
        EXPECT_EQ(hasLine(hop, "Content-Length: 3"), c.bodyAgain);
    }
}

TEST(WebGetRedirect, SeeOtherChangesOnlyThatRequest) {
    ScriptedServer server;
    // The 303 turns the POST into a GET for that hop only. The next call posts again, with its
    // query moved into the body, as the last three bytes show.
    server.answerEach(
        {redirectTo(server.url("/result"), 303), okResponse("read"), okResponse("2")});
    Client client;
    WebGet_SetMethod(client.webget, WEBGET_METHOD_POST);
    EXPECT_EQ(client.get(server.url("/form?a=b")), 1);
    EXPECT_EQ(client.get(server.url("/form?c=d")), 1);
    server.join();
    ASSERT_EQ(server.requests.size(), 3u);
    EXPECT_EQ(requestLine(server.requests[1]), "GET /result HTTP/1.0");
    EXPECT_EQ(requestLine(server.requests[2]), "POST /form HTTP/1.0");
    EXPECT_EQ(server.requests[2].substr(server.requests[2].size() - 3), "c=d");
}

TEST(WebGetRedirect, LoopsEnd) {
    {
        ScriptedServer server;
        // Every request to "/same" is sent back to "/same"; the loop is found after one answer,
        // and the status stays 302.
        server.answerEach({redirectTo(server.url("/same"))});
        Client client;
        LogCapture log(LogCapture::KeepOutputs);
        EXPECT_EQ(client.get(server.url("/same")), 0);
        EXPECT_EQ(client.status(), 302);
        EXPECT_EQ(log.printsWith("HTTP Redirect loop detected [" + server.url("/same") + "]"), 1);
    }
    {
        ScriptedServer server;
        std::vector<std::string> answers;
        // i = 0 to 4 gives "/b", "/a", "/b", "/a", "/b". No hop points at the URL it came from, so
        // only the limit of 4 can end the chain, after five requests.
        for (int i = 0; i < 5; i++) // the fifth redirect is one too many
            answers.push_back(redirectTo(server.url(i % 2 ? "/a" : "/b")));
        server.answerEach(answers);
        Client client;
        WebGet_SetRedirectLimit(client.webget, 4);
        LogCapture log(LogCapture::KeepOutputs);
        EXPECT_EQ(client.get(server.url("/a")), 0);
        EXPECT_EQ(client.status(), 302);
        EXPECT_EQ(log.printsWith("HTTP Redirect limit of 4 reached"), 1);
        server.join();
        EXPECT_EQ(server.accepted, 5);
    }
}

// ---- Cookies ---------------------------------------------------------------------------------

int testResolver(const char* name, uint8_t address[4], char* official, int size, int* error) {
    std::string host = name;
    if (host.size() < 5 || host.compare(host.size() - 5, 5, ".test") != 0) {
        *error = PLATFORM_SOCKET_HOST_NOT_FOUND;
        return 0;
    }
    memcpy(address, Loopback, 4);
    String_Copy(official, name, size);
    *error = 0;
    return 1;
}

// Each test installs the test resolver and restores the default with nullptr when it ends. at()
// builds a URL with a chosen host name on the server's port.
class WebGetCookies : public testing::Test {
  protected:
    void SetUp() override { Platform_SetResolver(testResolver); }
    void TearDown() override { Platform_SetResolver(nullptr); }
    std::string at(const char* host, const char* path) {
        return "http://" + std::string(host) + ":" + std::to_string(server.port) + path;
    }
    ScriptedServer server;
};

TEST_F(WebGetCookies, SentOnlyWhereTheirDomainCoversTheHost) {
    // Five cookies are set. "foreign" names another domain and "partial" names a domain that is
    // not a dot-separated suffix of the host, so only three are kept.
    std::string setters = "Set-Cookie: host=1\r\n"
                          "Set-Cookie: wide=2; Domain=.example.test; Path=/\r\n"
                          "Set-Cookie: safe=3; secure\r\n"
                          "Set-Cookie: foreign=4; domain=other.test\r\n"
                          "Set-Cookie: partial=5; domain=ample.test\r\n";
    server.answerEach({okResponse("set", setters), okResponse("a"), okResponse("b"),
                       okResponse("c"), okResponse("d")});
    Client client;
    ASSERT_EQ(client.get(at("www.example.test", "/set")), 1);
    int count = 0;
    WebGet_GetCookieCount(client.webget, &count);
    EXPECT_EQ(count, 3); // host, wide, safe
    EXPECT_EQ(client.get(at("www.example.test", "/again")), 1);
    EXPECT_EQ(client.get(at("sub.example.test", "/")), 1);
    EXPECT_EQ(client.get(at("badexample.test", "/")), 1);
    EXPECT_EQ(client.get(at("other.test", "/")), 1);
    server.join();
    ASSERT_EQ(server.requests.size(), 5u);
    // The secure cookie is kept but never sent over plain http. "wide" reaches the sibling host
    // through its domain. "badexample.test" ends in "example.test" but not ".example.test", so it
    // gets nothing.
    EXPECT_FALSE(hasHeader(server.requests[0], "Cookie"));
    EXPECT_TRUE(hasLine(server.requests[1], "Cookie: host=1; wide=2"));
    EXPECT_TRUE(hasLine(server.requests[2], "Cookie: wide=2"));
    EXPECT_FALSE(hasHeader(server.requests[3], "Cookie"));
    EXPECT_FALSE(hasHeader(server.requests[4], "Cookie"));
}

TEST_F(WebGetCookies, SameNameAndDomainReplaces) {
    // "ID" replaces "id" for the same host, so names compare without case and the count stays 1.
    server.answerEach({okResponse("1", "Set-Cookie: id=old\r\n"),
                       okResponse("2", "Set-Cookie: ID=new\r\n"), okResponse("3")});
    Client client;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(client.get(at("www.example.test", "/")), 1);
    server.join();
    int count = 0;
    WebGet_GetCookieCount(client.webget, &count);
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(hasLine(server.requests[2], "Cookie: ID=new"));
}

TEST_F(WebGetCookies, LookupNeverBlocksTheCaller) {
    // Static so the lambda, which captures nothing and converts to a plain resolver function, can
    // still read it. It is reset in case the test runs again.
    static std::atomic<int> release{0};
    release = 0;
    Platform_SetResolver(
        [](const char* name, uint8_t address[4], char* official, int size, int* error) {
            while (!release)
                Thread_Sleep(1);
            return testResolver(name, address, official, size, error);
        });
    server.answerEach({okResponse("resolved")});
    Client client(0);
    ASSERT_EQ(WebGet_SetURL(client.webget, at("slow.test", "/").c_str()), 1);
    // The resolver is still blocked, yet each Process call returns, and the client stays in the
    // lookup phase until release is set.
    for (int i = 0; i < 50; i++) {
        int success;
        EXPECT_EQ(WebGet_Process(client.webget, &success), 1);
    }
    EXPECT_EQ(client.phase(), WEBGET_PHASE_LOOKUP);
    release = 1;
    EXPECT_EQ(client.finish(), 1);
    EXPECT_EQ(client.body(), "resolved");
}

// ---- Extra headers, POST, proxy and credentials
// ----------------------------------------------------

TEST(WebGetHeaders, ReplaceInPlaceDropOrFollow) {
    ScriptedServer server;
    server.answerEach({okResponse("1"), okResponse("2")});
    Client client;
    // A built-in name, in any case, is replaced in its own slot. An empty value drops a built-in
    // line, a repeated extra name keeps only the last value, and a CR/LF in a value or a ':' in a
    // name is refused.
    EXPECT_EQ(WebGet_AddHeader(client.webget, "user-agent", "TestAgent/1"), 1);
    EXPECT_EQ(WebGet_AddHeader(client.webget, "Pragma", ""), 1);
    EXPECT_EQ(WebGet_AddHeader(client.webget, "X-Extra", "one"), 1);
    EXPECT_EQ(WebGet_AddHeader(client.webget, "X-Extra", "two"), 1);
    EXPECT_EQ(WebGet_AddHeader(client.webget, "X-Bad", "a\r\nInjected: yes"), 0);
    EXPECT_EQ(WebGet_AddHeader(client.webget, "X:Bad", "a"), 0);
    EXPECT_EQ(client.get(server.url("/h")), 1);
    WebGet_ClearHeaders(client.webget);
    EXPECT_EQ(client.get(server.url("/h")), 1);
    server.join();
    std::vector<std::string> expected = {
        "Accept: */*",
        "Accept-Language: en-us",
        "user-agent: TestAgent/1",
        "Host: 127.0.0.1:" + std::to_string(server.port),
        "Connection: close",
        "X-Extra: two",
    };
    EXPECT_EQ(headerLines(server.requests[0]), expected);
    EXPECT_FALSE(hasHeader(server.requests[1], "X-Extra"));
    // Without ClearHeaders this request would carry a Referer to the first, as the next test
    // shows.
    EXPECT_FALSE(hasHeader(server.requests[1], "Referer")); // cleared with the others
}

TEST(WebGetHeaders, LaterRequestsCarryTheReferer) {
    ScriptedServer server;
    server.answerEach({okResponse("1"), okResponse("2")});
    Client client;
    EXPECT_EQ(client.get(server.url("/first")), 1);
    EXPECT_EQ(client.get(server.url("/second")), 1);
    server.join();
    EXPECT_TRUE(hasLine(server.requests[1], "Referer: " + server.url("/first")));
}

TEST(WebGetRequest, ControlCharactersInTheUrlAreRefused) {
    Client client;
    // CR/LF, a tab and an empty URL are all refused and leave the client idle.
    const char* urls[] = {"http://127.0.0.1/a\r\nX: y", "http://127.0.0.1/a\tb", ""};
    for (const char* url : urls) {
        EXPECT_EQ(WebGet_SetURL(client.webget, url), 0);
        EXPECT_EQ(client.phase(), WEBGET_PHASE_IDLE);
    }
    std::string tooLong = "http://127.0.0.1/" + std::string(WEBGET_URL_SIZE, 'a');
    EXPECT_EQ(WebGet_SetURL(client.webget, tooLong.c_str()), 0);
}

TEST(WebGetPost, QueryBecomesTheBody) {
    ScriptedServer server;
    server.answerEach({okResponse("1"), okResponse("2"), okResponse("3")});
    Client client;
    WebGet_SetMethod(client.webget, WEBGET_METHOD_POST);
    // For a POST without separate data, the query leaves the request line and becomes a
    // form-encoded body of 3 bytes.
    EXPECT_EQ(client.get(server.url("/form?a=b")), 1);
    const char separate[] = "<xml>payload</xml>";
    // Separate post data is the body as given, and the query stays in the request line.
    WebGet_SetPostData(client.webget, separate, (int)strlen(separate));
    EXPECT_EQ(client.get(server.url("/soap?ignored")), 1);
    LogCapture log(LogCapture::KeepOutputs);
    // With neither separate data nor a '?', the POST is sent without a body or Content-Length and
    // logs the fact. The separate data from the previous request is not reused.
    EXPECT_EQ(client.get(server.url("/plain")), 1);
    EXPECT_EQ(log.printsWith("Post specified without an '?'"), 1);
    server.join();
    ASSERT_EQ(server.requests.size(), 3u);
    EXPECT_EQ(requestLine(server.requests[0]), "POST /form HTTP/1.0");
    EXPECT_TRUE(hasLine(server.requests[0], "Content-Length: 3"));
    EXPECT_TRUE(hasLine(server.requests[0], "Content-Type: application/x-www-form-urlencoded"));
    EXPECT_EQ(server.requests[0].substr(server.requests[0].size() - 3), "a=b");
    EXPECT_EQ(requestLine(server.requests[1]), "POST /soap?ignored HTTP/1.0");
    EXPECT_TRUE(hasLine(server.requests[1], "Content-Length: 18"));
    EXPECT_EQ(server.requests[1].substr(server.requests[1].find("\r\n\r\n") + 4), separate);
    EXPECT_FALSE(hasHeader(server.requests[2], "Content-Length"));
}

TEST(WebGetProxy, WholeUrlAndCredentials) {
    // The origin host "origin.test" must resolve, even though the request goes to the proxy on
    // loopback.
    Platform_SetResolver(testResolver);
    ScriptedServer proxy;
    proxy.answerEach({okResponse("via proxy")});
    Client client;
    std::string proxyUrl = "http://u:p@127.0.0.1:" + std::to_string(proxy.port) + "/";
    EXPECT_EQ(WebGet_SetProxy(client.webget, proxyUrl.c_str()), 1);
    EXPECT_EQ(WebGet_SetCredentials(client.webget, "user", "pass"), 1);
    EXPECT_EQ(client.get("http://origin.test/x?y=1"), 1);
    proxy.join();
    Platform_SetResolver(nullptr);
    EXPECT_EQ(client.body(), "via proxy");
    const std::string& request = proxy.requests[0];
    // Through a proxy the request line carries the whole origin URL, and Host names the origin.
    // The user part of the proxy URL is sent as Proxy-Authorization, and the credentials as
    // Authorization.
    EXPECT_EQ(requestLine(request), "GET http://origin.test/x?y=1 HTTP/1.0");
    EXPECT_TRUE(hasLine(request, "Host: origin.test"));
    EXPECT_TRUE(hasLine(request, "Authorization: Basic dXNlcjpwYXNz"));
    EXPECT_TRUE(hasLine(request, "Proxy-Authorization: Basic dTpw"));
    uint8_t address[4];
    // The address queried is the proxy's, since that is where the client connected.
    WebGet_GetServerAddress(client.webget, address);
    EXPECT_EQ(memcmp(address, Loopback, 4), 0);
}

// ---- Keep-alive --------------------------------------------------------------------------------

TEST(WebGetPersistent, ReusesAConnectionTheServerKeeps) {
    ScriptedServer server;
    // One connection serves the first two requests, and the second answer asks to close it. The
    // third request needs a second connection.
    server.start([](ScriptedServer& s) {
        Socket* peer = s.accept();
        s.receive(peer);
        ScriptedServer::send(peer, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none");
        s.receive(peer);
        ScriptedServer::send(peer, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n"
                                   "Connection: close\r\n\r\ntwo");
        ScriptedServer::close(&peer);
        peer = s.accept();
        s.receive(peer);
        ScriptedServer::send(peer, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nthree");
        ScriptedServer::close(&peer);
    });
    Client client;
    WebGet_SetPersistent(client.webget, 1);
    WebGet_SetVerbose(client.webget, 1);
    LogCapture log(LogCapture::KeepOutputs);
    // A persistent request uses HTTP/1.1 with "Connection: Keep-Alive". The second request skips
    // the connection phase, and "Connection: close" forces the socket closed after it.
    EXPECT_EQ(client.get(server.url("/1")), 1);
    EXPECT_EQ(client.get(server.url("/2")), 1);
    EXPECT_EQ(client.body(), "two");
    EXPECT_EQ(client.get(server.url("/3")), 1);
    EXPECT_EQ(client.body(), "three");
    server.join();
    EXPECT_EQ(server.accepted, 2);
    EXPECT_EQ(log.printsWith("Persistent connection in use - skipping connection phase"), 1);
    EXPECT_EQ(log.printsWith("Connection close forced [1.1:1:close]"), 1);
    EXPECT_EQ(requestLine(server.requests[0]), "GET /1 HTTP/1.1");
    EXPECT_TRUE(hasLine(server.requests[0], "Connection: Keep-Alive"));
}

TEST(WebGetPersistent, KeptConnectionTheServerClosedIsReplacedWithoutAnAttempt) {
    ScriptedServer server;
    server.start([](ScriptedServer& s) {
        // Each answer says nothing about closing, yet the server closes after each one. If there
        // is no second connection, the thread ends.
        for (const char* body : {"one", "two"}) {
            Socket* peer = s.accept();
            if (!peer) return;
            s.receive(peer);
            // Kept alive as far as the answer says, closed right after it.
            ScriptedServer::send(peer, std::string("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n") +
                                           body);
            ScriptedServer::close(&peer);
        }
    });
    Client client; // one attempt: the replaced connection must not use it up
    WebGet_SetPersistent(client.webget, 1);
    EXPECT_EQ(client.get(server.url("/1")), 1);
    // The sleep gives the server's close time to reach the client before the next request.
    Thread_Sleep(50); // the server's close arrives
    LogCapture log(LogCapture::KeepOutputs);
    // The client notices the kept socket is closed and connects again without using up its single
    // attempt.
    EXPECT_EQ(client.get(server.url("/2")), 1);
    EXPECT_EQ(client.body(), "two");
    server.join();
    EXPECT_EQ(server.accepted, 2);
    EXPECT_EQ(log.printsWith("Kept connection closed by the server - connecting again"), 1);
}

// The server finishes the first body only once the second request has come,
// so the second request must go out before the first answer ends.
TEST(WebGetPersistent, RequestSentAheadIsAnsweredOnTheSameConnection) {
    struct Case {
        const char* label;
        const char* next; // the request made after the first
        int accepted;
        const char* logged;
    } cases[] = {
        {"Taken up", "/two", 1, "Request sent ahead in use"},
        {"Another asked", "/other", 2, "Request sent ahead is not the one made"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptedServer server;
        // The first body arrives in two parts, and its second part is sent only after the request
        // sent ahead has come in. The 206 answer to it follows "!" on the same connection. In the
        // second case the server accepts again only if the client closes first.
        server.start([&c](ScriptedServer& s) {
            Socket* peer = s.accept();
            s.receive(peer);
            ScriptedServer::send(peer, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nfir");
            s.receive(peer);
            ScriptedServer::send(peer, "st");
            ScriptedServer::send(peer, "!HTTP/1.1 206 Partial\r\nContent-Range: bytes 2-4/9\r\n"
                                       "Content-Length: 3\r\n\r\ncon");
            if (c.accepted == 2 && ScriptedServer::closedByClient(peer, WaitMs)) {
                ScriptedServer::close(&peer);
                peer = s.accept();
                s.receive(peer);
                ScriptedServer::send(peer, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nother");
            }
            ScriptedServer::close(&peer);
        });
        Client client(0);
        WebGet_SetPersistent(client.webget, 1);
        WebGet_SetVerbose(client.webget, 1);
        ASSERT_EQ(WebGet_SetURL(client.webget, server.url("/one").c_str()), 1);
        // Pipeline is called while the first body is still arriving, with the range 2 to 4 for the
        // request it sends ahead.
        client.stepUntil(WEBGET_PHASE_BODY);
        ASSERT_EQ(WebGet_Pipeline(client.webget, server.url("/two").c_str(), 2, 4), 1);
        EXPECT_EQ(client.finish(), 1);
        EXPECT_EQ(client.body(), "first!");
        LogCapture log(LogCapture::KeepOutputs);
        // The request sent ahead is taken up only when the next request matches it in URL and
        // range. Otherwise the client drops that connection and connects again.
        if (std::string(c.next) == "/two") WebGet_SetRange(client.webget, 2, 4);
        ASSERT_EQ(WebGet_SetURL(client.webget, server.url(c.next).c_str()), 1);
        client.finished = -1;
        EXPECT_EQ(client.finish(), 1);
        EXPECT_EQ(client.body(), std::string(c.next) == "/two" ? "con" : "other");
        server.join();
        EXPECT_EQ(server.accepted, c.accepted);
        EXPECT_EQ(log.printsWith(c.logged), 1);
        ASSERT_GE(server.requests.size(), 2u);
        // Both cases send the request ahead, so the second request the server saw is always "/two"
        // with its range.
        EXPECT_EQ(requestLine(server.requests[1]), "GET /two HTTP/1.1");
        EXPECT_TRUE(hasLine(server.requests[1], "Range: bytes=2-4"));
    }
}

TEST(WebGetPersistent, IdleConnectionClosesAfterTheTimeout) {
    ScriptedServer server;
    bool clientClosed = false;
    server.start([&clientClosed](ScriptedServer& s) {
        Socket* peer = s.accept();
        s.receive(peer);
        ScriptedServer::send(peer, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nkept");
        clientClosed = ScriptedServer::closedByClient(peer, WaitMs);
        ScriptedServer::close(&peer);
    });
    Client client;
    WebGet_SetPersistent(client.webget, 1);
    WebGet_SetTimeout(client.webget, 1);
    WebGet_SetVerbose(client.webget, 1);
    EXPECT_EQ(client.get(server.url("/k")), 1);
    Socket* socket;
    // The kept socket stays open after the request ends. Process returns 0 while it idles, and the
    // socket is closed once the time-out passes, with up to 300 × 10 ms allowed.
    WebGet_GetSocket(client.webget, &socket);
    EXPECT_EQ(Socket_IsOpen(socket), 1);
    LogCapture log(LogCapture::KeepOutputs);
    int success = -1;
    for (int i = 0; i < 300 && Socket_IsOpen(socket); i++) {
        EXPECT_EQ(WebGet_Process(client.webget, &success), 0);
        Thread_Sleep(10);
    }
    EXPECT_EQ(Socket_IsOpen(socket), 0);
    EXPECT_EQ(log.printsWith("Closing peristent connection due to timeout"), 1);
    server.join();
    EXPECT_TRUE(clientClosed);
}

TEST(WebGetFileName, FromTheUrlOrTheDisposition) {
    struct Case {
        // A name from the URL is the last path segment with the query dropped and escapes decoded.
        // A name from Content-Disposition may be quoted or bare, and other attributes are ignored.
        // Directory parts are stripped from both, so "%2F" decoding to '/' cannot climb. A
        // disposition name of ".." falls back to the URL's name.
        std::string path, disposition, expected;
    } cases[] = {
        {"/dir/a%20file.torrent?x=1", "", "a file.torrent"},
        {"/dir/", "", ""},
        {"/dir/x", "attachment; filename=\"my file.torrent\"; size=3", "my file.torrent"},
        {"/dir/x", "attachment; filename=plain.torrent; size=3", "plain.torrent"},
        {"/dir/x", "attachment; filename=\"../../etc/evil.torrent\"", "evil.torrent"},
        {"/dir/x", "attachment; filename=\"..\"", "x"},
        {"/dir/..%2F..%2Fup.torrent", "", "up.torrent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.disposition);
        ScriptedServer server;
        std::string extra =
            c.disposition.empty() ? "" : "Content-Disposition: " + c.disposition + "\r\n";
        server.answerEach({okResponse("f", extra)});
        Client client;
        EXPECT_EQ(client.get(server.url(c.path)), 1);
        char name[WEBGET_NAME_SIZE];
        WebGet_GetFileName(client.webget, name, sizeof name);
        EXPECT_EQ(std::string(name), c.expected);
    }
}

// ---- Limits and callbacks ----------------------------------------------------------------------

TEST(WebGetLimits, OversizedHeaderAndBodyEndWith959) {
    std::string hugeHeader = "HTTP/1.1 200 OK\r\n";
    // Each filler line is 10 + 100 + 2 = 112 bytes, added until the header is more than 100 bytes
    // past the limit.
    while (hugeHeader.size() <= WEBGET_HEADER_LIMIT + 100)
        hugeHeader += "X-Filler: " + std::string(100, 'x') + "\r\n";
    std::string body(5000, 'b');
    struct Case {
        std::string response;
        uint64_t limit;
    } cases[] = {
        {hugeHeader + "\r\n", 0},
        {okResponse(body), 1000},
        {"HTTP/1.0 200 OK\r\n\r\n" + body, 1000}, // no length: stopped while arriving
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + body + "\r\n0\r\n\r\n",
         1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.response.substr(0, 60));
        ScriptedServer server;
        server.answerEach({c.response});
        Client client;
        int success = -1;
        WebGet_Fetch(client.webget, server.url("/big").c_str(), c.limit, &success);
        EXPECT_EQ(success, 0);
        EXPECT_EQ(client.status(), WEBGET_STATUS_SIZE);
        server.join();
    }
}

TEST(WebGetLimits, FetchWithinTheLimit) {
    ScriptedServer server;
    std::string body(3000, 'k');
    server.answerEach({okResponse(body)});
    Client client;
    int success = -1;
    // A limit equal to the body length, 3000 bytes, still succeeds.
    EXPECT_EQ(WebGet_Fetch(client.webget, server.url("/t.torrent").c_str(), 3000, &success), 1);
    EXPECT_EQ(success, 1);
    EXPECT_EQ(client.body(), body);
}

// Content callback that counts its calls and refuses the content.
int refuseContent(WebGet*, void* context) {
    (*(int*)context)++;
    return 0;
}

// Data callback that counts its calls and refuses the data through both ok and its return value.
int refuseData(WebGet*, void* context, uint8_t*, int, int* ok) {
    (*(int*)context)++;
    *ok = 0;
    return 0;
}

TEST(WebGetCallbacks, RefusalsAbort) {
    for (int which = 0; which < 2; which++) {
        ScriptedServer server;
        server.answerEach({okResponse("data")});
        Client client;
        int calls = 0;
        // Either refusal aborts after exactly one call, but only the content callback's refusal is
        // logged.
        if (which == 0) WebGet_SetContentCallback(client.webget, refuseContent, &calls);
        if (which == 1) WebGet_SetDataCallback(client.webget, refuseData, &calls);
        LogCapture log(LogCapture::KeepOutputs);
        EXPECT_EQ(client.get(server.url("/x")), 0);
        EXPECT_EQ(client.status(), WEBGET_STATUS_ABORT);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(log.printsWith("HTTP content blocked due to callback response"),
                  which == 0 ? 1 : 0);
        server.join();
    }
}

// ---- Queries
// ---------------------------------------------------------------------------------------

TEST(WebGetTimes, PhasesThatWereLeft) {
    ScriptedServer server;
    server.answerEach({okResponse("t")});
    Client client;
    EXPECT_EQ(client.get(server.url("/t")), 1);
    double seconds = -1;
    // A phase's time is known once the client has left that phase. After a request ends the client
    // is still in DONE, so DONE and IDLE report none.
    EXPECT_EQ(WebGet_GetPhaseTime(client.webget, WEBGET_PHASE_CONNECT, &seconds), 1);
    EXPECT_GE(seconds, 0.0);
    EXPECT_EQ(WebGet_GetPhaseTime(client.webget, WEBGET_PHASE_DONE, &seconds), 0); // running
    EXPECT_EQ(WebGet_GetPhaseTime(client.webget, WEBGET_PHASE_IDLE, &seconds), 0);
    double transfer = -1, total = -1;
    WebGet_GetTransferTime(client.webget, &transfer);
    WebGet_GetTotalTime(client.webget, &total);
    EXPECT_GE(transfer, 0.0);
    EXPECT_GE(total, transfer);
    uint8_t local[4];
    WebGet_GetLocalAddress(client.webget, local);
    EXPECT_EQ(memcmp(local, Loopback, 4), 0);
    int success = -1;
    // Processing a finished client does nothing, returns 0 and reports no success.
    EXPECT_EQ(WebGet_Process(client.webget, &success), 0); // after the end
    EXPECT_EQ(success, 0);
}

TEST(WebGetDeath, WrongHandleIsFatal) {
    // An object of another type, cast to WebGet*, and a null handle each end the process with exit
    // code 1.
    struct Other {
        const char* ClassHandle;
    } other = {"other.cpp"};
    EXPECT_EXIT(
        {
            int success;
            WebGet_Process((WebGet*)&other, &success);
        },
        testing::ExitedWithCode(1), "");
    EXPECT_EXIT(WebGet_Process(nullptr, nullptr), testing::ExitedWithCode(1), "");
}

} // namespace
