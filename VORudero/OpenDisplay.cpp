/*
 * Draws one video tile and lets threads other than the GUI thread feed it. Calls that change state
 * record it in the model under the model's own mutex, and several then ask the view for a repaint.
 * On the GUI thread paintGl takes one snapshot from the model, uploads the picture if the texture
 * does not hold it yet, and draws frame, picture and captions in that order. A second mutex guards
 * the view pointers and the draw observer, so a request from another thread finds either a living
 * view or null. GL objects are made in initializeGl and dropped in releaseGl, while the last
 * picture stays in memory for the next context.
 */
#include "OpenDisplay.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QOpenGLBuffer>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QPainter>
#include <QVector4D>
#include <atomic>
#include <cmath>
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
    // The hint steers font matching towards a serif face when none of the listed families is
    // installed.
    font.setStyleHint(QFont::Serif);
    font.setPixelSize(pixels);
    return font;
}

// Draws caption images, premultiplied RGBA, blended over the picture at whole
// pixels of the framebuffer.
class CaptionQuad {
public:
    // Needs a current context. On failure everything made so far is destroyed again, which leaves
    // _program null, and draw() then returns at once.
    bool create(QOpenGLContext& ctx) {
        _gl.initializeOpenGLFunctions();
        // GLSL ES gives fragment shaders no default float precision, so one is put in front there.
        // Desktop GLSL gets the source unchanged.
        const QByteArray precision = ctx.isOpenGLES() ? "precision mediump float;\n" : "";
        _program = std::make_unique<QOpenGLShaderProgram>();
        // A binding takes effect at the next link, so it has to come before link(). draw() relies
        // on location 0.
        _program->bindAttributeLocation("a_corner", 0);
        static const char* const kVertex = R"(
attribute vec2 a_corner;
uniform vec4 u_rect;
varying vec2 v_texCoord;
void main() {
    v_texCoord = a_corner;
    gl_Position = vec4(mix(u_rect.xy, u_rect.zw, a_corner), 0.0, 1.0);
}
)";
        static const char* const kFragment = R"(
uniform sampler2D u_texture;
varying vec2 v_texCoord;
void main() {
    gl_FragColor = texture2D(u_texture, v_texCoord);
}
)";
        // Corners in triangle strip order: (0,0), (1,0), (0,1), (1,1). The same values serve as
        // texture coordinates and as mix factors between the two ends of u_rect.
        static const GLfloat kCorners[] = {0, 0, 1, 0, 0, 1, 1, 1};
        if (!_program->addShaderFromSourceCode(QOpenGLShader::Vertex, kVertex) ||
            !_program->addShaderFromSourceCode(QOpenGLShader::Fragment, precision + kFragment) || !_program->link() ||
            !_corners.create()) {
            destroy();
            return false;
        }
        _corners.bind();
        _corners.allocate(kCorners, sizeof kCorners);
        _corners.release();
        return true;
    }

    // Needs the context current. May be called after a create() that failed halfway, since each
    // object is checked before it goes.
    void destroy() {
        _program.reset();
        if (_corners.isCreated()) _corners.destroy();
    }

    // The texture's image with its top-left corner at `at` (framebuffer pixels,
    // from the top left).
    void draw(GLuint texture, QPoint at, QSize image, QSize framebuffer) {
        if (!_program) return;
        const float fw = float(framebuffer.width()), fh = float(framebuffer.height());
        _gl.glEnable(GL_BLEND);
        // The colours are already multiplied by alpha, so the source factor is one. Multiplying by
        // alpha again would darken the edges of the glyphs.
        _gl.glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        _program->bind();
        _program->setUniformValue("u_texture", 0);
        // Turns pixels counted from the top left into clip coordinates, where y points up. In a
        // 200x100 framebuffer a 50x20 image at (150, 0) gets x from 2*150/200-1 = 0.5 to 1 and y
        // from 1 down to 1-2*20/100 = 0.6. Corner (0,0) is thus the top left, which matches the
        // first image row uploaded, so no flip is needed.
        _program->setUniformValue("u_rect", QVector4D(2 * at.x() / fw - 1, 1 - 2 * at.y() / fh,
                                                      2 * (at.x() + image.width()) / fw - 1,
                                                      1 - 2 * (at.y() + image.height()) / fh));
        _gl.glActiveTexture(GL_TEXTURE0);
        _gl.glBindTexture(GL_TEXTURE_2D, texture);
        _corners.bind();
        _program->enableAttributeArray(0);
        // Offset 0 refers to the buffer bound at this moment, so _corners must be bound before
        // this call.
        _program->setAttributeBuffer(0, GL_FLOAT, 0, 2, 2 * sizeof(GLfloat));
        _gl.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        _program->disableAttributeArray(0);
        _corners.release();
        _program->release();
        _gl.glDisable(GL_BLEND);
    }

