/*
 * Formats log messages and passes them on to the console, a daily file, the TCP clients of a log
 * server and a caller's record queue. The free functions at the end forward to one PLQ_C_LOG
 * object, which writes console and file on the calling thread. For the TCP clients it only puts
 * the line on the LogServer's queue; the server's own thread takes lines off that queue and sends
 * them. Starting and stopping the server takes m_serverControl first and m_mutex second, and the
 * record queue has its own lock, taken after m_mutex is released.
 */
#include "plq/PLQ_LOG.h"

#include "plq/PLQ_SYS.h"
#include "plq/PlqLimits.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

// A connection beyond this many is accepted and closed at once by DoAccept.
constexpr int kMaxClients = 100;
constexpr size_t kMaxClientBacklog = 512 * 1024;
constexpr char kInfoLabel[] = "    [提示]  ";
constexpr char kFileLabel[] = "    [日志]  ";

// A nonzero logFixedTime replaces the clock, so every time text and the file's date follow it; 0
// means the real time.
time_t Now() {
    const int64_t fixed = plq::Limits().logFixedTime.load();
    return fixed != 0 ? static_cast<time_t>(fixed) : time(nullptr);
}

// localtime_r fills a local struct, so threads do not share a result. A text that does not fit the
// 64 bytes makes strftime return 0, which gives an empty string.
std::string TimeText(time_t t, const char* fmt) {
    struct tm tmv {};
    localtime_r(&t, &tmv);
    char buf[64];
    const size_t n = strftime(buf, sizeof buf, fmt, &tmv);
    return std::string(buf, n);
}

// The steady clock keeps the client check interval unaffected by changes to the system time.
int64_t MonoMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The log server's state. Its thread holds a reference, so the listening socket,
// the client sockets and the line queue go only when both the module and the
// thread have let go of it.
struct LogServer {
    // Cleared by StopServer and read by Run once per pass, so the thread ends after the pass it is
    // in.
    std::atomic<int> running{1};
    PLQ_S_THREAD* thread = nullptr;
    int listenSock = -1;
    struct Slot {
        // Set together with sock in DoAccept and cleared together with it in CloseClient.
        int used = 0;
        int sock = -1;
        std::string pending;  // lines the client's socket has not taken yet
    } slots[kMaxClients];
    PLQ_S_TOOLS_QUEUE* queue = nullptr;
    char* lineBuf = nullptr;
    int lineCap = 0;
    int lineLen = 0;
    int64_t lastCheckMs = 0;

    // The socket library is released only with a listening socket held; StartServer releases it
    // itself when creating that socket fails, so each init is matched once.
    ~LogServer() {
        for (auto& s : slots) CloseClient(s);
        if (listenSock >= 0) {
            PLQ_F_SYS_SOCKET_Close(listenSock);
            PLQ_F_SYS_SOCKET_UninitSocketLib();
        }
        PLQ_F_TOOLS_QUEUE_UninitQueue(&queue);
        PLQ_F_TOOLS_QUEUE_FreeDataBuf(&lineBuf);
    }

    // Swapping with an empty string gives the backlog's memory back, where clear() could keep up
    // to the full bound for a free slot.
    static void CloseClient(Slot& s) {
        if (s.sock >= 0) PLQ_F_SYS_SOCKET_Close(s.sock);
        s.sock = -1;
        s.used = 0;
        std::string().swap(s.pending);
    }

    // The listening socket is non-blocking, so a pass with nobody waiting goes on to the sending.
    // At most one client is taken per pass.
    void DoAccept() {
        const int sock = PLQ_F_SYS_SOCKET_Accept(listenSock, nullptr, nullptr);
        if (sock < 0) return;
        for (auto& s : slots)
            if (!s.used) {
                s.used = 1;
                s.sock = sock;
                return;
            }
        PLQ_F_SYS_SOCKET_Close(sock);  // all slots taken
    }

    bool HasPending() const {
        for (const auto& s : slots)
            if (s.used && !s.pending.empty()) return true;
        return false;
    }

