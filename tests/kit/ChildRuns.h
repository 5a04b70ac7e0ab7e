#pragma once
// Runs jobs each in a child process of its own, a few at a time, in the order
// they were added: a child's memory, threads, descriptors and global settings
// are its own, and a crash, a sanitizer's abort or a hang takes that child
// alone down (a child past the limit is killed). A child says what it has to
// say on a pipe; the runner gathers it, and how the child ended.
#include <sys/types.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace kit {

struct ChildEnd {
    std::string output;  // all the child wrote on its pipe
    bool hung = false;   // killed past the limit
    int status = 0;      // as waitpid gives it
    std::string error;   // the child could not be started
    std::chrono::steady_clock::time_point started, ended;
};

class ChildRuns {
public:
    // Runs in the child with the write end of its pipe; gives the child's exit
    // status (a job that execs another program keeps the pipe open across it).
    using Job = std::function<int(int fd)>;

    ChildRuns(size_t atOnce, std::chrono::steady_clock::duration limit);
    // Children still running are killed.
    ~ChildRuns();
    ChildRuns(const ChildRuns&) = delete;
    ChildRuns& operator=(const ChildRuns&) = delete;

    size_t add(Job job);
    // Runs children (the later ones fill the places the earlier ones leave)
    // until child i has ended, and gives what it left.
    const ChildEnd& await(size_t i);

private:
    struct Child {
        Job job;
        pid_t pid = -1;
        int fd = -1;  // the read end; -1 once the child closed its end
        bool live = false, ended = false;
        ChildEnd end;
    };
    void launch(Child& c);
    void step();
    void read(Child& c);
    void reap(Child& c, bool hung);

    size_t m_atOnce;
    std::chrono::steady_clock::duration m_limit;
    std::vector<Child> m_children;
};

// Writes all n bytes to fd; false when it could not.
bool WriteAll(int fd, const void* data, size_t n);

// A job's result, a trivially copyable record the child sends back whole.
template <class Result>
struct ChildRun {
    Result result{};
    bool complete = false;  // the whole record came back
    bool hung = false;
};

template <class Result>
std::vector<ChildRun<Result>> RunInChildren(const std::vector<std::function<Result()>>& jobs, size_t atOnce,
                                            std::chrono::steady_clock::duration limit) {
    static_assert(std::is_trivially_copyable_v<Result>);
    ChildRuns runs(atOnce, limit);
    for (const auto& job : jobs)
        runs.add([&job](int fd) {
            const Result r = job();
            return WriteAll(fd, &r, sizeof r) ? 0 : 1;
        });
    std::vector<ChildRun<Result>> out(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
        const ChildEnd& e = runs.await(i);
        out[i].hung = e.hung;
        out[i].complete = !e.hung && e.output.size() == sizeof(Result);
        if (out[i].complete) std::memcpy(static_cast<void*>(&out[i].result), e.output.data(), sizeof(Result));
    }
    return out;
}

}  // namespace kit
