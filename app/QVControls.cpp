/*
 * Turns mouse events into paired touch-down and touch-up actions beside the ordinary Qt handling.
 * In both controls _tracking marks a press whose touch-up has not run yet. The slider also moves
 * its handle to the pressed point before Qt sees the press.
 */
#include "QVControls.h"

#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionSlider>

void QVButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && !_tracking) {
        _tracking = true;
        if (_touchDownAction) _touchDownAction(this);
    }
    QPushButton::mousePressEvent(event);
}

void QVButton::mouseReleaseEvent(QMouseEvent* event) {
    // Base handling first, so a click is reported before the touch-up action.
    QPushButton::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton) endTracking();
}

void QVButton::endTracking() {
    if (!_tracking) return;
    // Cleared before the action runs: if the action hides the button, hideEvent() comes back here
    // and finds nothing left to end.
    _tracking = false;
    if (_touchUpAction) _touchUpAction(this);
}

void QVButton::hideEvent(QHideEvent* event) {
    endTracking();
    QPushButton::hideEvent(event);
}

void QVButton::changeEvent(QEvent* event) {
    // The event comes on gaining activation too; only the loss ends the press.
    if (event->type() == QEvent::ActivationChange && !isActiveWindow()) endTracking();
    QPushButton::changeEvent(event);
}

void QVSlider::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && !_tracking) {
        _tracking = true;
        if (_touchDownAction) _touchDownAction();
    }
    if (event->button() == Qt::LeftButton) moveHandleTo(event->position().toPoint());
    QSlider::mousePressEvent(event);
}

// A press on the groove puts the handle under the mouse, where the style would
// move it one page step towards it; the base handling then takes the handle
// there and follows the drag.
void QVSlider::moveHandleTo(QPoint point) {
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    const QRect handle = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, this);
    if (handle.contains(point)) return;
    const QRect groove = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, this);
    const bool horizontal = orientation() == Qt::Horizontal;
    const int length = horizontal ? handle.width() : handle.height();
    const int first = horizontal ? groove.x() : groove.y();
    // The last start position at which the handle still fits. With a groove from 0 to 99 and a
    // handle 10 long this is 90; a press at 50 gives at = 45, half of the span, so a range of 0 to
    // 100 yields 50.
    const int last = (horizontal ? groove.right() : groove.bottom()) - length + 1;
    const int at = (horizontal ? point.x() : point.y()) - length / 2;
    setSliderPosition(QStyle::sliderValueFromPosition(minimum(), maximum(), at - first, last - first, opt.upsideDown));
}

void QVSlider::mouseReleaseEvent(QMouseEvent* event) {
    QSlider::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && _tracking) {
        _tracking = false;
        if (_touchUpAction) _touchUpAction();
    }
}
