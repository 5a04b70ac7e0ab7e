#pragma once
// The menu bar of the main windows: the application menu (About, Preferences...,
// Services, Hide, Hide Others, Show All, Quit, with separators between groups)
// and the Help menu, last, whose first item opens a help window.
#include <QMenuBar>
#include <functional>

struct MainMenuActions {
    std::function<void()> preferences;  // none: the item is disabled
    std::function<void()> help;
};

// Builds the menus with their English titles; positions in the application
// menu: 0 About, 2 Preferences..., 4 Services, 6 Hide, 7 Hide Others,
// 8 Show All, 10 Quit (separators between).
void buildMainMenu(QMenuBar* bar, QWidget* window, const MainMenuActions& actions);
