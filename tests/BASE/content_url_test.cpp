// Torrents loaded from an http URL, served by a scripted server on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>

#include "BASE/content.h"
#include "tests/BASE/torrent_fixture.h"
#include "tests/net/http_server.h"

using namespace fixture;

namespace {

std::string answer(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

std::string infoHashOf(Content* content) {
    char text[41] = "";
    Content_GetInfoHashText(content, text, sizeof text);
    return text;
}

TorrentSpec twoFiles() {
    TorrentSpec spec;
    spec.name = "pair";
    spec.files = {{{"a.bin"}, 40000}, {{"sub", "b.bin"}, 9000}};
    return spec;
}

} // namespace

TEST(ContentUrl, LoadsWithTheSameInfoHashAsFromItsFile) {
    TempFolder temp;
    Engine engine;
    std::string torrent = encode(twoFiles());
    Content* fromFile = loadContent(engine, temp / "pair.torrent", torrent, temp.folder());
    ASSERT_NE(fromFile, nullptr);

    http_test::ScriptedServer server;
    server.answerEach({answer("200 OK", torrent)});
    Content* fromUrl = engine.newContent();
    Content_SetHttpOptions(fromUrl, "Drover/0.845", nullptr);
    std::string url = server.url("/files/pair.torrent");
    ASSERT_EQ(Content_SetSource(fromUrl, CONTENT_SOURCE_URL, url.c_str()), 1);
    EXPECT_EQ(Content_Load(fromUrl), 1);
    server.join();

    EXPECT_EQ(infoHashOf(fromUrl), infoHashOf(fromFile));
    int urlPieces = 0, filePieces = -1;
    Content_GetPieceCount(fromUrl, &urlPieces);
    Content_GetPieceCount(fromFile, &filePieces);
    EXPECT_EQ(urlPieces, filePieces);
    ASSERT_EQ(server.requests.size(), 1u);
    EXPECT_NE(server.requests[0].find("GET /files/pair.torrent HTTP/1."), std::string::npos);
    EXPECT_NE(server.requests[0].find("User-Agent: Drover/0.845\r\n"), std::string::npos);
    Content_Delete(&fromUrl);
    Content_Delete(&fromFile);
}

TEST(ContentUrl, FailuresAreLoggedAndRefused) {
    const struct {
        const char* status;
        std::string body;
        const char* logged;
    } cases[] = {
        {"404 Not Found", "missing", "Unable to retrieve URL ["},
        {"200 OK", "this is not bencode", "Unable to load meta buffer"},
        {"200 OK", "d4:infod4:name1:xee", "Unable to process meta info"},
    };
    for (const auto& c : cases) {
        Engine engine;
        http_test::ScriptedServer server;
        server.answerEach({answer(c.status, c.body)});
        Content* content = engine.newContent();
        std::string url = server.url("/t.torrent");
        Content_SetSource(content, CONTENT_SOURCE_URL, url.c_str());
        LogCapture capture(LogCapture::KeepOutputs);
        EXPECT_EQ(Content_Load(content), 0) << c.status;
        server.join();
        EXPECT_NE(capture.all().find(c.logged), std::string::npos) << capture.all();
        Content_Delete(&content);
    }
}
