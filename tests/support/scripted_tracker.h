// A tracker on 127.0.0.1 for the engine's tests: it answers every announce
// with one scripted reply until it is stopped, and keeps the request lines.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tests/net/http_server.h"

namespace tracker_test {

// One peer in the compact form: four address bytes, then the port.
inline std::string compactPeer(const uint8_t* address, int port) {
    return {(char)address[0], (char)address[1],  (char)address[2],
            (char)address[3], (char)(port >> 8), (char)(port & 0xFF)};
}

// An announce reply naming `peers` (compact), with extra header lines.
inline std::string announceReply(const std::string& peers, const std::string& header = "") {
    std::string body =
        "d8:intervali1800e5:peers" + std::to_string(peers.size()) + ":" + peers + "e";
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + header +
           "\r\n" + body;
}

class ScriptedTracker {
  public:
    ScriptedTracker() { server.setAcceptWait(200); } // a stop is seen within that
    ~ScriptedTracker() { stop(); }

    std::string url() const { return server.url("/announce"); }
    int port() const { return server.port; }

    // Answers every announce with `reply` from a server thread.
    void answer(const std::string& reply) {
        server.start([this, reply](http_test::ScriptedServer& s) {
            while (!stopping) {
                Socket* peer = s.accept();
                if (!peer) continue;
                std::string request = s.receive(peer);
                {
                    std::lock_guard<std::mutex> hold(lock);
                    lines.push_back(request.substr(0, request.find("\r\n")));
                }
                http_test::ScriptedServer::send(peer, reply);
                http_test::ScriptedServer::close(&peer);
            }
        });
    }
    void stop() {
        stopping = true;
        server.join();
    }
    // The first line of every announce heard so far.
    std::vector<std::string> requestLines() {
        std::lock_guard<std::mutex> hold(lock);
        return lines;
    }

  private:
    http_test::ScriptedServer server;
    std::atomic<bool> stopping{false};
    std::mutex lock;
    std::vector<std::string> lines;
};

} // namespace tracker_test
