/*
 * Runs a TCP client that exchanges framed packets with one server. Each started client has one
 * thread that polls the socket, cuts received bytes into packets, dispatches them, sends
 * heartbeats, runs timers and reconnects. Other threads send through the same writer; what the
 * socket does not take at once is queued, and the client thread drains it. A remote call claims a
 * slot, sends a request with that slot's ids and waits on its event until the client thread
 * matches the reply. The state mutex guards socket, buffers, slots and timers, and user callbacks
 * run with no lock held.
 */
#include "plq/PLQ_SMP_COM_TRANS.h"

#include "base/ByteBuffer.h"
#include "plq/PLQ_LOG.h"
#include "plq/PLQ_SYS.h"
#include "plq/PLQ_THREAD.h"
#include "plq/PlqLimits.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace plq::trans;

// The reassembly buffer starts small; it never needs more than one largest
// packet plus one receive chunk.
constexpr size_t kHistoryStart = 64 * 1024;
constexpr size_t kHistoryMax = kMaxPacket + kRecvChunk;

void Fail(const char* text) { PLQ_F_LOG_Print(text, 2); }

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Assembles the bytes by hand, so neither alignment nor the host's byte order matters: 01 02 00 00
// gives 513. Each byte is widened to unsigned before shifting, which keeps a high top byte out of
// a sign bit.
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// One waiting remote call. CreateTrans claims it, DoRecvTrans stores the reply and sets the event,
// and the caller releases it; the fields change under the state mutex. transId and seq together
// identify the reply.
struct Slot {
    int inUse = 0;
    PLQ_S_THREAD_EVENT* event = nullptr;  // made on first use, kept
    uint32_t transId = 0;
    uint32_t seq = 0;
    int result = 0;
    int gotReply = 0;
    char* reply = nullptr;
    int replyCap = 0;
    int replyLen = 0;
};

struct Timer {
    int inUse = 0;
    int id = 0;
    void* user = nullptr;
    PLQ_F_SMP_COM_TRANS_TimerCallBack callBack = nullptr;
    int periodSec = 0;
    int64_t lastRunSec = 0;
};

// Copy of what a due timer needs, so that its callback can run after the mutex is released and may
// itself add or delete timers.
struct DueTimer {
    int id;
    void* user;
    PLQ_F_SMP_COM_TRANS_TimerCallBack callBack;
};

}  // namespace

struct PLQ_S_SMP_COM_TRANS_CLIENT {
    std::atomic<int> running{0};
    std::thread thread;
    std::atomic<bool> hasThread{false};
    // Stored by the thread itself; until then it holds the default id, which matches no running
    // thread.
    std::atomic<std::thread::id> threadId{};
    bool detached = false;

    char serverAddr[40] = {};
    uint16_t serverPort = 0;
    PLQ_F_SMP_COM_TRANS_RecvCallBack recvCallBack = nullptr;
    void* recvUser = nullptr;
    int withState = 0;
    // Guarded by the state mutex.
    PLQ_F_SMP_COM_TRANS_StateCallBack stateCallBack = nullptr;
    void* stateUser = nullptr;
    std::atomic<int> autoReconnect{0};

    // Connected while >= 0. Only the client thread (or the owner before the
    // thread starts and after it ends) closes a descriptor; other threads shut
    // it down and leave it in shutSock for the client thread to close.
    int sock = -1;
    int shutSock = -1;
    char localAddr[40] = {};
    uint16_t localPort = 0;

    PLQ_S_THREAD_MUTEX* stateMutex = nullptr;
    PLQ_S_THREAD_EVENT* sendDrained = nullptr;
    // Lets one outside sender through at a time, including its wait for the drain. It is taken
    // before the state mutex; taking them in the other order could deadlock.
    PLQ_S_THREAD_MUTEX* sendMutex = nullptr;

    uint32_t transCounter = 0;
    uint32_t seqCounter = 0;
    // Private generator for the random top byte of transaction ids.
    std::mt19937 rng;
    Slot slots[kSlots];
    Timer timers[kTimers];

    // Client-thread clocks, monotonic milliseconds. The received-packet clock
    // restarts with each connection.
    bool heartbeatStarted = false;
    int64_t lastHeartbeatMs = 0;
    bool gotPacket = false;
    int64_t lastRecvMs = 0;
    bool attempted = false;
    int64_t lastAttemptMs = 0;
    int64_t lastTimerSec = -1;

    uint8_t chunk[kRecvChunk];
    std::unique_ptr<vor::ByteBuffer> history;
    std::vector<uint8_t> pending;  // unsent bytes from pendingOff on
    // Bytes before this offset are already sent; moving it is cheaper than erasing after each
    // send.
    size_t pendingOff = 0;
    std::vector<uint8_t> packet;   // the packet being dispatched (client thread)

    // Stop hand-off: a thread that outlives the stop limit frees the record.
    std::mutex exitMutex;
    std::condition_variable exitCv;
    // exited and orphaned are read and written under exitMutex, so exactly one side, the stopping
    // thread or the client thread, frees the record.
    bool exited = false;
    bool orphaned = false;

    size_t PendingSize() const { return pending.size() - pendingOff; }
};

