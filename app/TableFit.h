#pragma once
// Result tables that show every column whole: each column as wide as its
// header and its widest cell, and the table never narrower than its widest
// possible rows need, so that the pane holding it grows to show them rather
// than cutting the last columns off at its edge.
class QAbstractItemModel;
class QTableView;

// Sizes the table's columns to their contents (the last one takes the room
// left over) and makes the table at least as wide as the rows of `widest`
// need beside a vertical scroll bar. `widest` holds rows with the widest text
// each column can show; it is only measured.
void fitColumnsToTexts(QTableView* table, QAbstractItemModel* widest);
