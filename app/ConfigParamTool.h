#pragma once
// The edition name, the player type and the stored settings, asked for by every
// page. The values live in the edition's preferences store and in the name the
// program was started under; reads are safe from any thread.
#include <QString>
#include <QVariantMap>
#include <memory>

#include "host/Settings.h"

// Setting keys.
inline constexpr const char* kShowTittle = "kShowTittle";
inline constexpr const char* kMaxMinRecord = "kMaxMinRecord";
inline constexpr const char* kPriorityType = "kPriorityType";
inline constexpr const char* kImagePath = "kImagePath";
inline constexpr const char* kRecordPath = "kRecordPath";
inline constexpr const char* kBookmarkImage = "kBookmarkImage";
inline constexpr const char* kBookmarkRecord = "kBookmarkRecord";
inline constexpr const char* kDefaultSreem1 = "kDefaultSreem1";
inline constexpr const char* kDefaultSreem2 = "kDefaultSreem2";
inline constexpr const char* kDefaultSreem3 = "kDefaultSreem3";
inline constexpr const char* kDefaultSreemLayout = "kDefaultSreemLayout";
inline constexpr const char* kPTZSpeed = "PTZSpeed";
inline constexpr const char* kPTZData = "PTZData";
// The home web page of the toolbar's home item; empty opens nothing.
inline constexpr const char* kHomePageAddress = "kHomePageAddress";

class ConfigParamTool {
public:
    // The edition name ("bundle name"): set once at start-up from the program's
    // file name. Setting it again (tests) also drops the cached settings store.
    static void setAppName(const QString& name);

    static QVariantMap infoDictionary();
    static QVariant valueOfInfoWithKey(const QString& key);
    static QString appName();
    static QString version();
    static int playerType();

    static bool isShowTitle();
    static void setShowTitle(bool show);
    static int maxSecondRecord();
    static void setMaxSecondRecord(int seconds);
    static int priority();
    static void setPriority(int priority);

    // The edition's store: <XDG config>/<edition>/<edition>.conf.
    static std::shared_ptr<host::Settings> settings();

    // Hands the protocol settings (look-up host and port) from the store to the
    // protocol classes; absent keys give their defaults.
    static void applyProtocolSettings();
};
