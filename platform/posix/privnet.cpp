#include "platform/privnet.h"

#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// A new user namespace is only allowed to a single-threaded process; try the
// plain form first, which root may use at any time.
static bool unshareNetwork() {
    if (unshare(CLONE_NEWNET) == 0) return true;
    return unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0;
}

static void setAddress(ifreq* request, const uint8_t address[4]) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    memcpy(&in.sin_addr, address, 4);
    memcpy(&request->ifr_addr, &in, sizeof in);
}

// Bringing "lo" up gives it 127.0.0.1; the extra address goes on an alias.
static bool configureLoopback(int control, const uint8_t extraAddress[4]) {
    ifreq request{};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(control, SIOCGIFFLAGS, &request) != 0) return false;
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (ioctl(control, SIOCSIFFLAGS, &request) != 0) return false;
    ifreq alias{};
    strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
    setAddress(&alias, extraAddress);
    if (ioctl(control, SIOCSIFADDR, &alias) != 0) return false;
    const uint8_t hostMask[4] = {255, 255, 255, 255};
    setAddress(&alias, hostMask);
    return ioctl(control, SIOCSIFNETMASK, &alias) == 0;
}

int Platform_EnterPrivateNetwork(const uint8_t extraAddress[4]) {
    if (!extraAddress || !unshareNetwork()) return 0;
    int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) return 0;
    bool done = configureLoopback(control, extraAddress);
    close(control);
    return done ? 1 : 0;
}
