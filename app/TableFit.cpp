#include "TableFit.h"

#include <QHeaderView>
#include <QScrollBar>
#include <QStyle>
#include <QTableView>

namespace {

// The width a table like `like` needs to show `rows` whole: measured by a
// table of the same font, style and grid, sized by Qt's own rule.
int wholeWidth(const QTableView& like, QAbstractItemModel* rows) {
    QTableView probe;
    probe.setStyle(like.style());
    probe.setFont(like.font());
    probe.setShowGrid(like.showGrid());
    probe.setFrameShape(like.frameShape());
    probe.verticalHeader()->setVisible(!like.verticalHeader()->isHidden());
    probe.setModel(rows);
    probe.ensurePolished();
    probe.resizeColumnsToContents();
    int width = probe.horizontalHeader()->length() + 2 * probe.frameWidth() +
                probe.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, probe.verticalScrollBar());
    if (!probe.verticalHeader()->isHidden()) width += probe.verticalHeader()->sizeHint().width();
    return width;
}

}  // namespace

void fitColumnsToTexts(QTableView* table, QAbstractItemModel* widest) {
    QHeaderView* header = table->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Not the header's stretched last section: that keeps a width of its own
    // and runs past the edge. A last column in stretch mode takes what is left,
    // which the table's width keeps at least as wide as its texts.
    header->setStretchLastSection(false);
    if (const int last = widest->columnCount() - 1; last >= 0) header->setSectionResizeMode(last, QHeaderView::Stretch);
    table->setMinimumWidth(wholeWidth(*table, widest));
}
