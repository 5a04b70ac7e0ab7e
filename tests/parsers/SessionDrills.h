#pragma once
// What the session suites drive a protocol class through against its fake: quick
// Prepare/Start/Stop cycles with a held camera key, the process's thread count,
// and a bare client socket for feeding a fake what no class would send.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

namespace drills {

// Threads of this process.
inline int ThreadCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// A blocking client socket connected to 127.0.0.1:port, or -1.
inline int ConnectLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Quick cycles on one device: Prepare, a random pause, StartStream, a random
// pause, StopStream; every third stop comes from another thread and every fifth
// parser is destroyed right after its start. A key held throughout presses
// press(parser, n) every 50 ms. after(parser) runs after each stop.
template <class Parser>
void QuickCycles(int cycles, const std::function<void(Parser&)>& prepare, const std::function<void(Parser&, int)>& press,
                 const std::function<void(Parser&)>& after = {}) {
    std::mutex parserMutex;  // the key against a destruction
    auto parser = std::make_unique<Parser>();
    std::atomic<bool> held{true};
    std::thread key([&] {
        for (int n = 0; held; ++n) {
            {
                std::lock_guard<std::mutex> l(parserMutex);
                press(*parser, n);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::mt19937 rng(51);
    for (int i = 0; i < cycles; ++i) {
        prepare(*parser);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        parser->StartStream();
        if (i % 5 == 4) {
            std::lock_guard<std::mutex> l(parserMutex);
            parser = std::make_unique<Parser>();
            continue;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        if (i % 3 == 1) std::async(std::launch::async, [&] { parser->StopStream(); }).wait();
        else parser->StopStream();
        if (after) after(*parser);
    }
    held = false;
    key.join();
}

}  // namespace drills
