// A device's MCTP settings calls end to end: the ZSLB class asks a loopback
// responder, which answers every request it reads with the next reply of the
// input, and closes the connection after the last one. The first input byte
// picks the calls (network areas, record settings, alarms, disks, users and
// rights, channel settings, and their writes); the rest is replies, each a
// 2-byte little-endian length and its bytes. Whatever the replies, every call
// ends (the receive limit is shrunk), returns its documented values, and
// nothing reads or writes out of bounds (ASan).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "FuzzCheck.h"
#include "base/Log.h"
#include "base/SysLimits.h"
#include "VORudero/AllStreamParser/zslb/ZslbParser.h"

namespace {

struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 64);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
};

bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// Answers requests with the replies in order until told to stop.
void respond(int listenFd, const std::vector<std::vector<uint8_t>>& replies, const std::atomic<bool>& done) {
    size_t next = 0;
    uint8_t buf[4096];
    while (!done.load()) {
        if (!readable(listenFd, 1)) continue;
        const int c = accept(listenFd, nullptr, nullptr);
        if (c < 0) continue;
        while (!done.load()) {
            if (!readable(c, 1)) continue;
            if (recv(c, buf, sizeof buf, 0) <= 0 || next >= replies.size()) break;
            const auto& r = replies[next++];
            if (!r.empty() && send(c, r.data(), r.size(), MSG_NOSIGNAL) < 0) break;
            if (next == replies.size()) break;
        }
        close(c);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const Listener listener;
    static const bool setUp = [] {
        vor::SetLogLevel(vor::LogLevel::Error);
        // A reply cut short costs a few milliseconds, not 15 s; fixed waits vanish.
        vor::Limits().recvMs = 3;
        vor::Limits().connectMs = 500;
        vor::Limits().sendMs = 500;
        vor::Limits().sleepPercent = 0;
        return true;
    }();
    (void)setUp;

    std::vector<std::vector<uint8_t>> replies;
    for (size_t at = 1; at + 2 <= size && replies.size() < 64;) {
        size_t n = data[at] | data[at + 1] << 8;
        at += 2;
        if (n > size - at) n = size - at;
        replies.emplace_back(data + at, data + at + n);
        at += n;
    }
    std::atomic<bool> done{false};
    std::thread server(respond, listener.fd, std::cref(replies), std::cref(done));

    static ZslbParser& p = *new ZslbParser;  // one 10 MiB stream buffer for every input
    char address[] = "127.0.0.1", user[] = "Admin", password[] = "pw";
    p.InitSetupPort(listener.port);
    // Prepare only tries a connection; the responder reads nothing from it.
    (void)p.Prepare(address, listener.port, user, password, 0, 0);
    const int which = data[0] % 18;
    int r = 0;
    switch (which) {
        case 0: case 1: case 2: case 3: case 4: case 5: case 6:
            r = p.GetNetwork(which);
            VOR_FUZZ_CHECK(r == 0 || r == 1);
            while (p.GetNextNetwork() != nullptr) {
            }
            break;
        case 7: {
            _NetworkSetting s{};
            r = p.SetNetwork(s, data[0] / 18 % 8);
            VOR_FUZZ_CHECK(r == 0 || r == 1);
            break;
        }
        case 8: {
            auto set = std::make_unique<_RecordSet_>();
            r = p.GetRecordSet(set.get());
            VOR_FUZZ_CHECK(r == 0 || r == 1);
            break;
        }
        case 9: {
            auto set = std::make_unique<_RecordSet_>();
            r = p.SetRecordSet(*set);
            VOR_FUZZ_CHECK(r == 0 || r == 1);
            break;
        }
        case 10: {
            hiCFG_ALARM_OUT_ATTR_S out{};
            hiCFG_ALARM_IN_ATTR_S in{};
            auto motion = std::make_unique<_QV_ZSLB_MOTION>();
            r = p.GetDeviceAlarm(&out, &in, motion.get());
            VOR_FUZZ_CHECK(r == 0 || r == 1);
            break;
        }
        case 11: {
            hiCFG_ALARM_OUT_ATTR_S out{};
            hiCFG_ALARM_IN_ATTR_S in{};
            auto motion = std::make_unique<_QV_ZSLB_MOTION>();
            r = p.SetDeviceAlarm(data[0] / 18 % 17, out, in, *motion);
            VOR_FUZZ_CHECK(r == 0 || r == 1);
            break;
        }
        case 12: {
            hiCFG_HDD_INFO_S hdd{};
            r = p.GetHDDInfo(&hdd);
            VOR_FUZZ_CHECK(r == -1 || r == 0 || r == 1);
            break;
        }
        case 13: {
            _USERPREWPRI_ rights{};
            r = p.GetUserPrewPri(&rights);
            VOR_FUZZ_CHECK(r == 0 || r == 1);
            break;
        }
        case 14:
            r = p.CheckUserRight("guest", "pw", data[0] / 18 % 20);
            VOR_FUZZ_CHECK(r == 0 || r == 1);
            break;
        case 15:
            r = p.GetDeviceChanelInfo();
            while (p.GetNextChanelInfo() != nullptr) {
            }
            break;
        case 16: {
            _ChannelInfoSetting s{};
            s.nChannel = data[0] / 18 % 3 == 2 ? 255 : data[0] / 18 % 3;
            r = p.SetDeviceChanelInfo(s);
            break;
        }
        default:
            (void)p.GetDeviceType();
            (void)p.GetTVMode();
            break;
    }
    done = true;
    server.join();
    return 0;
}
