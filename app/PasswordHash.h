#pragma once
// The local application password is kept only as a salted PBKDF2-HMAC-SHA256
// hash, as one text: "pbkdf2_sha256$<iterations>$<salt, base64>$<key, base64>".
#include <QByteArray>
#include <QString>

namespace password {

inline constexpr int kIterations = 100000;
inline constexpr int kSaltBytes = 16;
inline constexpr int kKeyBytes = 32;

// PBKDF2 with HMAC-SHA256 (RFC 8018).
QByteArray pbkdf2Sha256(const QByteArray& password, const QByteArray& salt, int iterations, int keyBytes);

// A new hash text of the password with a fresh random salt.
QString makeHash(const QString& password);
// Whether the password matches a hash text; false for a malformed text.
bool verifyHash(const QString& password, const QString& hash);

}  // namespace password
