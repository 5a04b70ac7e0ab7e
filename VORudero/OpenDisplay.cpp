#include "OpenDisplay.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPainter>
#include <atomic>
#include <mutex>
#include <vector>

#include "host/GlTile.h"
#include "host/GuiThread.h"
#include "host/YuyvTexture.h"

namespace {

// Caption fonts: Palatino where installed, else a close serif face. Sizes are
// pixels, as the captions were laid out for one pixel per point.
QFont captionFont(int pixels) {
    QFont font;
    font.setFamilies({QStringLiteral("Palatino"), QStringLiteral("Palatino Linotype"), QStringLiteral("TeX Gyre Pagella"),
                      QStringLiteral("P052"), QStringLiteral("serif")});
    font.setStyleHint(QFont::Serif);
    font.setPixelSize(pixels);
    return font;
}

// One line of text, measured when its text changes; drawn with its top-left
// corner at a point.
struct Caption {
    std::string source;
    QString text;
    QSizeF size;
    bool made = false;

    void set(const std::string& s, const QFont& font) {
        if (made && s == source) return;
        source = s;
        text = QString::fromStdString(s);
        const QFontMetricsF metrics(font);
        size = QSizeF(metrics.horizontalAdvance(text), metrics.height());
        made = true;
    }
    void draw(QPainter& p, const QFont& font, const QColor& colour, QPointF topLeft) const {
        p.setFont(font);
        p.setPen(colour);
        p.drawText(QPointF(topLeft.x(), topLeft.y() + QFontMetricsF(font).ascent()), text);
    }
};

}  // namespace

struct OpenDisplay::Impl : host::GlTileClient {
    OpenDisplayModel model;

    // The view, as seen from any thread. Cleared under the mutex when the view
    // goes, so no request reaches a view being destroyed.
    std::mutex viewMutex;
    QWidget* view = nullptr;
    host::GlTile* glView = nullptr;

    std::atomic<bool> glReady{false};
    std::atomic<bool> ycbcr{false};

    // GUI thread only.
    host::YuyvTexture texture;
    std::vector<std::uint8_t> picture;  // the picture last taken over, kept for a new context
    int pictureWidth = 0;
    int pictureHeight = 0;
    bool pictureUploaded = false;
    QFont attributes, indexAttr, recordAttr;  // made with the first context
    Caption titleCaption, deviceCaption, indexCaption, recordCaption;

    void requestRepaint() {
        std::lock_guard lock(viewMutex);
        if (glView) glView->requestRepaint();
    }

    QWidget* currentView() {
        std::lock_guard lock(viewMutex);
        return view;
    }

    void initializeGl(host::GlTile&) override {
        attributes = captionFont(15);
        indexAttr = captionFont(42);
        recordAttr = captionFont(16);
        const bool ok = texture.create();
        ycbcr = ok && texture.path() == host::YuyvTexture::Path::YcbcrExtension;
        pictureUploaded = false;  // a new context starts empty: upload the last picture again
        glReady = ok;
    }

    void releaseGl(host::GlTile&) override {
        glReady = false;
        texture.destroy();
    }

    void viewDestroyed(host::GlTile&) override {
        std::lock_guard lock(viewMutex);
        view = nullptr;
        glView = nullptr;
        glReady = false;
    }

    void paintGl(host::GlTile& v) override {
        const OpenDisplayModel::Frame frame = model.takeFrame(picture);
        if (frame.newPicture) {
            pictureWidth = frame.pictureWidth;
            pictureHeight = frame.pictureHeight;
            pictureUploaded = false;
        }
        if (!pictureUploaded) {
            texture.upload(picture.data(), pictureWidth, pictureHeight);
            pictureUploaded = true;
        }

        QOpenGLFunctions* gl = v.context()->functions();
        const qreal dpr = v.devicePixelRatioF();
        const int fw = qRound(v.width() * dpr);
        const int fh = qRound(v.height() * dpr);
        const int edge = qMax(1, qRound(dpr));
        gl->glDisable(GL_DITHER);
        gl->glDisable(GL_BLEND);
        gl->glDisable(GL_STENCIL_TEST);
        gl->glDisable(GL_DEPTH_TEST);
        gl->glDisable(GL_SCISSOR_TEST);
        gl->glViewport(0, 0, fw, fh);

        // Frame: the whole tile in its colour, then everything inside it black.
        if (frame.selected)
            gl->glClearColor(0, 1, 0, 1);
        else
            gl->glClearColor(0.8f, 0.8f, 0.8f, 1);
        gl->glClear(GL_COLOR_BUFFER_BIT);
        if (fw > 2 * edge && fh > 2 * edge) {
            gl->glEnable(GL_SCISSOR_TEST);
            gl->glScissor(edge, edge, fw - 2 * edge, fh - 2 * edge);
            gl->glClearColor(0, 0, 0, 1);
            gl->glClear(GL_COLOR_BUFFER_BIT);
            gl->glDisable(GL_SCISSOR_TEST);
            // Picture: stretched over the inside, whatever its aspect ratio.
            if (frame.drawPicture) {
                gl->glViewport(edge, edge, fw - 2 * edge, fh - 2 * edge);
                texture.draw();
                gl->glViewport(0, 0, fw, fh);
            }
        }
        drawCaptions(v, frame);
    }

