#pragma once
// Helpers for the QVSP channel tests: the login the channel sends, the channel's
// limits shrunk for one test, and the PLQ log lines captured through the log
// module's record queue.
#include "plq/PLQ_LOG.h"
#include "plq/PLQ_TOOLS.h"
#include "plq/PlqLimits.h"
#include "tests/kit/Bytes.h"

#include <cstring>
#include <string>
#include <vector>

namespace plqtest {

// The login request, from the table: its length, version 1, the account and
// password fields ("mocha" both), a zero, the client kind "PC", four zero bytes.
inline kit::Bytes QvspLogin() {
    return kit::ByteWriter().be32(64).u8(1).fixedText("mocha", 30).fixedText("mocha", 20).u8(0).fixedText("PC", 8).zeros(4);
}

class ScopedQvspLimits {
public:
    ScopedQvspLimits(int loginWaitMs, int reconnectGapMs, int reconnectMs, int mediaTimeoutMs) {
        auto& l = plq::Limits();
        m_saved[0] = l.qvspLoginWaitMs.exchange(loginWaitMs);
        m_saved[1] = l.qvspReconnectGapMs.exchange(reconnectGapMs);
        m_saved[2] = l.qvspReconnectMs.exchange(reconnectMs);
        m_saved[3] = l.qvspMediaTimeoutMs.exchange(mediaTimeoutMs);
    }
    ~ScopedQvspLimits() {
        auto& l = plq::Limits();
        l.qvspLoginWaitMs = m_saved[0];
        l.qvspReconnectGapMs = m_saved[1];
        l.qvspReconnectMs = m_saved[2];
        l.qvspMediaTimeoutMs = m_saved[3];
    }
    ScopedQvspLimits(const ScopedQvspLimits&) = delete;
    ScopedQvspLimits& operator=(const ScopedQvspLimits&) = delete;

private:
    int m_saved[4];
};

// Collects every PLQ log message (level and text, without the time) while it lives.
class PlqLogCapture {
public:
    PlqLogCapture() {
        // No file can be made there: lines reach only the console (off) and the queue.
        PLQ_F_LOG_SetLogDir("/dev/null/plq-test-log");
        PLQ_F_LOG_SetConsolePrint(0);
        PLQ_F_TOOLS_QUEUE_InitQueue(&m_queue);
        PLQ_F_LOG_SetLogQueue(m_queue);
    }
    ~PlqLogCapture() {
        PLQ_F_LOG_SetLogQueue(nullptr);
        PLQ_F_TOOLS_QUEUE_UninitQueue(&m_queue);
    }
    PlqLogCapture(const PlqLogCapture&) = delete;
    PlqLogCapture& operator=(const PlqLogCapture&) = delete;

    // Lines gathered so far (the time prefix removed).
    std::vector<std::string> lines() {
        PLQ_S_LOG_RECORD rec;
        int size = sizeof rec;
        while (PLQ_F_TOOLS_QUEUE_GetDataEx(m_queue, reinterpret_cast<char*>(&rec), &size, 0)) {
            std::string text(rec.szLogText, strnlen(rec.szLogText, sizeof rec.szLogText));
            const size_t at = text.find("  ");
            m_lines.push_back(at == std::string::npos ? text : text.substr(at + 2));
            size = sizeof rec;
        }
        return m_lines;
    }
    int count(const std::string& needle) {
        int n = 0;
        for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
        return n;
    }
    bool any(const std::string& needle) { return count(needle) > 0; }

private:
    PLQ_S_TOOLS_QUEUE* m_queue = nullptr;
    std::vector<std::string> m_lines;
};

}  // namespace plqtest
