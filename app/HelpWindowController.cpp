#include "HelpWindowController.h"

#include "host/Localized.h"

HelpWindowController::HelpWindowController(QWidget* parent) : host::PdfWindow(parent) {
    setObjectName("HelpWindowController");
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromStdString(host::Localized("", "Help")));
    load(helpDocumentPath());
}

QString HelpWindowController::helpDocumentPath() {
    return QStringLiteral(":/resources/") + "ridorazovuvovizozor" + "." + "pdf";
}
