#pragma once
// The editions: one program, started under one of these names, each with its
// main window and the player type of every player it makes.
#include <QString>
#include <QStringList>

enum class MainWindowKind { QVP2P, NewQVS, XM };

struct Edition {
    const char* name;
    MainWindowKind window;
    const char* windowLayout;
    int playerType;
};

// The table in matching order; a name matches only exactly (letter case too).
const Edition* findEdition(const QString& name);
QStringList editionNames();
