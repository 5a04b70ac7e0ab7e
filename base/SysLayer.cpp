/*
 * Wraps POSIX sockets, threads, mutexes and C text calls behind free functions on plain int
 * descriptors. Connecting runs from host text to an IPv4 address, then a non-blocking connect
 * waited on until a deadline that also covers the lookup. The timed receives and SysSend go
 * through the same poll helper and read their limits from the shared Limits() object, so a changed
 * limit applies from the next call. A socket connected by the SysConnectServer family stays
 * non-blocking, and SysSend and the timed receives cope with that by waiting for readiness.
 */
#include "base/SysLayer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/HostLookup.h"
#include "base/Log.h"
#include "base/SysLimits.h"

namespace vor {
// One process-wide instance, built on first use, so it can be called even from another file's
// static initialiser. Its fields are atomic, so they may change while other threads read them.
SysLimits& Limits() {
    static SysLimits limits;
    return limits;
}
}  // namespace vor

namespace {

// Checked on the receive side only; connecting and sending accept larger descriptors.
constexpr int kMaxWaitDescriptor = 1024;
constexpr size_t kAddressText = 256;

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    // Rounded up: a wait of 1 ms must not become a poll that returns at once.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A passed deadline gives 0, because poll takes a negative time-out as wait for ever.
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the events on one descriptor: >0 ready, 0 time-out, -1 failure.
int waitFor(int sock, short events, int timeoutMs) {
    // Fixed before the loop, so a wait restarted after a signal gets only the time left, not the
    // full time-out again.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd p{sock, events, 0};
        int r = ::poll(&p, 1, remainingMs(deadline));
        if (r >= 0) {
            // poll counts a descriptor that is not open as ready, so it is turned into a failure
            // here. Error and hang-up still count as ready: the caller's next socket call then
            // reports them.
            if (r > 0 && (p.revents & POLLNVAL)) return -1;
            return r;
        }
        if (errno != EINTR) return -1;
    }
}

// Parses a dotted IPv4 address strictly: four numbers 0..255.
bool parseDotted(const char* text, in_addr* out) { return ::inet_pton(AF_INET, text, out) == 1; }

// Takes over the socket: after this the caller must neither use nor close the descriptor, whose
// number may already belong to another open file.
void connectFailed(int sock) {
    ::close(sock);
    VOR_LOG_ERROR("Cannot Connect the server!n");
}

