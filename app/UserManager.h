#pragma once
// The local application password file "Config/user.data": an XML property list
// {"kLoginUserCheck": 0 or 1, "kLoginUserItem": [user dictionaries]}. A user
// dictionary holds "kLoginUserName" and "kLoginPasswordHash" (a salted PBKDF2
// hash, PasswordHash.h); the password itself is never stored. A legacy
// "kLoginPassword" in clear is still accepted and replaced by its hash the first
// time it unlocks. The file is 0600 in a 0700 "Config".
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <mutex>

class UserManager {
public:
    // The shared manager of <application folder>/Config/user.data; the first
    // use reads the file.
    static UserManager& defaultUserManager();
    // Drops the shared manager, so the next use reads the file again (tests).
    static void resetDefaultUserManager();

    // Reads the file; when that fails (no file, or not a dictionary) starts
    // with {"kLoginUserCheck": 0} and writes it at once.
    explicit UserManager(const QString& filePath);

    QString filePath() const { return _path; }
    QVariantMap userManagerData() const;

    // Writes the data whole and atomically ("Config" made 0700, the file 0600).
    bool saved();

    bool loginUserCheck() const;
    // Stores the switch as 0 or 1 and saves.
    void setLoginUserCheck(bool on);

    // The user list becomes this one user (not saved). A "kLoginPassword" in the
    // dictionary is stored as its hash, never as given.
    bool addUser(const QVariantMap& user);
    // False when no user is registered or the dictionary's password matches none;
    // otherwise removes the users of that name whose password it matches (not saved).
    bool deleteUser(const QVariantMap& user);
    // Whether the dictionary's "kLoginPassword" is the password of some
    // registered user (the name is not compared). A legacy clear password that
    // matches is replaced by its hash and the file saved.
    bool checkUser(const QVariantMap& user);

    // The registered users (as stored: names and hashes), or none.
    QVariantList allUser() const;
    int userCount() const;

private:
    bool savedLocked();

    QString _path;
    mutable std::mutex _mutex;
    QVariantMap _userManagerData;
};
