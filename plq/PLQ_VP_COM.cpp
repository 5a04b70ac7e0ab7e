/*
 * Forwards remote calls and requests to the SMP_COM transport through a server handle, and runs a
 * direct TCP client whose sends and receives take a time limit. The client's socket number is
 * shared under its mutex; a send or receive that fails for good closes the socket and leaves -1
 * there, and no later call reconnects. With receive notification on, a thread polls the socket,
 * sets the data-ready event and then rests until a receive arms it again. A client keeps its
 * server handle without owning it.
 */
#include "plq/PLQ_VP_COM.h"

#include "plq/PLQ_LOG.h"
#include "plq/PLQ_SYS.h"

#include <poll.h>

#include <cstdio>
#include <cstring>
#include <new>

namespace {

void LogFail(const char* text) { PLQ_F_LOG_Print(text, 2); }

// Zeroes the whole field and copies at most size - 1 characters, so the text stays terminated: a
// 4-byte field given "abcdef" holds "abc". A null text gives an empty string.
void CopyText(char* out, size_t size, const char* in) {
    std::memset(out, 0, size);
    if (in) std::strncpy(out, in, size - 1);
}

}  // namespace

// ---- server handle ----

PLQ_H_VP_COM_SERVER PLQ_F_VP_COM_StartServer(const char* addr, uint16_t port, PLQ_F_VP_COM_RECV_CALLBACK cb,
                                             void* user, int connMs) {
    auto* srv = new (std::nothrow) PLQ_S_VP_COM_SERVER{};
    if (!srv) {
        LogFail("PLQ_F_VP_COM_StartServer malloc fail.");
        return nullptr;
    }
    CopyText(srv->szServerAddr, sizeof srv->szServerAddr, addr);
    srv->usServerPort = port;
    srv->hTransClient = PLQ_F_SMP_COM_TRANS_StartClient(srv->szServerAddr, port, cb, user, connMs);
    if (!srv->hTransClient) {
        LogFail("PLQ_F_VP_COM_StartServer PLQ_F_SMP_COM_TRANS_StartClient fail.");
        delete srv;
        return nullptr;
    }
    return srv;
}

void PLQ_F_VP_COM_StopServer(PLQ_H_VP_COM_SERVER srv) {
    if (!srv) return;
    PLQ_F_SMP_COM_TRANS_StopClient(srv->hTransClient);
    delete srv;
}

int PLQ_F_VP_COM_CallRemoteProcess(PLQ_H_VP_COM_SERVER srv, uint32_t msgId, const char* body, int bodyLen,
                                   int* result, char** replyBuf, int* replyBufSize, int* replyLen, int ms) {
    // A missing server handle is -9 here but 0 in SendRequData below.
    if (!srv) return -9;
    return PLQ_F_SMP_COM_TRANS_CallRemoteProcess(srv->hTransClient, msgId, body, bodyLen, result, replyBuf,
                                                 replyBufSize, replyLen, ms);
}

int PLQ_F_VP_COM_SendRequData(PLQ_H_VP_COM_SERVER srv, uint32_t msgId, const char* body, int bodyLen,
                              uint32_t* transId, uint32_t* seq, int ms) {
    if (!srv) return 0;
    return PLQ_F_SMP_COM_TRANS_SendRequData(srv->hTransClient, msgId, body, bodyLen, transId, seq, ms);
}

void PLQ_F_VP_COM_FreeData(char* buf) { PLQ_F_SMP_COM_TRANS_FreeBuf(buf); }

int PLQ_F_VP_COM_IsConnected(PLQ_H_VP_COM_SERVER srv) {
    if (!srv || !srv->hTransClient) return 0;
    return PLQ_F_SMP_COM_TRANS_IsConnected(srv->hTransClient) ? 1 : 0;
}

// ---- direct synchronous TCP client ----

