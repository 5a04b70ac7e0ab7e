/*
 * Collects functions in one deque and runs them in batches on the application object's thread. A
 * post appends to the deque and queues a drain only if none is already on its way. The queue
 * object is a child of the application, so posts are accepted from its installation until it is
 * deleted.
 */
#include "GuiThread.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <deque>
#include <mutex>

namespace host {
namespace {

class GuiQueue;

std::mutex queueMutex;
GuiQueue* queue = nullptr;  // guarded by queueMutex
std::deque<std::function<void()>> pending;
bool wakeQueued = false;

class GuiQueue : public QObject {
    Q_OBJECT
public:
    explicit GuiQueue(QObject* parent) : QObject(parent) {}
    ~GuiQueue() override {
        std::lock_guard lock(queueMutex);
        queue = nullptr;
        pending.clear();
        wakeQueued = false;
    }

    Q_INVOKABLE void drain() {
        std::deque<std::function<void()>> work;
        {
            // The swap and the flag reset share one lock, and the functions run after it is
            // released: one that posts again neither deadlocks nor gets lost, as it queues a fresh
            // drain.
            std::lock_guard lock(queueMutex);
            work.swap(pending);
            wakeQueued = false;
        }
        for (auto& fn : work) fn();
    }
};

}  // namespace

void installGuiThreadQueue() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread()) return;
    std::lock_guard lock(queueMutex);
    if (!queue) queue = new GuiQueue(app);
}

bool postToGuiThread(std::function<void()> fn) {
    std::lock_guard lock(queueMutex);
    if (!queue) return false;
    pending.push_back(std::move(fn));
    // A string-named call: the event is made inside the library, nothing of ours
    // crosses threads outside the mutex.
    if (!wakeQueued) wakeQueued = QMetaObject::invokeMethod(queue, "drain", Qt::QueuedConnection);
    return true;
}

bool onGuiThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

}  // namespace host

#include "GuiThread.moc"
