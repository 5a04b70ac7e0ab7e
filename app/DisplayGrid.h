#pragma once
// The state of a 16-tile video grid, without any widget: which tiles are shown
// where, the selection, exclusive and full-screen modes, paging, and the
// answers to mouse presses. The widget (DisplayManager) owns the tiles and
// carries out what this class asks of them through DisplayGridTiles.
//
// Coordinates: origin at the bottom-left corner of the grid, y growing upwards;
// the top row is the one with the largest y.
//
// Threading: the GUI thread changes everything; currentSelected() and layout()
// may be read from any thread.
#include <array>
#include <atomic>
#include <functional>

struct GridRect {
    float x = 0, y = 0, width = 0, height = 0;
    // Half-open: the left and bottom edges belong to the rectangle.
    bool contains(float px, float py) const { return px >= x && px < x + width && py >= y && py < y + height; }
    bool operator==(const GridRect&) const = default;
};

class DisplayManagerDelegate {
public:
    virtual ~DisplayManagerDelegate() = default;
    virtual void selectChangeFrom(int from, int to) = 0;
};

// What the grid does to its tiles.
class DisplayGridTiles {
public:
    virtual ~DisplayGridTiles() = default;
    virtual void setTileSelected(int index, bool selected) = 0;
    // Takes the tile out of the grid.
    virtual void removeTile(int index) = 0;
    // Puts the tile into the grid at area (grid coordinates) within border.
    virtual void insertTile(int index, const GridRect& area, const GridRect& border) = 0;
};

enum class GridGeometry {
    Square,  // n x n cells for any layout, n = whole square root
    Pages,   // 1, 4, 9, 16 in squares; 6 and 8 with one large tile
};

class DisplayGrid {
public:
    static constexpr int kTileCount = 16;

    // Shows 16 tiles in frame, tile 0 selected. screenSize gives the main
    // screen's size (width, height) for the full-screen border.
    DisplayGrid(DisplayGridTiles& tiles, GridGeometry geometry, GridRect frame,
                std::function<std::array<float, 2>()> screenSize);

    void setDelegate(DisplayManagerDelegate* delegate) { _delegate = delegate; }
    DisplayManagerDelegate* delegate() const { return _delegate; }

    // 1, 4, 6, 8, 9 or 16 tiles; larger requests give 16, other values keep the
    // previous areas.
    void setLayout(int layout);
    int layout() const { return _curLayout; }
    unsigned currentSelected() const { return _curSelected; }
    int startIndex() const { return _startIndex; }
    int maxDisplayNum() const { return int(_maxDisplayNum); }
    bool isExclusiveMode() const { return _isExclusiveMode; }
    bool isFullScreen() const { return _isFullScreen; }

    // The tile shown at a page position: the page wraps around after the last
    // tile, so no position ever names a tile past 15.
    int tileAtPosition(int position) const;
    // The area of a page position (grid coordinates); positions 0 .. layout - 1.
    GridRect displayArea(int position) const { return _dispArea[std::size_t(position) % kTileCount]; }
    GridRect displayBorder() const { return _isFullScreen ? _fullScreenBorder : _normalBorder; }

    // The view's bounds changed.
    void reshape(float width, float height);
    // Only the flag: the widget enters or leaves the platform's full-screen mode.
    void setFullScreenFlag(bool on) { _isFullScreen = on; }
    void updateDisplayArea();

    void exclusiveMode(bool on);
    void nextGroup();
    void previousGroup();
    void changeSelectedToChannel(int index);
    void setMaxDisplayNum(int count);

    // A mouse press at (x, y) in grid coordinates with its click count.
    void mouseDown(float x, float y, int clickCount);
    static bool isDoubleClicked(int clickCount) { return clickCount > 0 && clickCount % 2 == 0; }

private:
    void calcFullScreenBorder();
    void updateDisplays();
    void updateCurrentSelect(int from, int to);
    void squareAreas(const GridRect& b);
    void pageAreas(const GridRect& b);

    DisplayGridTiles& _tiles;
    GridGeometry _geometry;
    std::function<std::array<float, 2>()> _screenSize;
    std::array<GridRect, kTileCount> _dispArea{};
    GridRect _fullScreenBorder;
    GridRect _normalBorder;
    unsigned _maxDisplayNum = kTileCount;
    std::atomic<unsigned> _curSelected{0};
    bool _isFullScreen = false;
    bool _isExclusiveMode = false;
    std::atomic<int> _curLayout{kTileCount};
    int _startIndex = 0;
    DisplayManagerDelegate* _delegate = nullptr;
};
