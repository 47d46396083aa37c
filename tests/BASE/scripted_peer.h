// The test's side of a peer connection: a plain socket that writes and reads
// peer-protocol messages, for playing a peer against an engine.
#pragma once
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/stream.h"
#include "net/socket.h"
#include "runtime/bitfield.h"
#include "tests/BASE/peer_engine.h"

namespace peers {

inline BitField* haveOf(Base* base) {
    BitField* have = nullptr;
    Content_GetHave(Base_GetContent(base), &have);
    return have;
}

inline std::string be32(uint32_t v) {
    std::string s(4, 0);
    s[0] = (char)(v >> 24);
    s[1] = (char)(v >> 16);
    s[2] = (char)(v >> 8);
    s[3] = (char)v;
    return s;
}

inline uint32_t getBe32(const std::string& s, size_t at) {
    return ((uint32_t)(uint8_t)s[at] << 24) | ((uint32_t)(uint8_t)s[at + 1] << 16) |
           ((uint32_t)(uint8_t)s[at + 2] << 8) | (uint8_t)s[at + 3];
}

inline std::string message(int id, std::vector<uint32_t> values = {},
                           const std::string& tail = "") {
    std::string payload;
    for (uint32_t v : values)
        payload += be32(v);
    payload += tail;
    return be32((uint32_t)(1 + payload.size())) + std::string(1, (char)id) + payload;
}

struct Message {
    int id = -2; // -2: the connection closed, -1: keep-alive
    std::string payload;
    uint32_t at(int i) const { return getBe32(payload, (size_t)(4 * i)); }
};

// The test's side of one connection.
class ScriptedPeer {
  public:
    Socket* socket = nullptr;
    bool connected = false;
    // Takes over a connection accepted by the test.
    explicit ScriptedPeer(Socket* accepted) : socket(accepted), connected(accepted != nullptr) {
        if (socket) Socket_SetTimeouts(socket, 5000, 5000, 5000);
    }
    explicit ScriptedPeer(int port) {
        Socket_Create(&socket);
        Socket_Open(socket, 1);
        Socket_SetTimeouts(socket, 5000, 5000, 5000);
        connected = Socket_Connect(socket, peers::Loopback, port) == 1;
    }
    ~ScriptedPeer() {
        if (socket) Socket_Destroy(&socket);
    }

    void send(const std::string& bytes) {
        int sent = 0;
        ASSERT_EQ(Socket_Write(socket, bytes.data(), (int)bytes.size(), &sent), 1)
            << Socket_GetLastErrorText(socket);
        ASSERT_EQ(sent, (int)bytes.size());
    }
    // For a peer that the engine may close at any moment (a seed once the
    // download completes): false when the bytes could not go.
    bool sendIfOpen(const std::string& bytes) {
        int sent = 0;
        return Socket_Write(socket, bytes.data(), (int)bytes.size(), &sent) == 1 &&
               sent == (int)bytes.size();
    }
    // Exactly n bytes, or fewer when the connection closed.
    bool timedOut = false;
    std::string read(size_t n) {
        std::string out;
        while (out.size() < n) {
            char buffer[65536];
            int got = 0;
            int want = (int)std::min(sizeof buffer, n - out.size());
            if (!Socket_Read(socket, buffer, want, &got) || got == 0) {
                timedOut = Socket_GetLastError(socket) == SOCKET_ERROR_TIMEOUT;
                break;
            }
            out.append(buffer, (size_t)got);
        }
        return out;
    }
    Message next() {
        Message m;
        std::string length = read(4);
        if (length.size() < 4) return m;
        uint32_t n = getBe32(length, 0);
        if (n == 0) {
            m.id = -1;
            return m;
        }
        std::string body = read(n);
        if (body.size() < n) return m;
        m.id = (uint8_t)body[0];
        m.payload = body.substr(1);
        return m;
    }
    // The next message of one of the ids, skipping others; id -2 when closed.
    Message nextOf(std::set<int> ids) {
        for (;;) {
            Message m = next();
            if (m.id == -2 || ids.count(m.id)) return m;
        }
    }
    void handshake(const uint8_t hash[20], bool fast) {
        sendHandshake(hash, fast);
        reply = read(68);
    }
    void sendHandshake(const uint8_t hash[20], bool fast) {
        std::string h(1, (char)19);
        h += "BitTorrent protocol";
        h += std::string(7, '\0') + std::string(1, fast ? (char)4 : (char)0);
        h.append((const char*)hash, 20);
        h += "-XX0001-" + std::to_string(counter++) + std::string(11, 'p');
        h.resize(68, 'q');
        send(h);
    }
    // Reads what the engine still sends until it closes; false when it
    // keeps the connection open.
    bool closedSoon() {
        for (int i = 0; i < 100; i++)
            if (next().id == -2) return !timedOut;
        return false;
    }
    std::string reply;
    static inline int counter = 100;
};

} // namespace peers
