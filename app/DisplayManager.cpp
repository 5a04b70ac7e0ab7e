/*
 * Carries out on Qt widgets what DisplayGrid decides. Presses on the widget and, through an event
 * filter, on the tile views end in handlePress, which flips y and passes a running click count to
 * the grid; the grid answers through setTileSelected, removeTile and insertTile. Resizes reach the
 * grid as a new normal border. Full screen takes the widget out of its parent, if it has one, and
 * leaves a placeholder to swap back later.
 */
#include "DisplayManager.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QStyleHints>
#include <QWindow>
#include <string>

#include "VORudero/OpenDisplay.h"
#include "host/NotificationCenter.h"
#include "app/NotificationNames.h"

namespace {

std::array<float, 2> mainScreenSize() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return {0, 0};
    const QSize s = screen->geometry().size();
    return {float(s.width()), float(s.height())};
}

}  // namespace

DisplayManager::DisplayManager(QWidget* parent) : DisplayManager(parent, GridGeometry::Square) {}

// The tiles come before the grid because the DisplayGrid constructor at once selects and places
// them through this object.
DisplayManager::DisplayManager(QWidget* parent, GridGeometry geometry) : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    // Promises Qt that paintEvent covers the whole widget, so the black fill there has to span all
    // of rect().
    setAttribute(Qt::WA_OpaquePaintEvent);
    for (int i = 0; i < DisplayGrid::kTileCount; ++i) {
        _displays[i] = std::make_unique<OpenDisplay>(QRectF(), this);
        _displays[i]->setIndex(std::to_string(i + 1));
        if (QWidget* view = _displays[i]->view()) {
            view->hide();
            view->installEventFilter(this);
        }
    }
    // The cast is made here because the base is private and make_unique could not convert to it.
    _grid = std::make_unique<DisplayGrid>(static_cast<DisplayGridTiles&>(*this), geometry, GridRect{0, 0, float(width()), float(height())},
                                          mainScreenSize);
}

DisplayManager::~DisplayManager() {
    // The tiles' views are children: they go with the tiles, before QWidget
    // would delete them.
    for (auto& d : _displays) d.reset();
    // Still set if the grid dies in full screen: the placeholder is a child of the former parent,
    // and the QPointer is null if that parent has already deleted it.
    delete _placeholder.data();
}

OpenDisplay* DisplayManager::displayAtChannel(int index) const {
    if (index < 0 || index >= DisplayGrid::kTileCount) return nullptr;
    return _displays[index].get();
}

void DisplayManager::setLayout(int layout) { _grid->setLayout(layout); }

void DisplayManager::reshape() { _grid->reshape(float(width()), float(height())); }

void DisplayManager::setTileSelected(int index, bool selected) { _displays[index]->setSelected(selected); }

void DisplayManager::removeTile(int index) {
    // Out of the grid means hidden; the view keeps its size until the grid
    // places it again.
    if (QWidget* view = _displays[index]->view()) view->hide();
}

// In a border 600 high, an area at y = 300 with height 300 gets the Qt top 600 - 600 = 0, the top
// row.
void DisplayManager::insertTile(int index, const GridRect& area, const GridRect& border) {
    // Grid y counts up from the bottom of the border; Qt's from the top.
    const QRectF rect(area.x, border.height - (area.y + area.height), area.width, area.height);
    _displays[index]->setDisplayArea(rect);
    if (QWidget* view = _displays[index]->view()) view->show();
}