namespace {

int TakeSocket(PLQ_S_VP_COM_TCPCLIENT* c) {
    PLQ_F_THREAD_Mutex_Lock(c->hMutex);
    const int s = c->iConnSocketId;
    PLQ_F_THREAD_Mutex_Unlock(c->hMutex);
    return s;
}

// Puts -1 in place under the mutex before closing, so the notification thread cannot pick up a
// closed number. May wait about 100 ms for a poll in progress.
void CloseSocket(PLQ_S_VP_COM_TCPCLIENT* c) {
    PLQ_F_THREAD_Mutex_Lock(c->hMutex);
    const int s = c->iConnSocketId;
    c->iConnSocketId = -1;
    PLQ_F_THREAD_Mutex_Unlock(c->hMutex);
    PLQ_F_SYS_SOCKET_Close(s);
}

// One locked step, so it cannot interleave with the thread's own set and reset of these events.
// Data that arrived earlier is not missed, because poll reports whatever is still unread.
void ReArm(PLQ_S_VP_COM_TCPCLIENT* c) {
    PLQ_F_THREAD_Mutex_Lock(c->hMutex);
    PLQ_F_THREAD_Event_Reset(c->hDataReadyEvent);
    PLQ_F_THREAD_Event_Set(c->hArmedEvent);
    PLQ_F_THREAD_Mutex_Unlock(c->hMutex);
}

// Stores the socket only once connected; until then c does not know it, so each failure closes it
// here. Expects c to hold no socket, whose number would be overwritten.
int PrDirectSynConnect(PLQ_S_VP_COM_TCPCLIENT* c, int connMs) {
    const int s = PLQ_F_SYS_SOCKET_Create(0);
    if (s < 0) {
        LogFail("PLQ_F_VP_COM_PrDirect_Syn_Connect PLQ_F_SYS_SOCKET_Create fail.");
        return 0;
    }
    if (!PLQ_F_SYS_SOCKET_SetBlockMode(s, 0)) {
        LogFail("PLQ_F_VP_COM_PrDirect_Syn_Connect PLQ_F_SYS_SOCKET_SetBlockMode fail.");
        PLQ_F_SYS_SOCKET_Close(s);
        return 0;
    }
    // A limit below 1 ms would only start the connect; wait at least that long.
    if (!PLQ_F_SYS_SOCKET_Connect(s, c->szPeerAddr, c->usPeerPort, connMs > 0 ? connMs : 1)) {
        LogFail("PLQ_F_VP_COM_PrDirect_Syn_Connect PLQ_F_SYS_SOCKET_Connect fail.");
        PLQ_F_SYS_SOCKET_Close(s);
        return 0;
    }
    PLQ_F_THREAD_Mutex_Lock(c->hMutex);
    c->iConnSocketId = s;
    PLQ_F_THREAD_Mutex_Unlock(c->hMutex);
    return 1;
}

// The notification thread: raises the data-ready event once per batch of
// incoming data; never reads.
void* PrDirectSynThreadProc(void* arg) {
    auto* c = static_cast<PLQ_S_VP_COM_TCPCLIENT*>(arg);
    while (c->iThreadRunning.load()) {
        // Waits in short slices so that a cleared iThreadRunning is noticed even while nobody
        // re-arms.
        if (!PLQ_F_THREAD_Event_Wait(c->hArmedEvent, 100)) continue;
        // The socket is polled under the mutex so that it cannot be closed and
        // its number reused while the wait runs.
        PLQ_F_THREAD_Mutex_Lock(c->hMutex);
        const int s = c->iConnSocketId;
        int w = -1;
        if (s >= 0) {
            pollfd p{s, POLLIN, 0};
            w = poll(&p, 1, 100);
            // poll also returns above 0 on a hang-up or error, so the reader is woken then too.
            // Disarming keeps the same unread bytes from raising the event on every pass.
            if (w > 0) {
                PLQ_F_THREAD_Event_Set(c->hDataReadyEvent);
                PLQ_F_THREAD_Event_Reset(c->hArmedEvent);
            }
        }
        PLQ_F_THREAD_Mutex_Unlock(c->hMutex);
        // Without a socket or after a failed poll the loop would spin; it sleeps after the unlock
        // so that senders and receivers are not held up.
        if (s < 0)
            PLQ_F_SYS_Sleep(100);
        else if (w < 0)
            PLQ_F_SYS_Sleep(20);
    }
    return nullptr;
}

int StartNotifyThread(PLQ_S_VP_COM_TCPCLIENT* c) {
    if (c->hThread) return 1;
    // Set before the thread exists, because its loop tests this first and would end at once on 0.
    c->iThreadRunning.store(1);
    c->hThread = PLQ_F_THREAD_Create(PrDirectSynThreadProc, c);
    if (!c->hThread) {
        c->iThreadRunning.store(0);
        return 0;
    }
    return 1;
}

void StopNotifyThread(PLQ_S_VP_COM_TCPCLIENT* c) {
    if (!c->hThread) return;
    c->iThreadRunning.store(0);
    PLQ_F_THREAD_Stop(c->hThread, 5000);
    c->hThread = nullptr;
}

// -10 null client, -11 no server handle, -12 a type other than direct; 0 usable.
int CheckClient(PLQ_S_VP_COM_TCPCLIENT* c) {
    if (!c) return -10;
    if (!c->hVpComSrv) return -11;
    if (c->iConnType != PLQ_VP_COM_CONN_DIRECT_SYN) return -12;
    return 0;
}

// The thread goes first, since it uses the socket, the mutex and the events. Create also calls
// this for a half-built client.
void ReleaseClient(PLQ_S_VP_COM_TCPCLIENT* c) {
    StopNotifyThread(c);
    if (c->iConnSocketId >= 0) PLQ_F_SYS_SOCKET_Close(c->iConnSocketId);
    c->iConnSocketId = -1;
    PLQ_F_THREAD_Event_Destroy(c->hDataReadyEvent);
    PLQ_F_THREAD_Event_Destroy(c->hArmedEvent);
    PLQ_F_THREAD_Mutex_Destroy(c->hMutex);
    delete c;
}

}  // namespace

