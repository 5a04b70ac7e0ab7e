/*
 * Builds the panel's widgets, restores the stored choices and turns each user action into a posted
 * notification. A control carries its number, a camera command or a layout, as a tag, and the
 * handlers read that tag instead of knowing the buttons. Layout clicks take one path: write the
 * settings, call initUIWithDefault to read them back and redraw both rows, then post the change.
 * The settings are therefore the source of what the rows show, and a handler that writes them must
 * redraw afterwards. Camera buttons bypass the settings and post straight from the two pop-ups.
 */
#include "QVPTZViewController.h"

#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/ConfigParamTool.h"
#include "app/QVControls.h"
#include "host/Localized.h"
#include "host/NotificationCenter.h"
#include "host/Settings.h"

namespace {

// A dynamic property, so any QObject can carry a number without a subclass; QVTag and QVSetTag
// must agree on this name.
constexpr const char* kTagProperty = "tag";
constexpr int kFixedLayouts[6] = {1, 4, 6, 8, 9, 16};
// With an offset of -54 a row is 54 pixels high, so moving the outer box by the offset swaps
// exactly one row for the other.
constexpr int kRowHeight = -QVPTZViewController::kSlideOffset;  // one row of the layout group
// Must stay free of 0, which loadDefault takes for a missing entry.
constexpr int kDefaultRecent[3] = {4, 6, 8};
// Also one of the default recents and one of the fixed layouts, so a first start shows a checked
// button in both rows.
constexpr int kDefaultLayout = 6;

QString tr_(const QString& key) { return QString::fromStdString(host::Localized("", key.toStdString())); }

// Layout 6 uses sreem_6.png unchecked and sreem_6_h.png checked. The checked picture is registered
// for Active as well, so that a checked button keeps it under the mouse.
QIcon layoutIcon(int layout) {
    QIcon icon;
    icon.addFile(QString(":/resources/sreem_%1.png").arg(layout), QSize(), QIcon::Normal, QIcon::Off);
    icon.addFile(QString(":/resources/sreem_%1_h.png").arg(layout), QSize(), QIcon::Normal, QIcon::On);
    icon.addFile(QString(":/resources/sreem_%1_h.png").arg(layout), QSize(), QIcon::Active, QIcon::On);
    return icon;
}

QPushButton* layoutButton(QWidget* parent, int layout) {
    auto* b = new QPushButton(parent);
    b->setCheckable(true);
    b->setFlat(true);
    b->setIconSize(QSize(26, 26));
    b->setFixedSize(34, 34);
    b->setIcon(layoutIcon(layout));
    // The click handlers learn the layout from this tag alone.
    QVSetTag(b, layout);
    return b;
}

}  // namespace

// An absent property also reads as 0. As 0 equals PtzStop, an untagged control sent to onPTZAction
// posts a stop.
int QVTag(const QObject* control) { return control ? control->property(kTagProperty).toInt() : 0; }

void QVSetTag(QObject* control, int tag) {
    if (control) control->setProperty(kTagProperty, tag);
}

// A variant holding a null object pointer falls through to the numeric read instead of being
// dereferenced.
int QVTagOf(const QVariant& object) {
    if (object.canConvert<QObject*>()) {
        if (QObject* o = object.value<QObject*>()) return QVTag(o);
    }
    return object.toInt();
}

