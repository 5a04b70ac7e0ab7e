// "Config/user.data" through the user manager as start-up reads it: any file
// gives a manager (a broken one is replaced by a fresh file, protection off),
// never a crash.
#include <QByteArray>
#include <QFile>

#include "FuzzCheck.h"
#include "Scratch.h"
#include "app/UserManager.h"
#include "host/PropertyList.h"

namespace {

const QString& filePath() {
    // Memory-backed when there is one: every broken input is rewritten.
    static const fuzzkit::Scratch scratch("user");
    static const QString path = QString::fromStdString(scratch.path() + "/user.data");
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString& path = filePath();
    {
        QFile f(path);
        VOR_FUZZ_CHECK(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        VOR_FUZZ_CHECK(f.write(reinterpret_cast<const char*>(data), qint64(size)) == qint64(size));
    }
    const bool readable = [&] {
        const auto v = host::readPropertyListFile(path);
        return v && v->typeId() == QMetaType::QVariantMap;
    }();
    UserManager manager(path);
    const bool on = manager.loginUserCheck();
    const int users = manager.userCount();
    VOR_FUZZ_CHECK(users >= 0 && users == manager.allUser().size());
    if (!readable) {
        // Replaced by {"kLoginUserCheck": 0}.
        VOR_FUZZ_CHECK(!on && users == 0);
        const auto fresh = host::readPropertyListFile(path);
        VOR_FUZZ_CHECK(fresh && fresh->toMap() == QVariantMap({{"kLoginUserCheck", qint64(0)}}));
    }
    return 0;
}
