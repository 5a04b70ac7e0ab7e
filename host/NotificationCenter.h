#pragma once
// Named notifications between pages: an observer registers a handler for a
// name; post() calls every handler of that name on the posting thread, in the
// order they were added, before it returns.
//
// An observer tied to a QObject (the context, normally a widget on the GUI
// thread) goes away with it and runs on the context's thread: a post from the
// same thread calls it at once, a post from another thread is queued to the GUI
// thread's event loop (so handlers that touch widgets are safe). A context on a
// thread other than the GUI thread hears only posts made on its own thread.
//
// Threading: any thread may add, remove and post. A handler may add or remove
// observers, and post. A handler already running on one thread may still finish
// after another thread removed it.
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace host {

struct Notification {
    QString name;
    QVariant object;
    QVariantMap userInfo;
};

class NotificationCenter {
public:
    using Handler = std::function<void(const Notification&)>;
    using Token = std::uint64_t;

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // The process's centre.
    static NotificationCenter& defaultCenter();

    Token addObserver(const QString& name, Handler handler);
    Token addObserver(const QString& name, QObject* context, Handler handler);
    void removeObserver(Token token);

    void post(const QString& name, const QVariant& object = {}, const QVariantMap& userInfo = {});

    // Observers of that name now (for tests and diagnostics).
    int observerCount(const QString& name) const;

private:
    struct Entry;
    mutable std::mutex _mutex;
    std::vector<std::shared_ptr<Entry>> _entries;
    Token _next = 1;
};

}  // namespace host
