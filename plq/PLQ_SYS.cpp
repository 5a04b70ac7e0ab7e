/*
 * Grows caller-owned memory blocks, converts local time and moves bytes over IPv4 sockets. The
 * socket functions share private helpers: MakeAddr and ReportAddr translate addresses, WaitReady
 * does the bounded waiting, and SendAll finishes a block that the system accepted only in part.
 * Failure details go out through optional code and text arguments, and a code means different
 * things when sending and when receiving. The one piece of state kept here is the limits object,
 * shared by all callers of Limits.
 */
#include "plq/PLQ_SYS.h"

#include "plq/PlqLimits.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace plq {
PlqLimits& Limits() {
    static PlqLimits limits;
    return limits;
}
}  // namespace plq

// ---- growable buffers ----

int PLQ_F_MEM_MG_AddDataToBuf(char** buf, int* cap, int* len, const void* data, int count) {
    if (!buf || !cap || !len || !data || count < 0 || *len < 0) return 0;
    // The sum is taken in 64 bits because two large int lengths could overflow; a result above the
    // int range is refused with the buffer untouched. With *len 10 and count 5, need is 15, so a
    // block of capacity 12 is replaced by one of 15.
    const long long need = static_cast<long long>(*len) + count;
    if (need > 0x7FFFFFFF) return 0;
    if (!*buf || *cap < need) {
        // The old block is released only after the new one exists and holds its bytes, so a failed
        // allocation leaves the caller's data intact. A need of 0 still asks for one byte.
        char* block = static_cast<char*>(std::malloc(need > 0 ? static_cast<size_t>(need) : 1));
        if (!block) return 0;
        if (*buf && *len > 0) std::memcpy(block, *buf, static_cast<size_t>(*len));
        std::free(*buf);
        *buf = block;
        *cap = static_cast<int>(need);
    }
    // data must not point into *buf: if the block was replaced, the old one is already gone here.
    if (count > 0) std::memcpy(*buf + *len, data, static_cast<size_t>(count));
    *len = static_cast<int>(need);
    return 1;
}

// Replaces the content instead of appending. Nothing old has to survive, so a block that is too
// small is freed before the new one is requested.
int PLQ_F_MEM_MG_SetDataToBuf(char** buf, int* cap, int* len, const void* data, int count) {
    if (!buf || !cap || !len || !data || count < 0) return 0;
    if (!*buf || *cap < count) {
        std::free(*buf);
        *buf = nullptr;
        *cap = 0;  // no block, no capacity, until the new one exists
        char* block = static_cast<char*>(std::malloc(count > 0 ? static_cast<size_t>(count) : 1));
        if (!block) return 0;
        *buf = block;
        *cap = count;
    }
    if (count > 0) std::memcpy(*buf, data, static_cast<size_t>(count));
    *len = count;
    return 1;
}

// Enlarges a block and keeps its first keep bytes; it never shrinks one.
int PLQ_F_MEM_MG_ReallocBuf(char** buf, int* cap, int keep, int size) {
    if (!buf || !cap || size < 0) return 0;
    if (*buf && *cap >= size) return 1;
    char* block = static_cast<char*>(std::malloc(size > 0 ? static_cast<size_t>(size) : 1));
    if (!block) return 0;
    if (*buf && keep > 0) {
        // The copy is limited by both blocks: keep 100 with an old capacity of 64 and size 80
        // copies 64 bytes.
        int n = keep;
        if (n > *cap) n = *cap;
        if (n > size) n = size;
        std::memcpy(block, *buf, static_cast<size_t>(n));
    }
    std::free(*buf);
    *buf = block;
    *cap = size;
    return 1;
}

// Provides room without carrying content over. Only a newly allocated block is zero-filled; one
// that is already big enough stays as it is, old bytes included.
int PLQ_F_MEM_MG_MallocBuf(char** buf, int* cap, int size) {
    if (!buf || !cap || size < 0) return 0;
    if (*buf && *cap >= size) return 1;
    std::free(*buf);
    *buf = nullptr;
    *cap = 0;
    char* block = static_cast<char*>(std::calloc(size > 0 ? static_cast<size_t>(size) : 1, 1));
    if (!block) return 0;
    *buf = block;
    *cap = size;
    return 1;
}

