#pragma once
// Runs each job in a child process of its own, a few at a time: the child runs
// its function and sends the result (a trivially copyable record) back through
// a pipe. A run's memory, threads and global settings are its own, and a crash
// or a hang takes that run alone down (a child past the limit is killed).
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <type_traits>
#include <vector>

namespace bench {

template <class Result>
struct ChildRun {
    Result result{};
    bool complete = false;  // the whole result came back
    bool hung = false;      // killed past the limit
};

template <class Result>
std::vector<ChildRun<Result>> RunInChildren(const std::vector<std::function<Result()>>& jobs, size_t atOnce,
                                            std::chrono::steady_clock::duration limit) {
    static_assert(std::is_trivially_copyable_v<Result>);
    using Clock = std::chrono::steady_clock;
    struct Child {
        pid_t pid = -1;
        int fd = -1;
        Clock::time_point started;
    };
    std::vector<ChildRun<Result>> out(jobs.size());
    std::vector<Child> kids(jobs.size());
    std::vector<size_t> live;
    size_t next = 0;
    while (next < jobs.size() || !live.empty()) {
        while (live.size() < atOnce && next < jobs.size()) {
            int fds[2];
            if (pipe(fds) != 0) {
                std::perror("pipe");
                std::exit(2);
            }
            std::fflush(nullptr);
            const pid_t pid = fork();
            if (pid < 0) {
                std::perror("fork");
                std::exit(2);
            }
            if (pid == 0) {
                close(fds[0]);
                const Result r = jobs[next]();
                const char* at = reinterpret_cast<const char*>(&r);
                for (size_t left = sizeof r; left > 0;) {
                    const ssize_t k = write(fds[1], at, left);
                    if (k <= 0) break;
                    at += k;
                    left -= static_cast<size_t>(k);
                }
                _exit(0);
            }
            close(fds[1]);
            kids[next] = {pid, fds[0], Clock::now()};
            live.push_back(next++);
        }
        std::vector<pollfd> fds;
        for (size_t i : live) fds.push_back({kids[i].fd, POLLIN, 0});
        poll(fds.data(), fds.size(), 500);
        std::vector<size_t> still;
        for (size_t k = 0; k < live.size(); ++k) {
            const size_t i = live[k];
            Child& c = kids[i];
            const bool hung = Clock::now() - c.started > limit;
            if (fds[k].revents == 0 && !hung) {
                still.push_back(i);
                continue;
            }
            if (hung) kill(c.pid, SIGKILL);  // our own child, by its id
            size_t got = 0;
            while (!hung && got < sizeof(Result)) {
                const ssize_t n = read(c.fd, reinterpret_cast<char*>(&out[i].result) + got, sizeof(Result) - got);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            close(c.fd);
            waitpid(c.pid, nullptr, 0);
            out[i].hung = hung;
            out[i].complete = got == sizeof(Result);
            if (!out[i].complete) out[i].result = Result{};
        }
        live = still;
    }
    return out;
}

}  // namespace bench
