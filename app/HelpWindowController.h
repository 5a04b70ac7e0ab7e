#pragma once
// A help window: the program's help document in a PDF view, titled "Help".
#include <QString>

#include "host/PdfWindow.h"

class HelpWindowController : public host::PdfWindow {
    Q_OBJECT
public:
    explicit HelpWindowController(QWidget* parent = nullptr);

    // Where the help document is found (a resource of the program).
    static QString helpDocumentPath();
};
