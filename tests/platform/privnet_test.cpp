// The private network: after entering it the host's own interfaces are gone,
// the extra address is ours, and loopback reaches it.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/privnet.h"
#include "platform/socket.h"

namespace {

const uint8_t Loopback[4] = {127, 0, 0, 1};
const uint8_t Extra[4] = {10, 9, 0, 1};

// A listening socket on `address`; its port in *port.
PlatformSocket listenOn(const uint8_t address[4], int* port) {
    PlatformSocket listener = PLATFORM_SOCKET_NONE;
    int error = 0;
    uint8_t bound[4];
    EXPECT_EQ(Platform_SocketOpen(PLATFORM_SOCKET_STREAM, 0, &listener, &error), 1);
    EXPECT_EQ(Platform_SocketBind(listener, address, 0, &error), 1) << error;
    EXPECT_EQ(Platform_SocketListen(listener, 4, &error), 1);
    EXPECT_EQ(Platform_SocketLocalAddress(listener, bound, port, &error), 1);
    return listener;
}

TEST(PrivateNetwork, HoldsOnlyLoopbackAndTheExtraAddress) {
    ASSERT_EQ(Platform_EnterPrivateNetwork(Extra), 1);
    uint8_t addresses[8][4];
    int count = 0;
    ASSERT_EQ(Platform_SocketHostAddresses(addresses, 8, &count), 1);
    // Both sit on the loopback interface, so the list holds the two of them.
    ASSERT_EQ(count, 2);
    int loopback = memcmp(addresses[0], Loopback, 4) ? 1 : 0;
    EXPECT_EQ(memcmp(addresses[loopback], Loopback, 4), 0);
    EXPECT_EQ(memcmp(addresses[1 - loopback], Extra, 4), 0);
}

TEST(PrivateNetwork, LoopbackReachesTheExtraAddress) {
    ASSERT_EQ(Platform_EnterPrivateNetwork(Extra), 1);
    int port = 0, error = 0;
    PlatformSocket listener = listenOn(Extra, &port);
    PlatformSocket client = PLATFORM_SOCKET_NONE, accepted = PLATFORM_SOCKET_NONE;
    ASSERT_EQ(Platform_SocketOpen(PLATFORM_SOCKET_STREAM, 0, &client, &error), 1);
    ASSERT_EQ(Platform_SocketBind(client, Loopback, 0, &error), 1);
    ASSERT_EQ(Platform_SocketConnect(client, Extra, port, &error), 1) << error;
    uint8_t from[4] = {};
    int fromPort = 0;
    ASSERT_EQ(Platform_SocketAccept(listener, &accepted, from, &fromPort, &error), 1) << error;
    EXPECT_EQ(memcmp(from, Loopback, 4), 0);
    Platform_SocketClose(&accepted, &error);
    Platform_SocketClose(&client, &error);
    Platform_SocketClose(&listener, &error);
}

} // namespace
