// The local password store: PBKDF2 against python3 hashlib, the user file as
// plistlib reads it (a hash, never the password), unlocking, legacy migration
// and the file's mode.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "AppTestSupport.h"
#include "app/FilePathManager.h"
#include "app/PasswordHash.h"
#include "app/UserManager.h"
#include "host/PropertyList.h"

namespace {

// One published vector comes first, then a batch against hashlib. The vector's 64 bytes span two
// SHA-256 blocks, so joining blocks is checked too.
TEST(PasswordHash, Pbkdf2MatchesHashlib) {
    // RFC 7914, section 11.
    EXPECT_EQ(password::pbkdf2Sha256("passwd", "salt", 1, 64).toHex(),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
              "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    // The edge cases are an empty password, a salt of unprintable bytes, a password longer than
    // HMAC's 64-byte block (HMAC hashes such a key first), and text outside ASCII, taken as its
    // UTF-8 bytes.
    const std::pair<QByteArray, QByteArray> cases[] = {
        {"", "s"}, {"secret", QByteArray(16, '\x01')}, {QByteArray(100, 'k'), "a long enough salt"}, {"口令", "盐"}};
    // Base64 carries arbitrary bytes, and the empty password, through the command line unchanged.
    // The script pairs the arguments up again as password, salt, password, salt.
    QStringList args;
    std::string ours;
    for (const auto& [pw, salt] : cases) {
        args << QString::fromLatin1(pw.toBase64()) << QString::fromLatin1(salt.toBase64());
        // 40 bytes is one whole 32-byte block and 8 bytes of the next, so cutting the last block
        // short is covered. The newline matches the one print adds.
        ours += password::pbkdf2Sha256(pw, salt, 1000, 40).toHex().toStdString() + "\n";
    }
    EXPECT_EQ(ours, apptest::python("import hashlib, base64\n"
                                    "a = [base64.b64decode(x) for x in sys.argv[1:]]\n"
                                    "for p, s in zip(a[::2], a[1::2]):\n"
                                    "    print(hashlib.pbkdf2_hmac('sha256', p, s, 1000, 40).hex())\n",
                                    args));
}

TEST(PasswordHash, SaltedAndChecked) {
    const QString a = password::makeHash("1234"), b = password::makeHash("1234");
    EXPECT_NE(a, b);  // fresh salt each time
    EXPECT_TRUE(a.startsWith(QString("pbkdf2_sha256$%1$").arg(password::kIterations)));
    EXPECT_TRUE(password::verifyHash("1234", a));
    EXPECT_TRUE(password::verifyHash("1234", b));
    EXPECT_FALSE(password::verifyHash("12345", a));
    EXPECT_FALSE(password::verifyHash("", a));
    // The first two lack fields; the others have all four, with an odd iteration count, another
    // scheme, a salt that is not Base64 or an empty key. The empty key matters most: a derived key
    // of zero length would equal it, so any password would match.
    for (const char* bad : {"", "1234", "pbkdf2_sha256$10$c2FsdA==$AAAA", "pbkdf2_sha256$1000000000$c2FsdA==$AAAA",
                            "md5$1000$c2FsdA==$AAAA", "pbkdf2_sha256$1000$***$AAAA", "pbkdf2_sha256$1000$c2FsdA==$"})
        EXPECT_FALSE(password::verifyHash("1234", bad)) << bad;
    // The stored text is the one hashlib derives from its salt and count.
    const QStringList parts = a.split('$');
    // The fields are scheme, count, salt and key, so the salt is parts[2] and the count parts[1].
    // With no length given, hashlib derives 32 bytes, which fixes the length of the stored key as
    // well.
    const std::string ref = apptest::python(
        "import hashlib, base64\n"
        "print(base64.b64encode(hashlib.pbkdf2_hmac('sha256', b'1234', base64.b64decode(sys.argv[1]), int(sys.argv[2]))).decode())\n",
        {parts[2], parts[1]});
    EXPECT_EQ(parts[3].toStdString() + "\n", ref);
}

class PasswordStore : public ::testing::Test {
protected:
    // Fetched anew on each call instead of held as a reference, because the tests reset the
    // default manager halfway through.
    UserManager& users() { return UserManager::defaultUserManager(); }
    QString file() { return FilePathManager::userFilePath(); }
    apptest::TempHome home;
};

// Nothing here saves explicitly: asking the manager is enough for the file to exist, holding only
// the switch and no user list.
TEST_F(PasswordStore, FirstStartWritesAnEmptyStoreSwitchedOff) {
    EXPECT_FALSE(users().loginUserCheck());
    EXPECT_EQ(users().userCount(), 0);
    // With no user registered, even an empty password does not unlock.
    EXPECT_FALSE(users().checkUser({{"kLoginPassword", ""}}));
    EXPECT_EQ(apptest::python("print(plistlib.load(open(sys.argv[1], 'rb')))\n", {file()}), "{'kLoginUserCheck': 0}\n");
    EXPECT_EQ(apptest::modeOf(file()), 0600u);
    EXPECT_EQ(apptest::modeOf(QFileInfo(file()).absolutePath()), 0700u);
}

TEST_F(PasswordStore, RegisteredPasswordIsStoredAsAHashAndUnlocks) {
    users().addUser({{"kLoginPassword", "s3cret"}, {"kLoginUserName", "admin"}});
    users().setLoginUserCheck(true);
    // Any name: only the password counts.
    EXPECT_TRUE(users().checkUser({{"kLoginPassword", "s3cret"}}));
    EXPECT_TRUE(users().checkUser({{"kLoginPassword", "s3cret"}, {"kLoginUserName", "guest"}}));
    // The trailing space counts: passwords are compared as typed, not trimmed.
    EXPECT_FALSE(users().checkUser({{"kLoginPassword", "s3cret "}}));
    EXPECT_FALSE(users().checkUser({}));

    // After a restart, from the file; plistlib finds no clear text in it.
    UserManager::resetDefaultUserManager();
    // The reset dropped the manager, so this answer and the next come from what was saved to the
    // file.
    EXPECT_TRUE(users().loginUserCheck());
    EXPECT_TRUE(users().checkUser({{"kLoginPassword", "s3cret"}}));
    // The one-element unpacking fails unless there is exactly one user, and the sorted key list
    // leaves no room for a clear password entry. The name is printed last, so "admin" comes out
    // only if each assertion before it held.
    const std::string out = apptest::python(R"(
import hashlib, base64
d = plistlib.load(open(sys.argv[1], 'rb'))
assert b's3cret' not in open(sys.argv[1], 'rb').read()
assert d['kLoginUserCheck'] == 1
(u,) = d['kLoginUserItem']
assert sorted(u) == ['kLoginPasswordHash', 'kLoginUserName'], u
scheme, n, salt, key = u['kLoginPasswordHash'].split('$')
assert hashlib.pbkdf2_hmac('sha256', b's3cret', base64.b64decode(salt), int(n)) == base64.b64decode(key)
print(u['kLoginUserName'])
)",
                                            {file()});
    EXPECT_EQ(out, "admin\n");
    EXPECT_EQ(apptest::modeOf(file()), 0600u);

    // Registering again replaces the one user.
    users().addUser({{"kLoginPassword", "other"}, {"kLoginUserName", "admin"}});
    EXPECT_EQ(users().userCount(), 1);
    EXPECT_FALSE(users().checkUser({{"kLoginPassword", "s3cret"}}));
    EXPECT_TRUE(users().checkUser({{"kLoginPassword", "other"}}));
    // Deleting needs the password.
    EXPECT_FALSE(users().deleteUser({{"kLoginUserName", "admin"}, {"kLoginPassword", "s3cret"}}));
    EXPECT_TRUE(users().deleteUser({{"kLoginUserName", "admin"}, {"kLoginPassword", "other"}}));
    EXPECT_EQ(users().userCount(), 0);
    // The same name and password that just worked now fail, as there is no user left to delete.
    EXPECT_FALSE(users().deleteUser({{"kLoginUserName", "admin"}, {"kLoginPassword", "other"}}));
}

TEST_F(PasswordStore, LegacyClearPasswordIsMigratedOnItsFirstUnlock) {
    // The old file has to be in place before the first users() call of this test, and python's
    // open does not create missing folders.
    QDir().mkpath(QFileInfo(file()).absolutePath());
    apptest::python("plistlib.dump({'kLoginUserCheck': 1, 'kLoginUserItem': [{'kLoginUserName': 'admin', "
                    "'kLoginPassword': 'old1'}]}, open(sys.argv[1], 'wb'))\n",
                    {file()});
    EXPECT_TRUE(users().loginUserCheck());
    // A wrong password changes nothing.
    EXPECT_FALSE(users().checkUser({{"kLoginPassword", "old2"}}));
    // The clear entry must survive a failed attempt, since it is still the only thing the right
    // password can be checked against.
    EXPECT_EQ(users().allUser().first().toMap().value("kLoginPassword"), QVariant("old1"));
    EXPECT_TRUE(users().checkUser({{"kLoginPassword", "old1"}}));
    const QVariantMap user = users().allUser().first().toMap();
    EXPECT_FALSE(user.contains("kLoginPassword"));
    EXPECT_TRUE(password::verifyHash("old1", user.value("kLoginPasswordHash").toString()));
    // Written at once, 0600, without the clear text.
    const auto stored = host::readPropertyListFile(file());
    ASSERT_TRUE(stored);
    // The saved user must equal the one in memory, so the clear entry is gone from both and the
    // hash is the same.
    EXPECT_EQ(stored->toMap().value("kLoginUserItem").toList().first().toMap(), user);
    // Python's open did not ask for this mode when it made the file, so it is the migration's own
    // write that has to set it.
    EXPECT_EQ(apptest::modeOf(file()), 0600u);
    UserManager::resetDefaultUserManager();
    // After the reset only the saved hash is left to check against, so the old password must
    // unlock through it.
    EXPECT_TRUE(users().checkUser({{"kLoginPassword", "old1"}}));
}

}  // namespace
