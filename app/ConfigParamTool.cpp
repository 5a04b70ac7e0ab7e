/*
 * Keeps the edition name and one cached settings store behind a mutex, and gives typed access to
 * that store with a default for an absent key. The name selects both the store's file and the
 * player type, so it has to be set before the first read. applyProtocolSettings then copies the
 * stored protocol values into the protocol layer's own settings.
 */
#include "ConfigParamTool.h"

#include <mutex>

#include "base/ProtocolSettings.h"
#include "app/Edition.h"

namespace {

constexpr const char* kVersion = "1.0";

// Guards the name and the store pointer. It is not recursive, so code holding it must not call
// appName() or settings().
std::mutex g_mutex;
QString g_appName;
std::shared_ptr<host::Settings> g_settings;

}  // namespace

void ConfigParamTool::setAppName(const QString& name) {
    std::lock_guard lock(g_mutex);
    g_appName = name;
    // The next settings() call opens the store of the new name; callers still holding the old
    // pointer keep the old store alive.
    g_settings.reset();
}

QVariantMap ConfigParamTool::infoDictionary() {
    return {{"CFBundleName", appName()}, {"CFBundleVersion", QString(kVersion)}};
}

QVariant ConfigParamTool::valueOfInfoWithKey(const QString& key) { return infoDictionary().value(key); }

QString ConfigParamTool::appName() {
    std::lock_guard lock(g_mutex);
    return g_appName;
}

QString ConfigParamTool::version() { return kVersion; }

int ConfigParamTool::playerType() {
    const Edition* e = findEdition(appName());
    // An edition that is not found gives player type 0.
    return e ? e->playerType : 0;
}

std::shared_ptr<host::Settings> ConfigParamTool::settings() {
    std::lock_guard lock(g_mutex);
    // Made under the lock, so two threads asking at the same time get the same store.
    if (!g_settings) {
        const QString name = g_appName.isEmpty() ? QStringLiteral("VORudero") : g_appName;
        g_settings = std::make_shared<host::Settings>(host::Settings::defaultFilePath(name, name));
    }
    return g_settings;
}

bool ConfigParamTool::isShowTitle() { return settings()->integer(kShowTittle).value_or(0) != 0; }

void ConfigParamTool::setShowTitle(bool show) { settings()->setInteger(kShowTittle, show ? 1 : 0); }

// 900 applies when nothing is stored; a stored 0 or negative number is returned unchanged.
int ConfigParamTool::maxSecondRecord() { return int(settings()->integer(kMaxMinRecord).value_or(900)); }

void ConfigParamTool::setMaxSecondRecord(int seconds) { settings()->setInteger(kMaxMinRecord, seconds); }

int ConfigParamTool::priority() { return int(settings()->integer(kPriorityType).value_or(0)); }

void ConfigParamTool::setPriority(int priority) { settings()->setInteger(kPriorityType, priority); }

// An absent key writes its fallback over whatever the protocol layer held before, except for the
// login salt.
void ConfigParamTool::applyProtocolSettings() {
    auto s = settings();
    vor::SetProtocolSetting(vor::kDvripLookupHost, s->text(vor::kDvripLookupHost).value_or("").toStdString());
    vor::SetProtocolSetting(vor::kDvripLookupPort, s->text(vor::kDvripLookupPort).value_or("15000").toStdString());
    for (const char* key : {vor::kOwspHttpDdnsDomain, vor::kOwspHttpDdnsHost, vor::kOwspQueryDdnsDomain,
                            vor::kOwspQueryAnswerRule})
        vor::SetProtocolSetting(key, s->text(key).value_or("").toStdString());
    vor::SetProtocolSetting(vor::kOwspHttpDdnsPort, s->text(vor::kOwspHttpDdnsPort).value_or("80").toStdString());
    vor::SetProtocolSetting(vor::kOwspQueryDdnsPort, s->text(vor::kOwspQueryDdnsPort).value_or("6060").toStdString());
    vor::SetProtocolSetting(vor::kRegistrationHost, s->text(vor::kRegistrationHost).value_or("").toStdString());
    vor::SetProtocolSetting(vor::kRegistrationPort, s->text(vor::kRegistrationPort).value_or("10088").toStdString());
    vor::SetProtocolSetting(vor::kKestCommandPort, s->text(vor::kKestCommandPort).value_or("5050").toStdString());
    // Without a stored salt the call is skipped, which leaves the protocol layer's present value
    // in place.
    if (const auto salt = s->text(vor::kSdvrLoginSalt)) vor::SetProtocolSetting(vor::kSdvrLoginSalt, salt->toStdString());
    for (const char* key : {vor::kQqzmLoginKey, vor::kBxsRelayHostName, vor::kBxsRegistrationHost, vor::kBxsLoginHost})
        vor::SetProtocolSetting(key, s->text(key).value_or("").toStdString());
    vor::SetProtocolSetting(vor::kBxsRegistrationPort, s->text(vor::kBxsRegistrationPort).value_or("10088").toStdString());
    vor::SetProtocolSetting(vor::kBxsLoginPort, s->text(vor::kBxsLoginPort).value_or("6180").toStdString());
}
