#include "UserManager.h"

#include <cstdio>
#include <memory>

#include "app/FilePathManager.h"
#include "host/PropertyList.h"
#include "VORudero/AllStreamParser/Log.h"

namespace {

std::mutex g_sharedMutex;
std::unique_ptr<UserManager> g_shared;

}  // namespace

UserManager& UserManager::defaultUserManager() {
    std::lock_guard lock(g_sharedMutex);
    if (!g_shared) g_shared = std::make_unique<UserManager>(FilePathManager::userFilePath());
    return *g_shared;
}

void UserManager::resetDefaultUserManager() {
    std::lock_guard lock(g_sharedMutex);
    g_shared.reset();
}

UserManager::UserManager(const QString& filePath) : _path(filePath) {
    const auto read = host::readPropertyListFile(_path);
    if (read && read->typeId() == QMetaType::QVariantMap) {
        _userManagerData = read->toMap();
        return;
    }
    std::lock_guard lock(_mutex);
    _userManagerData = {{"kLoginUserCheck", 0}};
    savedLocked();
}

QVariantMap UserManager::userManagerData() const {
    std::lock_guard lock(_mutex);
    return _userManagerData;
}

bool UserManager::saved() {
    std::lock_guard lock(_mutex);
    return savedLocked();
}

bool UserManager::savedLocked() {
    QString error;
    if (host::writePropertyListFile(_path, _userManagerData, 0600, 0700, &error)) return true;
    VOR_LOG_ERROR("user file: %s", qPrintable(error));
    return false;
}

bool UserManager::loginUserCheck() const {
    std::lock_guard lock(_mutex);
    return _userManagerData.value("kLoginUserCheck").toLongLong() != 0;
}

void UserManager::setLoginUserCheck(bool on) {
    std::lock_guard lock(_mutex);
    _userManagerData.insert("kLoginUserCheck", on ? 1 : 0);
    savedLocked();
}

QVariantList UserManager::allUser() const {
    std::lock_guard lock(_mutex);
    return _userManagerData.value("kLoginUserItem").toList();
}

int UserManager::userCount() const { return int(allUser().size()); }
