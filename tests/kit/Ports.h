#pragma once
// Loopback sockets a test holds itself, where the kit's server is not the peer
// it needs: a port nobody listens on, a listener that accepts nothing, a taken
// port; and a look at the client's side of a class's connections to a fake.
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "tests/kit/Slowdown.h"

namespace kit {

// 127.0.0.1 at that port.
sockaddr_in LoopbackAddress(uint16_t port);
// A socket of that type bound to 127.0.0.1 on a port the system picks, and
// listening with that backlog unless it is negative; -1 when it cannot be had.
// The port goes to *port.
int BindLoopback(uint16_t* port, int type = SOCK_STREAM, int backlog = -1);
// A loopback port nobody listens on: bound once, then let go.
uint16_t ClosedPort();

// The sockets of this process connected to 127.0.0.1 at that port: the client's
// side of the connections a class under test holds to a fake device there.
std::vector<int> SocketsTo(uint16_t port);
// Bytes the device sent that wait unread in those sockets: 0 once the class's
// threads have taken what came (a mark that a thread has read its answer).
size_t UnreadFrom(uint16_t port);
// The socket of this process at the other end of a loopback connection, or -1.
int OtherEnd(int fd);
// For a device that drops a connection at its first error: waits (up to `wait`)
// until what it sent on fd is acknowledged or refused with a reset; true when
// refused (an answer that met a closed socket).
bool AnswerRefused(int fd, std::chrono::milliseconds wait = kWaitLimit);
// For a device that has stopped reading (its connections stalled): fills the
// class's sending side of fd (its socket buffer, then the device's window) with
// filler bytes until the system takes no more; false when it could not.
bool FillSendingSide(int fd);
// Whether a thread of this process waits in poll() for room to send on fd: a
// send of the class blocked on a device that reads nothing.
bool ThreadWaitsToSend(int fd);
// For a device that has stopped reading: fills the sending side of each of
// sockets, then has a message of the class's wait for room on one of them, and
// returns once a thread does (false when none did). The message is the test's
// (send starts it; sent tells that it went out or ended) or, without send, the
// class's own (a keep-alive), waited for up to `cadence` at a time. The device's
// buffer may make room again as it packs what it holds: a message that still
// went out is followed by another.
bool BlockASend(const std::vector<int>& sockets, const std::function<void()>& send = {},
                const std::function<bool()>& sent = {}, std::chrono::milliseconds cadence = std::chrono::seconds(3));
// How many threads of this process wait for a mutex another thread holds: a
// count that grows once a thread queues behind a lock held by a blocked send.
int ThreadsWaitingForALock();

}  // namespace kit
