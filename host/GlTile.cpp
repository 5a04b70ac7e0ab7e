#include "GlTile.h"

#include <QApplication>
#include <QOpenGLContext>
#include <QThread>

namespace host {

GlTile::GlTile(std::shared_ptr<GlTileClient> client, QWidget* parent)
    : QOpenGLWidget(parent), _client(std::move(client)) {}

GlTile::~GlTile() {
    // The base class destroys the context after this body; the client must not
    // hear of it then.
    _client->viewDestroyed(*this);
    if (QOpenGLContext* ctx = context()) disconnect(ctx, nullptr, this, nullptr);
    releaseContext();
}

void GlTile::requestRepaint() {
    if (QThread::currentThread() == thread()) {
        update();
        return;
    }
    if (_repaintQueued.exchange(true)) return;
    // A string-named call: the event is made inside the library, so nothing of
    // ours but the atomic flag is shared with the GUI thread.
    QMetaObject::invokeMethod(this, "applyRepaintRequest", Qt::QueuedConnection);
}

void GlTile::applyRepaintRequest() {
    _repaintQueued = false;
    update();
}

bool GlTile::available() {
    static int known = -1;
    if (known >= 0) return known == 1;
    // Without a widget application there is nothing to draw in (a later one is asked again).
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
    const QString platform = QGuiApplication::platformName();
    bool ok = platform == QLatin1String("xcb") || platform.startsWith(QLatin1String("wayland")) ||
              platform == QLatin1String("eglfs");
    if (ok) {
        QOpenGLContext probe;
        ok = probe.create();
    }
    known = ok ? 1 : 0;
    return ok;
}

void GlTile::initializeGL() {
    // Moving the view to another window replaces its context.
    connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, &GlTile::releaseContext,
            Qt::UniqueConnection);
    _client->initializeGl(*this);
    _glInitialized = true;
}

void GlTile::paintGL() {
    if (_glInitialized) _client->paintGl(*this);
}

void GlTile::releaseContext() {
    if (!_glInitialized) return;
    makeCurrent();
    _client->releaseGl(*this);
    _glInitialized = false;
    doneCurrent();
}

}  // namespace host
