/*
 * Keeps the local login switch and user list in one map that mirrors a property-list file, and
 * checks passwords by hash. The constructor loads the map or creates a default one; after that,
 * methods read and change it in memory. The public methods take _mutex themselves, while
 * savedLocked expects it to be held already. Changing the switch or migrating a clear password
 * writes the file at once, but addUser and deleteUser change memory only, so their caller must
 * call saved() to keep the result.
 */
#include "UserManager.h"

#include <cstdio>
#include <memory>

#include "app/FilePathManager.h"
#include "app/PasswordHash.h"
#include "host/PropertyList.h"
#include "base/Log.h"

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
    // Destroys the manager, so a reference obtained from defaultUserManager must not be used after
    // this.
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

// Call with _mutex held. On failure the error is logged and the map in memory stays as it is, so a
// later save can still write it.
bool UserManager::savedLocked() {
    QString error;
    if (host::writePropertyListFile(_path, _userManagerData, 0600, 0700, &error)) return true;
    VOR_LOG_ERROR("user file: %s", qPrintable(error));
    return false;
}

bool UserManager::loginUserCheck() const {
    std::lock_guard lock(_mutex);
    // A missing key gives an invalid QVariant, which converts to 0, so the check counts as off.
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

namespace {

constexpr char kItem[] = "kLoginUserItem";
constexpr char kName[] = "kLoginUserName";
constexpr char kPassword[] = "kLoginPassword";
constexpr char kHash[] = "kLoginPasswordHash";

// Whether a stored user's password is this text: by its hash, or by a legacy clear value.
bool matches(const QVariantMap& stored, const QString& text, bool* legacy) {
    *legacy = false;
    // A stored hash decides alone: when both keys are present the clear value is not looked at and
    // legacy stays false.
    if (stored.contains(kHash)) return password::verifyHash(text, stored.value(kHash).toString());
    if (!stored.contains(kPassword)) return false;
    *legacy = true;
    return stored.value(kPassword).toString() == text;
}

}  // namespace

bool UserManager::addUser(const QVariantMap& user) {
    QVariantMap stored = user;
    if (stored.contains(kPassword)) {
        // Hashed outside the lock: it takes a while.
        stored.insert(kHash, password::makeHash(stored.value(kPassword).toString()));
        stored.remove(kPassword);
    }
    std::lock_guard lock(_mutex);
    // Replaces the whole list, so users registered before are dropped.
    _userManagerData.insert(kItem, QVariantList{stored});
    return true;
}

bool UserManager::deleteUser(const QVariantMap& user) {
    // Runs before the lock is taken, because userCount and checkUser lock _mutex themselves and
    // std::mutex cannot be locked twice by one thread.
    if (userCount() == 0 || !checkUser(user)) return false;
    const QString text = user.value(kPassword).toString();
    std::lock_guard lock(_mutex);
    // Read again rather than kept from before the check, since checkUser may just have replaced a
    // clear password by its hash.
    QVariantList users = _userManagerData.value(kItem).toList();
    bool legacy = false;
    users.removeIf([&](const QVariant& u) {
        const QVariantMap m = u.toMap();
        return m.value(kName) == user.value(kName) && matches(m, text, &legacy);
    });
    _userManagerData.insert(kItem, users);
    return true;
}

bool UserManager::checkUser(const QVariantMap& user) {
    const QString text = user.value(kPassword).toString();
    // Works on a copy of the list, so the slow hash checks run without holding the lock.
    const QVariantList users = allUser();
    for (int i = 0; i < users.size(); ++i) {
        bool legacy = false;
        if (!matches(users[i].toMap(), text, &legacy)) continue;
        if (legacy) {
            QVariantMap migrated = users[i].toMap();
            migrated.remove(kPassword);
            migrated.insert(kHash, password::makeHash(text));
            std::lock_guard lock(_mutex);
            QVariantList now = _userManagerData.value(kItem).toList();
            // The list may have become shorter since the copy was taken, so the index is tested
            // again before it is used.
            if (i < now.size()) {
                now[i] = migrated;
                _userManagerData.insert(kItem, now);
                savedLocked();
            }
        }
        return true;
    }
    return false;
}
