#pragma once
// The alarm page ("Pellor"): the latest alarms in a table, oldest first. It
// reloads on "RemoteAlertChanngeNotification" (posted on a player's session
// thread; the reload runs on the GUI thread) and when it is made, from a copy of
// the manager's list.
#include <QAbstractTableModel>
#include <QStringList>

#include "app/BaseViewController.h"
#include "app/QVAlarmItem.h"

class QTableView;

class AlarmTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // Column identifiers, in order.
    static const QStringList& columnIdentifiers();

    using QAbstractTableModel::QAbstractTableModel;
    void setAlarms(const QVAlarmList& alarms);
    const QVAlarmList& alarms() const { return _alarms; }

    // The cell of row r (from 0) in the column with that identifier; nothing for
    // an unknown column.
    QVariant objectValue(const QString& columnIdentifier, int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    QVAlarmList _alarms;
};

class AlertViewController : public BaseViewController {
    Q_OBJECT
public:
    explicit AlertViewController(QWidget* parent = nullptr);
    ~AlertViewController() override;

    // Takes the manager's list and reloads the table (GUI thread).
    void reloadData();

    QTableView* tableView() const { return _tableView; }
    AlarmTableModel* model() const { return _model; }

private:
    QTableView* _tableView = nullptr;
    AlarmTableModel* _model = nullptr;
    host::NotificationCenter::Token _token = 0;
};
