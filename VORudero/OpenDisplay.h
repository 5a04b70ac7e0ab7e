#pragma once
// One video tile: an OpenGL view showing the pictures of one player (packed
// YUYV 4:2:2, converted on the graphics side) inside a 1-pixel frame, grey or
// green when selected, with up to four captions: the session status (top left),
// the device name (bottom right, while titles are shown), the tile's number
// (centred, only on a cleared tile without status or device name) and a red
// recording mark (top right).
//
// Threading
// - Constructor, destructor, view(), grabFramebuffer(): make the tile on the GUI
//   thread; it may be destroyed on any thread (the view then goes on the GUI
//   thread's next turn).
// - Every other operation may be called from any thread. State changes take
//   effect at once and in call order (they are recorded under the tile's mutex);
//   whatever touches the widget (geometry, repaint) is handed to the GUI thread.
//   displayYUV422() copies the picture before it returns, so the caller may
//   reuse its buffer at once; displayPicture() shares it instead. Upload and
//   drawing happen later on the GUI thread, which shows the newest picture
//   handed over (pictures in between may be skipped).
//
// Without a usable GL (no widget application, or a platform such as offscreen
// without GL widgets) the tile still keeps its state but draws nothing:
// isValid() stays false and view() is a plain placeholder widget, or null when
// there is no widget application at all.
#include <QImage>
#include <QRectF>
#include <QSurfaceFormat>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "VORudero/OpenDisplayModel.h"

class QWidget;

class OpenDisplay {
public:
    // The tile with its view placed at `frame` (the grid passes an empty rectangle
    // and places it later). A new tile is cleared, not selected, shows titles and
    // has no caption.
    explicit OpenDisplay(const QRectF& frame = QRectF(), QWidget* parent = nullptr);
    ~OpenDisplay();
    OpenDisplay(const OpenDisplay&) = delete;
    OpenDisplay& operator=(const OpenDisplay&) = delete;

    // The surface format of every tile: double buffered, swaps wait for the display refresh.
    static QSurfaceFormat defaultPixelFormat();

    // The widget to place in a grid; null without a widget application. GUI thread.
    QWidget* view() const;
    // True once the view has a working GL context (it was shown and set up).
    bool isValid() const;
    // True when pictures go up as driver-converted YCbCr textures, false when the
    // tile converts them in its own shader (or is not valid).
    bool usesYcbcrTexture() const;

    // Places the view (its frame in the parent) and redraws.
    void setDisplayArea(const QRectF& area);
    // Green frame when selected, grey otherwise; redraws.
    void setSelected(bool selected);
    // Whether the device-name caption is drawn; shown from the next redraw.
    void setShowTitle(bool show);
    // The number caption; no text keeps the old one.
    void setIndex(std::optional<std::string> text);
    // The status caption; no text, or the localised "Player Ready" or "Playing",
    // removes it. Pass VORuderoDescription::localizedDescriptionWithCode(status).
    void setTitle(std::optional<std::string> text);
    // The device-name caption ("<address>/CH<n>"); no text removes it.
    void setDeviceName(std::optional<std::string> text);
    // The red recording mark; shown from the next redraw.
    void setRecording(bool recording);

    // Size in pixels of the pictures that displayYUV422(picture) will read.
    void resizeTexture(float width, float height);
    // Shows one picture of the last resizeTexture size: reads exactly
    // width x height x 2 bytes (nothing before the first resizeTexture, and
    // nothing is drawn then). Redraws.
    void displayYUV422(const void* picture);
    // The same with the picture's own size, which also becomes the texture size;
    // safe against size changes that keep the byte count (e.g. 640x360 and 360x640).
    void displayYUV422(const void* picture, int width, int height);
    // Shows a shared picture without copying it: the tile holds it until a newer
    // one is drawn. Its size becomes the texture size; null shows nothing.
    void displayPicture(SharedPicture picture);
    // Stops drawing the picture and removes the status and device-name captions
    // (the number, the recording mark and the selection stay). Redraws.
    void clear();
    // Asks for a redraw.
    void setNeedsDisplay();

    // What the view shows now, read back from its framebuffer; null when not
    // valid. GUI thread.
    QImage grabFramebuffer();

    // The tile's state (any thread).
    TextureSize texSize() const;
    bool isCleared() const;
    bool isSelected() const;
    bool showTitle() const;
    bool isRecording() const;
    std::optional<std::string> index() const;
    std::optional<std::string> title() const;
    std::optional<std::string> deviceName() const;
    QRectF displayArea() const;
    // Pictures handed over so far.
    std::uint64_t pictureCount() const;
    // For measurements: called on the GUI thread once a picture has been uploaded
    // and drawn, with its number (pictureCount() right after it was handed over).
    void setDrawObserver(std::function<void(std::uint64_t pictureNumber)> observer);

    struct Impl;

private:
    std::shared_ptr<Impl> d;
};