PLQ_H_VP_COM_TCPCLIENT PLQ_F_VP_COM_TcpClient_Create(PLQ_H_VP_COM_SERVER srv, int type, const char* addr,
                                                     uint16_t port, int connMs) {
    if (!srv) return nullptr;
    auto* c = new (std::nothrow) PLQ_S_VP_COM_TCPCLIENT{};
    if (!c) return nullptr;
    // Set before anything can fail: the zeroed client holds 0, a valid descriptor number that
    // ReleaseClient would close.
    c->iConnSocketId = -1;
    c->hVpComSrv = srv;
    c->iConnType = type;
    CopyText(c->szPeerAddr, sizeof c->szPeerAddr, addr);
    c->usPeerPort = port;
    c->hMutex = PLQ_F_THREAD_Mutex_Create();
    c->hDataReadyEvent = PLQ_F_THREAD_Event_Create(1, 0);
    c->hArmedEvent = PLQ_F_THREAD_Event_Create(1, 1);
    if (!c->hMutex || !c->hDataReadyEvent || !c->hArmedEvent || type != PLQ_VP_COM_CONN_DIRECT_SYN ||
        !PrDirectSynConnect(c, connMs)) {
        ReleaseClient(c);
        return nullptr;
    }
    return c;
}

void PLQ_F_VP_COM_TcpClient_Destroy(PLQ_H_VP_COM_TCPCLIENT c) {
    if (!c) return;
    ReleaseClient(c);
}

