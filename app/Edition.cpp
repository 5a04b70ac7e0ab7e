/*
 * Looks editions up by name in a fixed table and lists their names in table order.
 */
#include "Edition.h"

#include <array>

namespace {

constexpr std::array<Edition, 5> kEditions{{
    {"ZavikPro", MainWindowKind::QVP2P, "QVP2PWindow", 0},
    {"ZavikQVS", MainWindowKind::NewQVS, "NewQVSWindow", 0},
    {"vZavikSuper", MainWindowKind::XM, "QVP2PWindow", 4},
    {"Pellor", MainWindowKind::XM, "QVP2PWindow", 8},
    {"KEST", MainWindowKind::XM, "QVP2PWindow", 13},
}};

}  // namespace

// Returns a pointer into the constant table, valid for the whole run and not to be deleted; an
// unknown name gives null.
const Edition* findEdition(const QString& name) {
    for (const Edition& e : kEditions)
        if (name == QLatin1String(e.name)) return &e;
    return nullptr;
}

QStringList editionNames() {
    QStringList names;
    for (const Edition& e : kEditions) names << e.name;
    return names;
}
