#pragma once
// The record search page of the "Pellor" edition: the same page with that
// edition's list of record types.
#include "app/QVVodViewController.h"

class PellorVodViewController : public QVVodViewController {
    Q_OBJECT
public:
    explicit PellorVodViewController(QWidget* parent = nullptr);
};