private:
    QOpenGLFunctions _gl;
    std::unique_ptr<QOpenGLShaderProgram> _program;
    QOpenGLBuffer _corners{QOpenGLBuffer::VertexBuffer};
};

// One line of text in one font and colour: measured, rendered into an image by
// the raster engine and kept as a texture of the tile's own context, all made
// again only when the text changes. No painter is opened on the view: during a
// grab of its window that painter would draw into the grab, under the picture,
// not into the framebuffer.
struct Caption {
    // The text the present image was made from, compared in set() to skip needless work.
    std::string source;
    bool made = false;
    qreal ratio = 0;     // device pixels per pixel the image was made for
    QSizeF size;         // the plain text size, which placement uses
    QImage image;        // the text, premultiplied RGBA, device pixels
    QPointF inkOffset;   // image's top-left from the caption's top-left (ink may reach past the text size)
    GLuint texture = 0;  // in the tile's context
    bool uploaded = false;

    void set(const std::string& s, const QFont& font, const QColor& colour, qreal dpr) {
        // Font and colour are not compared: drawCaptions passes the same pair for a given caption
        // each time. A caller that varied them would keep seeing the old image.
        if (made && s == source && dpr == ratio) return;
        source = s;
        ratio = dpr;
        made = true;
        uploaded = false;
        const QString text = QString::fromStdString(s);
        const QFontMetricsF metrics(font);
        size = QSizeF(metrics.horizontalAdvance(text), metrics.height());
        // The text box, widened to whatever ink lies outside it, on whole pixels
        // plus one for antialiasing.
        const QRectF ink = metrics.boundingRect(text).translated(0, metrics.ascent());
        const QRectF box = QRectF(QPointF(0, 0), size).united(ink);
        // With a text 100 wide whose ink runs from -0.6 to 101.2, left becomes floor(-0.6)-1 = -2,
        // the right edge ceil(101.2)+1 = 103, and the image is 105 wide.
        const QPointF topLeft(std::floor(box.left()) - 1, std::floor(box.top()) - 1);
        const QSizeF extent(std::ceil(box.right()) + 1 - topLeft.x(), std::ceil(box.bottom()) + 1 - topLeft.y());
        inkOffset = topLeft;
        image = QImage();
        // An empty text leaves the image null, which draw() skips. Its size is set all the same,
        // so placement can still use it.
        if (text.isEmpty()) return;
        image = QImage((extent * dpr).toSize(), QImage::Format_RGBA8888_Premultiplied);
        // Lets the painter below work in the same units as the metrics: at ratio 2 an extent of
        // 105 is 210 image pixels, but is still drawn on as 105.
        image.setDevicePixelRatio(dpr);
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.setFont(font);
        p.setPen(colour);
        // drawText takes the left end of the baseline, not a top corner, hence the ascent.
        // Subtracting topLeft shifts the ink into the image; a left edge of -2 starts the text at
        // x = 2.
        p.drawText(QPointF(-topLeft.x(), metrics.ascent() - topLeft.y()), text);
    }

    // With the caption's top-left corner at `topLeft` (pixels).
    void draw(QOpenGLFunctions& gl, CaptionQuad& quad, QPointF topLeft, QSize framebuffer) {
        if (image.isNull()) return;
        if (!texture) {
            gl.glGenTextures(1, &texture);
            gl.glBindTexture(GL_TEXTURE_2D, texture);
            // GL's default minifying filter expects mipmaps, and without them the texture would be
            // incomplete. Nearest suits an image drawn one to one.
            gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            uploaded = false;
        }
        if (!uploaded) {
            // Rows of 4-byte pixels: any unpack alignment reads them right.
            gl.glBindTexture(GL_TEXTURE_2D, texture);
            gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width(), image.height(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                            image.constBits());
            uploaded = true;
        }
        // Whole framebuffer pixels, so the image maps one to one.
        const QPoint at(qRound((topLeft.x() + inkOffset.x()) * ratio), qRound((topLeft.y() + inkOffset.y()) * ratio));
        quad.draw(texture, at, image.size(), framebuffer);
    }

