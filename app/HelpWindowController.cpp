/*
 * Loads the help document into the PDF window it extends and adds a row with one button below the
 * view; the button and both shortcuts all end in the same close().
 */
#include "HelpWindowController.h"

#include <QBoxLayout>
#include <QKeySequence>
#include <QPushButton>
#include <QShortcut>

#include "host/Localized.h"

HelpWindowController::HelpWindowController(QWidget* parent) : host::PdfWindow(parent) {
    setObjectName("HelpWindowController");
    // close() also deletes the window, so it must be created with new, and a pointer kept to it is
    // invalid once it has closed.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromStdString(host::Localized("", "Help")));
    load(helpDocumentPath());

    // A way out that does not depend on the window manager's title bar.
    _closeButton = new QPushButton(QString::fromStdString(host::Localized("", "Close")), this);
    _closeButton->setAutoDefault(false);
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(8, 6, 8, 8);
    bar->addStretch(1);
    bar->addWidget(_closeButton);
    if (auto* box = qobject_cast<QBoxLayout*>(layout())) box->addLayout(bar);
    connect(_closeButton, &QPushButton::clicked, this, &QWidget::close);
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)})
        connect(new QShortcut(keys, this), &QShortcut::activated, this, &QWidget::close);
}

QString HelpWindowController::helpDocumentPath() {
    return QStringLiteral(":/resources/") + "ridorazovuvovizozor" + "." + "pdf";
}
