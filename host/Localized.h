#pragma once
// Look-up of user-visible texts in named localisation tables ("DesStrings",
// "MenuStrings", "" for the default table). A key without an entry comes back
// unchanged, so the English texts serve as their own table.
#include <map>
#include <string>
#include <string_view>

namespace host {

std::string Localized(std::string_view table, std::string_view key);

// Installs (or replaces) a table. Safe to call while other threads look texts up.
void InstallLocalizationTable(const std::string& table, std::map<std::string, std::string> entries);

}  // namespace host
