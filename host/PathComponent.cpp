/*
 * Replaces characters one for one, so a/b becomes a_b, and different texts can end up as the same
 * component.
 */
#include "PathComponent.h"

namespace host {

QString SafePathComponent(const QString& text) {
    QString out = text;
    for (QChar& c : out)
        if (c == QLatin1Char('/') || c == QChar(0)) c = QLatin1Char('_');
    if (out.isEmpty() || out == QLatin1String(".") || out == QLatin1String("..")) return QStringLiteral("_");
    return out;
}

}  // namespace host
