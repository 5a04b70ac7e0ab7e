#include "ExitHook.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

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
        tasks.swap(g_tasks);
    }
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

}  // namespace host
