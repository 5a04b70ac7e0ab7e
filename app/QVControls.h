#pragma once
// Controls that report the press and the release of the mouse as two actions
// of their own: a button held to keep a camera moving, a slider whose position
// updates pause while it is dragged.
#include <QPushButton>
#include <QSlider>
#include <functional>

// The touch-down action runs on the press, before the button's own handling;
// the touch-up action on the release, after it, whether the mouse is over the
// button then or not (the ordinary click only when it is). None set: a plain button.
class QVButton : public QPushButton {
    Q_OBJECT
public:
    using Action = std::function<void(QVButton*)>;
    using QPushButton::QPushButton;

    void setTouchDownAction(Action action) { _touchDownAction = std::move(action); }
    void setTouchUpAction(Action action) { _touchUpAction = std::move(action); }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    // A press whose release never comes (the button hidden, the window left)
    // still ends with the touch-up, so a held camera never keeps moving.
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void endTracking();

    Action _touchDownAction;
    Action _touchUpAction;
    bool _tracking = false;
};

// Touch-down on every press, before the slider follows the mouse; touch-up on
// the release that ends it. A press on the groove takes the handle to that point.
class QVSlider : public QSlider {
    Q_OBJECT
public:
    using Action = std::function<void()>;
    using QSlider::QSlider;

    void setTouchDownAction(Action action) { _touchDownAction = std::move(action); }
    void setTouchUpAction(Action action) { _touchUpAction = std::move(action); }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void moveHandleTo(QPoint point);

    Action _touchDownAction;
    Action _touchUpAction;
    bool _tracking = false;
};
