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
    if (event->button() == Qt::LeftButton && _tracking) {
        _tracking = false;
        if (_touchUpAction) _touchUpAction(this);
    }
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
