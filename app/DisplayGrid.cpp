/*
 * Keeps the state of the tile grid and turns changes to it into calls on DisplayGridTiles. Layout,
 * paging and size changes compute areas by page position in _dispArea; updateDisplays then takes
 * all tiles out and puts back those to show. tileAtPosition links the two numberings: areas go by
 * position on the page, the selection by tile index. Clicks, paging and layout changes move the
 * selection through updateCurrentSelect.
 */
#include "DisplayGrid.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/Log.h"

namespace {

// Rounds down: 8 gives 2. Zero and negative counts give 0, which squareAreas raises to 1 before
// dividing.
int wholeSqrt(int n) {
    int r = 0;
    while ((r + 1) * (r + 1) <= n) ++r;
    return r;
}

}  // namespace

// The tiles must be ready before this runs, since it places them and selects tile 0 at once.
DisplayGrid::DisplayGrid(DisplayGridTiles& tiles, GridGeometry geometry, GridRect frame,
                         std::function<std::array<float, 2>()> screenSize)
    : _tiles(tiles), _geometry(geometry), _screenSize(std::move(screenSize)) {
    _normalBorder = {0, 0, frame.width, frame.height};
    calcFullScreenBorder();
    updateDisplayArea();
    _tiles.setTileSelected(0, true);
}

// The page wraps: start 12 and position 5 of 16 give 17 % 16 = 1. A maximum of 0 counts as 1 to
// avoid dividing by zero.
int DisplayGrid::tileAtPosition(int position) const {
    const int count = int(std::max(1u, _maxDisplayNum));
    return ((_startIndex + position) % count + count) % count;
}

void DisplayGrid::calcFullScreenBorder() {
    const auto size = _screenSize ? _screenSize() : std::array<float, 2>{0, 0};
    _fullScreenBorder = {0, 0, size[0], size[1]};
}

void DisplayGrid::reshape(float width, float height) {
    _normalBorder = {0, 0, width, height};
    updateDisplayArea();
}

void DisplayGrid::squareAreas(const GridRect& b) {
    const int n = std::max(1, wholeSqrt(_curLayout));
    // Whole cell sizes leave the remainder empty at the right and top: 1000 x 700 in 3 x 3 gives
    // cells of 333 x 233. Row 0 is the top one, so position 0 sits at y = 2 * 233 = 466.
    const float w = std::trunc(b.width / n);
    const float h = std::trunc(b.height / n);
    const int count = std::clamp(int(_curLayout), 0, kTileCount);
    for (int p = 0; p < count; ++p) {
        const int r = p / n, c = p % n;
        _dispArea[p] = {b.x + c * w, b.y + (n - 1 - r) * h, w, h};
    }
}

void DisplayGrid::pageAreas(const GridRect& b) {
    switch (_curLayout) {
    case 1:
    case 4:
    case 9:
    case 16:
        squareAreas(b);
        break;
    // In 900 x 600 the large tile is 600 x 400 at y = 200, with two 300 x 200 tiles to its right
    // and three below.
    case 6: {
        const float w = std::trunc(b.width / 3), h = std::trunc(b.height / 3);
        _dispArea[0] = {b.x, b.y + h, 2 * w, 2 * h};
        _dispArea[1] = {b.x + 2 * w, b.y + 2 * h, w, h};
        _dispArea[2] = {b.x + 2 * w, b.y + h, w, h};
        for (int p = 3; p < 6; ++p) _dispArea[p] = {b.x + (p - 3) * w, b.y, w, h};
        break;
    }
    case 8: {
        const float w = std::trunc(b.width / 4), h = std::trunc(b.height / 4);
        _dispArea[0] = {b.x, b.y + h, 3 * w, 3 * h};
        for (int p = 1; p < 4; ++p) _dispArea[p] = {b.x + 3 * w, b.y + (4 - p) * h, w, h};
        for (int p = 4; p < 8; ++p) _dispArea[p] = {b.x + (p - 4) * w, b.y, w, h};
        break;
    }
    default:
        break;  // other counts keep the areas they had
    }
}

void DisplayGrid::updateDisplayArea() {
    if (_geometry == GridGeometry::Pages) {
        pageAreas(displayBorder());
    } else {
        squareAreas(displayBorder());
        calcFullScreenBorder();
    }
    updateDisplays();
}

void DisplayGrid::updateDisplays() {
    // Removing all sixteen first keeps tiles of the previous page or mode from staying visible.
    for (int i = 0; i < kTileCount; ++i) _tiles.removeTile(i);
    const GridRect border = displayBorder();
    if (_isExclusiveMode) {
        _tiles.insertTile(int(_curSelected), border, border);
    } else {
        const int count = std::clamp(int(_curLayout), 0, kTileCount);
        for (int p = 0; p < count; ++p) _tiles.insertTile(tileAtPosition(p), _dispArea[p], border);
    }
}