namespace plq::trans {

// Looks at the front of the buffer without consuming anything. Until the net head is complete the
// answer is NeedMore; total is written only for Packet and counts the heads as well as the body.
Cut CutPacket(const uint8_t* p, size_t n, size_t* total) {
    if (!p || n < kNetHeadSize) return Cut::NeedMore;
    if (Le32(p + kOffFlag) != kNetHeadFlag) return Cut::BadFlag;
    const size_t t = Le32(p + kOffTotal);
    // Checked before waiting for the rest, so an impossible length ends the connection at once.
    // The lower bound also means that ReadHeader finds all its fields in a cut packet.
    if (t < kHeadSize || t > kMaxPacket) return Cut::BadLength;
    if (n < t) return Cut::NeedMore;
    if (total) *total = t;
    return Cut::Packet;
}

// p must have room for kHeadSize bytes; the caller adds the body. Both lengths come from bodyLen:
// for 10 body bytes the total field holds kHeadSize + 10 and the body field 10.
void WriteHeader(uint8_t* p, const MsgHeader& h, size_t bodyLen) {
    PutLe32(p + kOffFlag, kNetHeadFlag);
    PutLe32(p + kOffTotal, static_cast<uint32_t>(kHeadSize + bodyLen));
    PutLe32(p + kOffThird, 1);
    PutLe32(p + 12, 0);
    PutLe16(p + kOffVersion, h.version);
    PutLe16(p + kOffReply, h.replyFlag);
    PutLe32(p + kOffMsgId, h.msgId);
    PutLe32(p + kOffTransId, h.transId);
    PutLe32(p + kOffSeq, h.seq);
    PutLe32(p + kOffResult, h.result);
    PutLe32(p + kOffBodyLen, static_cast<uint32_t>(bodyLen));
}

MsgHeader ReadHeader(const uint8_t* p) {
    MsgHeader h;
    h.version = Le16(p + kOffVersion);
    h.replyFlag = Le16(p + kOffReply);
    h.msgId = Le32(p + kOffMsgId);
    h.transId = Le32(p + kOffTransId);
    h.seq = Le32(p + kOffSeq);
    h.result = Le32(p + kOffResult);
    h.bodyLen = Le32(p + kOffBodyLen);
    return h;
}

}  // namespace plq::trans