    void drawCaptions(host::GlTile& v, const OpenDisplayModel::Frame& frame) {
        if (!frame.status && !frame.deviceName && !frame.index && !frame.recordingMark) return;
        const qreal w = v.width();
        const qreal h = v.height();
        QPainter p(&v);
        p.setRenderHint(QPainter::TextAntialiasing);
        if (frame.status) {
            titleCaption.set(*frame.status, attributes);
            titleCaption.draw(p, attributes, Qt::white, QPointF(5, 5));
        }
        if (frame.deviceName) {
            deviceCaption.set(*frame.deviceName, attributes);
            deviceCaption.draw(p, attributes, Qt::white,
                               QPointF(w - deviceCaption.size.width() - 5, h - deviceCaption.size.height()));
        }
        if (frame.index) {
            indexCaption.set(*frame.index, indexAttr);
            indexCaption.draw(p, indexAttr, Qt::white,
                              QPointF(w / 2 - indexCaption.size.width() / 2, h / 2 - indexCaption.size.height() / 2));
        }
        if (frame.recordingMark) {
            recordCaption.set(kRecordingMarkText, recordAttr);
            recordCaption.draw(p, recordAttr, Qt::red, QPointF(w - recordCaption.size.width() - 5, 5));
        }
    }
};

OpenDisplay::OpenDisplay(const QRectF& frame, QWidget* parent) : d(std::make_shared<Impl>()) {
    d->model.setDisplayArea({float(frame.x()), float(frame.y()), float(frame.width()), float(frame.height())});
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()) || !host::onGuiThread()) return;
    host::installGuiThreadQueue();
    QWidget* view = nullptr;
    if (host::GlTile::available()) {
        auto* tile = new host::GlTile(d, parent);
        tile->setFormat(defaultPixelFormat());
        d->glView = tile;
        view = tile;
    } else {
        view = new QWidget(parent);
        // The parent may delete the placeholder first.
        QObject::connect(view, &QObject::destroyed, [weak = std::weak_ptr<Impl>(d)] {
            if (auto impl = weak.lock()) {
                std::lock_guard lock(impl->viewMutex);
                impl->view = nullptr;
            }
        });
    }
    view->setGeometry(frame.toRect());
    d->view = view;
}

OpenDisplay::~OpenDisplay() {
    std::unique_lock lock(d->viewMutex);
    QWidget* view = d->view;
    d->view = nullptr;
    d->glView = nullptr;
    if (!view) return;
    if (host::onGuiThread()) {
        lock.unlock();  // the view's destructor reports back under the same mutex
        delete view;
    } else {
        view->deleteLater();
    }
}

QSurfaceFormat OpenDisplay::defaultPixelFormat() {
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setSwapBehavior(QSurfaceFormat::DoubleBuffer);
    format.setSwapInterval(1);
    return format;
}

QWidget* OpenDisplay::view() const { return d->currentView(); }

bool OpenDisplay::isValid() const { return d->glReady; }

bool OpenDisplay::usesYcbcrTexture() const { return d->glReady && d->ycbcr; }

void OpenDisplay::setDisplayArea(const QRectF& area) {
    d->model.setDisplayArea({float(area.x()), float(area.y()), float(area.width()), float(area.height())});
    if (host::onGuiThread()) {
        if (QWidget* view = d->currentView()) {
            view->setGeometry(area.toRect());
            view->update();
        }
        return;
    }
    host::postToGuiThread([weak = std::weak_ptr<Impl>(d), rect = area.toRect()] {
        if (auto impl = weak.lock())
            if (QWidget* view = impl->currentView()) {
                view->setGeometry(rect);
                view->update();
            }
    });
}

void OpenDisplay::setSelected(bool selected) {
    d->model.setSelected(selected);
    d->requestRepaint();
}

void OpenDisplay::setShowTitle(bool show) { d->model.setShowTitle(show); }

void OpenDisplay::setIndex(std::optional<std::string> text) { d->model.setIndex(std::move(text)); }

void OpenDisplay::setTitle(std::optional<std::string> text) { d->model.setTitle(std::move(text)); }

void OpenDisplay::setDeviceName(std::optional<std::string> text) { d->model.setDeviceName(std::move(text)); }

void OpenDisplay::setRecording(bool recording) { d->model.setRecording(recording); }

void OpenDisplay::resizeTexture(float width, float height) { d->model.resizeTexture(width, height); }

void OpenDisplay::displayYUV422(const void* picture) {
    d->model.displayYUV422(picture);
    d->requestRepaint();
}

void OpenDisplay::displayYUV422(const void* picture, int width, int height) {
    d->model.displayYUV422(picture, width, height);
    d->requestRepaint();
}

void OpenDisplay::clear() {
    d->model.clear();
    d->requestRepaint();
}

void OpenDisplay::setNeedsDisplay() { d->requestRepaint(); }

QImage OpenDisplay::grabFramebuffer() {
    std::unique_lock lock(d->viewMutex);
    host::GlTile* view = d->glView;
    lock.unlock();
    return view ? view->grabFramebuffer() : QImage();
}

TextureSize OpenDisplay::texSize() const { return d->model.texSize(); }
bool OpenDisplay::isCleared() const { return d->model.isCleared(); }
bool OpenDisplay::isSelected() const { return d->model.isSelected(); }
bool OpenDisplay::showTitle() const { return d->model.showTitle(); }
bool OpenDisplay::isRecording() const { return d->model.isRecording(); }
std::optional<std::string> OpenDisplay::index() const { return d->model.index(); }
std::optional<std::string> OpenDisplay::title() const { return d->model.title(); }
std::optional<std::string> OpenDisplay::deviceName() const { return d->model.deviceName(); }
std::uint64_t OpenDisplay::pictureCount() const { return d->model.pictureCount(); }

QRectF OpenDisplay::displayArea() const {
    const DisplayRect r = d->model.displayArea();
    return QRectF(r.x, r.y, r.width, r.height);
}
