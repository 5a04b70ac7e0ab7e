/*
 * Turns a password into a text of the form scheme$iterations$salt$key and checks passwords against
 * such texts. makeHash draws a new salt and derives the key with pbkdf2Sha256; verifyHash repeats
 * the derivation with the count, salt and key length read from the text. Hashes stored with
 * another count within the limits therefore still verify after kIterations changes.
 */
#include "PasswordHash.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QStringList>

namespace password {
namespace {

constexpr char kScheme[] = "pbkdf2_sha256";
// Stored counts outside this range are not ours (and would stall an unlock).
constexpr int kMinIterations = 1000;
constexpr int kMaxIterations = 10000000;
// The block size of SHA-256 in bytes, to which HMAC pads its key.
constexpr int kBlock = 64;

// HMAC-SHA256 with the key's padded blocks prepared once.
class Hmac {
public:
    explicit Hmac(QByteArray key) {
        // A key longer than a block is replaced by its 32-byte digest; the resize then fills up
        // with zeros.
        if (key.size() > kBlock) key = QCryptographicHash::hash(key, QCryptographicHash::Sha256);
        key.resize(kBlock, '\0');
        _inner = key;
        _outer = key;
        for (int i = 0; i < kBlock; ++i) {
            _inner[i] = char(_inner[i] ^ 0x36);
            _outer[i] = char(_outer[i] ^ 0x5c);
        }
    }
    // Each call resets and reuses _h, so one object must not be used by two threads at once.
    QByteArray operator()(const QByteArray& message) {
        _h.reset();
        _h.addData(_inner);
        _h.addData(message);
        const QByteArray inner = _h.result();
        _h.reset();
        _h.addData(_outer);
        _h.addData(inner);
        return _h.result();
    }

private:
    QByteArray _inner, _outer;
    QCryptographicHash _h{QCryptographicHash::Sha256};
};

bool sameBytes(const QByteArray& a, const QByteArray& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Collects the differences of all bytes without stopping early, so the time does not show
    // where the first one is.
    for (qsizetype i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

QByteArray pbkdf2Sha256(const QByteArray& password, const QByteArray& salt, int iterations, int keyBytes) {
    Hmac hmac(password);
    QByteArray out;
    // Blocks count from 1 and add 32 bytes each: for 40 key bytes two blocks give 64, cut to 40 at
    // the end.
    for (quint32 block = 1; out.size() < keyBytes; ++block) {
        QByteArray msg = salt;
        msg.append(char(block >> 24)).append(char(block >> 16)).append(char(block >> 8)).append(char(block));
        QByteArray u = hmac(msg);
        QByteArray t = u;
        // The first HMAC above counts as one iteration, so 1000 iterations run this loop 999
        // times.
        for (int i = 1; i < iterations; ++i) {
            u = hmac(u);
            for (int k = 0; k < t.size(); ++k) t[k] = char(t[k] ^ u[k]);
        }
        out.append(t);
    }
    return out.left(keyBytes);
}

QString makeHash(const QString& pw) {
    QByteArray salt(kSaltBytes, '\0');
    // Fills whole 32-bit words, so kSaltBytes must be a multiple of 4.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(salt.data()), kSaltBytes / 4);
    const QByteArray key = pbkdf2Sha256(pw.toUtf8(), salt, kIterations, kKeyBytes);
    // Base64 text contains no "$", so verifyHash can split the result into exactly four parts.
    return QStringLiteral("%1$%2$%3$%4")
        .arg(QLatin1String(kScheme))
        .arg(kIterations)
        .arg(QString::fromLatin1(salt.toBase64()), QString::fromLatin1(key.toBase64()));
}

bool verifyHash(const QString& pw, const QString& hash) {
    const QStringList parts = hash.split(QLatin1Char('$'));
    if (parts.size() != 4 || parts[0] != QLatin1String(kScheme)) return false;
    bool ok = false;
    const int iterations = parts[1].toInt(&ok);
    if (!ok || iterations < kMinIterations || iterations > kMaxIterations) return false;
    const auto salt = QByteArray::fromBase64Encoding(parts[2].toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    const auto key = QByteArray::fromBase64Encoding(parts[3].toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // An empty key must be refused: the derivation would return zero bytes too, and any password
    // would match.
    if (!salt || !key || key.decoded.isEmpty() || key.decoded.size() > 64) return false;
    return sameBytes(pbkdf2Sha256(pw.toUtf8(), salt.decoded, iterations, int(key.decoded.size())), key.decoded);
}

}  // namespace password
