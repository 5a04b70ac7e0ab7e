#pragma once
// The thin socket, thread and text layer under every protocol class.
// Sockets are int descriptors, -1 meaning none; results are those of the system
// calls unless noted.
#include <pthread.h>
#include <sys/select.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cwchar>

// Socket library start-up and clean-up: nothing to do here.
int SysSocketStartup(int major, int minor);
int SysSocketCleanup();

// A new IPv4 TCP socket, or -1.
int SysSocketCreate();
// Type 1: as SysSocketCreate; any other type: 0, nothing created.
int SysSocketCreateByType(int type, int unused);

// Connects within the connect limit, looking a host name up first (on a
// lookup's thread, base/HostLookup.h: the lookup counts against the limit, and
// a cancel ends it too). 0 when connected (the socket stays non-blocking); -1
// otherwise, the socket closed and "Cannot Connect the server!n" written to
// stderr. Prints "Connect to %s on %d.\n".
int SysConnectServer(int sock, const char* host, int port);
// The same, giving up early (as a failed connect) once *cancel becomes true, so a
// session being stopped need not sit out the whole connect limit.
int SysConnectServerCancel(int sock, const char* host, int port, const std::atomic<bool>* cancel);
// The same, also waking when wakeFd becomes readable (set together with *cancel),
// so the cancel ends the wait at once instead of at its next 50 ms step; a
// name's lookup then waits on wakeFd alone (it looks at *cancel only when there
// is no wakeFd). The session kit's vor::ConnectServer passes its stop signal's
// descriptor. A timeoutMs of 0 or more replaces the connect limit. With takeWhatCompleted, a
// connect the system has completed by the time the cancel or the limit comes
// still counts (a stop's courtesy message: a cut shortens waits only).
int SysConnectServerWake(int sock, const char* host, int port, const std::atomic<bool>* cancel, int wakeFd,
                         int timeoutMs = -1, bool takeWhatCompleted = false);
// A plain blocking connect to a dotted address or a resolved name: 0 or -1. The
// socket is not closed on failure.
int SysConnectBlocking(int sock, const char* host, unsigned short port);
// Writes the first IPv4 address of the name as "%u.%u.%u.%u" into out (at least
// 16 bytes): 1, or -1 when the name does not resolve. Waits for the answer of
// the name's lookup (base/HostLookup.h), however long it takes.
int SysResolveHost(const char* name, char* out);
// -1 for null, 0 when the text holds a letter, 1 otherwise.
int SysIsNumericHost(const char* host);

// Receives once if data or a close is pending, without waiting: the recv result,
// 0 when nothing is pending, -1 when the wait fails or the descriptor is outside 0..1023.
int SysRecvPoll(int sock, void* buffer, int length);
// Clears the buffer, then as SysRecvPoll but waiting up to the receive limit; 0 on time-out.
int SysRecvTimeout(int sock, void* buffer, int length);
// Waits up to timeoutMs for the socket to become readable (data or a close):
// 1 readable, 0 time-out, -1 failure or a descriptor outside 0..1023.
int SysWaitReadable(int sock, int timeoutMs);
// One plain receive; flags are not passed on.
int SysRecv(int sock, void* buffer, int length, int flags);
// Sends all length bytes, waiting for room up to the send limit: length on
// success, 0 for an empty send, -1 when not everything could be sent.
int SysSend(int sock, const void* buffer, int length);
// As SysSend; flags are not passed on. Sends every byte, zeros included.
int SysSendString(int sock, const void* buffer, int length, int flags);
int SysCloseSocket(int sock);
// Ends both directions without closing: wakes a thread blocked on the socket,
// which its owner closes afterwards.
int SysShutdownSocket(int sock);

unsigned short SysHtons(unsigned short value);
int SysFdIsSet(int fd, fd_set* set);
// value with bit (bit mod 32) set.
int SysSetBit(int value, unsigned bit);

// Starts start(arg) on a new thread, detached when the flag is non-zero: 0 or the error number.
int SysCreateThread(pthread_t* handle, int detached, void* (*start)(void*), void* arg);
// Sleeps milliseconds on the scaled clock (vor::ScaledPause): callers pass the
// protocol's own number, never one scaled already. A stop cannot cut it short;
// session threads pause on a vor::StopSignal instead.
void SysSleepMs(int milliseconds);
int SysMutexLock(pthread_mutex_t* mutex);
int SysMutexUnlock(pthread_mutex_t* mutex);
// Destroys a mutex allocated with new and frees it.
void SysMutexDestroy(pthread_mutex_t* mutex);

// Text helpers. Copies and appends are bounded by the destination's size and
// always terminate it.
char* SysStrCpy(char* dst, const char* src, size_t dstSize);
char* SysStrCat(char* dst, const char* src, size_t dstSize);
// Tokeniser with per-thread state, so parsers on different threads don't share it.
char* SysStrTok(char* text, const char* delimiters);
int SysStrCmp(const char* a, const char* b);
size_t SysStrLen(const char* text);
int SysToLower(int c);
char* SysStrLower(char* text);
int SysStrStub(const char* text);
long SysStrtol(const char* text, char** end, int base);
char* SysStrStr(const char* text, const char* needle);
char* SysStrRChr(const char* text, int c);
char* SysStrPBrk(const char* text, const char* accept);
char* SysStrChr(const char* text, int c);
size_t SysStrCSpn(const char* text, const char* reject);
char* SysStrNCat(char* dst, const char* src, size_t n);
char* SysStrNCpy(char* dst, const char* src, size_t n);
int SysStrCaseCmp(const char* a, const char* b);
int SysStrNCaseCmp(const char* a, const char* b, size_t n);
int SysStrNCmp(const char* a, const char* b, size_t n);
int SysVsnprintf(char* buffer, size_t size, const char* format, va_list args);
int SysSnprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int SysWcsCmp(const wchar_t* a, const wchar_t* b);
wchar_t* SysWcsCat(wchar_t* dst, const wchar_t* src, size_t dstCount);
wchar_t* SysWcsCpy(wchar_t* dst, const wchar_t* src, size_t dstCount);
size_t SysWcsLen(const wchar_t* text);
int SysHook();
int SysHookWith(void* pointer);
