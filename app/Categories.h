#pragma once
// Two small helpers the pages share.
#include <QString>

// A one-button warning alert (the localised "OK") with the text as its
// explanation. Any thread; returns at once, the alert is shown on the GUI
// thread after any alerts before it.
void showAlertOnlyMessage(const QString& text);

// Makes the folder named by the path less its extension ("a/x.mp4" makes
// "a/x"), with its parents, when nothing exists there. A failure is ignored.
void createFolder(const QString& path);