    // Context current.
    void releaseTexture(QOpenGLFunctions& gl) {
        // The image is kept, so the next context needs a new upload but no new rendering of the
        // text.
        if (texture) gl.glDeleteTextures(1, &texture);
        texture = 0;
        uploaded = false;
    }
};

}  // namespace

// Shared by the OpenDisplay and the GL view it serves as client. Callbacks queued for later hold
// weak references to it, so they do nothing once it has gone.
struct OpenDisplay::Impl : host::GlTileClient {
    OpenDisplayModel model;

    // The view, as seen from any thread. Cleared under the mutex when the view
    // goes, so no request reaches a view being destroyed.
    std::mutex viewMutex;
    QWidget* view = nullptr;
    host::GlTile* glView = nullptr;

    // Written on the GUI thread and read by isValid() from any thread, hence atomic rather than
    // under viewMutex.
    std::atomic<bool> glReady{false};
    std::atomic<bool> ycbcr{false};

    // GUI thread only.
    host::YuyvTexture texture;
    SharedPicture picture;  // the picture last taken over, kept for a new context
    int pictureWidth = 0;
    int pictureHeight = 0;
    // False while the texture does not hold `picture`, either because a newer one was taken over
    // or because the context is new.
    bool pictureUploaded = false;
    std::function<void(std::uint64_t)> drawObserver;  // under viewMutex
    QFont attributes, indexAttr, recordAttr;  // made with the first context
    Caption titleCaption, deviceCaption, indexCaption, recordCaption;
    CaptionQuad captionQuad;

    void requestRepaint() {
        // The mutex is held during the call, so the view cannot be withdrawn between the check and
        // its use.
        std::lock_guard lock(viewMutex);
        if (glView) glView->requestRepaint();
    }

    QWidget* currentView() {
        // The lock covers reading the pointer, not using it afterwards. setDisplayArea therefore
        // uses the result on the GUI thread, where the widget is also deleted.
        std::lock_guard lock(viewMutex);
        return view;
    }

    void initializeGl(host::GlTile& v) override {
        attributes = captionFont(15);
        indexAttr = captionFont(42);
        recordAttr = captionFont(16);
        // The caption quad is not tried when the picture texture fails. Either failure leaves
        // glReady false.
        const bool ok = texture.create() && captionQuad.create(*v.context());
        ycbcr = ok && texture.path() == host::YuyvTexture::Path::YcbcrExtension;
        pictureUploaded = false;  // a new context starts empty: upload the last picture again
        glReady = ok;
    }

    void releaseGl(host::GlTile& v) override {
        // Lowered before anything is destroyed, so other threads stop seeing a valid tile first.
        glReady = false;
        texture.destroy();
        captionQuad.destroy();
        QOpenGLFunctions* gl = v.context()->functions();
        for (Caption* c : {&titleCaption, &deviceCaption, &indexCaption, &recordCaption}) c->releaseTexture(*gl);
    }

    void viewDestroyed(host::GlTile&) override {
        // Takes viewMutex, so whoever deletes the view must not be holding it.
        std::lock_guard lock(viewMutex);
        view = nullptr;
        glView = nullptr;
        glReady = false;
    }

