#include "Localized.h"

#include <mutex>
#include <shared_mutex>

namespace host {
namespace {

struct Tables {
    std::shared_mutex mutex;
    std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> tables;
};

Tables& tables() {
    static Tables t;
    return t;
}

}  // namespace

std::string Localized(std::string_view table, std::string_view key) {
    Tables& t = tables();
    std::shared_lock lock(t.mutex);
    auto tab = t.tables.find(table);
    if (tab != t.tables.end()) {
        auto e = tab->second.find(key);
        if (e != tab->second.end()) return e->second;
    }
    return std::string(key);
}

void InstallLocalizationTable(const std::string& table, std::map<std::string, std::string> entries) {
    Tables& t = tables();
    std::unique_lock lock(t.mutex);
    t.tables[table] = std::map<std::string, std::string, std::less<>>(entries.begin(), entries.end());
}

}  // namespace host
