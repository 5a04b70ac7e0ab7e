/*
 * Collects the tasks that must run before the program ends, and ends it. exitApplication() runs
 * them through runExitTasks(), then calls the replacement handler or defaultExit(). A signal takes
 * the same way: onSignal() writes a byte to a pipe, a QSocketNotifier wakes the event loop, and
 * exitApplication(0) runs there as ordinary code. g_mutex guards the task list, the ids and the
 * handler, and is released before a task or handler is called.
 */
#include "ExitHook.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/Log.h"

namespace host {
namespace {

struct Task {
    ExitTaskId id;
    ExitStage stage;
    std::function<void()> fn;
};

std::mutex g_mutex;
std::vector<Task> g_tasks;
ExitTaskId g_next = 1;
std::function<void(int)> g_handler;

// The self-pipe that carries a signal from its handler to the event loop.
int g_signalPipe[2] = {-1, -1};

void onSignal(int) {
    // A signal handler may call only a few functions, write() among them. errno is put back
    // because the interrupted code may be about to read it.
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

void defaultExit(int status) {
    if (QCoreApplication::instance()) {
        QCoreApplication::exit(status);
        return;
    }
    std::exit(status);
}

}  // namespace

ExitTaskId addExitTask(ExitStage stage, std::function<void()> task) {
    std::lock_guard lock(g_mutex);
    const ExitTaskId id = g_next++;
    g_tasks.push_back({id, stage, std::move(task)});
    return id;
}

void removeExitTask(ExitTaskId id) {
    std::lock_guard lock(g_mutex);
    g_tasks.erase(std::remove_if(g_tasks.begin(), g_tasks.end(), [id](const Task& t) { return t.id == id; }),
                  g_tasks.end());
}

void runExitTasks() {
    std::vector<Task> tasks;
    {
        std::lock_guard lock(g_mutex);
        // Taking the list out makes each task run once and lets a task call addExitTask() without
        // deadlock; what it adds waits for the next run.
        tasks.swap(g_tasks);
    }
    // Stable, to keep the order of adding within a stage: SyncSettings with id 1 and
    // FinishRecordings with ids 2 and 3 run as 2, 3, 1.
    std::stable_sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) { return a.stage < b.stage; });
    for (auto& t : tasks)
        if (t.fn) t.fn();
}

void exitApplication(int status) {
    runExitTasks();
    std::function<void(int)> handler;
    {
        std::lock_guard lock(g_mutex);
        handler = g_handler;
    }
    if (handler)
        handler(status);
    else
        defaultExit(status);
}

void setExitHandler(std::function<void(int)> handler) {
    std::lock_guard lock(g_mutex);
    g_handler = std::move(handler);
}

void exitOnSignals() {
    if (g_signalPipe[0] >= 0 || !QCoreApplication::instance()) return;
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        VOR_LOG_ERROR("no pipe for signals (%s): a signal ends the program without its exit tasks", std::strerror(errno));
        return;
    }
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char bytes[16];
        // Empties the pipe, so signals that arrive together cause one exit; with O_NONBLOCK,
        // read() fails instead of blocking once nothing is left.
        while (::read(g_signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        exitApplication(0);
    });
    // The handlers go in last, when the pipe and its reader exist.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        // Started under nohup or as a background job: what is ignored stays so.
        struct sigaction now {};
        if (sigaction(number, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
        sigaction(number, &action, nullptr);
    }
}

}  // namespace host
