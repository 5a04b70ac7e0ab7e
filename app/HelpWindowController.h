#pragma once
// A help window: the program's help document in a PDF view, titled "Help",
// with a "Close" button under it; Escape and Ctrl+W close it too.
#include <QString>

#include "host/PdfWindow.h"

class QPushButton;

class HelpWindowController : public host::PdfWindow {
    Q_OBJECT
public:
    explicit HelpWindowController(QWidget* parent = nullptr);

    // Where the help document is found (a resource of the program).
    static QString helpDocumentPath();

    QPushButton* closeButton() const { return _closeButton; }

private:
    QPushButton* _closeButton;
};
