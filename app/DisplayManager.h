#pragma once
// The video grid widget: sixteen OpenDisplay tiles in one of the layouts 1, 4,
// 6, 8, 9 or 16, with selection (click), exclusive mode (a double click shows
// the selected tile alone; another one returns), full screen (fullScreen(),
// left with Escape) and paging. The state lives in DisplayGrid; this widget
// owns the tiles, turns mouse and key events into grid calls and places the
// tiles (the grid's bottom-left coordinates become Qt's top-left ones here).
//
// Pages use QVDisplayManager. A page reaches its tiles with displayAtChannel(i)
// (any thread) and hears selection changes through its DisplayManagerDelegate.
#include <QElapsedTimer>
#include <QPointer>
#include <QWidget>
#include <array>
#include <memory>

#include "app/DisplayGrid.h"

class OpenDisplay;
class QLayout;

class DisplayManager : public QWidget, private DisplayGridTiles {
    Q_OBJECT
public:
    explicit DisplayManager(QWidget* parent = nullptr);
    ~DisplayManager() override;

    using QWidget::setLayout;
    void setLayout(int layout);
    // The number of tiles shown (QWidget::layout() is the widget's layout manager).
    int currentLayout() const { return _grid->layout(); }
    unsigned currentSelected() const { return _grid->currentSelected(); }
    // The tile with that index (0 .. 15), null for any other. Any thread.
    OpenDisplay* displayAtChannel(int index) const;

    void setDelegate(DisplayManagerDelegate* delegate) { _grid->setDelegate(delegate); }
    DisplayManagerDelegate* delegate() const { return _grid->delegate(); }

    // Toggles full screen: the grid alone on its screen, back in its place after.
    void fullScreen();
    bool isFullScreen() const { return _grid->isFullScreen(); }
    // Takes the widget's bounds as the normal border and lays the tiles out again.
    void reshape();

    void exclusiveMode(bool on) { _grid->exclusiveMode(on); }
    bool isExclusiveMode() const { return _grid->isExclusiveMode(); }
    void nextGroup() { _grid->nextGroup(); }
    void previousGroup() { _grid->previousGroup(); }
    void changeSelectedToChannel(int index) { _grid->changeSelectedToChannel(index); }
    void setMaxDisplayNum(int count) { _grid->setMaxDisplayNum(count); }

    const DisplayGrid& grid() const { return *_grid; }

protected:
    DisplayManager(QWidget* parent, GridGeometry geometry);

    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setTileSelected(int index, bool selected) override;
    void removeTile(int index) override;
    void insertTile(int index, const GridRect& area, const GridRect& border) override;

    void handlePress(const QPointF& posInGrid, const QMouseEvent& event);
    int clickCount(const QMouseEvent& event);
    void enterFullScreen();
    void leaveFullScreen();

    std::array<std::unique_ptr<OpenDisplay>, DisplayGrid::kTileCount> _displays;
    std::unique_ptr<DisplayGrid> _grid;

    // Presses that follow each other within the double-click time and distance
    // count up, as one multi-click.
    ulong _lastPressTime = 0;
    QPointF _lastPressPos;
    int _clickCount = 0;

    // Where the grid was before full screen.
    QPointer<QWidget> _normalParent;
    QPointer<QWidget> _placeholder;
    QRect _normalGeometry;
};

// The grid the pages use: the six layouts, a black background and the size of
// its place.
class QVDisplayManager : public DisplayManager {
    Q_OBJECT
public:
    explicit QVDisplayManager(QWidget* parent = nullptr);
};