    // Client sockets are non-blocking: each client has its own bounded backlog,
    // so one that does not read never holds up the others; once its backlog
    // passes the bound it is dropped.
    void DoSendData() {
        // This wait paces the whole loop. With unsent backlog it is cut to 5 so that the sockets
        // are tried again soon.
        const int wait = HasPending() ? 5 : plq::Limits().logQueueWaitMs.load();
        if (PLQ_F_TOOLS_QUEUE_GetData(queue, &lineBuf, &lineLen, &lineCap, wait) && lineLen > 0) {
            for (auto& s : slots) {
                if (!s.used || s.sock < 0) continue;
                // Checked before appending: with 524200 bytes pending, a line of 100 would make
                // 524300, above the bound of 524288, and the client is dropped.
                if (s.pending.size() + static_cast<size_t>(lineLen) > kMaxClientBacklog) {
                    CloseClient(s);
                    continue;
                }
                try {
                    s.pending.append(lineBuf, static_cast<size_t>(lineLen));
                } catch (const std::bad_alloc&) {
                    CloseClient(s);
                }
            }
        }
        for (auto& s : slots) {
            if (!s.used || s.sock < 0 || s.pending.empty()) continue;
            // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end
            // the process. A partial send keeps the rest: of 1000 bytes with 600 taken, 400 stay
            // for the next pass.
            const ssize_t n = send(s.sock, s.pending.data(), s.pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                s.pending.erase(0, static_cast<size_t>(n));
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                CloseClient(s);
        }
    }

    // Finds clients that have gone even when there is no line to send, by reading from each one.
    // Whatever a client sends is thrown away.
    void CheckClients() {
        const int64_t now = MonoMs();
        if (now - lastCheckMs <= plq::Limits().logClientCheckMs.load()) return;
        lastCheckMs = now;
        for (auto& s : slots) {
            if (!s.used || s.sock < 0) continue;
            char buf[256];
            int len = sizeof buf;
            // Starts at 1, so a failed read that sets no code leaves the client connected; only 0
            // and -1 close it.
            int code = 1;
            if (!PLQ_F_SYS_SOCKET_Recv(s.sock, buf, &len, &code, nullptr, 0) && (code == 0 || code == -1))
                CloseClient(s);
        }
    }

    void Run() {
        // The first client check comes one full interval after the start.
        lastCheckMs = MonoMs();
        while (running.load()) {
            DoAccept();
            DoSendData();
            CheckClients();
        }
    }
};

// Takes ownership of the heap-allocated reference made by StartServer. Dropping it on return may
// be what destroys the server, when StopServer has already let go.
void* LogServerThread(void* arg) {
    std::unique_ptr<std::shared_ptr<LogServer>> ref(static_cast<std::shared_ptr<LogServer>*>(arg));
    (*ref)->Run();
    return nullptr;
}

}  // namespace