// Four quick presses count 1, 2, 3, 4, so the grid, which acts on even counts, sees two double
// clicks. A press too late or too far away starts again at 1.
int DisplayManager::clickCount(const QMouseEvent& event) {
    const ulong now = event.timestamp();
    const QPointF pos = event.globalPosition();
    const int slop = QGuiApplication::styleHints()->mouseDoubleClickDistance();
    // Qt delivers the second press of a double click as a double-click event
    // instead of a press; further presses come as presses (or again as a
    // double click for the fourth), so both kinds count.
    const bool continues =
        _clickCount > 0 &&
        (event.type() == QEvent::MouseButtonDblClick ||
         (now - _lastPressTime <= ulong(QGuiApplication::styleHints()->mouseDoubleClickInterval()) &&
          (pos - _lastPressPos).manhattanLength() <= slop));
    _clickCount = continues ? _clickCount + 1 : 1;
    _lastPressTime = now;
    _lastPressPos = pos;
    return _clickCount;
}

void DisplayManager::handlePress(const QPointF& pos, const QMouseEvent& event) {
    const int count = clickCount(event);
    // Pixel centres, in the grid's bottom-up coordinates.
    const float border = _grid->displayBorder().height;
    // The half pixel matters at the edge: Qt row 0 in a border of 600 becomes 599.5, inside the
    // top row, while 600 would fall outside the half-open area.
    _grid->mouseDown(float(pos.x() + 0.5), float(border - (pos.y() + 0.5)), count);
}

void DisplayManager::mousePressEvent(QMouseEvent* event) {
    handlePress(event->position(), *event);
    event->accept();
}

void DisplayManager::mouseDoubleClickEvent(QMouseEvent* event) {
    handlePress(event->position(), *event);
    event->accept();
}

bool DisplayManager::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
        auto* view = qobject_cast<QWidget*>(watched);
        auto* me = static_cast<QMouseEvent*>(event);
        if (view) handlePress(view->mapTo(this, me->position()), *me);
        // Consumed, so that the press does not also travel up to mousePressEvent and count twice.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void DisplayManager::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        fullScreen();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void DisplayManager::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    reshape();
}

void DisplayManager::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
}

void DisplayManager::fullScreen() {
    if (!_grid->isFullScreen()) {
        // Set before the window changes: the resize events that follow reach the grid through
        // reshape, which picks its border by this flag.
        _grid->setFullScreenFlag(true);
        enterFullScreen();
    } else {
        _grid->setFullScreenFlag(false);
        leaveFullScreen();
        _grid->updateDisplayArea();
        host::NotificationCenter::defaultCenter().post(QString::fromLatin1(notification::kWindowDidResize));
    }
}

void DisplayManager::enterFullScreen() {
    // Read before setParent makes the widget a window of its own.
    QScreen* screen = this->screen();
    _normalParent = parentWidget();
    _normalGeometry = geometry();
    if (_normalParent) {
        // A stand-in keeps the grid's place in its parent's layout.
        _placeholder = new QWidget(_normalParent);
        _placeholder->setGeometry(_normalGeometry);
        // replaceWidget hands back the old layout item, which the caller must delete; the widget
        // in it is not deleted.
        if (QLayout* layout = _normalParent->layout()) delete layout->replaceWidget(this, _placeholder);
        _placeholder->show();
        setParent(nullptr, Qt::Window);
    }
    if (screen) {
        setScreen(screen);
        setGeometry(screen->geometry());
    }
    showFullScreen();
    activateWindow();
    setFocus();
}

void DisplayManager::leaveFullScreen() {
    // Null when the grid was a top-level window already, or when its parent was destroyed during
    // full screen.
    if (!_normalParent) {
        showNormal();
        if (_normalGeometry.isValid()) setGeometry(_normalGeometry);
        return;
    }
    setParent(_normalParent, Qt::Widget);
    if (_placeholder) {
        if (QLayout* layout = _normalParent->layout()) delete layout->replaceWidget(_placeholder, this);
        delete _placeholder.data();
    }
    // With a layout in the parent, the layout sets the geometry instead.
    if (!_normalParent->layout()) setGeometry(_normalGeometry);
    // setParent hides the widget, so it has to be shown again.
    show();
    setFocus();
    _normalParent = nullptr;
}

QVDisplayManager::QVDisplayManager(QWidget* parent) : DisplayManager(parent, GridGeometry::Pages) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}
