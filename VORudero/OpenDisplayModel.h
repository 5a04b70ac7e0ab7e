#pragma once
// The state of one video tile, apart from any window system: the picture handed
// over by the decode thread, the flags and the caption texts. OpenDisplay draws
// from it; it is usable on its own where no display exists.
//
// Threading: every operation may be called from any thread. One mutex guards
// all of it, so changes take effect in the order the callers make them (a clear
// after a picture hides that picture, whichever threads they come from).
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VORudero/YuyvPicture.h"

struct DisplayRect {
    float x = 0, y = 0, width = 0, height = 0;
    bool operator==(const DisplayRect&) const = default;
};

struct TextureSize {
    float width = 0, height = 0;
    bool operator==(const TextureSize&) const = default;
};

// The recording mark's text: U+2027, "REC", three spaces.
inline constexpr const char* kRecordingMarkText = "\u2027REC   ";

class OpenDisplayModel {
public:
    // What one redraw shows. Captions are only those to be drawn, after the
    // tile's rules (number only on a cleared tile without status or device name,
    // device name only while titles are shown).
    struct Frame {
        bool selected = false;
        bool drawPicture = false;   // not cleared and the texture size is not zero
        bool newPicture = false;    // a picture arrived since the last takeFrame; it was handed over
        int pictureWidth = 0;       // size of the picture handed over
        int pictureHeight = 0;
        std::uint64_t pictureNumber = 0;  // of the picture handed over: pictureCount() when it was handed over
        std::optional<std::string> status;      // top left
        std::optional<std::string> deviceName;  // bottom right
        std::optional<std::string> index;       // centred
        bool recordingMark = false;             // top right
    };

    // Size of the pictures that follow (truncated to whole pixels when copied).
    void resizeTexture(float width, float height);
    // Copies one picture of the current texture size (width x height x 2 bytes) and
    // marks the tile as showing a picture. A zero size copies nothing.
    void displayYUV422(const void* picture);
    // Same with the picture's own size, which also becomes the texture size.
    void displayYUV422(const void* picture, int width, int height);
    // Shows a shared picture without copying it; its size becomes the texture
    // size. A null picture shows nothing, like a zero size.
    void displayPicture(SharedPicture picture);
    // No picture to show; the status and device-name captions go.
    void clear();

    void setSelected(bool selected);
    void setShowTitle(bool show);
    // No text keeps the old number.
    void setIndex(std::optional<std::string> text);
    // No text, or the texts of "Player Ready" and "Playing", remove the status caption.
    void setTitle(std::optional<std::string> text);
    // No text removes the device-name caption.
    void setDeviceName(std::optional<std::string> text);
    void setRecording(bool recording);
    void setDisplayArea(const DisplayRect& area);

    TextureSize texSize() const;
    bool isCleared() const;
    bool isSelected() const;
    bool showTitle() const;
    bool isRecording() const;
    std::optional<std::string> index() const;
    std::optional<std::string> title() const;
    std::optional<std::string> deviceName() const;
    DisplayRect displayArea() const;
    // Pictures handed over so far.
    std::uint64_t pictureCount() const;

    // For the drawing side: the state to draw. When a picture arrived since the
    // last call, it replaces `picture` (the one it held goes back to its pool).
    Frame takeFrame(SharedPicture& picture);

private:
    // Mutex held; both return the picture they replaced.
    SharedPicture storePicture(const void* picture, int width, int height);
    SharedPicture stageLocked(SharedPicture picture, int width, int height);

    mutable std::mutex _mutex;
    TextureSize _texSize;
    DisplayRect _displayArea;
    bool _isSelected = false;
    bool _isCleared = true;
    bool _bShowTitle = true;
    bool _recording = false;
    std::optional<std::string> _index;
    std::optional<std::string> _title;
    std::optional<std::string> _deviceName;
    PicturePool _copies;      // storage for the pictures handed over by copy
    SharedPicture _staging;   // the newest picture, until the drawing side takes it
    int _stagingWidth = 0;
    int _stagingHeight = 0;
    bool _pictureWaiting = false;
    std::uint64_t _pictureCount = 0;
};