void dottedText(const in_addr& addr, char* out) {
    const auto* b = reinterpret_cast<const unsigned char*>(&addr);
    std::snprintf(out, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// Resolves a host (dotted or name) into an IPv4 address; writes its dotted
// text. A name is looked up on a lookup's thread (base/HostLookup.h): the
// caller waits only as `wait` allows.
bool hostAddress(const char* host, in_addr* addr, char* text, const vor::LookupWait& wait = {}) {
    // Null must be stopped here, since SysIsNumericHost gives -1 for it and that would pass as
    // numeric below. The length check is what lets strcpy fit into text, which must hold
    // kAddressText bytes.
    if (host == nullptr || std::strlen(host) >= kAddressText) return false;
    if (SysIsNumericHost(host) != 0) {
        std::strcpy(text, host);
        return parseDotted(host, addr);
    }
    if (vor::LookupHost(host, {}, wait, addr) != vor::LookupResult::Found) return false;
    dottedText(*addr, text);
    return true;
}

}  // namespace

int SysSocketStartup(int, int) { return 1; }
int SysSocketCleanup() { return 1; }

int SysSocketCreate() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int SysSocketCreateByType(int type, int) { return type == 1 ? SysSocketCreate() : 0; }

int SysIsNumericHost(const char* host) {
    if (host == nullptr) return -1;
    // A result of 1 means only that no letter was found. An empty text or 1.2.3 also gives 1, and
    // parseDotted has the final say.
    for (const char* p = host; *p; ++p)
        if (std::isalpha(static_cast<unsigned char>(*p))) return 0;
    return 1;
}

int SysResolveHost(const char* name, char* out) {
    if (name == nullptr || out == nullptr || std::strlen(name) >= kAddressText) return -1;
    in_addr addr{};
    if (vor::LookupHost(name, {}, vor::LookupWait{}, &addr) != vor::LookupResult::Found) return -1;
    dottedText(addr, out);
    return 1;
}

int SysConnectServer(int sock, const char* host, int port) { return SysConnectServerCancel(sock, host, port, nullptr); }

int SysConnectServerCancel(int sock, const char* host, int port, const std::atomic<bool>* cancel) {
    return SysConnectServerWake(sock, host, port, cancel, -1);
}

int SysConnectServerWake(int sock, const char* host, int port, const std::atomic<bool>* cancel, int wakeFd,
                         int timeoutMs, bool takeWhatCompleted) {
    // With no socket there is nothing to close, so this leaves without the error line that later
    // failures write.
    if (sock < 0) return -1;
    // The lookup of a name counts against the connect limit, and a cancel ends it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs >= 0 ? timeoutMs : vor::Limits().connectMs.load());
    char text[kAddressText] = {};
    in_addr addr{};
    const vor::LookupWait lookupWait{.wakeFd = wakeFd, .cancel = cancel, .until = deadline};
    // The port is tested first, so a bad one fails without waiting for a lookup. With a limit of
    // 15000 ms, a lookup taking 4 s leaves about 11 s for the connect below.
    if (port < 0 || port > 65535 || !hostAddress(host, &addr, text, lookupWait)) {
        connectFailed(sock);
        return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = addr;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    VOR_LOG_INFO("Connect to %s on %d.", text, port);

    // Non-blocking mode makes connect return at once with EINPROGRESS, which leaves the waiting to
    // the loop below, where the deadline and the cancel can end it.
    const int flags = ::fcntl(sock, F_GETFL, 0);
    if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
        connectFailed(sock);
        return -1;
    }
    int r;
    do {
        r = ::connect(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return 0;
    if (errno != EINPROGRESS) {
        connectFailed(sock);
        return -1;
    }
    int ready = 0;
    // ready stays 0 while undecided; 1 means the connect has ended one way or the other, and -1
    // that the wait failed, which also leaves the loop.
    while (ready == 0 && !(cancel && cancel->load())) {
        const int left = remainingMs(deadline);
        if (left <= 0) break;
        if (wakeFd < 0) {
            // Without a wake descriptor the cancel flag is seen only between waits, hence the
            // short steps: 120 ms left is waited as 50, 50 and 20. With no flag to watch, one wait
            // covers all the time left.
            ready = waitFor(sock, POLLOUT, cancel ? std::min(left, 50) : left);
            continue;
        }
        // Here the wait runs to the deadline, relying on wakeFd to interrupt it. wakeFd is never
        // drained, so *cancel must be true by the time it turns readable, or the loop would spin
        // until the deadline.
        pollfd p[2] = {{sock, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
        const int r = ::poll(p, 2, left);
        if (r < 0 && errno != EINTR) break;
        if (r > 0 && (p[0].revents & POLLNVAL)) break;
        if (r > 0 && p[0].revents != 0) ready = 1;  // else woken: the loop sees the cancel
    }
    // A last look without waiting, after a cancel or time-out. It also covers a cancel that was
    // set before the loop ran even once.
    if (ready == 0 && takeWhatCompleted) ready = waitFor(sock, POLLOUT, 0);
    if (ready > 0) {
        // Readiness alone does not mean connected, as a refused connect also ends the wait.
        // SO_ERROR holds the real outcome, 0 for success.
        int error = -1;
        socklen_t len = sizeof error;
        if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) return 0;
    }
    connectFailed(sock);
    return -1;
}

// Expects a socket still in blocking mode, as a non-blocking one would return -1 while the connect
// is in progress. No limit from Limits() applies, and the caller keeps the socket whatever the
// result.
int SysConnectBlocking(int sock, const char* host, unsigned short port) {
    if (SysIsNumericHost(host) == -1) return -1;
    char text[kAddressText] = {};
    in_addr addr{};
    if (!hostAddress(host, &addr, text)) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = addr;
    sa.sin_port = htons(port);
    int r;
    do {
        r = ::connect(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } while (r < 0 && errno == EINTR);
    return r == 0 ? 0 : -1;
}

namespace {
// Shared by SysRecvPoll and SysRecvTimeout, which differ in the time-out. A result of 0 covers
// both nothing arriving and the peer having closed; a caller needing the difference can call
// SysWaitReadable first, as a close counts as readable.
int recvAfterWait(int sock, void* buffer, int length, int timeoutMs) {
    if (sock < 0 || sock >= kMaxWaitDescriptor || length < 0) return -1;
    int w = waitFor(sock, POLLIN, timeoutMs);
    if (w <= 0) return w;
    ssize_t n;
    do {
        n = ::recv(sock, buffer, static_cast<size_t>(length), 0);
    } while (n < 0 && errno == EINTR);
    // On a non-blocking socket the data may be gone by now, for instance read by another thread;
    // that counts as nothing pending, not as an error.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return static_cast<int>(n);
}
}  // namespace

int SysWaitReadable(int sock, int timeoutMs) {
    if (sock < 0 || sock >= kMaxWaitDescriptor) return -1;
    const int r = waitFor(sock, POLLIN, timeoutMs < 0 ? 0 : timeoutMs);
    return r > 0 ? 1 : r;
}

int SysRecvPoll(int sock, void* buffer, int length) { return recvAfterWait(sock, buffer, length, 0); }

int SysRecvTimeout(int sock, void* buffer, int length) {
    // Bytes beyond those received stay zero, so text shorter than the buffer ends up terminated.
    // The buffer is cleared even when the receive then fails.
    if (buffer != nullptr && length > 0) std::memset(buffer, 0, static_cast<size_t>(length));
    return recvAfterWait(sock, buffer, length, vor::Limits().recvMs.load());
}

// Neither waits for data nor retries after a signal. On a socket left non-blocking by
// SysConnectServer it returns -1 when nothing is pending.
int SysRecv(int sock, void* buffer, int length, int) {
    if (length < 0) return -1;
    return static_cast<int>(::recv(sock, buffer, static_cast<size_t>(length), 0));
}

int SysSend(int sock, const void* buffer, int length) {
    if (sock < 0 || length < 0 || (buffer == nullptr && length > 0)) return -1;
    const auto* p = static_cast<const char*>(buffer);
    size_t left = static_cast<size_t>(length);
    // One deadline for the whole buffer, consulted only when the system has no room, so a send
    // that keeps moving is not cut off.
    const auto deadline = Clock::now() + std::chrono::milliseconds(vor::Limits().sendMs.load());
    while (left > 0) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE,
        // which by default ends the process.
        ssize_t n = ::send(sock, p, left, MSG_NOSIGNAL);
        if (n > 0) {
            // The system may take only part: if it accepts 600 of 1000 bytes, the next round sends
            // the remaining 400 from there.
            p += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int ms = remainingMs(deadline);
            if (ms > 0 && waitFor(sock, POLLOUT, ms) > 0) continue;
        }
        return -1;  // a partial send is a failed send
    }
    return length;
}

int SysSendString(int sock, const void* buffer, int length, int) { return SysSend(sock, buffer, length); }

int SysCloseSocket(int sock) { return ::close(sock); }

int SysShutdownSocket(int sock) { return sock >= 0 ? ::shutdown(sock, SHUT_RDWR) : -1; }

unsigned short SysHtons(unsigned short value) { return htons(value); }

int SysFdIsSet(int fd, fd_set* set) {
    // FD_ISSET does no range check of its own and would read outside the set.
    if (fd < 0 || fd >= FD_SETSIZE || set == nullptr) return 0;
    return FD_ISSET(fd, set);
}

int SysSetBit(int value, unsigned bit) {
    // Shifting an unsigned 1 keeps bit 31 well defined, and the modulo keeps the shift below 32:
    // bit 33 sets bit 1, so 0 becomes 2.
    return static_cast<int>(static_cast<unsigned>(value) | (1u << (bit % 32)));
}

int SysCreateThread(pthread_t* handle, int detached, void* (*start)(void*), void* arg) {
    pthread_attr_t attr;
    int r = ::pthread_attr_init(&attr);
    if (r != 0) return r;
    ::pthread_attr_setdetachstate(&attr, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    pthread_t tid;
    r = ::pthread_create(&tid, &attr, start, arg);
    ::pthread_attr_destroy(&attr);
    // *handle is written only on success. For a detached thread it must not be joined.
    if (r == 0 && handle) *handle = tid;
    return r;
}

void SysSleepMs(int milliseconds) {
    if (milliseconds <= 0) return;
    // With sleepPercent at 50, a request for 200 ms sleeps 100 ms.
    std::this_thread::sleep_for(vor::ScaledPause(milliseconds));
}

int SysMutexLock(pthread_mutex_t* mutex) { return ::pthread_mutex_lock(mutex); }
int SysMutexUnlock(pthread_mutex_t* mutex) { return ::pthread_mutex_unlock(mutex); }
// The mutex must be unlocked and no longer in use by any thread.
void SysMutexDestroy(pthread_mutex_t* mutex) {
    if (mutex == nullptr) return;
    ::pthread_mutex_destroy(mutex);
    delete mutex;
}

char* SysStrCpy(char* dst, const char* src, size_t dstSize) {
    if (dst == nullptr || dstSize == 0) return dst;
    std::snprintf(dst, dstSize, "%s", src ? src : "");
    return dst;
}

char* SysStrCat(char* dst, const char* src, size_t dstSize) {
    if (dst == nullptr || dstSize == 0) return dst;
    // strnlen stops at dstSize, so a destination without a terminator is left as it is instead of
    // being read past its end.
    const size_t used = strnlen(dst, dstSize);
    if (used < dstSize) std::snprintf(dst + used, dstSize - used, "%s", src ? src : "");
    return dst;
}

char* SysStrTok(char* text, const char* delimiters) {
    // Pass the text first, then null for each further token. The position is single per thread, so
    // finish one text before starting another, helpers called in between included.
    thread_local char* position = nullptr;
    return ::strtok_r(text, delimiters, &position);
}

int SysStrCmp(const char* a, const char* b) { return std::strcmp(a, b); }
size_t SysStrLen(const char* text) { return std::strlen(text); }
// The cast is needed because tolower is undefined for negative values other than EOF, which a
// signed char above 127 would give.
int SysToLower(int c) { return std::tolower(static_cast<unsigned char>(c)); }
char* SysStrLower(char* text) {
    if (text == nullptr) return text;
    for (char* p = text; *p; ++p) *p = static_cast<char>(SysToLower(*p));
    return text;
}
int SysStrStub(const char*) { return 0; }
long SysStrtol(const char* text, char** end, int base) { return std::strtol(text, end, base); }
// Like the other searches below, this returns a pointer into the caller's text with const removed;
// write through it only if that text is writable.
char* SysStrStr(const char* text, const char* needle) { return const_cast<char*>(std::strstr(text, needle)); }
char* SysStrRChr(const char* text, int c) { return const_cast<char*>(std::strrchr(text, c)); }
char* SysStrPBrk(const char* text, const char* accept) { return const_cast<char*>(std::strpbrk(text, accept)); }
char* SysStrChr(const char* text, int c) { return const_cast<char*>(std::strchr(text, c)); }
size_t SysStrCSpn(const char* text, const char* reject) { return std::strcspn(text, reject); }
// n limits the characters appended, not the size of dst, and a terminator is added after them.
char* SysStrNCat(char* dst, const char* src, size_t n) { return std::strncat(dst, src, n); }
// Leaves dst unterminated when src has n or more characters, and fills the rest with zeros when it
// is shorter.
char* SysStrNCpy(char* dst, const char* src, size_t n) { return std::strncpy(dst, src, n); }
int SysStrCaseCmp(const char* a, const char* b) { return ::strcasecmp(a, b); }
int SysStrNCaseCmp(const char* a, const char* b, size_t n) { return ::strncasecmp(a, b, n); }
int SysStrNCmp(const char* a, const char* b, size_t n) { return std::strncmp(a, b, n); }
int SysVsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    return std::vsnprintf(buffer, size, format, args);
}
// Returns the length the full text needs, so a result of size or more means it was cut.
int SysSnprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int r = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    return r;
}
int SysWcsCmp(const wchar_t* a, const wchar_t* b) { return std::wcscmp(a, b); }
wchar_t* SysWcsCat(wchar_t* dst, const wchar_t* src, size_t dstCount) {
    if (dst == nullptr || dstCount == 0) return dst;
    const size_t used = wcsnlen(dst, dstCount);
    if (used >= dstCount) return dst;
    // At least one place is left here, so SysWcsCpy can always write its terminator.
    SysWcsCpy(dst + used, src, dstCount - used);
    return dst;
}
wchar_t* SysWcsCpy(wchar_t* dst, const wchar_t* src, size_t dstCount) {
    if (dst == nullptr || dstCount == 0) return dst;
    size_t i = 0;
    // Stops one place early for the terminator: with dstCount 4, abcdef becomes abc. A null src
    // gives an empty text.
    for (; src && src[i] && i + 1 < dstCount; ++i) dst[i] = src[i];
    dst[i] = L'\0';
    return dst;
}
size_t SysWcsLen(const wchar_t* text) { return std::wcslen(text); }
int SysHook() { return 0; }
int SysHookWith(void*) { return 0; }
