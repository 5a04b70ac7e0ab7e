/*
 * Resolves a table and key to a text by trying the installed tables, then the English ones, then
 * falling back to the key itself. Installed tables can change at run time and sit behind a shared
 * mutex, while the English ones are parsed from the resources at the first need and never change
 * afterwards. Both kinds are keyed by table name, and the small parser at the end of the anonymous
 * namespace serves ReadStringsTable, which builds the English set.
 */
#include "Localized.h"

#include <QFile>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/Log.h"

namespace host {
namespace {

using Table = std::map<std::string, std::string, std::less<>>;

struct Tables {
    std::shared_mutex mutex;
    std::map<std::string, Table, std::less<>> tables;
    // Misses have a mutex of their own, so recording one during a look-up does not need the
    // exclusive lock on the tables.
    std::mutex missMutex;
    std::set<std::pair<std::string, std::string>> misses;
};

Tables& tables() {
    static Tables t;
    return t;
}

struct English {
    std::map<std::string, std::map<std::string, std::string>, std::less<>> tables;
    std::map<std::string, std::string> none;
};

const English& english() {
    // Initialisation of a local static runs once even when threads race to it, so later readers of
    // the const result need no lock.
    static const English e = [] {
        English out;
        // The default table's file has a name of its own.
        for (const char* name : {"", "DesStrings", "MenuStrings"}) {
            const QString file = QStringLiteral(":/resources/%1.strings").arg(*name ? name : "Default");
            QFile f(file);
            if (!f.open(QIODevice::ReadOnly)) {
                vor::Log(vor::LogLevel::Error, "localisation table %s missing", qPrintable(file));
                continue;
            }
            const QByteArray bytes = f.readAll();
            out.tables[name] = ReadStringsTable(std::string_view(bytes.constData(), size_t(bytes.size())));
        }
        return out;
    }();
    return e;
}

// Skips blanks and comments; false at the end of the text.
bool skipSpace(std::string_view t, size_t& i) {
    while (i < t.size()) {
        if (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n') {
            ++i;
        } else if (t.substr(i, 2) == "//") {
            i = t.find('\n', i);
            if (i == std::string_view::npos) i = t.size();
        } else if (t.substr(i, 2) == "/*") {
            i = t.find("*/", i + 2);
            i = i == std::string_view::npos ? t.size() : i + 2;
        } else {
            return true;
        }
    }
    return false;
}

// A quoted text at i; false when there is none.
bool quoted(std::string_view t, size_t& i, std::string* out) {
    if (!skipSpace(t, i) || t[i] != '"') return false;
    out->clear();
    for (++i; i < t.size(); ++i) {
        char c = t[i];
        if (c == '"') {
            ++i;
            return true;
        }
        if (c == '\\' && i + 1 < t.size()) {
            // The character after a backslash is taken as it stands, so an escaped quote does not
            // end the text; only n is translated.
            c = t[++i];
            if (c == 'n') c = '\n';
        }
        out->push_back(c);
    }
    return false;
}

bool expect(std::string_view t, size_t& i, char c) {
    if (!skipSpace(t, i) || t[i] != c) return false;
    ++i;
    return true;
}

}  // namespace

std::string Localized(std::string_view table, std::string_view key) {
    Tables& t = tables();
    {
        // The text is copied out while the lock is held, since an installation may replace the
        // table right after.
        std::shared_lock lock(t.mutex);
        auto tab = t.tables.find(table);
        if (tab != t.tables.end()) {
            auto e = tab->second.find(key);
            if (e != tab->second.end()) return e->second;
        }
    }
    const English& en = english();
    if (auto tab = en.tables.find(table); tab != en.tables.end()) {
        auto e = tab->second.find(std::string(key));
        if (e != tab->second.end()) return e->second;
    }
    std::lock_guard lock(t.missMutex);
    // The set accepts a pair only once, so a text that is looked up on every repaint is logged a
    // single time.
    if (t.misses.emplace(std::string(table), std::string(key)).second)
        VOR_LOG_DEBUG("no text for \"%.*s\" in table \"%.*s\"", int(key.size()), key.data(), int(table.size()),
                      table.data());
    return std::string(key);
}

void InstallLocalizationTable(const std::string& table, std::map<std::string, std::string> entries) {
    Tables& t = tables();
    std::unique_lock lock(t.mutex);
    // The whole table is replaced, not merged: keys absent from the new entries fall back to
    // English.
    t.tables[table] = Table(entries.begin(), entries.end());
}

std::map<std::string, std::string> ReadStringsTable(std::string_view text) {
    std::map<std::string, std::string> out;
    size_t i = 0;
    std::string key, value;
    while (skipSpace(text, i)) {
        // Remembered because a failed entry may have read far ahead. With "a" = "b" on one line,
        // lacking its semicolon, and "c" = "d"; on the next, the failure shows only at "c";
        // resuming after the first line still reads c.
        const size_t start = i;
        if (quoted(text, i, &key) && expect(text, i, '=') && quoted(text, i, &value) && expect(text, i, ';')) {
            out[key] = value;
            continue;
        }
        // A line that is no entry is passed over.
        i = text.find('\n', start);
        if (i == std::string_view::npos) break;
    }
    return out;
}

const std::map<std::string, std::string>& EnglishTable(std::string_view table) {
    const English& en = english();
    auto tab = en.tables.find(table);
    return tab != en.tables.end() ? tab->second : en.none;
}

std::vector<std::pair<std::string, std::string>> LocalizationMisses() {
    Tables& t = tables();
    std::lock_guard lock(t.missMutex);
    return {t.misses.begin(), t.misses.end()};
}

}  // namespace host
