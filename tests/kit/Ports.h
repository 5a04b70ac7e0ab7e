#pragma once
// Loopback sockets a test holds itself, where the kit's server is not the peer
// it needs: a port nobody listens on, a listener that accepts nothing, a taken port.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace kit {

// 127.0.0.1 at that port.
sockaddr_in LoopbackAddress(uint16_t port);
// A socket of that type bound to 127.0.0.1 on a port the system picks, and
// listening with that backlog unless it is negative; -1 when it cannot be had.
// The port goes to *port.
int BindLoopback(uint16_t* port, int type = SOCK_STREAM, int backlog = -1);
// A loopback port nobody listens on: bound once, then let go.
uint16_t ClosedPort();

}  // namespace kit
