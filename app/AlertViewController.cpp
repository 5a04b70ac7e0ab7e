/*
 * Shows a copy of the alarm manager's list as a read-only table. A reload swaps the whole list
 * into the model; the view then asks for cells by column number, which data() turns into an
 * identifier and objectValue() into a field of that row's alarm. The page is subscribed to list
 * changes from construction until its destructor.
 */
#include "AlertViewController.h"

#include <QHeaderView>
#include <QTableView>
#include <QVBoxLayout>

#include "app/NotificationNames.h"
#include "app/QVAlarmManager.h"
#include "host/Localized.h"

namespace {

QString tr_(const char* key) { return QString::fromStdString(host::Localized("", key)); }

}  // namespace

const QStringList& AlarmTableModel::columnIdentifiers() {
    static const QStringList ids{"index", "time", "devname", "type", "channel"};
    return ids;
}

void AlarmTableModel::setAlarms(const QVAlarmList& alarms) {
    // The list may change only between these two calls: the reset makes views drop their indexes,
    // and with them the selection, and read the row count anew.
    beginResetModel();
    _alarms = alarms;
    endResetModel();
}

QVariant AlarmTableModel::objectValue(const QString& id, int row) const {
    if (row < 0 || row >= _alarms.size()) return {};
    const QVAlarmItem& item = _alarms[row];
    // Numbers the position, not the alarm: row 0 shows 1.
    if (id == "index") return row + 1;
    if (id == "time") return item.time();
    if (id == "devname") return item.devName();
    if (id == "type") return item.type() ? QVariant(*item.type()) : QVariant();
    if (id == "channel") return item.channel();
    return {};
}

// A flat table: cells have no children, so a valid parent gets 0 rows.
int AlarmTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(_alarms.size()); }

int AlarmTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(columnIdentifiers().size());
}

QVariant AlarmTableModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid()) return {};
    // value() gives an empty identifier for a column out of range, which matches no field.
    return objectValue(columnIdentifiers().value(index.column()), index.row());
}

QVariant AlarmTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal) return {};
    // Same order as columnIdentifiers(): section 3 is "Type" over "type". Change both together.
    static const char* const titles[] = {"No.", "Time", "Device", "Type", "Channel"};
    if (section < 0 || section >= int(std::size(titles))) return {};
    return tr_(titles[section]);
}

AlertViewController::AlertViewController(QWidget* parent) : BaseViewController(parent) {
    _model = new AlarmTableModel(this);
    _tableView = new QTableView(this);
    _tableView->setObjectName("alarmTable");
    _tableView->setModel(_model);
    _tableView->setSortingEnabled(false);
    _tableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _tableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    _tableView->verticalHeader()->hide();
    _tableView->horizontalHeader()->setStretchLastSection(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_tableView);
    // Tied to this page: posts from session threads reach it on the GUI thread.
    _token = host::NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(notification::kRemoteAlertChange), this, [this](const host::Notification&) { reloadData(); });
    // Loaded after subscribing, so a change in between is not missed.
    reloadData();
}

// The callback holds this page's pointer, so it must not outlive it.
AlertViewController::~AlertViewController() { host::NotificationCenter::defaultCenter().removeObserver(_token); }

void AlertViewController::reloadData() { _model->setAlarms(QVAlarmManager::shareManager()->alarms()); }