QVPTZViewController::QVPTZViewController(QWidget* parent) : QWidget(parent) {
    setObjectName("QVPTZViewController");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(4);

    // Camera control.
    _panelLabel = new QLabel(this);
    layout->addWidget(_panelLabel);
    _ptzView = new QWidget(this);
    auto* ptz = new QGridLayout(_ptzView);
    ptz->setContentsMargins(0, 0, 0, 0);
    // One table line per camera button: the member slot to fill, the command for its tag, its
    // caption and its grid cell.
    struct ButtonRow {
        QVButton** field;
        int command;
        const char* text;
        int row, column;
    };
    const ButtonRow rows[] = {
        {&_ptzButtons[0], PtzTiltUp, "\u25B2", 0, 1},      {&_ptzButtons[1], PtzTiltDown, "\u25BC", 2, 1},
        {&_ptzButtons[2], PtzPanLeft, "\u25C0", 1, 0},     {&_ptzButtons[3], PtzPanRight, "\u25B6", 1, 2},
        {&_ptzButtons[4], PtzZoomTele, "Zoom +", 0, 3},    {&_ptzButtons[5], PtzZoomWide, "Zoom -", 0, 4},
        {&_ptzButtons[6], PtzFocusNear, "Focus +", 1, 3},  {&_ptzButtons[7], PtzFocusFar, "Focus -", 1, 4},
        {&_ptzButtons[8], PtzIrisOpen, "Iris +", 2, 3},    {&_ptzButtons[9], PtzIrisClose, "Iris -", 2, 4},
    };
    for (const ButtonRow& s : rows) {
        auto* b = new QVButton(tr_(QString::fromUtf8(s.text)), _ptzView);
        // Without focus or auto-default, Return and the space bar do not reach a camera button,
        // and pressing one leaves the keyboard focus where it was.
        b->setAutoDefault(false);
        b->setFocusPolicy(Qt::NoFocus);
        QVSetTag(b, s.command);
        ptz->addWidget(b, s.row, s.column);
        *s.field = b;
    }
    layout->addWidget(_ptzView);

    auto* choices = new QHBoxLayout;
    _presetPointLable = new QLabel(this);
    _ptzDataPopUpButton = new QComboBox(this);
    _ptzSpeedPopUpButton = new QComboBox(this);
    auto* speedLabel = new QLabel(tr_("Speed"), this);
    choices->addWidget(_presetPointLable);
    choices->addWidget(_ptzDataPopUpButton, 1);
    choices->addWidget(speedLabel);
    choices->addWidget(_ptzSpeedPopUpButton, 1);
    layout->addLayout(choices);

    // Layouts: the outer box holds two rows and slides inside the group's view,
    // which shows one row at a time.
    _screemLabel = new QLabel(this);
    layout->addWidget(_screemLabel);
    _screemView = new QWidget(this);
    // The view is one row high and clips its children, so the second row stays out of sight until
    // the outer box moves.
    _screemView->setFixedHeight(kRowHeight);
    _screemInsideBox = new QFrame(_screemView);
    _screemInsideBox->setFrameShape(QFrame::NoFrame);
    _screemOutsideBox = new QFrame(_screemInsideBox);
    _screemOutsideBox->setFrameShape(QFrame::NoFrame);
    auto* recentRow = new QWidget(_screemOutsideBox);
    auto* recent = new QGridLayout(recentRow);
    recent->setContentsMargins(0, 0, 0, 0);
    recent->setVerticalSpacing(0);
    for (int i = 0; i < 3; ++i) {
        // The settings are not loaded yet, so these are the member's initial values 4, 6 and 8;
        // initUIWithDefault replaces icon and caption at the end of the constructor.
        _sreemButtons[i] = layoutButton(recentRow, _defaultSreem[i]);
        _sreemLabel[i] = new QLabel(recentRow);
        _sreemLabel[i]->setAlignment(Qt::AlignHCenter);
        QFont small = _sreemLabel[i]->font();
        small.setPointSizeF(small.pointSizeF() * 0.8);
        _sreemLabel[i]->setFont(small);
        recent->addWidget(_sreemButtons[i], 0, i, Qt::AlignHCenter);
        recent->addWidget(_sreemLabel[i], 1, i, Qt::AlignHCenter);
    }
    _fullScreenButton = layoutButton(recentRow, kFullScreenTag);
    // Full screen is an action and not a current layout, so the button must not stay pressed in
    // after a click.
    _fullScreenButton->setCheckable(false);
    _fullScreenButton->setToolTip(tr_("Full Screen"));
    recent->addWidget(_fullScreenButton, 0, 3, Qt::AlignHCenter);
    auto* more = new QPushButton(QStringLiteral("\u25BE"), recentRow);
    more->setFixedSize(24, 34);
    more->setToolTip(tr_("More layouts"));
    recent->addWidget(more, 0, 4, Qt::AlignHCenter);

    auto* fixedRow = new QWidget(_screemOutsideBox);
    auto* fixed = new QHBoxLayout(fixedRow);
    fixed->setContentsMargins(0, 0, 0, 0);
    for (int i = 0; i < 6; ++i) {
        _smallSreemButtons[i] = layoutButton(fixedRow, kFixedLayouts[i]);
        // The icons carry no caption of their own: the recent slots' caption as tooltip.
        _smallSreemButtons[i]->setToolTip(tr_(QString("Sreem%1").arg(kFixedLayouts[i])));
        fixed->addWidget(_smallSreemButtons[i]);
    }
    auto* less = new QPushButton(QStringLiteral("\u25B4"), fixedRow);
    less->setFixedSize(24, 34);
    fixed->addWidget(less);
    fixed->addStretch(1);
    layout->addWidget(_screemView);

    // Capture.
    auto* capture = new QHBoxLayout;
    _captureImageButton = new QPushButton(tr_("Snapshot"), this);
    _captureRecordButton = new QPushButton(tr_("Record"), this);
    capture->addWidget(_captureImageButton);
    capture->addWidget(_captureRecordButton);
    layout->addLayout(capture);

    // Geometry of the sliding group follows the view's width.
    const int width = 272;
    // These boxes sit under no layout manager, which would undo the slide by placing them again.
    // In the outer box of height 108 the recent row starts at 0 and the fixed row at 54.
    _screemInsideBox->setGeometry(0, 0, width, kRowHeight);
    _screemOutsideBox->setGeometry(0, 0, width, 2 * kRowHeight);
    recentRow->setGeometry(0, 0, width, kRowHeight);
    fixedRow->setGeometry(0, kRowHeight, width, kRowHeight);

    // Setting up, in the panel's order.
    _panelLabel->setText(tr_("Panel"));
    _screemLabel->setText(tr_("Screem"));
    _presetPointLable->setText(tr_("PresetPoint"));
    // Items start at 1 and indexes at 0: the item "5" has index 4. The settings hold the index.
    for (int i = 1; i <= kPresetCount; ++i) _ptzDataPopUpButton->addItem(QString::number(i));
    for (int i = 1; i <= kSpeedCount; ++i) _ptzSpeedPopUpButton->addItem(QString::number(i));
    auto settings = ConfigParamTool::settings();
    const int data = int(settings->integer(kPTZData).value_or(0));
    const int speed = int(settings->integer(kPTZSpeed).value_or(0));
    // A stored index outside the list, for example 255 with 255 presets, selects the first item.
    _ptzDataPopUpButton->setCurrentIndex(data >= 0 && data < kPresetCount ? data : 0);
    _ptzSpeedPopUpButton->setCurrentIndex(speed >= 0 && speed < kSpeedCount ? speed : 0);
    // The activated signal comes only from the user's choice, so restoring an index in code does
    // not schedule a write.
    connect(_ptzDataPopUpButton, &QComboBox::activated, this, [this] { ptzDataChannge(); });
    connect(_ptzSpeedPopUpButton, &QComboBox::activated, this, [this] { ptzSpeedChannge(); });

    // Every camera button acts while held; the release sends the stop wherever
    // the mouse is then.
    for (QVButton* b : _ptzButtons) {
        b->setTouchDownAction([this](QVButton* button) { onPTZAction(button); });
        b->setTouchUpAction([this](QVButton* button) { onPTZUpAction(button); });
    }
    for (QPushButton* b : _sreemButtons)
        connect(b, &QPushButton::clicked, this, [this, b] { onSimDisplayMode(b); });
    for (QPushButton* b : _smallSreemButtons)
        connect(b, &QPushButton::clicked, this, [this, b] { onDisplayMode(b); });
    connect(_fullScreenButton, &QPushButton::clicked, this, [this] { onFullScreen(_fullScreenButton); });
    connect(_captureImageButton, &QPushButton::clicked, this, [this] { onCaptureImage(_captureImageButton); });
    connect(_captureRecordButton, &QPushButton::clicked, this, [this] { onCaptureRecord(_captureRecordButton); });
    connect(more, &QPushButton::clicked, this, [this] { onShowScreem(); });
    connect(less, &QPushButton::clicked, this, [this] { onHiddenScreem(); });

    // Has to come last, as it writes to the labels and buttons made above.
    initUIWithDefault();
}

