/*
 * Shortens the transaction client's clocks, gathers its log records and pushed messages, and wraps
 * its remote calls and its shutdown. The limits and the log queue are shared settings reached
 * through free functions, so the scoped types put them back or detach on destruction, and scopes
 * of one kind should nest. Pushed messages enter through OnRecv under a mutex and are awaited with
 * Wait; log records sit in a queue until Drain moves them out. Declare a Received before the
 * ClientGuard whose client uses it, because locals are destroyed in reverse order.
 */
#pragma once
// Shared pieces of the transaction client suites: shrunk clocks, a log
// capture, a receive-callback collector and a client that stops itself.
#include "plq/PLQ_LOG.h"
#include "plq/PLQ_SMP_COM_TRANS.h"
#include "plq/PlqLimits.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/Slowdown.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace transtest {

// The transaction client's clocks for one test, restored after.
class ScopedTransLimits {
public:
    // A field the test leaves out is written with the default given here, not with the value in
    // force before.
    struct Values {
        int heartbeatMs = 30000;
        int deadMs = 90000;
        int reconnectGapMs = 4000;
        int reconnectMs = 6000;
        int secondMs = 1000;
        int stopMs = 5000;
    };
    // The initializer reads the old values before the body overwrites them.
    explicit ScopedTransLimits(Values v) : m_saved(Read()) { Write(v); }
    ~ScopedTransLimits() { Write(m_saved); }
    ScopedTransLimits(const ScopedTransLimits&) = delete;
    ScopedTransLimits& operator=(const ScopedTransLimits&) = delete;

private:
    static Values Read() {
        auto& l = plq::Limits();
        // Filled by position: the order must match Values, and as each field is an int a swap
        // would still compile.
        return {l.transHeartbeatMs.load(), l.transDeadMs.load(), l.transReconnectGapMs.load(),
                l.transReconnectMs.load(), l.transSecondMs.load(), l.transStopMs.load()};
    }
    static void Write(const Values& v) {
        auto& l = plq::Limits();
        l.transHeartbeatMs = v.heartbeatMs;
        l.transDeadMs = v.deadMs;
        l.transReconnectGapMs = v.reconnectGapMs;
        l.transReconnectMs = v.reconnectMs;
        l.transSecondMs = v.secondMs;
        l.transStopMs = v.stopMs;
    }
    Values m_saved;
};

// Collects the log module's records while it lives.
class LogCapture {
public:
    LogCapture() {
        // Failures also go to the daily file: keep it out of the working directory.
        static const std::string dir = [] {
            // mkdtemp rewrites the X's in place, so this must be a writable array. The static
            // initializer runs once, giving each capture in the process the same directory.
            char tmpl[] = "/tmp/plq-trans-XXXXXX";
            const char* d = mkdtemp(tmpl);
            return std::string(d ? d : "/tmp");
        }();
        PLQ_F_LOG_SetLogDir(dir.c_str());
        PLQ_F_LOG_SetConsolePrint(0);
        PLQ_F_LOG_SetFileLog(0);
        PLQ_F_TOOLS_QUEUE_InitQueue(&m_q);
        PLQ_F_LOG_SetLogQueue(m_q);
    }
    ~LogCapture() {
        // Detach first, so that the log module no longer holds the queue when it is freed.
        PLQ_F_LOG_SetLogQueue(nullptr);
        PLQ_F_TOOLS_QUEUE_FreeDataBuf(&m_buf);
        PLQ_F_TOOLS_QUEUE_UninitQueue(&m_q);
    }
    // Every message taken so far (the text after the time stamp), with its level.
    const std::vector<std::pair<int, std::string>>& Drain() {
        int len = 0;
        while (PLQ_F_TOOLS_QUEUE_GetData(m_q, &m_buf, &len, &m_size, 0)) {
            int32_t level;
            // The record is read by offset: the level at byte 20, the text from byte 24.
            std::memcpy(&level, m_buf + 20, 4);
            std::string text(m_buf + 24);
            // 10 for the date, 1 space, 8 for the time and 2 spaces make 21.
            if (text.size() > 21) text = text.substr(21);  // "YYYY-mm-dd HH:MM:SS  "
            m_seen.emplace_back(level, text);
        }
        return m_seen;
    }
    int Count(const std::string& text) {
        int n = 0;
        // Compares the whole message, not a part, over everything seen since construction.
        for (const auto& [level, t] : Drain()) n += t == text;
        return n;
    }
    int Level(const std::string& text) {
        for (const auto& [level, t] : Drain())
            if (t == text) return level;
        return -1;
    }

private:
    PLQ_S_TOOLS_QUEUE* m_q = nullptr;
    char* m_buf = nullptr;
    int m_size = 0;
    std::vector<std::pair<int, std::string>> m_seen;
};

// The receive callback's messages (message header on).
struct Received {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<kit::Bytes> msgs;

    static int OnRecv(void* user, const char* head, int len) {
        auto* r = static_cast<Received*>(user);
        std::lock_guard<std::mutex> l(r->mu);
        r->msgs.emplace_back(reinterpret_cast<const uint8_t*>(head), reinterpret_cast<const uint8_t*>(head) + len);
        r->cv.notify_all();
        return 0;
    }
    bool Wait(size_t n, std::chrono::milliseconds timeout = kit::kWaitLimit) {
        std::unique_lock<std::mutex> l(mu);
        // Counts messages since the start, as none are removed: after Wait(2), the next one needs
        // Wait(3).
        return cv.wait_for(l, timeout, [&] { return msgs.size() >= n; });
    }
    std::vector<kit::Bytes> Take() {
        std::lock_guard<std::mutex> l(mu);
        // Hands out a copy and leaves msgs filled.
        return msgs;
    }
};

// Stops the client at scope end.
struct ClientGuard {
    PLQ_H_SMP_COM_TRANS_CLIENT h = nullptr;
    explicit ClientGuard(PLQ_H_SMP_COM_TRANS_CLIENT c) : h(c) {}
    ~ClientGuard() { PLQ_F_SMP_COM_TRANS_StopClient(h); }
    ClientGuard(const ClientGuard&) = delete;
    ClientGuard& operator=(const ClientGuard&) = delete;
    operator PLQ_H_SMP_COM_TRANS_CLIENT() const { return h; }
};

// A call with a fresh reply buffer.
struct Call {
    int rc = 99;
    int result = -1;
    kit::Bytes reply;

    static Call Run(PLQ_H_SMP_COM_TRANS_CLIENT c, uint32_t msgId, const kit::Bytes& body, int limitMs) {
        Call out;
        char* buf = nullptr;
        int cap = 0, len = 0;
        out.rc = PLQ_F_SMP_COM_TRANS_CallRemoteProcess(c, msgId, reinterpret_cast<const char*>(body.data()),
                                                       static_cast<int>(body.size()), &out.result, &buf, &cap, &len,
                                                       limitMs);
        // The reply stays empty when the call fails or gives no buffer.
        if (out.rc == 0 && buf) out.reply.assign(buf, buf + len);
        PLQ_F_SMP_COM_TRANS_FreeBuf(buf);
        return out;
    }
};

}  // namespace transtest