// ---- time ----

void PLQ_F_SYS_TIME_TimeToDateTime(int t, int* y, int* mo, int* d, int* h, int* mi, int* s) {
    time_t tt = t;
    struct tm tmv {};
    localtime_r(&tt, &tmv);
    if (y) *y = tmv.tm_year + 1900;
    if (mo) *mo = tmv.tm_mon + 1;
    if (d) *d = tmv.tm_mday;
    if (h) *h = tmv.tm_hour;
    if (mi) *mi = tmv.tm_min;
    if (s) *s = tmv.tm_sec;
}

int PLQ_F_SYS_TIME_DateTimeToTime(int y, int mo, int d, int h, int mi, int s) {
    struct tm tmv {};
    tmv.tm_year = y - 1900;
    tmv.tm_mon = mo - 1;
    tmv.tm_mday = d;
    tmv.tm_hour = h;
    tmv.tm_min = mi;
    tmv.tm_sec = s;
    tmv.tm_isdst = -1;  // the calendar decides on daylight saving
    return static_cast<int>(mktime(&tmv));
}

int PLQ_F_SYS_TIME_TextToTime(const char* text) {
    // Fields that the text lacks keep 0, so "2024-03-05" alone means midnight at the start of that
    // day.
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (text) std::sscanf(text, "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s);
    return PLQ_F_SYS_TIME_DateTimeToTime(y, mo, d, h, mi, s);
}

void PLQ_F_SYS_TIME_TimeToText(int t, char* out) {
    if (!out) return;
    int y, mo, d, h, mi, s;
    PLQ_F_SYS_TIME_TimeToDateTime(t, &y, &mo, &d, &h, &mi, &s);
    char tmp[80];
    std::snprintf(tmp, sizeof tmp, "%4.4d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d", y, mo, d, h, mi, s);
    std::snprintf(out, 20, "%.19s", tmp);
}

// Reads the wall clock, which can jump when the system time is set; the deadlines below use
// steady_clock instead.
int64_t PLQ_F_SYS_TIME_GetMsTime() {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

void PLQ_F_SYS_Sleep(int ms) {
    if (ms <= 0) return;
    // 1500 ms becomes 1 s and 500000000 ns, as the nanosecond part must stay below one second. An
    // interrupted nanosleep writes the remaining time back into ts, so the loop sleeps only for
    // the rest.
    struct timespec ts {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// ---- sockets ----

namespace {

void PutText(char* out, int size, const char* text) {
    if (!out || size <= 0) return;
    std::snprintf(out, static_cast<size_t>(size), "%s", text);
}

void PutErrno(char* out, int size, int err) {
    char tmp[256];
    const char* msg = strerror_r(err, tmp, sizeof tmp);
    PutText(out, size, msg);
}

void SetCode(int* code, int v) {
    if (code) *code = v;
}

// Fills sa for bind, connect or sendto. A null addr stands for all local interfaces; otherwise
// only dotted IPv4 is accepted, so a host name returns false.
bool MakeAddr(const char* addr, uint16_t port, sockaddr_in& sa) {
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (!addr) {
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    return inet_pton(AF_INET, addr, &sa.sin_addr) == 1;
}

void ReportAddr(const sockaddr_in& sa, char* out, uint16_t* port) {
    if (out) {
        char tmp[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &sa.sin_addr, tmp, sizeof tmp);
        // Writes 16 bytes whatever the length of the address, so out must have room for all of
        // them.
        std::memcpy(out, tmp, 16);
    }
    if (port) *port = ntohs(sa.sin_port);
}

// One readiness wait; poll, so descriptors above FD_SETSIZE work.
// 0 ready, 1 time-out, 2 failed wait. Retries interrupted waits to the deadline.
int WaitReady(int sock, short events, int ms) {
    // poll ignores a negative descriptor and would merely run to the time-out, so it is refused
    // here.
    if (sock < 0) return 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        struct pollfd p {sock, events, 0};
        // The remaining time is worked out again on every round, so signals cannot stretch the
        // wait. A limit of 0 still polls once, which notices a socket that is already ready.
        const int r = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        // Hang-up and error conditions count as ready too: the send, recv or getsockopt that
        // follows then reports the cause.
        if (r > 0) return (p.revents & POLLNVAL) ? 2 : 0;
        if (r == 0) return 1;
        if (errno != EINTR) return 2;
    }
}

}  // namespace

int PLQ_F_SYS_SOCKET_InitSocketLib() { return 1; }
void PLQ_F_SYS_SOCKET_UninitSocketLib() {}

int PLQ_F_SYS_SOCKET_Create(int datagram) {
    return socket(AF_INET, (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
}

int PLQ_F_SYS_SOCKET_SetBlockMode(int sock, int block) {
    const int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0) return 0;
    const int want = block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(sock, F_SETFL, want) == 0 ? 1 : 0;
}

int PLQ_F_SYS_SOCKET_SetRecvBufSize(int sock, int bytes) {
    return setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0 ? 1 : 0;
}

int PLQ_F_SYS_SOCKET_SetSendBufSize(int sock, int bytes) {
    return setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0 ? 1 : 0;
}

// A null addr binds all interfaces. With port 0 the system picks a free port, which
// GetSocketLocalAddr can then report.
int PLQ_F_SYS_SOCKET_Bind(int sock, const char* addr, uint16_t port) {
    sockaddr_in sa;
    if (!MakeAddr(addr, port, sa)) return 0;
    return bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 1 : 0;
}

int PLQ_F_SYS_SOCKET_Listen(int sock) { return listen(sock, 5) == 0 ? 1 : 0; }

int PLQ_F_SYS_SOCKET_Accept(int sock, char* addr, uint16_t* port) {
    sockaddr_in sa {};
    socklen_t len = sizeof sa;
    // Accepted sockets are non-blocking from the start, like every socket here.
    const int fd = accept4(sock, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // On a non-blocking listener this includes having no connection pending; addr and port stay
    // unwritten.
    if (fd < 0) return -1;
    ReportAddr(sa, addr, port);
    return fd;
}

int PLQ_F_SYS_SOCKET_StartConnect(int sock, const char* addr, uint16_t port) {
    sockaddr_in sa;
    if (!addr || !MakeAddr(addr, port, sa)) return 0;
    if (connect(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return 1;
    // A connect in progress counts as started, and an interrupted one carries on in the background
    // too, so 1 does not yet mean connected.
    return (errno == EINPROGRESS || errno == EINTR) ? 1 : 0;
}

// With ms below 1 it returns once the attempt has started, without learning how it ends. On
// failure the socket stays open and still belongs to the caller.
int PLQ_F_SYS_SOCKET_Connect(int sock, const char* addr, uint16_t port, int ms) {
    if (!PLQ_F_SYS_SOCKET_StartConnect(sock, addr, port)) return 0;
    if (ms < 1) return 1;
    if (WaitReady(sock, POLLOUT, ms) != 0) return 0;
    // Writability also ends a refused or failed connect: ask how it ended.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return 0;
    return 1;
}

int PLQ_F_SYS_SOCKET_WaitWritable(int sock, int ms) {
    if (ms < 1) return 0;
    return WaitReady(sock, POLLOUT, ms);
}

namespace {

// Sends the whole block: the first call decides "would block"; once part of it
// is out, the rest follows within the partial-send limit.
int SendAll(int sock, const char* data, int len, int* code, char* text, int size, int ms) {
    // Codes: 0 all sent, -1 would block, 1 time-out, -2 error. A time-out can come after some
    // bytes went out, and their number is not passed back.
    int sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (sent < len) {
        // MSG_NOSIGNAL turns a broken connection into an EPIPE result instead of a SIGPIPE, which
        // by default ends the process.
        const ssize_t n = send(sock, data + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            if (sent == 0 && ms <= 0) {
                SetCode(code, -1);
                return 0;
            }
            if (left <= 0) {
                SetCode(code, 1);
                PutText(text, size, "time out");
                return 0;
            }
            const int w = WaitReady(sock, POLLOUT, static_cast<int>(left));
            if (w == 1) continue;  // re-checks the deadline above
            if (w == 2) {
                SetCode(code, -2);
                PutText(text, size, "select error");
                return 0;
            }
            continue;
        }
        SetCode(code, -2);
        // A send that returns 0 does not set errno, so a fixed EPIPE supplies the text.
        PutErrno(text, size, n < 0 ? errno : EPIPE);
        return 0;
    }
    SetCode(code, 0);
    return 1;
}

}  // namespace

int PLQ_F_SYS_SOCKET_Send(int sock, const char* data, int len, int* code, char* text, int size) {
    if (!data || len < 0) {
        SetCode(code, -2);
        return 0;
    }
    const ssize_t n = len > 0 ? send(sock, data, static_cast<size_t>(len), MSG_NOSIGNAL) : 0;
    if (n == len) {
        SetCode(code, 0);
        return 1;
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            SetCode(code, -1);
            return 0;
        }
        if (errno != EINTR) {
            SetCode(code, -2);
            PutErrno(text, size, errno);
            return 0;
        }
    }
    // Of 1000 bytes with 600 accepted, SendAll gets the last 400. An interrupted call arrives here
    // with done 0 and hands over the whole block.
    const int done = n > 0 ? static_cast<int>(n) : 0;
    // Part of the block went: the rest must follow, or the stream is cut mid-block.
    return SendAll(sock, data + done, len - done, code, text, size, plq::Limits().partialSendMs.load());
}

// Drains a caller's buffer from the front. A *len of 4000 goes out as 1460, 1460 and 1080; if the
// third piece would block, its 1080 bytes move to the start, *len becomes 1080 and the result is
// 0.
int PLQ_F_SYS_SOCKET_SendData(int sock, char* data, int* len, int* code, char* text, int size) {
    if (!data || !len || *len < 0) return 0;
    int off = 0;
    int ok = 1;
    while (off < *len) {
        const int piece = (*len - off) > 1460 ? 1460 : (*len - off);
        if (!PLQ_F_SYS_SOCKET_Send(sock, data + off, piece, code, text, size)) {
            ok = 0;
            break;
        }
        off += piece;
    }
    if (off > 0 && off < *len) std::memmove(data, data + off, static_cast<size_t>(*len - off));
    *len -= off;
    return ok;
}

int PLQ_F_SYS_SOCKET_WaitSend(int sock, const char* data, int len, int* code, char* text, int size, int ms) {
    if (!data || len < 0) {
        SetCode(code, -2);
        return 0;
    }
    if (ms > 0) {
        const int w = WaitReady(sock, POLLOUT, ms);
        if (w == 1) {
            SetCode(code, 1);
            PutText(text, size, "time out");
            return 0;
        }
        if (w == 2) {
            SetCode(code, -2);
            PutText(text, size, "select error");
            return 0;
        }
        // Partial sends keep going within the caller's limit.
        return SendAll(sock, data, len, code, text, size, ms);
    }
    return PLQ_F_SYS_SOCKET_Send(sock, data, len, code, text, size);
}

// *len is the room in buf on entry and the number of bytes received on success; on failure it
// keeps its value. Codes differ from the sending side: 0 peer closed, 1 nothing to read, -1 error.
// Success leaves code unwritten, so check the result first.
int PLQ_F_SYS_SOCKET_Recv(int sock, char* buf, int* len, int* code, char* text, int size) {
    if (!buf || !len) {
        SetCode(code, -1);
        PutText(text, size, "PLQ_F_SYS_SOCKET_Recv out_pRecvDataBuf or inout_pRecvDataLen is NULL.");
        return 0;
    }
    // A recv of size 0 can return 0, which would be mistaken below for a closed connection.
    if (*len <= 0) {
        SetCode(code, -1);
        PutErrno(text, size, EINVAL);
        return 0;
    }
    ssize_t n;
    do {
        n = recv(sock, buf, static_cast<size_t>(*len), 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        *len = static_cast<int>(n);
        return 1;
    }
    if (n == 0) {
        SetCode(code, 0);
        PutText(text, size, "PLQ_F_SYS_SOCKET_Recv peer close.");
        return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        SetCode(code, 1);
        PutText(text, size, "no data.");
        return 0;
    }
    SetCode(code, -1);
    PutErrno(text, size, errno);
    return 0;
}

// Adds code 2 for a time-out, distinct from 1 for no data. A peer's close also ends the wait, and
// Recv then reports it as 0.
int PLQ_F_SYS_SOCKET_WaitRecv(int sock, char* buf, int* len, int* code, char* text, int size, int ms) {
    if (ms > 0) {
        const int w = WaitReady(sock, POLLIN, ms);
        if (w == 1) {
            SetCode(code, 2);
            PutText(text, size, "time out");
            return 0;
        }
        if (w == 2) {
            SetCode(code, -1);
            PutText(text, size, "select error");
            return 0;
        }
    }
    return PLQ_F_SYS_SOCKET_Recv(sock, buf, len, code, text, size);
}

int PLQ_F_SYS_SOCKET_SendTo(int sock, const char* data, int len, const char* addr, uint16_t port, int* code,
                            char* text, int size) {
    sockaddr_in sa;
    if (!data || len < 0 || !addr || !MakeAddr(addr, port, sa)) {
        SetCode(code, -2);
        PutErrno(text, size, EINVAL);
        return 0;
    }
    ssize_t n;
    do {
        n = sendto(sock, data, static_cast<size_t>(len), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } while (n < 0 && errno == EINTR);
    // A datagram goes out whole or not at all, so a short count is an error and there is no rest
    // to send.
    if (n == len) {
        SetCode(code, 0);
        return 1;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        SetCode(code, -1);
        return 0;
    }
    SetCode(code, -2);
    PutErrno(text, size, n < 0 ? errno : EMSGSIZE);
    return 0;
}

int PLQ_F_SYS_SOCKET_RecvFrom(int sock, char* buf, int* len, char* addr, uint16_t* port, char* text, int size) {
    if (!buf || !len) {
        PutText(text, size, "PLQ_F_SYS_SOCKET_RecvFrom out_pRecvDataBuf or inout_pRecvDataLen is NULL.");
        return 0;
    }
    sockaddr_in sa {};
    socklen_t salen = sizeof sa;
    const ssize_t n = recvfrom(sock, buf, static_cast<size_t>(*len > 0 ? *len : 0), 0,
                               reinterpret_cast<sockaddr*>(&sa), &salen);
    if (n < 0) {
        // Saved first, since the formatting calls below may change errno.
        const int err = errno;
        char tmp[96];
        std::snprintf(tmp, sizeof tmp, "PLQ_F_SYS_SOCKET_RecvFrom recvfrom fail, ret=%d.", static_cast<int>(n));
        PutText(text, size, tmp);
        // When there was just nothing to read, the general text stays; another failure replaces it
        // with the system's message.
        if (err != EAGAIN && err != EWOULDBLOCK) PutErrno(text, size, err);
        return 0;
    }
    // An empty datagram is treated as no data: the result is 0 and the sender is not reported.
    if (n == 0) {
        PutText(text, size, "PLQ_F_SYS_SOCKET_RecvFrom no recv data");
        return 0;
    }
    *len = static_cast<int>(n);
    ReportAddr(sa, addr, port);
    return 1;
}

int PLQ_F_SYS_SOCKET_GetSocketLocalAddr(int sock, char* addr, uint16_t* port) {
    sockaddr_in sa {};
    socklen_t len = sizeof sa;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    ReportAddr(sa, addr, port);
    return 1;
}

int PLQ_F_SYS_SOCKET_GetSocketPeerAddr(int sock, char* addr, uint16_t* port) {
    sockaddr_in sa {};
    socklen_t len = sizeof sa;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    ReportAddr(sa, addr, port);
    return 1;
}

// Accepts -1, so the result of a failed Create or Accept can be passed in. The system may reuse a
// closed number at once, so the caller must forget it.
void PLQ_F_SYS_SOCKET_Close(int sock) {
    if (sock >= 0) close(sock);
}

int PLQ_F_SYS_SOCKET_CheckIpAddr(const char*, char*) { return 1; }