    void paintGl(host::GlTile& v) override {
        // `picture` is replaced when a newer one is waiting and otherwise keeps the one drawn
        // before.
        const OpenDisplayModel::Frame frame = model.takeFrame(picture);
        if (frame.newPicture) {
            pictureWidth = frame.pictureWidth;
            pictureHeight = frame.pictureHeight;
            pictureUploaded = false;
        }
        if (!pictureUploaded) {
            // Packed 4:2:2 takes two bytes per pixel, so 640x360 needs 460800 bytes. A shorter
            // buffer is not passed on, as the upload would read past its end.
            const bool whole = picture && pictureWidth > 0 && pictureHeight > 0 &&
                               picture->bytes.size() >= std::size_t(pictureWidth) * std::size_t(pictureHeight) * 2;
            texture.upload(whole ? picture->bytes.data() : nullptr, pictureWidth, pictureHeight);
            // Set even when null was passed, so an unusable picture is not tried again at each
            // redraw.
            pictureUploaded = true;
        }

        QOpenGLFunctions* gl = v.context()->functions();
        const qreal dpr = v.devicePixelRatioF();
        const int fw = qRound(v.width() * dpr);
        const int fh = qRound(v.height() * dpr);
        // The frame is one widget pixel thick, at least one framebuffer pixel: 1 at ratio 1, 2 at
        // ratio 1.5 or 2.
        const int edge = qMax(1, qRound(dpr));
        // Start from known state. A scissor test left on would clip the clear below, and blending
        // would mix the picture with what lies under it.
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
        // A tile with no room inside the frame stays entirely in the frame colour. This also keeps
        // negative sizes away from glScissor and glViewport, which reject them.
        if (fw > 2 * edge && fh > 2 * edge) {
            gl->glEnable(GL_SCISSOR_TEST);
            // The scissor limits the second clear, so the outer edge keeps its colour. For 200x100
            // with edge 1 the black area is 198x98, starting at (1,1).
            gl->glScissor(edge, edge, fw - 2 * edge, fh - 2 * edge);
            gl->glClearColor(0, 0, 0, 1);
            gl->glClear(GL_COLOR_BUFFER_BIT);
            gl->glDisable(GL_SCISSOR_TEST);
            // Picture: stretched over the inside, whatever its aspect ratio.
            if (frame.drawPicture) {
                gl->glViewport(edge, edge, fw - 2 * edge, fh - 2 * edge);
                texture.draw();
                // The captions compute their positions over the whole framebuffer, so the full
                // viewport must be back before drawCaptions.
                gl->glViewport(0, 0, fw, fh);
            }
        }
        drawCaptions(v, frame, QSize(fw, fh));
        // newPicture is true in a single frame per picture taken, so plain redraws are not
        // reported. A picture taken over while the tile is cleared is not reported at all.
        if (frame.newPicture && frame.drawPicture) {
            std::function<void(std::uint64_t)> observer;
            {
                // Copied under the lock and called outside it. The mutex is not recursive, so an
                // observer that asked for a redraw or set another observer would otherwise
                // deadlock.
                std::lock_guard lock(viewMutex);
                observer = drawObserver;
            }
            if (observer) observer(frame.pictureNumber);
        }
    }

    // Captions in pixels from the top-left corner, after the picture.
    void drawCaptions(host::GlTile& v, const OpenDisplayModel::Frame& frame, QSize framebuffer) {
        QOpenGLFunctions& gl = *v.context()->functions();
        const qreal w = v.width();
        const qreal h = v.height();
        const qreal dpr = v.devicePixelRatioF();
        if (frame.status) {
            titleCaption.set(*frame.status, attributes, Qt::white, dpr);
            titleCaption.draw(gl, captionQuad, QPointF(5, 5), framebuffer);
        }
        if (frame.deviceName) {
            deviceCaption.set(*frame.deviceName, attributes, Qt::white, dpr);
            deviceCaption.draw(gl, captionQuad,
                               QPointF(w - deviceCaption.size.width() - 5, h - deviceCaption.size.height()),
                               framebuffer);
        }
        if (frame.index) {
            indexCaption.set(*frame.index, indexAttr, Qt::white, dpr);
            indexCaption.draw(gl, captionQuad,
                              QPointF(w / 2 - indexCaption.size.width() / 2, h / 2 - indexCaption.size.height() / 2),
                              framebuffer);
        }
        if (frame.recordingMark) {
            recordCaption.set(kRecordingMarkText, recordAttr, Qt::red, dpr);
            // The trailing spaces of the mark count in its width, so the visible letters end
            // further left than the 5 pixel margin.
            recordCaption.draw(gl, captionQuad, QPointF(w - recordCaption.size.width() - 5, 5), framebuffer);
        }
    }
};