namespace {

using Client = PLQ_S_SMP_COM_TRANS_CLIENT;

// Holds a mutex for one scope. Copying is disabled because a copy would unlock a second time.
// Functions whose names end in Locked do not take the state mutex themselves; Destroy may call one
// without it because no other thread is left.
struct Lock {
    explicit Lock(PLQ_S_THREAD_MUTEX* m) : m_m(m) { PLQ_F_THREAD_Mutex_Lock(m_m); }
    ~Lock() { PLQ_F_THREAD_Mutex_Unlock(m_m); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    PLQ_S_THREAD_MUTEX* m_m;
};

bool OnClientThread(const Client* c) { return c->threadId.load() == std::this_thread::get_id(); }

bool IsConnected(Client* c) {
    Lock l(c->stateMutex);
    return c->sock >= 0;
}

int InitData(Client* c) {
    c->stateMutex = PLQ_F_THREAD_Mutex_Create();
    c->sendMutex = PLQ_F_THREAD_Mutex_Create();
    if (!c->stateMutex || !c->sendMutex) {
        Fail("PLQ_F_SMP_COM_TRANS_PR_InitData PLQ_F_THREAD_Mutex_Create fail.");
        return 0;
    }
    c->sendDrained = PLQ_F_THREAD_Event_Create(1, 1);
    if (!c->sendDrained) {
        Fail("PLQ_F_SMP_COM_TRANS_PR_InitData PLQ_F_THREAD_Event_Create fail.");
        return 0;
    }
    PLQ_F_SYS_SOCKET_InitSocketLib();
    try {
        c->history = std::make_unique<vor::ByteBuffer>(kHistoryStart);
        c->packet.reserve(kRecvChunk);
    } catch (const std::bad_alloc&) {
        Fail("PLQ_F_SMP_COM_TRANS_PR_InitData malloc fail.");
        return 0;
    }
    std::random_device rd;
    c->rng.seed(rd() ^ static_cast<uint32_t>(NowMs()));
    return 1;
}

void ReleaseSlotLocked(Slot& s) {
    s.inUse = 0;
    s.transId = 0;
    s.seq = 0;
    s.result = 0;
    s.gotReply = 0;
    std::free(s.reply);
    s.reply = nullptr;
    s.replyCap = 0;
    s.replyLen = 0;
}

// Frees everything; the client thread has ended (or never ran).
void Destroy(Client* c) {
    if (c->sock >= 0) PLQ_F_SYS_SOCKET_Close(c->sock);
    if (c->shutSock >= 0) PLQ_F_SYS_SOCKET_Close(c->shutSock);
    for (Slot& s : c->slots) {
        ReleaseSlotLocked(s);
        PLQ_F_THREAD_Event_Destroy(s.event);
    }
    for (Timer& t : c->timers) t = Timer{};
    PLQ_F_THREAD_Event_Destroy(c->sendDrained);
    PLQ_F_THREAD_Mutex_Destroy(c->sendMutex);
    PLQ_F_THREAD_Mutex_Destroy(c->stateMutex);
    delete c;
}

// Closing: discards received but unprocessed data and unsent data. Pending
// calls are not woken; they end by their own limits.
void CloseConnectLocked(Client* c) {
    if (c->sock >= 0) {
        // Closing from another thread would free the descriptor number while the client thread may
        // still poll it, and the system could give that number to another file. Such a thread
        // therefore only shuts the socket down, which wakes the poll, and parks it in shutSock.
        if (c->detached || !c->hasThread.load() || OnClientThread(c)) {
            PLQ_F_SYS_SOCKET_Close(c->sock);
        } else {
            shutdown(c->sock, SHUT_RDWR);
            c->shutSock = c->sock;
        }
        c->sock = -1;
    }
    // Leftovers must not reach the next connection: half a packet at the front would break its
    // framing.
    if (c->history) c->history->clear();
    c->pending.clear();
    c->pendingOff = 0;
}

void CloseConnect(Client* c) {
    Lock l(c->stateMutex);
    CloseConnectLocked(c);
}

// Makes a connection. The socket is private until it is installed under the
// state mutex, so the connect wait itself holds no lock.
int ConnectServer(Client* c, bool firstForm, int limitMs) {
    // The first form connects on the caller's thread and leaves the whole wait to one call; the
    // other runs on the client thread and waits in short steps so that StopClient can end it.
    if (IsConnected(c)) return 1;
    const int s = PLQ_F_SYS_SOCKET_Create(0);
    if (s < 0) {
        Fail("PLQ_F_SMP_COM_TRANS_PR_ConnectServer PLQ_F_SYS_SOCKET_Create fail.");
        return 0;
    }
    auto fail = [&]() {
        PLQ_F_SYS_SOCKET_Close(s);
        return 0;
    };
    if (!PLQ_F_SYS_SOCKET_SetBlockMode(s, 0)) {
        Fail("PLQ_F_SMP_COM_TRANS_PR_ConnectServer PLQ_F_SYS_SOCKET_SetBlockMode fail.");
        return fail();
    }
    if (firstForm) {
        if (!PLQ_F_SYS_SOCKET_Connect(s, c->serverAddr, c->serverPort, limitMs)) return fail();
    } else {
        if (!PLQ_F_SYS_SOCKET_StartConnect(s, c->serverAddr, c->serverPort)) return fail();
        int left = limitMs;
        bool writable = false;
        while (c->running.load() == 1 && left > 0) {
            // Waits at most 200 ms per step and then rechecks running. With a limit of 500 the
            // waits are 200, 200 and 100.
            const int w = PLQ_F_SYS_SOCKET_WaitWritable(s, left < 200 ? left : 200);
            if (w == 2) return fail();
            if (w == 0) {
                writable = true;
                break;
            }
            left -= 200;
        }
        // Out of time without writability is a failed attempt, as in the first form.
        if (!writable) return fail();
        // A socket also becomes writable when connecting has failed; SO_ERROR tells the two apart.
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return fail();
    }
    char addr[40] = {};
    uint16_t port = 0;
    if (!PLQ_F_SYS_SOCKET_GetSocketLocalAddr(s, addr, &port)) {
        Fail("PLQ_F_SMP_COM_TRANS_PR_ConnectServer PLQ_F_SYS_SOCKET_GetSocketLocalAddr fail.");
        return fail();
    }
    Lock l(c->stateMutex);
    std::memcpy(c->localAddr, addr, sizeof addr);
    c->localPort = port;
    // From here on the connection is installed; the buffers below are reset under the same lock,
    // so no sender meets the old queue.
    c->sock = s;
    c->history->clear();
    c->pending.clear();
    c->pendingOff = 0;
    PLQ_F_THREAD_Event_Set(c->sendDrained);
    // The heartbeat and received-packet clocks start over with each connection.
    c->heartbeatStarted = true;
    c->lastHeartbeatMs = NowMs();
    c->gotPacket = false;
    return 1;
}

// Returns 0 without trying while the gap since the last attempt is open; the first attempt goes at
// once. The gap counts from the start of an attempt: with a gap of 3000 ms and an attempt that
// took 2000, the next may follow 1000 ms later.
int ReConnect(Client* c) {
    if (IsConnected(c)) return 1;
    const int64_t now = NowMs();
    if (c->attempted && now - c->lastAttemptMs < plq::Limits().transReconnectGapMs.load()) return 0;
    c->attempted = true;
    c->lastAttemptMs = now;
    return ConnectServer(c, false, plq::Limits().transReconnectMs.load());
}

// The writer: sends what the socket takes now and queues the rest. Under the
// state mutex. 1 accepted, 0 refused; *broken when the connection must close.
int WriterLocked(Client* c, const uint8_t* data, size_t len, int* sentAtOnce, bool* broken) {
    if (sentAtOnce) *sentAtOnce = 1;
    if (c->sock < 0) return 0;
    // Sends directly only when nothing is queued; otherwise these bytes would overtake older ones
    // and tear packets apart.
    if (c->PendingSize() == 0) {
        size_t off = 0;
        while (off < len) {
            const size_t piece = len - off < kSendPiece ? len - off : kSendPiece;
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE,
            // and MSG_DONTWAIT keeps the call from blocking while the mutex is held.
            const ssize_t n = send(c->sock, data + off, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                // A piece taken in part: the rest stays at the front of what is left.
                off += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            *broken = true;
            return 0;
        }
        if (off == len) return 1;
        try {
            // Only the unsent tail is kept: if 600 of 1000 bytes went out, 400 are queued.
            c->pending.assign(data + off, data + len);
            c->pendingOff = 0;
        } catch (const std::bad_alloc&) {
            return 0;
        }
    } else if (c->PendingSize() < kMaxPending) {
        // The limit is tested before adding, so the queue can pass kMaxPending by up to one
        // packet. A queue already at the limit closes the connection instead.
        try {
            // Drops the sent front only once it makes up half of the buffer, which keeps the
            // copying rare. With 1000 bytes stored and 500 sent, the 500 left move to the front.
            if (c->pendingOff > 0 && c->pendingOff >= c->pending.size() / 2) {
                c->pending.erase(c->pending.begin(), c->pending.begin() + static_cast<ptrdiff_t>(c->pendingOff));
                c->pendingOff = 0;
            }
            c->pending.insert(c->pending.end(), data, data + len);
        } catch (const std::bad_alloc&) {
            return 0;
        }
    } else {
        *broken = true;
        return 0;
    }
    // Done under the state mutex, as is the Set in SendPendingData, so the event cannot be reset
    // after the queue has already drained.
    PLQ_F_THREAD_Event_Reset(c->sendDrained);
    if (sentAtOnce) *sentAtOnce = 0;
    return 1;
}

int Writer(Client* c, const uint8_t* data, size_t len, int* sentAtOnce) {
    bool broken = false;
    int ok;
    {
        Lock l(c->stateMutex);
        ok = WriterLocked(c, data, len, sentAtOnce, &broken);
        if (broken) CloseConnectLocked(c);
    }
    return ok;
}

// Runs on the client thread when poll reports the socket writable. It sends until the queue is
// empty or the socket is full; only an empty queue sets the event that OutsideSendData waits for.
void SendPendingData(Client* c) {
    Lock l(c->stateMutex);
    if (c->sock < 0) return;
    bool broken = false;
    while (c->PendingSize() > 0) {
        const size_t rest = c->PendingSize();
        const size_t piece = rest < kSendPiece ? rest : kSendPiece;
        const ssize_t n = send(c->sock, c->pending.data() + c->pendingOff, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c->pendingOff += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        broken = true;
        break;
    }
    if (c->PendingSize() == 0) {
        c->pending.clear();
        c->pendingOff = 0;
        if (!broken) PLQ_F_THREAD_Event_Set(c->sendDrained);
    }
    if (broken) CloseConnectLocked(c);
}

// From a caller's thread: hand the packet to the writer and, when part of it
// had to be queued, wait for the queue to drain within the limit.
int OutsideSendData(Client* c, const uint8_t* data, size_t len, int limitMs) {
    // Held through the wait below, so the next sender starts after this packet has drained or its
    // limit has passed.
    Lock l(c->sendMutex);
    int atOnce = 1;
    if (!Writer(c, data, len, &atOnce)) {
        Fail("PLQ_F_SMP_COM_TRANS_PR_SendRequData PLQ_F_NET_COM_SV_SendData fail.");
        return 0;
    }
    if (!atOnce && !PLQ_F_THREAD_Event_Wait(c->sendDrained, limitMs)) return 0;
    return 1;
}

// Bit 31 tells calls from plain requests, so DoSinglePacket knows where a reply belongs. With
// random byte 0x12 and counter 5, a call gets 0x92000005 and a plain request 0x12000005. The
// counter part wraps after 24 bits; seq is compared as well.
uint32_t NewTransIdLocked(Client* c, bool call) {
    const uint32_t top = static_cast<uint32_t>(c->rng() & 0xFF) << 24;
    uint32_t id = top | (c->transCounter & 0xFFFFFF);
    id = call ? (id | 0x80000000u) : (id & 0x7FFFFFFFu);
    ++c->transCounter;
    return id;
}

int CreateTrans(Client* c, uint32_t* transId, uint32_t* seq) {
    Lock l(c->stateMutex);
    for (int i = 0; i < kSlots; ++i) {
        Slot& s = c->slots[i];
        if (s.inUse) continue;
        if (s.event) {
            // A reply that came between a caller's timeout and its release leaves the event set;
            // without the reset the next call in this slot would stop waiting at once.
            PLQ_F_THREAD_Event_Reset(s.event);
        } else {
            s.event = PLQ_F_THREAD_Event_Create(1, 0);
            if (!s.event) {
                Fail("PLQ_F_SMP_COM_TRANS_PR_CreateTrans PLQ_F_THREAD_Event_Create fail.");
                return -1;
            }
        }
        s.transId = NewTransIdLocked(c, true);
        s.seq = c->seqCounter++;
        s.result = 0;
        s.gotReply = 0;
        s.replyLen = 0;
        s.inUse = 1;
        *transId = s.transId;
        *seq = s.seq;
        return i;
    }
    Fail("PLQ_F_SMP_COM_TRANS_PR_CreateTrans no free pos.");
    return -1;
}

void ReleaseSlot(Client* c, int i) {
    Lock l(c->stateMutex);
    ReleaseSlotLocked(c->slots[i]);
}

// Builds one request packet and sends it from the caller's thread.
int SendRequest(Client* c, uint32_t msgId, const char* body, int bodyLen, uint32_t transId, uint32_t seq,
                int limitMs) {
    if (!body || bodyLen < 0) bodyLen = 0;
    std::vector<uint8_t> pkt;
    try {
        pkt.resize(kHeadSize + static_cast<size_t>(bodyLen));
    } catch (const std::bad_alloc&) {
        Fail("PLQ_F_SMP_COM_TRANS_PR_SendRequData malloc fail.");
        return 0;
    }
    MsgHeader h;
    h.version = kVersion;
    h.msgId = msgId;
    h.transId = transId;
    h.seq = seq;
    WriteHeader(pkt.data(), h, static_cast<size_t>(bodyLen));
    if (bodyLen > 0) std::memcpy(pkt.data() + kHeadSize, body, static_cast<size_t>(bodyLen));
    if (!OutsideSendData(c, pkt.data(), pkt.size(), limitMs)) {
        Fail("PLQ_F_SMP_COM_TRANS_PR_SendRequData PLQ_F_SMP_COM_TRANS_PR_OutsideSendData fail.");
        return 0;
    }
    return 1;
}

// Stores a reply in the slot whose transId and seq both match and wakes the caller. A reply to a
// call that has timed out and released its slot is dropped with a log line.
void DoRecvTrans(Client* c, const MsgHeader& h, const uint8_t* body, size_t bodyLen) {
    Lock l(c->stateMutex);
    for (Slot& s : c->slots) {
        if (!s.inUse || s.transId != h.transId || s.seq != h.seq) continue;
        s.result = static_cast<int>(h.result);
        if (!PLQ_F_MEM_MG_SetDataToBuf(&s.reply, &s.replyCap, &s.replyLen, body, static_cast<int>(bodyLen))) {
            Fail("PLQ_F_SMP_COM_TRANS_PR_DoRecvTrans PLQ_F_MEM_MG_SetDataToBuf fail.");
            return;
        }
        // Set after the body is in place, so a woken caller finds a complete reply. When the copy
        // fails the event stays unset and the call ends by its limit.
        s.gotReply = 1;
        PLQ_F_THREAD_Event_Set(s.event);
        return;
    }
    PLQ_F_LOG_PrintInfo("PLQ_F_SMP_COM_TRANS_PR_DoRecvTrans no find.");
}

// One whole packet, dispatched with no library lock held.
void DoSinglePacket(Client* c, std::vector<uint8_t>& pkt) {
    c->gotPacket = true;
    c->lastRecvMs = NowMs();
    const MsgHeader h = ReadHeader(pkt.data());
    if (h.msgId == kHeartbeatMsgId) {
        if (h.replyFlag == 0) {
            // Answers by turning the received packet into its own reply, ids unchanged. An
            // incoming heartbeat reply gets no answer, since two ends answering replies would
            // never stop.
            PutLe16(pkt.data() + kOffReply, 1);
            if (!Writer(c, pkt.data(), pkt.size(), nullptr))
                Fail("PLQ_F_SMP_COM_TRANS_PR_DoSinglePacket PLQ_F_NET_COM_SV_SendData fail.");
        }
        return;
    }
    // Replies to ids with bit 31 set belong to a remote call. Replies to SendRequData have the bit
    // clear and go to the callback like other messages.
    if (h.replyFlag == 1 && (h.transId & 0x80000000u)) {
        // The body size comes from the framed length, not from the header's bodyLen field, so it
        // cannot reach past the packet.
        DoRecvTrans(c, h, pkt.data() + kHeadSize, pkt.size() - kHeadSize);
        return;
    }
    // The callback gets the packet without its net head. The memory is reused for the next packet,
    // so it has to copy what it keeps.
    if (c->recvCallBack)
        c->recvCallBack(c->recvUser, reinterpret_cast<const char*>(pkt.data() + kNetHeadSize),
                        static_cast<int>(pkt.size() - kNetHeadSize));
}

// Cuts whole packets from the history one at a time: each is copied out under
// the state mutex and dispatched after it is released. 0 after a framing error.
int DoTcpHisRecvData(Client* c) {
    while (c->running.load() == 1) {
        {
            Lock l(c->stateMutex);
            vor::ByteBuffer& his = *c->history;
            size_t total = 0;
            const Cut cut = CutPacket(his.data(), his.size(), &total);
            if (cut == Cut::NeedMore) {
                if (his.size() < kMaxPacket) {
                    // A large history that has emptied goes back to its starting size.
                    if (his.empty() && his.capacity() > kHistoryStart) {
                        try {
                            c->history = std::make_unique<vor::ByteBuffer>(kHistoryStart);
                        } catch (const std::bad_alloc&) {
                        }
                    }
                    return 1;
                }
                Fail("PLQ_F_SMP_COM_TRANS_PR_DoTcpHisRecvData iHisRecvDataLen error.");
                CloseConnectLocked(c);
                return 0;
            }
            if (cut == Cut::BadFlag || cut == Cut::BadLength) {
                Fail(cut == Cut::BadFlag ? "PLQ_F_SMP_COM_TRANS_PR_DoTcpHisRecvData dwNetHeadFlag error."
                                         : "PLQ_F_SMP_COM_TRANS_PR_DoTcpHisRecvData iTotalLen error.");
                CloseConnectLocked(c);
                return 0;
            }
            // Copied out because the mutex is released for dispatch, and a failed send from a
            // callback or another thread may clear the history meanwhile.
            c->packet.assign(his.data(), his.data() + total);
            his.consume(total);
        }
        DoSinglePacket(c, c->packet);
        if (c->packet.capacity() > kHistoryStart * 16) std::vector<uint8_t>().swap(c->packet);
    }
    return 1;
}

// Room for n more bytes in the history: it grows by doubling, up to one
// largest packet plus one receive chunk, which is all it can ever need.
bool HistoryRoomLocked(Client* c, size_t n) {
    vor::ByteBuffer& his = *c->history;
    if (n <= his.space()) return true;
    const size_t need = his.size() + n;
    if (need > kHistoryMax) return false;
    size_t cap = his.capacity();
    while (cap < need) cap *= 2;
    // Doubling may pass the ceiling; cutting back still leaves enough, because need was checked
    // against it. From 65536, a need of 150000 gives 262144 before this line.
    if (cap > kHistoryMax) cap = kHistoryMax;
    try {
        auto bigger = std::make_unique<vor::ByteBuffer>(cap);
        bigger->append(his.data(), his.size());
        c->history = std::move(bigger);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Appends received bytes; 0 (connection closed) when they cannot be kept.
int TakeBytesLocked(Client* c, const uint8_t* p, size_t n) {
    if (!HistoryRoomLocked(c, n) || !c->history->append(p, n)) {
        Fail("PLQ_F_SMP_COM_TRANS_PR_DoEvent PLQ_F_MEM_MG_AddDataToBuf fail.");
        CloseConnectLocked(c);
        return 0;
    }
    return 1;
}

// One turn of the client thread: waits up to waitMs, drains the queue if possible, then reads one
// chunk and dispatches the packets it completes. Poll runs without the mutex so that others can
// send meanwhile.
void DoEvent(Client* c, int waitMs) {
    int s;
    bool pend;
    {
        Lock l(c->stateMutex);
        s = c->sock;
        pend = c->PendingSize() > 0;
    }
    if (s < 0) {
        PLQ_F_SYS_Sleep(waitMs);
        return;
    }
    // POLLOUT is asked for only with data queued; otherwise an idle socket would count as writable
    // and poll would return at once. Data queued during the wait is noticed on the next turn.
    struct pollfd p {s, static_cast<short>(POLLIN | (pend ? POLLOUT : 0)), 0};
    const int r = poll(&p, 1, waitMs);
    if (r < 0) {
        if (errno != EINTR) CloseConnect(c);
        return;
    }
    if (r == 0) return;
    if (p.revents & POLLNVAL) {
        CloseConnect(c);
        return;
    }
    if (p.revents & POLLOUT) SendPendingData(c);
    // A hang-up or error goes on to recv, which still delivers data that arrived before it and
    // then reports the end.
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
    {
        Lock l(c->stateMutex);
        // SendPendingData or another thread may have closed the connection since the snapshot, so
        // s may no longer be the current socket.
        if (c->sock != s) return;
        // The socket was made non-blocking in ConnectServer, so this does not wait while holding
        // the mutex.
        const ssize_t n = recv(s, c->chunk, sizeof c->chunk, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            CloseConnectLocked(c);
            return;
        }
        if (n < 0) return;
        if (!TakeBytesLocked(c, c->chunk, static_cast<size_t>(n))) return;
    }
    DoTcpHisRecvData(c);
}

// Goes straight to the writer and not through OutsideSendData, whose wait for the drain would
// block the very thread that does the draining.
void SendHeartbeat(Client* c) {
    uint8_t pkt[kHeadSize];
    MsgHeader h;
    h.version = kVersion;
    h.msgId = kHeartbeatMsgId;
    WriteHeader(pkt, h, 0);
    if (!Writer(c, pkt, sizeof pkt, nullptr))
        Fail("PLQ_F_SMP_COM_TRANS_PR_SendBeartMessage PLQ_F_NET_COM_SV_SendData fail.");
}

void CheckHeartbeat(Client* c) {
    const int64_t now = NowMs();
    if (!c->heartbeatStarted) {
        c->heartbeatStarted = true;
        c->lastHeartbeatMs = now;
    } else if (now - c->lastHeartbeatMs >= plq::Limits().transHeartbeatMs.load()) {
        c->lastHeartbeatMs = now;
        if (IsConnected(c)) SendHeartbeat(c);
    }
    // The dead time applies only after a packet has arrived on this connection; a server that has
    // not sent anything yet is not dropped here.
    if (c->gotPacket && now - c->lastRecvMs >= plq::Limits().transDeadMs.load() && IsConnected(c)) {
        c->gotPacket = false;
        CloseConnect(c);
    }
}

// Due timers are picked under the state mutex and called after it is released.
void DoTimer(Client* c) {
    const int secondMs = plq::Limits().transSecondMs.load();
    const int64_t sec = NowMs() / (secondMs > 0 ? secondMs : 1);
    if (sec == c->lastTimerSec) return;
    c->lastTimerSec = sec;
    DueTimer due[kTimers];
    int n = 0;
    {
        Lock l(c->stateMutex);
        for (Timer& t : c->timers) {
            if (!t.inUse || sec - t.lastRunSec < t.periodSec) continue;
            // Counts from the actual run, so a late timer does not catch up: with period 5 and
            // last run 100, a run at 107 makes 112 the next.
            t.lastRunSec = sec;
            if (t.callBack) due[n++] = {t.id, t.user, t.callBack};
        }
    }
    for (int i = 0; i < n; ++i) due[i].callBack(due[i].id, due[i].user);
}

void ReportState(Client* c, int state) {
    PLQ_F_SMP_COM_TRANS_StateCallBack cb;
    void* user;
    {
        Lock l(c->stateMutex);
        cb = c->stateCallBack;
        user = c->stateUser;
    }
    if (cb) cb(user, state);
}

void CloseShutSocket(Client* c) {
    Lock l(c->stateMutex);
    if (c->shutSock >= 0) {
        PLQ_F_SYS_SOCKET_Close(c->shutSock);
        c->shutSock = -1;
    }
}

void ThreadProc(Client* c) {
    // Must come first: until it is stored, closing on this thread would be taken for another
    // thread's.
    c->threadId = std::this_thread::get_id();
    // For StartClientEx the first connect happens here and its result is reported either way, even
    // without auto-reconnect.
    if (c->withState) ReportState(c, ReConnect(c) ? 1 : 0);
    bool down = !IsConnected(c);
    while (c->running.load() == 1) {
        CloseShutSocket(c);
        CheckHeartbeat(c);
        DoTimer(c);
        if (!IsConnected(c)) {
            if (!down) {
                ReportState(c, 0);
                down = true;
            }
            if (!c->autoReconnect.load() || !ReConnect(c)) {
                // Keeps the loop, and with it the timers, running while there is no connection;
                // ReConnect itself limits how often it tries.
                PLQ_F_SYS_Sleep(100);
                continue;
            }
            ReportState(c, 1);
            down = false;
        } else {
            DoEvent(c, 20);
        }
    }
    bool orphan;
    {
        std::lock_guard<std::mutex> l(c->exitMutex);
        c->exited = true;
        orphan = c->orphaned;
        c->exitCv.notify_all();
    }
    // No one joins a detached thread, so it frees the record itself as its last act.
    if (orphan) Destroy(c);
}

Client* NewClient(const char* addr, uint16_t port, PLQ_F_SMP_COM_TRANS_RecvCallBack recv, void* user,
                  const char* mallocText, const char* initText) {
    Client* c = new (std::nothrow) Client;
    if (!c) {
        Fail(mallocText);
        return nullptr;
    }
    if (!InitData(c)) {
        Fail(initText);
        Destroy(c);
        return nullptr;
    }
    // At most 39 characters: the field never overflows.
    if (addr) std::snprintf(c->serverAddr, sizeof c->serverAddr, "%s", addr);
    c->serverPort = port;
    c->recvCallBack = recv;
    c->recvUser = user;
    c->running = 1;
    return c;
}

bool StartThread(Client* c) {
    c->hasThread = true;
    try {
        c->thread = std::thread(ThreadProc, c);
    } catch (const std::system_error&) {
        c->hasThread = false;
        return false;
    }
    return true;
}

}  // namespace

PLQ_H_SMP_COM_TRANS_CLIENT PLQ_F_SMP_COM_TRANS_StartClient(const char* addr, uint16_t port,
                                                           PLQ_F_SMP_COM_TRANS_RecvCallBack recv, void* user,
                                                           int connMs) {
    Client* c = NewClient(addr, port, recv, user, "PLQ_F_SMP_COM_TRANS_StartClient malloc fail.",
                          "PLQ_F_SMP_COM_TRANS_StartClient PLQ_F_SMP_COM_TRANS_PR_InitData fail.");
    if (!c) return nullptr;
    if (!ConnectServer(c, true, connMs)) {
        Fail("PLQ_F_SMP_COM_TRANS_StartClient PLQ_F_SMP_COM_TRANS_PR_ConnectServer fail.");
        Destroy(c);
        return nullptr;
    }
    if (!StartThread(c)) {
        Fail("PLQ_F_SMP_COM_TRANS_StartClient PLQ_F_SMP_COM_TRANS_PR_StartThread fail.");
        Destroy(c);
        return nullptr;
    }
    return c;
}

// Returns without waiting for a connection; the thread makes it and reports through the state
// callback. The callback fields need no mutex here because the thread has not started.
PLQ_H_SMP_COM_TRANS_CLIENT PLQ_F_SMP_COM_TRANS_StartClientEx(const char* addr, uint16_t port,
                                                             PLQ_F_SMP_COM_TRANS_RecvCallBack recv, void* user,
                                                             PLQ_F_SMP_COM_TRANS_StateCallBack state,
                                                             void* stateUser, int autoReconnect) {
    Client* c = NewClient(addr, port, recv, user, "PLQ_F_SMP_COM_TRANS_StartClientEx malloc fail.",
                          "PLQ_F_SMP_COM_TRANS_StartClientEx PLQ_F_SMP_COM_TRANS_PR_InitData fail.");
    if (!c) return nullptr;
    c->withState = 1;
    c->stateCallBack = state;
    c->stateUser = stateUser;
    c->autoReconnect = autoReconnect;
    if (!StartThread(c)) {
        Fail("PLQ_F_SMP_COM_TRANS_StartClientEx PLQ_F_SMP_COM_TRANS_PR_StartThread fail.");
        Destroy(c);
        return nullptr;
    }
    return c;
}

// Ends the client; the handle must not be used afterwards. It waits up to transStopMs for the
// thread, then either joins it and frees the record or leaves the freeing to the thread.
void PLQ_F_SMP_COM_TRANS_StopClient(PLQ_H_SMP_COM_TRANS_CLIENT c) {
    if (!c) return;
    c->running = 0;
    {
        Lock l(c->stateMutex);
        // Wakes a waiting client thread; the descriptor is closed once it has ended.
        if (c->sock >= 0) shutdown(c->sock, SHUT_RDWR);
    }
    if (c->thread.joinable()) {
        if (OnClientThread(c)) {
            // Stopped from one of its own callbacks: the thread frees the record
            // when the callback returns.
            std::lock_guard<std::mutex> l(c->exitMutex);
            c->orphaned = true;
            c->thread.detach();
            return;
        }
        std::unique_lock<std::mutex> l(c->exitMutex);
        const int ms = plq::Limits().transStopMs.load();
        if (!c->exitCv.wait_for(l, std::chrono::milliseconds(ms), [&] { return c->exited; })) {
            // Held up in a callback: it frees the record when it ends.
            c->orphaned = true;
            c->thread.detach();
            return;
        }
        l.unlock();
        c->thread.join();
    }
    Destroy(c);
}

void PLQ_F_SMP_COM_TRANS_SetStateCallBack(PLQ_H_SMP_COM_TRANS_CLIENT c, PLQ_F_SMP_COM_TRANS_StateCallBack cb,
                                          void* user) {
    if (!c) return;
    Lock l(c->stateMutex);
    c->stateCallBack = cb;
    c->stateUser = user;
}

void PLQ_F_SMP_COM_TRANS_SetAutoReConnect(PLQ_H_SMP_COM_TRANS_CLIENT c, int flag) {
    if (c) c->autoReconnect = flag;
}

int PLQ_F_SMP_COM_TRANS_IsConnected(PLQ_H_SMP_COM_TRANS_CLIENT c) { return c && IsConnected(c) ? 1 : 0; }

// Sends a request and blocks until its reply arrives. It needs a thread other than the client
// thread, which has to receive that reply. limitMs applies to sending and to waiting separately,
// so the call can last about twice that.
int PLQ_F_SMP_COM_TRANS_CallRemoteProcess(PLQ_H_SMP_COM_TRANS_CLIENT c, uint32_t msgId, const char* body,
                                          int bodyLen, int* result, char** replyBuf, int* replyCap,
                                          int* replyLen, int limitMs) {
    if (!c) {
        Fail("PLQ_F_SMP_COM_TRANS_CallRemoteProcess in_hTransClient is NULL.");
        return PLQ_SMP_COM_TRANS_ERR_NULL_CLIENT;
    }
    if (!IsConnected(c)) return PLQ_SMP_COM_TRANS_ERR_NOT_CONNECTED;
    uint32_t transId = 0, seq = 0;
    const int slot = CreateTrans(c, &transId, &seq);
    if (slot < 0) {
        Fail("PLQ_F_SMP_COM_TRANS_CallRemoteProcess PLQ_F_SMP_COM_TRANS_PR_CreateTrans fail.");
        return PLQ_SMP_COM_TRANS_ERR_NO_SLOT;
    }
    if (!SendRequest(c, msgId, body, bodyLen, transId, seq, limitMs)) {
        Fail("PLQ_F_SMP_COM_TRANS_CallRemoteProcess PLQ_F_SMP_COM_TRANS_PR_SendRequData fail.");
        ReleaseSlot(c, slot);
        return PLQ_SMP_COM_TRANS_ERR_SEND;
    }
    // Waited for without the mutex, which DoRecvTrans needs to deliver; the event outlives the
    // slot's use, so its pointer stays valid.
    if (!PLQ_F_THREAD_Event_Wait(c->slots[slot].event, limitMs)) {
        ReleaseSlot(c, slot);
        return PLQ_SMP_COM_TRANS_ERR_TIMEOUT;
    }
    int rc = PLQ_SMP_COM_TRANS_OK;
    {
        Lock l(c->stateMutex);
        Slot& s = c->slots[slot];
        if (result) *result = s.result;
        if (replyBuf && replyCap && replyLen) {
            static const char kNone = 0;
            const char* src = s.reply ? s.reply : &kNone;
            if (!PLQ_F_MEM_MG_SetDataToBuf(replyBuf, replyCap, replyLen, src, s.replyLen)) {
                Fail("PLQ_F_SMP_COM_TRANS_CallRemoteProcess PLQ_F_MEM_MG_SetDataToBuf fail.");
                rc = PLQ_SMP_COM_TRANS_ERR_COPY;
            }
        }
        ReleaseSlotLocked(s);
    }
    return rc;
}

int PLQ_F_SMP_COM_TRANS_SendRequData(PLQ_H_SMP_COM_TRANS_CLIENT c, uint32_t msgId, const char* body, int bodyLen,
                                     uint32_t* outTransId, uint32_t* outSeq, int limitMs) {
    if (!c || !IsConnected(c)) return 0;
    uint32_t transId, seq;
    {
        Lock l(c->stateMutex);
        transId = NewTransIdLocked(c, false);
        seq = c->seqCounter++;
    }
    if (outTransId) *outTransId = transId;
    if (outSeq) *outSeq = seq;
    if (!SendRequest(c, msgId, body, bodyLen, transId, seq, limitMs)) {
        Fail("PLQ_F_SMP_COM_TRANS_SendRequData PLQ_F_SMP_COM_TRANS_PR_SendRequData fail.");
        return 0;
    }
    return 1;
}

// data starts right behind the net head, the same layout the receive callback gets. Bytes of the
// net head not written here are zero from resize.
int PLQ_F_SMP_COM_TRANS_SendPacketData(PLQ_H_SMP_COM_TRANS_CLIENT c, const char* data, int len, int limitMs) {
    if (!c || !data || len <= 0 || !IsConnected(c)) return 0;
    std::vector<uint8_t> pkt;
    try {
        pkt.resize(kNetHeadSize + static_cast<size_t>(len));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    PutLe32(pkt.data() + kOffFlag, kNetHeadFlag);
    PutLe32(pkt.data() + kOffTotal, static_cast<uint32_t>(pkt.size()));
    PutLe32(pkt.data() + kOffThird, 1);
    std::memcpy(pkt.data() + kNetHeadSize, data, static_cast<size_t>(len));
    if (!OutsideSendData(c, pkt.data(), pkt.size(), limitMs)) {
        Fail("PLQ_F_SMP_COM_TRANS_SendPacketData PLQ_F_SMP_COM_TRANS_PR_OutsideSendData fail.");
        return 0;
    }
    return 1;
}

void PLQ_F_SMP_COM_TRANS_FreeBuf(char* buf) { std::free(buf); }

int PLQ_F_SMP_COM_TRANS_AddTimer(PLQ_H_SMP_COM_TRANS_CLIENT c, int periodSec, int timerId,
                                 PLQ_F_SMP_COM_TRANS_TimerCallBack cb, void* user) {
    if (!c) return 0;
    const int secondMs = plq::Limits().transSecondMs.load();
    const int64_t sec = NowMs() / (secondMs > 0 ? secondMs : 1);
    Lock l(c->stateMutex);
    for (Timer& t : c->timers) {
        if (t.inUse) continue;
        t.inUse = 1;
        t.id = timerId;
        t.user = user;
        t.callBack = cb;
        t.periodSec = periodSec;
        // Starting from the current tick makes the first run come one period later and not at
        // once.
        t.lastRunSec = sec;
        return 1;
    }
    Fail("PLQ_F_SMP_COM_TRANS_PR_AddTimer no free pos.");
    return 0;
}

// Removes the first timer with this id. A callback already picked by DoTimer still runs once.
void PLQ_F_SMP_COM_TRANS_DelTimer(PLQ_H_SMP_COM_TRANS_CLIENT c, int timerId) {
    if (!c) return;
    Lock l(c->stateMutex);
    for (Timer& t : c->timers) {
        if (t.inUse && t.id == timerId) {
            t = Timer{};
            return;
        }
    }
}

namespace plq::trans {

// A client without thread or socket, for feeding bytes by hand. It is freed with StopClient, which
// finds no thread to wait for.
PLQ_H_SMP_COM_TRANS_CLIENT MakeDetached(PLQ_F_SMP_COM_TRANS_RecvCallBack recv, void* user) {
    Client* c = NewClient("", 0, recv, user, "PLQ_F_SMP_COM_TRANS_StartClient malloc fail.",
                          "PLQ_F_SMP_COM_TRANS_StartClient PLQ_F_SMP_COM_TRANS_PR_InitData fail.");
    if (c) c->detached = true;
    return c;
}

// Runs packets through the normal path on the calling thread. Returns 0 after a framing error,
// with the rest of the bytes unused.
int FeedDetached(PLQ_H_SMP_COM_TRANS_CLIENT c, const uint8_t* p, size_t n) {
    if (!c || !c->detached) return 0;
    // As the reader does: at most one receive chunk per turn, cut after each.
    size_t off = 0;
    while (off < n) {
        const size_t take = n - off < kRecvChunk ? n - off : kRecvChunk;
        {
            Lock l(c->stateMutex);
            if (!TakeBytesLocked(c, p + off, take)) return 0;
        }
        if (!DoTcpHisRecvData(c)) return 0;
        off += take;
    }
    return 1;
}

// Opens a slot without sending, so that a fed reply can be matched; CloseSlotDetached releases it.
int OpenSlotDetached(PLQ_H_SMP_COM_TRANS_CLIENT c, uint32_t* transId, uint32_t* seq) {
    if (!c) return -1;
    uint32_t t = 0, s = 0;
    const int i = CreateTrans(c, &t, &s);
    if (transId) *transId = t;
    if (seq) *seq = s;
    return i;
}

// Returns whether a reply came and frees the slot either way; the outputs are written only when
// one did.
int CloseSlotDetached(PLQ_H_SMP_COM_TRANS_CLIENT c, int i, int* result, size_t* bodyLen) {
    if (!c || i < 0 || i >= kSlots) return 0;
    Lock l(c->stateMutex);
    Slot& s = c->slots[i];
    const int got = s.gotReply;
    if (got) {
        if (result) *result = s.result;
        if (bodyLen) *bodyLen = static_cast<size_t>(s.replyLen);
    }
    ReleaseSlotLocked(s);
    return got;
}

}  // namespace plq::trans