// m_mutex guards the directory, the file's date and line count, the output and the m_server
// pointer. m_serverControl makes starts, stops and address changes take turns, and m_queueMutex
// covers only the record queue.
class PLQ_C_LOG {
public:
    // The path is cut to 255 bytes. Null or empty makes WriteFileLocked use the current directory.
    void SetLogDir(const char* dir) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string d = dir ? std::string(dir).substr(0, 255) : std::string();
        // A new directory is made once like the first one.
        if (d != m_dir) m_dirMade = false;
        m_dir = std::move(d);
    }
    // Taken under the queue lock: once this returns, no thread still writes to
    // the queue it replaced, so its owner may free it.
    void SetLogQueue(PLQ_S_TOOLS_QUEUE* q) {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_recordQueue = q;
        m_hasQueue.store(q != nullptr);
    }
    // Stored inverted: a nonzero argument turns the console on, which is also the initial state.
    void SetConsolePrint(int print) { m_consoleOff.store(print ? 0 : 1); }
    // Affects PrintInfo alone; Print and WriteFile write to the file whatever the flag says.
    void SetFileLog(int flag) { m_infoToFile.store(flag); }
    // Null becomes an empty address, for which StartServer passes a null address to the bind call.
    void SetServerAddr(const char* addr) {
        std::lock_guard<std::mutex> lock(m_serverControl);
        m_serverAddr = addr ? addr : "";
    }

    // The time is read once, so the line and its record (level 3) agree. With the file flag set,
    // WriteFileLocked also emits the message under the file label.
    void PrintInfo(const char* msg) {
        if (!msg) msg = "";
        const time_t now = Now();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            try {
                const std::string line = TimeText(now, "%H:%M:%S") + kInfoLabel + msg;
                Emit(line);
            } catch (const std::bad_alloc&) {
            }
            if (m_infoToFile.load()) WriteFileLocked(msg, now);
        }
        AddToQueue(3, msg, now);
    }

    // The level goes only into the record; it does not filter anything here.
    void Print(const char* msg, int level) {
        if (!msg) msg = "";
        const time_t now = Now();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            WriteFileLocked(msg, now);
        }
        AddToQueue(level, msg, now);
    }

    // Makes no record for the queue, but the line still reaches console and log server through
    // WriteFileLocked.
    void WriteFile(const char* msg) {
        std::lock_guard<std::mutex> lock(m_mutex);
        WriteFileLocked(msg ? msg : "", Now());
    }

    // Returns 1 when the server runs, including when it already did, and 0 on failure.
    // m_serverControl is held to the end so that two starts cannot both find no server; m_mutex is
    // held only briefly, so logging goes on during the socket setup.
    int StartServer(uint16_t port) {
        std::lock_guard<std::mutex> control(m_serverControl);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_server) return 1;
        }
        std::shared_ptr<LogServer> server;
        try {
            server = std::make_shared<LogServer>();
        } catch (const std::bad_alloc&) {
            return 0;
        }
        if (!PLQ_F_TOOLS_QUEUE_InitQueue(&server->queue)) return 0;
        PLQ_F_SYS_SOCKET_InitSocketLib();
        server->listenSock = PLQ_F_SYS_SOCKET_Create(0);
        if (server->listenSock < 0) {
            PLQ_F_SYS_SOCKET_UninitSocketLib();
            return 0;
        }
        if (!PLQ_F_SYS_SOCKET_SetBlockMode(server->listenSock, 0) ||
            !PLQ_F_SYS_SOCKET_Bind(server->listenSock, m_serverAddr.empty() ? nullptr : m_serverAddr.c_str(), port) ||
            !PLQ_F_SYS_SOCKET_Listen(server->listenSock))
            return 0;  // the server's destructor releases socket and queue
        // The thread needs a reference of its own that outlives this call. It belongs to the
        // thread once that is created, and is deleted here only if creation fails.
        auto* ref = new (std::nothrow) std::shared_ptr<LogServer>(server);
        if (!ref) return 0;
        server->thread = PLQ_F_THREAD_Create(LogServerThread, ref);
        if (!server->thread) {
            delete ref;
            return 0;
        }
        // Published last, so Emit never sees a server whose thread has not been created.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_server = std::move(server);
        return 1;
    }

    void StopServer() {
        std::lock_guard<std::mutex> control(m_serverControl);
        std::shared_ptr<LogServer> server;
        {
            // With the pointer moved out under the lock, Emit queues nothing more, and the wait
            // for the thread below runs without blocking threads that log.
            std::lock_guard<std::mutex> lock(m_mutex);
            server = std::move(m_server);
        }
        if (!server) return;
        server->running.store(0);
        // Passes are short, so the thread ends within the limit; if not, it
        // releases the server's sockets and queue itself when it ends.
        PLQ_F_THREAD_Stop(server->thread, plq::Limits().logStopMs.load());
        server->thread = nullptr;
    }

