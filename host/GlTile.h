#pragma once
// An OpenGL view whose drawing is done by a client object, with a repaint
// request that any thread may make. Nothing locks the context: the GUI thread
// owns it, other threads only hand over data and ask for a repaint. The view
// may be sized to nothing and back, or hidden and shown, and shows what it drew
// again.
#include <QOpenGLWidget>
#include <atomic>
#include <memory>

namespace host {

class GlTile;

// Called on the GUI thread with the view's context current.
class GlTileClient {
public:
    virtual ~GlTileClient() = default;
    // A (new) context exists: make GL objects. Also called again after the view
    // moved to another window, which replaces its context.
    virtual void initializeGl(GlTile& view) = 0;
    virtual void paintGl(GlTile& view) = 0;
    // The context is about to go: free GL objects.
    virtual void releaseGl(GlTile& view) = 0;
    // The view is being destroyed; from here on no request may reach it.
    // releaseGl follows.
    virtual void viewDestroyed(GlTile& view) = 0;
};

class GlTile : public QOpenGLWidget {
    Q_OBJECT
public:
    // The view keeps its client alive.
    explicit GlTile(std::shared_ptr<GlTileClient> client, QWidget* parent = nullptr);
    ~GlTile() override;

    // Schedules a repaint. Any thread; requests from other threads are coalesced
    // into one queued update. The caller must make sure the view is not being
    // destroyed meanwhile (clients do so under their own lock, see viewDestroyed).
    void requestRepaint();

    // Whether GL views can be made here: a GUI application on a window system
    // with OpenGL (not the offscreen or minimal platforms, where a GL widget
    // crashes or cannot draw). GUI thread.
    static bool available();

protected:
    Q_INVOKABLE void applyRepaintRequest();
    void initializeGL() override;
    void paintGL() override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void releaseContext();

    std::shared_ptr<GlTileClient> _client;
    std::atomic<bool> _repaintQueued{false};
    bool _glInitialized = false;
    QSize _framebufferSize;  // device pixels of the base class's framebuffer; empty when it has none
};

}  // namespace host