QVPTZViewController::~QVPTZViewController() = default;

// Searches by tag, so the order of the slots does not matter. A command without a button, such as
// PtzStop, gives null.
QVButton* QVPTZViewController::ptzButton(int command) const {
    for (QVButton* b : _ptzButtons)
        if (QVTag(b) == command) return b;
    return nullptr;
}

// One absent or zero recent entry resets all three and the current layout: stored 9, 0, 16 become
// 4, 6, 8 with layout 6. A missing current layout alone does not cause this; initUIWithDefault
// then falls back to 6 without storing it.
void QVPTZViewController::loadDefault() {
    auto settings = ConfigParamTool::settings();
    const char* keys[3] = {kDefaultSreem1, kDefaultSreem2, kDefaultSreem3};
    bool missing = false;
    for (const char* key : keys) missing |= settings->integer(key).value_or(0) == 0;
    if (missing) {
        // The four keys go together, in one write.
        for (int i = 0; i < 3; ++i) settings->setIntegerLater(keys[i], kDefaultRecent[i]);
        settings->setInteger(kDefaultSreemLayout, kDefaultLayout);
    }
    // Read back from the settings so that the member mirrors what is stored, whether or not
    // defaults were just written.
    for (int i = 0; i < 3; ++i) _defaultSreem[i] = int(settings->integer(keys[i]).value_or(kDefaultRecent[i]));
}

