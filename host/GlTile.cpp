#include "GlTile.h"

#include <QApplication>
#include <QOpenGLContext>
#include <QResizeEvent>
#include <QThread>

namespace host {

GlTile::GlTile(std::shared_ptr<GlTileClient> client, QWidget* parent)
    : QOpenGLWidget(parent), _client(std::move(client)) {
    // Emitted whenever the base class has made a new framebuffer (resize, new context).
    connect(this, &QOpenGLWidget::resized, this, [this] { _framebufferSize = size() * devicePixelRatio(); });
}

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

void GlTile::resizeEvent(QResizeEvent* event) {
    // The base class makes a new framebuffer on every resize to a non-empty size,
    // but the window composes a texture it refreshes only when the size differs
    // from the one it had. Shrunk to nothing and given the old size back, the view
    // would stay blank on screen. So an empty size keeps the framebuffer, and a
    // size it already has is only repainted.
    if (event->size().isEmpty()) return;
    if (context() && !_framebufferSize.isEmpty() && event->size() * devicePixelRatio() == _framebufferSize) {
        update();
        return;
    }
    QOpenGLWidget::resizeEvent(event);
}

void GlTile::releaseContext() {
    _framebufferSize = QSize();  // the framebuffer goes with the context
    if (!_glInitialized) return;
    makeCurrent();
    _client->releaseGl(*this);
    _glInitialized = false;
    doneCurrent();
}

}  // namespace host