OpenDisplay::OpenDisplay(const QRectF& frame, QWidget* parent) : d(std::make_shared<Impl>()) {
    d->model.setDisplayArea({float(frame.x()), float(frame.y()), float(frame.width()), float(frame.height())});
    // Widgets need a QApplication and the GUI thread. Otherwise the view stays null, and the model
    // still records every change.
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
    // Cleared before the deletion, so repaint requests and geometry changes still queued find
    // null.
    d->view = nullptr;
    d->glView = nullptr;
    if (!view) return;
    if (host::onGuiThread()) {
        lock.unlock();  // the view's destructor reports back under the same mutex
        delete view;
    } else {
        // Another thread may not delete a widget directly. deleteLater hands that to the event
        // loop of the widget's own thread.
        view->deleteLater();
    }
}

QSurfaceFormat OpenDisplay::defaultPixelFormat() {
    // Starts from the application's default format, so its other settings carry over.
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setSwapBehavior(QSurfaceFormat::DoubleBuffer);
    format.setSwapInterval(1);
    return format;
}

QWidget* OpenDisplay::view() const { return d->currentView(); }

bool OpenDisplay::isValid() const { return d->glReady; }

// ycbcr keeps its last value after the context is released, so glReady has to be checked too.
bool OpenDisplay::usesYcbcrTexture() const { return d->glReady && d->ycbcr; }

void OpenDisplay::setDisplayArea(const QRectF& area) {
    // The model gets the area at once, whatever the thread, so displayArea() already returns it
    // while the widget change is still queued.
    d->model.setDisplayArea({float(area.x()), float(area.y()), float(area.width()), float(area.height())});
    if (host::onGuiThread()) {
        if (QWidget* view = d->currentView()) {
            view->setGeometry(area.toRect());
            view->update();
        }
        return;
    }
    // The view is looked up when the queued call runs, not now, since it may be deleted in
    // between.
    host::postToGuiThread([weak = std::weak_ptr<Impl>(d), rect = area.toRect()] {
        if (auto impl = weak.lock())
            if (QWidget* view = impl->currentView()) {
                view->setGeometry(rect);
                view->update();
            }
    });
}

void OpenDisplay::setSelected(bool selected) {
    // The state is changed before the repaint is requested, so the redraw that follows cannot miss
    // it. The picture calls and clear() keep the same order.
    d->model.setSelected(selected);
    d->requestRepaint();
}

// The setters from here to resizeTexture change the model without asking for a repaint. Call
// setNeedsDisplay() to show the change at once.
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

void OpenDisplay::displayPicture(SharedPicture picture) {
    d->model.displayPicture(std::move(picture));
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
    // Released before the grab, because grabbing may paint and paintGl locks the same mutex to
    // copy the observer.
    lock.unlock();
    return view ? view->grabFramebuffer() : QImage();
}

// Each of these getters locks the model separately, so two calls in a row may see states on either
// side of a change made by another thread.
TextureSize OpenDisplay::texSize() const { return d->model.texSize(); }
bool OpenDisplay::isCleared() const { return d->model.isCleared(); }
bool OpenDisplay::isSelected() const { return d->model.isSelected(); }
bool OpenDisplay::showTitle() const { return d->model.showTitle(); }
bool OpenDisplay::isRecording() const { return d->model.isRecording(); }
std::optional<std::string> OpenDisplay::index() const { return d->model.index(); }
std::optional<std::string> OpenDisplay::title() const { return d->model.title(); }
std::optional<std::string> OpenDisplay::deviceName() const { return d->model.deviceName(); }
std::uint64_t OpenDisplay::pictureCount() const { return d->model.pictureCount(); }

void OpenDisplay::setDrawObserver(std::function<void(std::uint64_t)> observer) {
    // A paint that has already copied the old observer may still call it once after this returns.
    std::lock_guard lock(d->viewMutex);
    d->drawObserver = std::move(observer);
}

QRectF OpenDisplay::displayArea() const {
    // The area is stored as floats, so coordinates that a float cannot hold exactly come back
    // slightly rounded.
    const DisplayRect r = d->model.displayArea();
    return QRectF(r.x, r.y, r.width, r.height);
}