void QVPTZViewController::initUIWithDefault() {
    auto settings = ConfigParamTool::settings();
    settings->sync();
    loadDefault();
    const int current = int(settings->integer(kDefaultSreemLayout).value_or(kDefaultLayout));
    for (int i = 0; i < 3; ++i) {
        const int v = _defaultSreem[i];
        _sreemLabel[i]->setText(tr_(QString("Sreem%1").arg(v)));
        _sreemButtons[i]->setIcon(layoutIcon(v));
        // Qt toggles a checkable button before it emits clicked, so a click on the current layout
        // would uncheck it; setting the state from the stored layout puts the check back.
        _sreemButtons[i]->setChecked(v == current);
    }
    for (QPushButton* b : _smallSreemButtons) b->setChecked(QVTag(b) == current);
}

// Reads the pop-ups and not the settings, so a new choice applies before its delayed write. The
// preset goes out counted from 1 and the speed from 0: item "5" in both sends preset 5 and speed
// 4.
void QVPTZViewController::postPtz(int command) {
    QVariantMap info;
    info["kPTZCmd"] = command;
    info["kPTZData"] = _ptzDataPopUpButton->currentIndex() + 1;
    info["kPTZSpeed"] = _ptzSpeedPopUpButton->currentIndex();
    host::NotificationCenter::defaultCenter().post("PTZControllerNotification", {}, info);
}

void QVPTZViewController::onPTZAction(QObject* button) { postPtz(QVTag(button)); }

// The button is ignored, since one stop command ends whatever movement was started.
void QVPTZViewController::onPTZUpAction(QObject*) { postPtz(PtzStop); }

// The index is read when the timer fires. Choices at 0 and 400 ms give writes at 1000 and 1400 ms,
// both with the second choice. Having the panel as context cancels the call if the panel is
// destroyed first.
void QVPTZViewController::ptzDataChannge() {
    QTimer::singleShot(kStoreDelayMs, this, [this] {
        ConfigParamTool::settings()->setInteger(kPTZData, _ptzDataPopUpButton->currentIndex());
    });
}