private:
    // Under m_mutex: console copy and server copy of a line.
    void Emit(const std::string& line) {
        if (!m_consoleOff.load()) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
        }
        // The console line ends in a line feed, while the clients get CR LF.
        if (m_server && m_server->queue) {
            const std::string wire = line + "\r\n";
            PLQ_F_TOOLS_QUEUE_AddData(m_server->queue, wire.data(), static_cast<int>(wire.size()), 0);
        }
    }

    // Needs m_mutex held by the caller. The file is opened and closed for each line, so no handle
    // has to follow a change of date or directory.
    void WriteFileLocked(const char* msg, time_t now) {
        try {
            const std::string dir = m_dir.empty() ? std::string(".") : m_dir;
            if (dir != "." && !m_dirMade) {
                // Set before the attempt, so mkdir is tried once per directory rather than for
                // each message.
                m_dirMade = true;
                mkdir(dir.c_str(), 0775);  // a failure shows as an unopenable file
            }
            const std::string date = TimeText(now, "%Y%m%d");
            // The count covers lines written by this process since the date changed, not lines
            // already in the file.
            if (date != m_date) {
                m_date = date;
                m_lineCount = 0;
            }
            const std::string path = dir + "/Log" + date + ".txt";
            const std::string line = TimeText(now, "%H:%M:%S") + kFileLabel + msg;
            // At the limit the day's file is emptied and started over. With a limit of 1000, the
            // 1001st line finds the count at 1000, truncates the file and becomes its first line.
            if (m_lineCount >= static_cast<uint32_t>(plq::Limits().logMaxLines.load())) {
                m_lineCount = 0;
                FILE* f = std::fopen(path.c_str(), "w");
                if (!f) return;
                std::fclose(f);
            }
            if (FILE* f = std::fopen(path.c_str(), "a+")) {
                std::fprintf(f, "%s\n", line.c_str());
                ++m_lineCount;
                std::fclose(f);
            }
            Emit(line);
        } catch (const std::bad_alloc&) {
        }
    }

    // The flag is a cheap early exit; the pointer is tested again under the lock because
    // SetLogQueue may clear it in between.
    void AddToQueue(int level, const char* msg, time_t now) {
        if (!m_hasQueue.load()) return;
        PLQ_S_LOG_RECORD rec;
        // The record is queued as raw bytes, so the unused tails of its text fields are zeroed
        // too.
        std::memset(&rec, 0, sizeof rec);
        const std::string t = TimeText(now, "%Y-%m-%d %H:%M:%S");
        std::snprintf(rec.szLogTime, sizeof rec.szLogTime, "%s", t.c_str());
        rec.iLogLevel = level;
        // The time takes 19 bytes and the blanks 2; with 489 of the message that is 510, which
        // leaves room for the terminator in 512.
        std::snprintf(rec.szLogText, sizeof rec.szLogText, "%s  %.489s", t.c_str(), msg);
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (m_recordQueue) PLQ_F_TOOLS_QUEUE_AddData(m_recordQueue, &rec, static_cast<int>(sizeof rec), 0);
    }

    std::mutex m_mutex;
    std::string m_dir;
    std::string m_date;
    uint32_t m_lineCount = 0;
    bool m_dirMade = false;
    std::atomic<int> m_consoleOff{0};
    std::atomic<int> m_infoToFile{0};
    std::mutex m_queueMutex;
    PLQ_S_TOOLS_QUEUE* m_recordQueue = nullptr;  // guarded by m_queueMutex
    std::atomic<bool> m_hasQueue{false};          // skips the record work when unset
    // Set from a successful start until the stop; read and changed under m_mutex.
    std::shared_ptr<LogServer> m_server;
    std::mutex m_serverControl;
    std::string m_serverAddr = "127.0.0.1";
};

namespace {
// Never destroyed: threads that log at exit still find it.
PLQ_C_LOG& Log() {
    static PLQ_C_LOG* log = new PLQ_C_LOG;
    return *log;
}
// Made before main, like the rest of the program expects.
[[maybe_unused]] PLQ_C_LOG& g_log = Log();
}  // namespace

void PLQ_F_LOG_SetLogDir(const char* dir) { Log().SetLogDir(dir); }
void PLQ_F_LOG_SetLogQueue(PLQ_S_TOOLS_QUEUE* q) { Log().SetLogQueue(q); }
void PLQ_F_LOG_SetConsolePrint(int print) { Log().SetConsolePrint(print); }
void PLQ_F_LOG_SetFileLog(int flag) { Log().SetFileLog(flag); }
void PLQ_F_LOG_PrintInfo(const char* text) { Log().PrintInfo(text); }
void PLQ_F_LOG_Print(const char* text, int level) { Log().Print(text, level); }
// The level argument is ignored.
void PLQ_F_LOG_WriteFile(const char* text, int) { Log().WriteFile(text); }
void PLQ_F_LOG_SetLogServerAddr(const char* addr) { Log().SetServerAddr(addr); }
int PLQ_F_LOG_StartLogServer(uint16_t port) { return Log().StartServer(port); }
void PLQ_F_LOG_StopLogServer() { Log().StopServer(); }
