// A scripted HTTP server for the client's tests: a listener on 127.0.0.1
// whose connections the test answers byte by byte, from its own thread or
// from a server thread, and helpers that drive a client.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "net/webget.h"
#include "runtime/thread.h"
#include "runtime/vela-core.h"

namespace http_test {

inline const uint8_t Loopback[4] = {127, 0, 0, 1};
const int WaitMs = 5000; // bound of every wait; never reached when all is well

class ScriptedServer {
  public:
    ScriptedServer() {
        Socket_Create(&listener);
        EXPECT_EQ(Socket_Open(listener, SOCKET_PROTOCOL_TCP), 1);
        Socket_SetTimeouts(listener, WaitMs, WaitMs, WaitMs);
        Socket_SetReuseAddress(listener, 1);
        EXPECT_EQ(Socket_Bind(listener, Loopback, 0), 1);
        EXPECT_EQ(Socket_Listen(listener), 1);
        uint8_t address[4];
        Socket_GetLocalAddress(listener, address, &port);
    }
    ~ScriptedServer() {
        join();
        Socket_Destroy(&listener);
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    // Runs `script` on a server thread; join() waits for its end.
    void start(std::function<void(ScriptedServer&)> script) {
        thread = std::thread([this, script] { script(*this); });
    }
    void join() {
        if (thread.joinable()) thread.join();
    }

    // How long accept() waits before it gives up.
    void setAcceptWait(int ms) { Socket_SetTimeouts(listener, ms, ms, ms); }

    // The next connection, or null after the wait bound.
    Socket* accept() {
        Socket* peer = nullptr;
        if (!Socket_Accept(listener, &peer)) return nullptr;
        Socket_SetTimeouts(peer, WaitMs, WaitMs, WaitMs);
        accepted++;
        return peer;
    }

    // One request with its body (by its Content-Length); empty when the
    // client closed or said nothing. Every request is also kept in `requests`.
    std::string receive(Socket* peer) {
        std::string text;
        size_t end;
        while ((end = text.find("\r\n\r\n")) == std::string::npos) {
            if (!readMore(peer, &text)) return "";
        }
        size_t length = 0;
        size_t at = text.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(text.substr(at + 16));
        while (text.size() < end + 4 + length)
            if (!readMore(peer, &text)) break;
        requests.push_back(text);
        return text;
    }

    // Whether the client closes the connection within `ms` (rather than
    // sending more or staying silent).
    static bool closedByClient(Socket* peer, int ms) {
        Socket_SetTimeouts(peer, ms, ms, ms);
        char byte;
        int count = 0;
        int read = Socket_Read(peer, &byte, 1, &count);
        return !read && Socket_GetLastError(peer) == 0;
    }

    static void send(Socket* peer, const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            int sent = 0;
            if (!Socket_Write(peer, bytes.data() + done, (int)(bytes.size() - done), &sent)) return;
            done += (size_t)sent;
        }
    }

    static void close(Socket** peer) {
        if (*peer) Socket_Destroy(peer);
    }

    // Each connection gets one request answered with the next response.
    void answerEach(const std::vector<std::string>& responses) {
        start([responses](ScriptedServer& server) {
            for (const std::string& response : responses) {
                Socket* peer = server.accept();
                if (!peer) return;
                server.receive(peer);
                send(peer, response);
                close(&peer);
            }
        });
    }

    int port = 0;
    int accepted = 0;
    std::vector<std::string> requests;

  private:
    static bool readMore(Socket* peer, std::string* text) {
        char buffer[4096];
        int count = 0;
        if (!Socket_Read(peer, buffer, sizeof buffer, &count) || count == 0) return false;
        text->append(buffer, (size_t)count);
        return true;
    }

    Socket* listener = nullptr;
    std::thread thread;
};

// A client with short delays for tests: one attempt, no retry delay.
class Client {
  public:
    explicit Client(int blocking = 1) {
        WebGet_Create(&webget);
        WebGet_SetBlocking(webget, blocking);
        WebGet_SetAttempts(webget, 1);
        WebGet_SetRetryDelay(webget, 0);
        WebGet_SetTimeout(webget, 5);
    }
    ~Client() { WebGet_Destroy(&webget); }

    // A whole request in blocking mode: the success value.
    int get(const std::string& url) {
        EXPECT_EQ(WebGet_SetURL(webget, url.c_str()), 1);
        int success = -1;
        EXPECT_EQ(WebGet_Process(webget, &success), 0);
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
        char value[1024];
        return WebGet_GetHeader(webget, name, value, sizeof value) ? value : "";
    }
    int phase() {
        int value = 0;
        WebGet_GetPhase(webget, &value);
        return value;
    }
    // Waits until the client's socket has bytes (or the end) to read.
    bool readable(int timeoutMs) {
        Socket* socket;
        WebGet_GetSocket(webget, &socket);
        if (!Socket_IsOpen(socket)) return false;
        SocketSet* set;
        SocketSet_Create(&set);
        SocketSet_Add(set, socket);
        int ready = 0;
        Socket_Wait(set, nullptr, nullptr, nullptr, timeoutMs, &ready);
        SocketSet_Destroy(&set);
        return ready > 0;
    }
    // Non-blocking steps until the request reaches `wanted` (or ends).
    void stepUntil(int wanted) {
        for (int i = 0; i < 5000 && phase() != wanted; i++) {
            int success;
            if (!WebGet_Process(webget, &success)) return;
            Thread_Sleep(1);
        }
    }
    // Non-blocking steps while bytes wait on the socket; false once it ended.
    bool drain() {
        for (int i = 0; i < 10000 && readable(0); i++) {
            int success;
            if (!WebGet_Process(webget, &success)) {
                finished = success;
                return false;
            }
        }
        return true;
    }
    // Non-blocking steps to the end: the success value, -1 when it never ended.
    int finish() {
        if (finished >= 0) return finished;
        for (int i = 0; i < 2000; i++) {
            int success;
            if (!WebGet_Process(webget, &success)) return success;
            if (!readable(5)) Thread_Sleep(1);
        }
        return -1;
    }

    WebGet* webget = nullptr;
    int finished = -1;
};

} // namespace http_test
