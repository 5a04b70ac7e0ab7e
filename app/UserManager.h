#pragma once
// The local application password file "Config/user.data": an XML property list
// {"kLoginUserCheck": 0 or 1, "kLoginUserItem": [user dictionaries]}. This is
// the part the start-up needs: whether protection is switched on.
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

    QVariantList allUser() const;
    int userCount() const;

private:
    bool savedLocked();

    QString _path;
    mutable std::mutex _mutex;
    QVariantMap _userManagerData;
};
