#include "QVControls.h"

#include <QMouseEvent>

void QVButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && !_tracking) {
        _tracking = true;
        if (_touchDownAction) _touchDownAction(this);
    }
    QPushButton::mousePressEvent(event);
}

void QVButton::mouseReleaseEvent(QMouseEvent* event) {
    QPushButton::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton) endTracking();
}

void QVButton::endTracking() {
    if (!_tracking) return;
    _tracking = false;
    if (_touchUpAction) _touchUpAction(this);
}

void QVButton::hideEvent(QHideEvent* event) {
    endTracking();
    QPushButton::hideEvent(event);
}

void QVButton::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange && !isActiveWindow()) endTracking();
    QPushButton::changeEvent(event);
}

void QVSlider::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && !_tracking) {
        _tracking = true;
        if (_touchDownAction) _touchDownAction();
    }
    QSlider::mousePressEvent(event);
}

void QVSlider::mouseReleaseEvent(QMouseEvent* event) {
    QSlider::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && _tracking) {
        _tracking = false;
        if (_touchUpAction) _touchUpAction();
    }
}
