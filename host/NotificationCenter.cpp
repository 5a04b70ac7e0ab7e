/*
 * Keeps observers in one list under a mutex and delivers each post from a snapshot of it. Entries
 * are shared, so one that is removed during a post outlives its place in the list, and its alive
 * flag tells the post to skip it. Handlers run without the lock, which lets them call back into
 * the centre.
 */
#include "NotificationCenter.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <algorithm>
#include <atomic>

namespace host {

struct NotificationCenter::Entry {
    Token token = 0;
    QString name;
    Handler handler;
    // Tells an observer without a context from one whose context pointer is null or has been
    // cleared; the latter must not be called.
    bool hasContext = false;
    QPointer<QObject> context;  // read only on the context's thread
    QThread* thread = nullptr;
    QMetaObject::Connection destroyedConnection;
    std::atomic<bool> alive{true};
};

NotificationCenter::NotificationCenter() = default;

NotificationCenter::~NotificationCenter() {
    std::lock_guard lock(_mutex);
    // These connections capture this, so they must not fire once the centre is gone.
    for (auto& e : _entries) QObject::disconnect(e->destroyedConnection);
}

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

NotificationCenter::Token NotificationCenter::addObserver(const QString& name, Handler handler) {
    auto e = std::make_shared<Entry>();
    e->name = name;
    e->handler = std::move(handler);
    std::lock_guard lock(_mutex);
    e->token = _next++;
    _entries.push_back(e);
    return e->token;
}

NotificationCenter::Token NotificationCenter::addObserver(const QString& name, QObject* context, Handler handler) {
    auto e = std::make_shared<Entry>();
    e->name = name;
    e->handler = std::move(handler);
    e->hasContext = true;
    e->context = context;
    e->thread = context ? context->thread() : nullptr;
    Token token;
    {
        std::lock_guard lock(_mutex);
        token = e->token = _next++;
        _entries.push_back(e);
    }
    if (context)
        e->destroyedConnection =
            QObject::connect(context, &QObject::destroyed, [this, token] { removeObserver(token); });
    return token;
}

void NotificationCenter::removeObserver(Token token) {
    // Holds the entry past the erase, so the handler and its captures are not destroyed under the
    // lock.
    std::shared_ptr<Entry> removed;
    {
        std::lock_guard lock(_mutex);
        auto it = std::find_if(_entries.begin(), _entries.end(), [token](auto& e) { return e->token == token; });
        if (it == _entries.end()) return;
        removed = *it;
        _entries.erase(it);
    }
    removed->alive = false;
    QObject::disconnect(removed->destroyedConnection);
}

void NotificationCenter::post(const QString& name, const QVariant& object, const QVariantMap& userInfo) {
    // Matching entries are copied in the order they were added; an observer added by a handler
    // hears only later posts.
    std::vector<std::shared_ptr<Entry>> targets;
    {
        std::lock_guard lock(_mutex);
        for (auto& e : _entries)
            if (e->name == name) targets.push_back(e);
    }
    const Notification n{name, object, userInfo};
    for (auto& e : targets) {
        if (!e->alive) continue;
        if (!e->hasContext) {
            e->handler(n);
            continue;
        }
        if (!e->thread) continue;
        if (e->thread == QThread::currentThread()) {
            if (e->context) e->handler(n);
            continue;
        }
        // The call is queued to the context's thread and checked there, where
        // the context is destroyed (which clears `alive` first), so it never
        // reaches a context that is gone.
        QCoreApplication* app = QCoreApplication::instance();
        // The application object stands in as receiver for its own thread; a context on another
        // foreign thread has no target and is skipped.
        QObject* target = app && app->thread() == e->thread ? static_cast<QObject*>(app) : nullptr;
        if (!target) continue;
        // The lambda owns copies of the entry and the notification, as post() may have returned
        // before it runs.
        QMetaObject::invokeMethod(
            target, [e, n] { if (e->alive && e->context) e->handler(n); }, Qt::QueuedConnection);
    }
}

int NotificationCenter::observerCount(const QString& name) const {
    std::lock_guard lock(_mutex);
    return int(std::count_if(_entries.begin(), _entries.end(), [&](auto& e) { return e->name == name; }));
}

}  // namespace host
