/*
 * Keeps a tile's state and passes pictures from the threads that supply them to the one that
 * draws. A supplied picture is placed in a single staging slot, where a newer one replaces it, so
 * a slow drawing side skips pictures instead of queueing them. takeFrame empties the slot and,
 * under the same lock, works out which captions are due, so each frame shows one consistent state.
 * Clearing hides the picture through a flag, which the next supplied picture lifts.
 */
#include "OpenDisplayModel.h"

#include <cstring>

#include "VORudero/AllStreamParser/StatusCodes.h"
#include "VORudero/VORuderoDescription.h"

namespace {

// Whole pixels of a texture side; anything below one pixel (or not a number) is none.
int toPixels(float v) {
    constexpr float kMax = 32768;
    // Written as a negation so that NaN, which fails every comparison, also gives 0. 640.9 becomes
    // 640 and 0.5 becomes 0; the cap below avoids converting a float too large for int, which is
    // undefined.
    if (!(v >= 1)) return 0;
    return v < kMax ? int(v) : int(kMax);
}

}  // namespace

void OpenDisplayModel::resizeTexture(float width, float height) {
    std::lock_guard lock(_mutex);
    // A picture already staged keeps the size it was stored with. The new size applies to later
    // copies and to whether takeFrame lets a picture be drawn.
    _texSize = {width, height};
}

// Pictures replaced below are let go after the lock: the last reference may free one.

void OpenDisplayModel::displayYUV422(const void* picture) {
    // Declared before the lock guard on purpose: locals are destroyed in reverse order, so the
    // mutex is released first.
    SharedPicture replaced;
    std::lock_guard lock(_mutex);
    replaced = storePicture(picture, toPixels(_texSize.width), toPixels(_texSize.height));
}

void OpenDisplayModel::displayYUV422(const void* picture, int width, int height) {
    SharedPicture replaced;
    std::lock_guard lock(_mutex);
    _texSize = {float(width), float(height)};
    replaced = storePicture(picture, toPixels(_texSize.width), toPixels(_texSize.height));
}

void OpenDisplayModel::displayPicture(SharedPicture picture) {
    // Read before the pointer is moved away below.
    const int width = picture ? picture->width : 0;
    const int height = picture ? picture->height : 0;
    SharedPicture replaced;
    std::lock_guard lock(_mutex);
    _texSize = {float(width), float(height)};
    replaced = stageLocked(std::move(picture), width, height);
}

SharedPicture OpenDisplayModel::storePicture(const void* picture, int width, int height) {
    // A null picture becomes an empty one of size zero. It still counts as a picture and ends the
    // cleared state.
    if (!picture) width = height = 0;
    // Computed in size_t: the largest size, 32768x32768x2 = 2147483648, is one more than a 32-bit
    // int holds.
    const std::size_t bytes = std::size_t(width) * std::size_t(height) * 2;
    const auto* p = static_cast<const std::uint8_t*>(picture);
    auto copy = _copies.take();
    copy->bytes.assign(p, p + bytes);
    copy->width = width;
    copy->height = height;
    return stageLocked(std::move(copy), width, height);
}

SharedPicture OpenDisplayModel::stageLocked(SharedPicture picture, int width, int height) {
    // After the swap `picture` holds what was staged before, and returning it lets the caller
    // release it outside the lock.
    std::swap(_staging, picture);
    _stagingWidth = width;
    _stagingHeight = height;
    _pictureWaiting = true;
    _isCleared = false;
    ++_pictureCount;
    return picture;
}

void OpenDisplayModel::clear() {
    std::lock_guard lock(_mutex);
    _deviceName.reset();
    _title.reset();
    // A staged picture stays where it is. takeFrame still hands it over, but with drawPicture
    // false.
    _isCleared = true;
}

void OpenDisplayModel::setSelected(bool selected) {
    std::lock_guard lock(_mutex);
    _isSelected = selected;
}

