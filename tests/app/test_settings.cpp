// Stored settings (absent apart from 0), their file, the application's paths
// and the default media folders.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <sys/statvfs.h>

#include "AppTestSupport.h"
#include "app/Categories.h"
#include "app/ConfigParamTool.h"
#include "app/FilePathManager.h"

namespace {

TEST(Settings, MaxRecordAbsentZeroAndStored) {
    struct Case {
        const char* stored;  // null: absent
        int expected;
    };
    // The default of 900 stands in only for an absent key. A stored 0 stays 0, and text that is no
    // number also reads as 0, not as 900.
    const Case cases[] = {{nullptr, 900}, {"0", 0}, {"900", 900}, {"60", 60}, {"not a number", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(absent)");
        // A new home for each case, so that the absent case does not find the value of another.
        apptest::TempHome home;
        if (c.stored) ConfigParamTool::settings()->setText(kMaxMinRecord, c.stored);
        // Acts as a restart: the settings are opened again, so the value comes from the file and
        // not from memory.
        home.use("vZavikSuper");
        EXPECT_EQ(ConfigParamTool::maxSecondRecord(), c.expected);
    }
}

TEST(Settings, WritesReachTheFileAtOnceAndSurviveARestart) {
    apptest::TempHome home;
    EXPECT_FALSE(ConfigParamTool::isShowTitle());
    EXPECT_EQ(ConfigParamTool::priority(), 0);
    const QString file = ConfigParamTool::settings()->fileName();
    EXPECT_EQ(file, home.path() + "/config/vZavikSuper/vZavikSuper.conf");

    ConfigParamTool::setShowTitle(true);
    ConfigParamTool::setMaxSecondRecord(0);
    ConfigParamTool::setPriority(1);
    // On disk before any restart or exit.
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    EXPECT_TRUE(text.contains("kShowTittle=1")) << text.constData();
    EXPECT_TRUE(text.contains("kMaxMinRecord=0")) << text.constData();
    EXPECT_TRUE(text.contains("kPriorityType=1")) << text.constData();

    home.use("vZavikSuper");
    EXPECT_TRUE(ConfigParamTool::isShowTitle());
    EXPECT_EQ(ConfigParamTool::maxSecondRecord(), 0);
    EXPECT_EQ(ConfigParamTool::priority(), 1);
    // Switching off is checked after another restart, because the stored 1 must really be
    // replaced.
    ConfigParamTool::setShowTitle(false);
    home.use("vZavikSuper");
    EXPECT_FALSE(ConfigParamTool::isShowTitle());
    // Another edition keeps its own store.
    home.use("KEST");
    // The other store holds 0 for this key, so 900 proves that nothing leaks between editions.
    EXPECT_EQ(ConfigParamTool::maxSecondRecord(), 900);
}

TEST(Settings, TypedReadsKeepAbsentApart) {
    apptest::TempHome home;
    auto s = ConfigParamTool::settings();
    EXPECT_FALSE(s->integer("k").has_value());
    EXPECT_FALSE(s->text("k").has_value());
    EXPECT_FALSE(s->data("b").has_value());
    s->setText("k", "");
    // The length is given because the data starts with a zero byte. Without it the array would end
    // there and be empty.
    s->setData("b", QByteArray("\x00\x01\xff", 3));
    home.use("vZavikSuper");
    s = ConfigParamTool::settings();
    // An empty text is a stored value and differs from an absent key. Only remove() makes the key
    // absent again.
    EXPECT_EQ(s->text("k"), QString(""));
    EXPECT_EQ(s->data("b"), QByteArray("\x00\x01\xff", 3));
    s->remove("k");
    EXPECT_FALSE(s->text("k").has_value());
}

TEST(Paths, ApplicationFilesUnderTheEditionsDataFolder) {
    apptest::TempHome home("Pellor");
    const QString app = home.path() + "/data/Pellor";
    EXPECT_EQ(FilePathManager::appHomeDirectory(), app);
    EXPECT_EQ(FilePathManager::deviceFilePath(), app + "/Config/Device.data");
    EXPECT_EQ(FilePathManager::userFilePath(), app + "/Config/user.data");
    EXPECT_EQ(FilePathManager::alarmFilePath(), app + "/Config/Alarm.data");
    // Naming them makes nothing.
    EXPECT_FALSE(QFileInfo::exists(app));
}

TEST(Paths, DefaultMediaFolders) {
    // Pointers to the getter and setter let both folders go through the same checks. The key is
    // there to look into the store directly.
    struct Case {
        QString (*path)();
        void (*save)(const QString&);
        const char* key;
        const char* leaf;
    };
    const Case cases[] = {
        {&FilePathManager::imageFolderPath, &FilePathManager::saveImageFolderPath, kImagePath, "Image"},
        {&FilePathManager::videoFolderPath, &FilePathManager::saveVideoFolderPath, kRecordPath, "Record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leaf);
        apptest::TempHome home("KEST");
        const QString expected = home.path() + "/Downloads/KEST/" + c.leaf;
        // Nothing may exist beforehand, or the folder found below would not prove that the getter
        // made it.
        ASSERT_FALSE(QFileInfo::exists(home.path() + "/Downloads"));
        // The first call makes the folder with its parents ...
        EXPECT_EQ(c.path(), expected);
        EXPECT_TRUE(QFileInfo(expected).isDir());
        // ... a second finds it; the default is never stored.
        EXPECT_EQ(c.path(), expected);
        // Because the default is not stored, it is worked out anew on each call and does not
        // freeze into a fixed path.
        EXPECT_FALSE(ConfigParamTool::settings()->contains(c.key));

        // A stored folder comes back as it is, even when it is gone, and is not made.
        const QString gone = home.path() + "/elsewhere/" + c.leaf;
        c.save(gone);
        home.use("KEST");
        EXPECT_EQ(c.path(), gone);
        EXPECT_FALSE(QFileInfo::exists(gone));
    }
}

TEST(Paths, ExtensionRemovalAndFolderMaker) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Only the last extension goes, and only from the last part of the path: the dot in "/a.d/x"
    // belongs to a folder and stays, "x.tar.gz" loses just ".gz". A name that starts with its only
    // dot has no extension.
    const Case cases[] = {{"/a/b/x.mp4", "/a/b/x"}, {"/a/b/x", "/a/b/x"},        {"/a.d/x", "/a.d/x"},
                          {"/a/x.tar.gz", "/a/x.tar"}, {"/a/.hidden", "/a/.hidden"}, {"x.jpeg", "x"}};
    for (const Case& c : cases)
        EXPECT_EQ(FilePathManager::folderPathWithNoExtension(c.in), QString(c.out)) << c.in;

    apptest::TempHome home;
    // Takes the path of a file and makes a folder of that name without the extension, with any
    // parents that are missing. The dots in the address folder must survive this.
    createFolder(home.path() + "/rec/192.168.1.2/1/x.mp4");
    EXPECT_TRUE(QFileInfo(home.path() + "/rec/192.168.1.2/1/x").isDir());
    EXPECT_FALSE(QFileInfo::exists(home.path() + "/rec/192.168.1.2/1/x.mp4"));
    // Something already there is left alone.
    QFile existing(home.path() + "/plain");
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.close();
    // Without the extension this is the path of the file made above, which must neither be
    // replaced nor turned into a folder.
    createFolder(home.path() + "/plain.mp4");
    EXPECT_TRUE(QFileInfo(home.path() + "/plain").isFile());
}

TEST(Paths, VolumeSizesOfTheRecordFolder) {
    apptest::TempHome home;
    struct statvfs st {};
    // statvfs needs an existing path. Asking for the record folder first creates it.
    ASSERT_EQ(statvfs(qPrintable(FilePathManager::videoFolderPath()), &st), 0);
    // Blocks are counted in units of f_frsize. The cast comes before the multiplication, so the
    // product is computed in 64 bits.
    EXPECT_EQ(FFDeviceInfo::totalBytes(), std::uint64_t(st.f_blocks) * st.f_frsize);
    // Free space can change between two calls, so it is only held between limits, while the total
    // is compared exactly.
    EXPECT_GT(FFDeviceInfo::freeBytes(), 0u);
    EXPECT_LE(FFDeviceInfo::freeBytes(), FFDeviceInfo::totalBytes());
}

}  // namespace
