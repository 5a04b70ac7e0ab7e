#pragma once
// The live page's PTZ and layout panel: camera buttons that act while held, the
// preset and speed choices, the three most recent layouts, six fixed layouts,
// full screen, snapshot and recording. The panel knows no player and no grid:
// every action is a notification that the live page turns into work. It owns
// the stored choices ("kDefaultSreem1".."kDefaultSreem3", "kDefaultSreemLayout",
// "PTZData", "PTZSpeed").
//
// Threading: GUI thread only.
#include <QVariant>
#include <QWidget>
#include <array>

class QComboBox;
class QFrame;
class QLabel;
class QPushButton;
class QTimer;
class QVButton;

// The number a control carries (its layout or its camera command); 0 when none.
int QVTag(const QObject* control);
void QVSetTag(QObject* control, int tag);
// The tag of a notification's object when it is a control, else the object read
// as a number.
int QVTagOf(const QVariant& object);

class QVPTZViewController : public QWidget {
    Q_OBJECT
public:
    // Camera commands of the panel's buttons, as the players read them.
    enum PtzCommand {
        PtzStop = 0,
        PtzZoomWide = 5,
        PtzZoomTele = 6,
        PtzFocusNear = 7,
        PtzFocusFar = 8,
        PtzTiltUp = 9,
        PtzTiltDown = 10,
        PtzPanLeft = 11,
        PtzPanRight = 12,
        PtzIrisOpen = 13,
        PtzIrisClose = 14,
    };
    static constexpr int kFullScreenTag = -1;
    static constexpr int kPresetCount = 255;
    static constexpr int kSpeedCount = 30;
    static constexpr int kStoreDelayMs = 1000;  // a pop-up change is stored this long after it
    static constexpr int kSlideOffset = -54;    // the layout group's outer box when shown

    explicit QVPTZViewController(QWidget* parent = nullptr);
    ~QVPTZViewController() override;

    // Actions (public so the window's other controls and tests can send them).
    void onPTZAction(QObject* button);
    void onPTZUpAction(QObject* button);
    void onDisplayMode(QObject* button);
    void onSimDisplayMode(QObject* button);
    void onFullScreen(QObject* button);
    void onCaptureImage(QObject* button);
    void onCaptureRecord(QObject* button);
    void onShowScreem();
    void onHiddenScreem();

    // What the panel shows (tests).
    std::array<int, 3> defaultSreem() const { return _defaultSreem; }
    QVButton* ptzButton(int command) const;
    QPushButton* recentButton(int slot) const { return _sreemButtons[slot]; }
    QLabel* recentLabel(int slot) const { return _sreemLabel[slot]; }
    QPushButton* fixedButton(int slot) const { return _smallSreemButtons[slot]; }
    QPushButton* fullScreenButton() const { return _fullScreenButton; }
    QPushButton* snapshotButton() const { return _captureImageButton; }
    QPushButton* recordButton() const { return _captureRecordButton; }
    QComboBox* presetPopUp() const { return _ptzDataPopUpButton; }
    QComboBox* speedPopUp() const { return _ptzSpeedPopUpButton; }
    QFrame* screemOutsideBox() const { return _screemOutsideBox; }

private:
    void initUIWithDefault();
    void loadDefault();
    void ptzDataChannge();
    void ptzSpeedChannge();
    void postPtz(int command);
    void pushRecent(int layout);
    void postScreemMode(QObject* button);

    QComboBox* _ptzDataPopUpButton = nullptr;
    QComboBox* _ptzSpeedPopUpButton = nullptr;
    QLabel* _presetPointLable = nullptr;
    QWidget* _ptzView = nullptr;
    QWidget* _screemView = nullptr;
    QFrame* _screemInsideBox = nullptr;
    QFrame* _screemOutsideBox = nullptr;
    std::array<QVButton*, 10> _ptzButtons{};
    std::array<int, 3> _defaultSreem{4, 6, 8};
    std::array<QPushButton*, 3> _sreemButtons{};
    std::array<QLabel*, 3> _sreemLabel{};
    std::array<QPushButton*, 6> _smallSreemButtons{};
    QPushButton* _fullScreenButton = nullptr;
    QPushButton* _captureImageButton = nullptr;
    QPushButton* _captureRecordButton = nullptr;
    QLabel* _panelLabel = nullptr;
    QLabel* _screemLabel = nullptr;
    QTimer* _dataStore = nullptr;
    QTimer* _speedStore = nullptr;
};

// Belongs to the panel's resources; no page creates it.
class ScreemViewController : public QWidget {
    Q_OBJECT
public:
    explicit ScreemViewController(QWidget* parent = nullptr);
    QLabel* label() const { return _label; }
    void onHiddenSmallIcon() {}

private:
    QLabel* _label = nullptr;
};