// 0 when sent, -10 to -12 from CheckClient, -1 for a failure that leaves the link open, -2 when
// there is no socket or it was closed here.
int PLQ_F_VP_COM_TcpClient_SendData(PLQ_H_VP_COM_TCPCLIENT c, const char* data, int len, int ms) {
    if (const int bad = CheckClient(c)) return bad;
    const int s = TakeSocket(c);
    if (s < 0) {
        LogFail("PLQ_F_VP_COM_PrDirect_Syn_SendData iConnSocketId < 0.");
        return -2;
    }
    int code = 0;
    char text[256] = {};
    if (PLQ_F_SYS_SOCKET_WaitSend(s, data, len, &code, text, sizeof text, ms)) return 0;
    char line[400];
    std::snprintf(line, sizeof line, "PLQ_F_VP_COM_PrDirect_Syn_SendData PLQ_F_SYS_SOCKET_WaitSend fail [%d]%s.", code,
                  text);
    LogFail(line);
    if (code == 1 || code == -1) return -1;
    CloseSocket(c);
    return -2;
}

// Returns the byte count, or 0 when nothing came and the link stays open. -1 means no socket or a
// failure with code 0; -2 means a bad buffer, which leaves the link alone, or another failure
// code.
int PLQ_F_VP_COM_TcpClient_RecvData(PLQ_H_VP_COM_TCPCLIENT c, char* buf, int size, int ms) {
    if (const int bad = CheckClient(c)) return bad;
    const int s = TakeSocket(c);
    if (s < 0) {
        LogFail("PLQ_F_VP_COM_PrDirect_Syn_RecvData iConnSocketId < 0.");
        return -1;
    }
    if (size <= 0 || !buf) {
        LogFail("PLQ_F_VP_COM_PrDirect_Syn_RecvData in_iRecvDataBufSize < 0.");
        return -2;
    }
    int len = size;
    int code = 0;
    char text[256] = {};
    if (PLQ_F_SYS_SOCKET_WaitRecv(s, buf, &len, &code, text, sizeof text, ms)) {
        // A filled buffer may leave bytes unread, so the event is not reset and the caller must
        // read on: with size 4096, 4096 bytes do not re-arm, 1000 do.
        if (c->iRecvNotify.load() && len < size) ReArm(c);
        return len;
    }
    if (code == 2 || code == 1) {
        if (c->iRecvNotify.load()) ReArm(c);
        return 0;
    }
    char line[400];
    std::snprintf(line, sizeof line, "PLQ_F_VP_COM_PrDirect_Syn_RecvData PLQ_F_SYS_SOCKET_WaitRecv fail [%d]%s.", code,
                  text);
    LogFail(line);
    CloseSocket(c);
    return code == 0 ? -1 : -2;
}

// Looks only at the stored number, so a link closed by the peer shows as 1 only after a send or
// receive has failed and closed the socket.
int PLQ_F_VP_COM_TcpClient_IsDisconnect(PLQ_H_VP_COM_TCPCLIENT c) {
    if (!c || !c->hVpComSrv) return 1;
    if (c->iConnType != PLQ_VP_COM_CONN_DIRECT_SYN) return 0;
    return TakeSocket(c) < 0 ? 1 : 0;
}

int PLQ_F_VP_COM_TcpClient_SetRecvNotify(PLQ_H_VP_COM_TCPCLIENT c, int flag) {
    if (CheckClient(c)) return 0;
    const int want = flag ? 1 : 0;
    if (want == c->iRecvNotify.load()) return 1;
    if (want) {
        // A failed start leaves the flag at 0, so the caller can try again.
        if (!StartNotifyThread(c)) return 0;
    } else {
        StopNotifyThread(c);
    }
    c->iRecvNotify.store(want);
    return 1;
}

// The event stays the client's property and goes with Destroy; only the notification thread sets
// it.
PLQ_S_THREAD_EVENT* PLQ_F_VP_COM_TcpClient_GetRecvEvent(PLQ_H_VP_COM_TCPCLIENT c) {
    return c ? c->hDataReadyEvent : nullptr;
}