// The delegate hears of a change before _curSelected is stored here, and hears nothing when from
// equals to. In exclusive mode no highlight is lit again.
void DisplayGrid::updateCurrentSelect(int from, int to) {
    if (from != to && _delegate) _delegate->selectChangeFrom(from, to);
    for (int i = 0; i < kTileCount; ++i) _tiles.setTileSelected(i, false);
    _curSelected = unsigned(to);
    if (!_isExclusiveMode) _tiles.setTileSelected(to, true);
}

void DisplayGrid::setLayout(int requested) {
    const unsigned wanted = std::min(_maxDisplayNum, unsigned(requested));
    if (int(wanted) == _curLayout) {
        // Asking for the current layout again only leaves exclusive mode; page and selection stay.
        exclusiveMode(false);
        return;
    }
    // Cleared first, so that updateCurrentSelect lights the highlight again.
    _isExclusiveMode = false;
    const unsigned cur = _curSelected;
    // Paging restarts at 0, so a selection beyond the new layout falls back to tile 0: tile 7 does
    // so in layout 4.
    updateCurrentSelect(int(cur), cur < unsigned(requested) ? int(cur) : 0);
    _startIndex = 0;
    _curLayout = int(wanted);
    calcFullScreenBorder();
    updateDisplayArea();
}

void DisplayGrid::exclusiveMode(bool on) {
    if (on == _isExclusiveMode) return;
    _tiles.setTileSelected(int(_curSelected), !on);
    _isExclusiveMode = on;
    updateDisplays();
}

// The first press of a double click selects the tile; the second finds it selected and opens
// exclusive mode. If quick presses go on, the third does nothing and the fourth returns to the
// page.
void DisplayGrid::mouseDown(float x, float y, int clickCount) {
    if (_isExclusiveMode) {
        if (isDoubleClicked(clickCount)) exclusiveMode(false);
        return;
    }
    const int count = std::clamp(int(_curLayout), 0, kTileCount);
    for (int p = 0; p < count; ++p) {
        if (!_dispArea[p].contains(x, y)) continue;
        const int tile = tileAtPosition(p);
        if (unsigned(tile) != _curSelected) {
            const int old = int(_curSelected);
            _curSelected = unsigned(tile);
            updateCurrentSelect(old, tile);
        }
        break;
    }
    if (isDoubleClicked(clickCount)) exclusiveMode(true);
}

namespace {

// Nine tiles advance by eight, so with sixteen tiles the pages start at 0 and 8; the second shows
// 8 to 15 and then 0.
int pagingStep(int layout) { return layout == 9 ? 8 : layout; }

}  // namespace

void DisplayGrid::nextGroup() {
    const int max = int(std::max(1u, _maxDisplayNum));
    if (_isExclusiveMode) {
        const int m = max == 9 ? 8 : max;
        updateCurrentSelect(int(_curSelected), int((_curSelected + 1) % unsigned(m)));
        updateDisplays();
        return;
    }
    if (_curLayout == max) return;
    _startIndex = (pagingStep(_curLayout) + _startIndex) % max;
    updateCurrentSelect(int(_curSelected), _startIndex);
    updateDisplayArea();
}

void DisplayGrid::previousGroup() {
    const int max = int(std::max(1u, _maxDisplayNum));
    if (_isExclusiveMode) {
        const int last = max == 9 ? 7 : max - 1;
        updateCurrentSelect(int(_curSelected), _curSelected == 0 ? last : int(_curSelected) - 1);
        updateDisplays();
        return;
    }
    if (_curLayout == max) return;
    const int step = pagingStep(_curLayout);
    _startIndex -= step;
    VOR_LOG_DEBUG("pre, previousGroup: _start index: %d", _startIndex);
    // Going back past the start wraps to the end: layout 4 of 16 goes from 0 to 12.
    if (_startIndex < 0) _startIndex = max - step;
    VOR_LOG_DEBUG("post: previousGroup: _start index: %d", _startIndex);
    updateCurrentSelect(int(_curSelected), _startIndex);
    updateDisplayArea();
}

void DisplayGrid::changeSelectedToChannel(int index) {
    if (index < 0 || unsigned(index) == _curSelected || index >= _curLayout) return;
    if (_delegate) _delegate->selectChangeFrom(int(_curSelected), index);
    _tiles.setTileSelected(int(_curSelected), false);
    _curSelected = unsigned(index);
    if (!_isExclusiveMode) _tiles.setTileSelected(index, true);
}

// Nothing is laid out again here; later paging, clicks and layout requests use the new maximum.
void DisplayGrid::setMaxDisplayNum(int count) {
    _maxDisplayNum = unsigned(std::clamp(count, 0, kTileCount));
}
