#pragma once
// Look-up of user-visible texts in named localisation tables ("DesStrings",
// "MenuStrings", "" for the default table). The program's English tables
// (resources/*.strings) give every text it shows its readable form; installed
// tables (translations) come before them. A key that neither has comes back
// unchanged and is noted as missing.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host {

std::string Localized(std::string_view table, std::string_view key);

// Installs (or replaces) a table over the English one of that name. Safe to call
// while other threads look texts up.
void InstallLocalizationTable(const std::string& table, std::map<std::string, std::string> entries);

// Reads a table written as lines "key" = "value"; (backslash escapes \" \\ \n,
// comments after // or between /* and */).
std::map<std::string, std::string> ReadStringsTable(std::string_view text);

// The English table of a name, as the program's resources hold it.
const std::map<std::string, std::string>& EnglishTable(std::string_view table);

// (table, key) pairs looked up so far that had no entry anywhere.
std::vector<std::pair<std::string, std::string>> LocalizationMisses();

}  // namespace host
