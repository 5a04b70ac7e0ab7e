#pragma once
// A private home for every test (data, config and Downloads folders in a fresh
// temporary directory, never the real home) and a bridge to python3 plistlib,
// the reference reader and writer of property lists.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/kit/Slowdown.h"
#include <sys/stat.h>
#include <sys/wait.h>

#include "app/ConfigParamTool.h"
#include "app/NewDeviceManager.h"
#include "app/QVAlarmManager.h"
#include "app/UserManager.h"
#include "host/NotificationCenter.h"

namespace apptest {

// Points HOME and the XDG folders into a temporary directory and starts the
// edition with no stored state.
class TempHome {
public:
    explicit TempHome(const QString& edition = "vZavikSuper") {
        EXPECT_TRUE(_dir.isValid());
        setenv("HOME", qPrintable(_dir.path()), 1);
        setenv("XDG_DATA_HOME", qPrintable(_dir.path() + "/data"), 1);
        setenv("XDG_CONFIG_HOME", qPrintable(_dir.path() + "/config"), 1);
        unsetenv("XDG_DOWNLOAD_DIR");
        use(edition);
    }
    ~TempHome() {
        UserManager::resetDefaultUserManager();
        NewDeviceManager::resetShared();
        QVAlarmManager::resetShareManager();
        ConfigParamTool::setAppName("");
    }
    // Switches to an edition (a "restart": stores and managers are read anew).
    void use(const QString& edition) {
        UserManager::resetDefaultUserManager();
        NewDeviceManager::resetShared();
        QVAlarmManager::resetShareManager();
        ConfigParamTool::setAppName(edition);
    }
    QString path() const { return _dir.path(); }

private:
    QTemporaryDir _dir;
};

inline QString shellQuote(const QString& s) {
    QString q = s;
    q.replace("'", "'\\''");
    return "'" + q + "'";
}

struct Run {
    int status = -1;
    std::string out;
};

// Runs a shell command, collecting its standard output.
inline Run runCommand(const QString& command) {
    Run r;
    FILE* p = popen(command.toLocal8Bit().constData(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Runs a python3 script with plistlib imported; the arguments land in sys.argv[1:].
// The script's standard output comes back; a failing script fails the test.
inline std::string python(const QString& script, const QStringList& args = {}) {
    QTemporaryDir dir;
    const QString file = dir.path() + "/script.py";
    QFile f(file);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("import plistlib, sys, json, datetime\n");
    f.write(script.toUtf8());
    f.close();
    QString cmd = "python3 " + shellQuote(file);
    for (const QString& a : args) cmd += " " + shellQuote(a);
    const Run r = runCommand(cmd + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
}

inline mode_t modeOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

inline QString fixture(const char* name) { return QString(VOR_APP_FIXTURES) + "/" + name; }

// Counts the notifications of that name posted while it lives, and keeps the
// last one's object.
struct Counter {
    explicit Counter(const char* name)
        : token(host::NotificationCenter::defaultCenter().addObserver(name, [this](const host::Notification& n) {
              ++count;
              last = n.object;
          })) {}
    ~Counter() { host::NotificationCenter::defaultCenter().removeObserver(token); }
    host::NotificationCenter::Token token;
    int count = 0;
    QVariant last;
};

}  // namespace apptest