void OpenDisplayModel::setShowTitle(bool show) {
    std::lock_guard lock(_mutex);
    _bShowTitle = show;
}

void OpenDisplayModel::setIndex(std::optional<std::string> text) {
    // Missing text is ignored, whereas an empty string does replace the old number.
    if (!text) return;
    std::lock_guard lock(_mutex);
    _index = std::move(text);
}

void OpenDisplayModel::setTitle(std::optional<std::string> text) {
    // The ready and playing states never show a caption.
    if (text && (*text == VORuderoDescription::localizedDescriptionWithCode(Statue_READY) ||
                 *text == VORuderoDescription::localizedDescriptionWithCode(Statue_PLAYING)))
        text.reset();
    std::lock_guard lock(_mutex);
    _title = std::move(text);
}

void OpenDisplayModel::setDeviceName(std::optional<std::string> text) {
    std::lock_guard lock(_mutex);
    _deviceName = std::move(text);
}

void OpenDisplayModel::setRecording(bool recording) {
    std::lock_guard lock(_mutex);
    _recording = recording;
}

void OpenDisplayModel::setDisplayArea(const DisplayRect& area) {
    std::lock_guard lock(_mutex);
    _displayArea = area;
}

TextureSize OpenDisplayModel::texSize() const {
    std::lock_guard lock(_mutex);
    return _texSize;
}

bool OpenDisplayModel::isCleared() const {
    std::lock_guard lock(_mutex);
    return _isCleared;
}

bool OpenDisplayModel::isSelected() const {
    std::lock_guard lock(_mutex);
    return _isSelected;
}

bool OpenDisplayModel::showTitle() const {
    std::lock_guard lock(_mutex);
    return _bShowTitle;
}

bool OpenDisplayModel::isRecording() const {
    std::lock_guard lock(_mutex);
    return _recording;
}

std::optional<std::string> OpenDisplayModel::index() const {
    std::lock_guard lock(_mutex);
    // The text is copied while the lock is held; a reference could change under the caller
    // afterwards.
    return _index;
}

std::optional<std::string> OpenDisplayModel::title() const {
    std::lock_guard lock(_mutex);
    return _title;
}

std::optional<std::string> OpenDisplayModel::deviceName() const {
    std::lock_guard lock(_mutex);
    return _deviceName;
}

DisplayRect OpenDisplayModel::displayArea() const {
    std::lock_guard lock(_mutex);
    return _displayArea;
}

std::uint64_t OpenDisplayModel::pictureCount() const {
    std::lock_guard lock(_mutex);
    return _pictureCount;
}

OpenDisplayModel::Frame OpenDisplayModel::takeFrame(SharedPicture& picture) {
    SharedPicture replaced;
    std::lock_guard lock(_mutex);
    Frame f;
    f.selected = _isSelected;
    // Depends on the latest texture size, not the staged one, so resizing to zero hides a picture
    // already taken.
    f.drawPicture = !_isCleared && toPixels(_texSize.width) > 0 && toPixels(_texSize.height) > 0;
    if (_pictureWaiting) {
        // The caller's old picture is moved out first, so it is released after the unlock.
        replaced = std::move(picture);
        picture = std::move(_staging);
        _staging.reset();
        f.newPicture = true;
        f.pictureWidth = _stagingWidth;
        f.pictureHeight = _stagingHeight;
        // The count is the number of the staged picture, as both change together under the lock.
        // If pictures 5 and 6 arrive between two redraws, 6 is handed over with number 6.
        f.pictureNumber = _pictureCount;
        _pictureWaiting = false;
    }
    f.status = _title;
    if (_bShowTitle) f.deviceName = _deviceName;
    // Tests the stored device name, not the one in the frame, so a name hidden by
    // setShowTitle(false) still suppresses the number.
    if (_isCleared && !_title && !_deviceName) f.index = _index;
    f.recordingMark = _recording;
    return f;
}
