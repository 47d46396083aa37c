// A private network for tests: the calling thread leaves the host's network
// and enters a new one of its own that holds nothing but the loopback
// interface, brought up with 127.0.0.1 and one more address of the caller's
// choice. Threads and processes started afterwards by that thread share the
// private network; traffic in it never leaves the machine.
//
// Some peers refuse to call addresses of 127.0.0.0/8, so tests that need
// such a peer to dial our engine give the engine the extra address.
//
// Needs the right to make network namespaces (root, or an unprivileged user
// namespace when the process has a single thread).
#pragma once
#include <cstdint>

// Operate: 1 once inside the new network with both addresses; 0 when the
// system refuses (the thread may then be in a network without them).
int Platform_EnterPrivateNetwork(const uint8_t extraAddress[4]);
