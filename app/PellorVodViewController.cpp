/*
 * Hands the list from vod::pellorSearchTypes() to the shared search page's constructor.
 */
#include "PellorVodViewController.h"

PellorVodViewController::PellorVodViewController(QWidget* parent)
    : QVVodViewController(vod::pellorSearchTypes(), parent) {}