void QVPTZViewController::ptzSpeedChannge() {
    QTimer::singleShot(kStoreDelayMs, this, [this] {
        ConfigParamTool::settings()->setInteger(kPTZSpeed, _ptzSpeedPopUpButton->currentIndex());
    });
}

// Drops the oldest entry and appends the new one: 4, 6, 8 with 9 become 6, 8, 9. A layout already
// listed keeps its place. Only the settings change here, so the caller must run initUIWithDefault
// to update the member and the row. Do not pass 0, which loadDefault would treat as missing.
void QVPTZViewController::pushRecent(int layout) {
    for (int v : _defaultSreem)
        if (v == layout) return;
    auto settings = ConfigParamTool::settings();
    settings->setIntegerLater(kDefaultSreem1, _defaultSreem[1]);
    settings->setIntegerLater(kDefaultSreem2, _defaultSreem[2]);
    settings->setInteger(kDefaultSreem3, layout);
}

// The button itself is the notification's object, so its tag must be right before this call;
// QVTagOf reads it from such a variant.
void QVPTZViewController::postScreemMode(QObject* button) {
    host::NotificationCenter::defaultCenter().post("ChanngeScreemModeNodtifiaciton", QVariant::fromValue(button));
}

// Posting comes last, so the settings and both rows already show the new layout when the
// notification goes out.
void QVPTZViewController::onDisplayMode(QObject* button) {
    const int tag = QVTag(button);
    pushRecent(tag);
    ConfigParamTool::settings()->setInteger(kDefaultSreemLayout, tag);
    initUIWithDefault();
    postScreemMode(button);
}

void QVPTZViewController::onSimDisplayMode(QObject* button) {
    // Redrawing changes a recent button's icon but not its tag. After 4, 6, 8 have become 6, 8, 9
    // the first button still carries 4, so the tags are renewed before one is read.
    for (int i = 0; i < 3; ++i) QVSetTag(_sreemButtons[i], _defaultSreem[i]);
    const int tag = QVTag(button);
    // A recent slot can hold full screen; storing -1 as the current layout would lose the layout
    // in use before it.
    if (tag != kFullScreenTag) ConfigParamTool::settings()->setInteger(kDefaultSreemLayout, tag);
    initUIWithDefault();
    postScreemMode(button);
}

// The tag is set here so that any control can be passed in. Full screen joins the recents, 4, 6, 8
// becoming 6, 8, -1, while the stored current layout stays and keeps its check mark.
void QVPTZViewController::onFullScreen(QObject* button) {
    QVSetTag(button, kFullScreenTag);
    pushRecent(kFullScreenTag);
    initUIWithDefault();
    postScreemMode(button);
}

void QVPTZViewController::onCaptureImage(QObject* button) {
    host::NotificationCenter::defaultCenter().post("CaptureImageNotifiaction", QVariant::fromValue(button));
}

// Every click posts the same notification; the panel keeps no recording state of its own.
void QVPTZViewController::onCaptureRecord(QObject* button) {
    host::NotificationCenter::defaultCenter().post("CaptureRecordNotification", QVariant::fromValue(button));
}

// Sets a fixed position instead of a relative move, so repeated calls do not slide further. The
// fixed row's top goes from 54 to 0 in the view.
void QVPTZViewController::onShowScreem() {
    QRect r = _screemOutsideBox->geometry();
    r.moveTop(kSlideOffset);
    _screemOutsideBox->setGeometry(r);
}

void QVPTZViewController::onHiddenScreem() {
    QRect r = _screemOutsideBox->geometry();
    r.moveTop(0);
    _screemOutsideBox->setGeometry(r);
}

ScreemViewController::ScreemViewController(QWidget* parent) : QWidget(parent) {
    setObjectName("ScreemViewController");
    _label = new QLabel(this);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(_label);
}
