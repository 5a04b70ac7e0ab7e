#pragma once
// The main window of "vZavikSuper", "Pellor" and "KEST": the device-list window
// plus the playback page (item "playback" at toolbar position 3); for "Pellor"
// also the alarm page (item "alert" at position 7), no home item, and a toolbar
// the user cannot rearrange or hide.
#include "app/QVP2PWindowController.h"

class XMWindowController : public QVP2PWindowController {
    Q_OBJECT
public:
    explicit XMWindowController(QWidget* parent = nullptr);

    void windowDidLoad() override;

    void onPlayback(QAction* item);
    void onAlert(QAction* item);

    // The item for an identifier: "playback" and "alert" with their image,
    // label and page; any other a bare item with that identifier.
    QAction* toolbarItemForIdentifier(const QString& identifier);

    BaseViewController* playbackController() const { return _playbackController; }
    BaseViewController* alertController() const { return _alertController; }

private:
    BaseViewController* _playbackController = nullptr;
    BaseViewController* _alertController = nullptr;
};
