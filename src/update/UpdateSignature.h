#pragma once
// Ed25519 signatures of the published version file and program (libsodium). HTTPS only
// proves which server sent a file; the signature proves who made it.

#include "core/Settings.h"

#include <QByteArray>
#include <QString>

namespace korvelin {

inline constexpr qsizetype kPublicKeyBytes = 32;
inline constexpr qsizetype kSignatureBytes = 64;
// A detached signature file: 64 raw bytes or their base64 text; anything bigger is not one.
inline constexpr qint64 kSignatureFileMaxBytes = 1024;

// The raw 32-byte key from base64 text of either the raw key or the DER
// SubjectPublicKeyInfo that `openssl pkey -pubout` writes (the body of its PEM). Empty
// when the text is neither.
QByteArray parsePublicKey(const QString& base64);

// The raw 64-byte signature from base64 text (surrounding white space ignored). Empty,
// with `why` set, when it is not one.
QByteArray signatureFromBase64(const QByteArray& text, QString* why = nullptr);
// The same from a detached signature file, which may also hold the 64 raw bytes.
QByteArray signatureFromFile(const QByteArray& bytes, QString* why = nullptr);

// The key the build was configured with (base64, CMake KORVELIN_UPDATE_PUBLIC_KEY); empty
// when none.
QString builtInUpdatePublicKey();

struct UpdateKey {
    QByteArray key;  // raw, 32 bytes; empty when there is none
    QString problem; // why there is none
};
// data.ini "Update/PublicKey" when set, else the built-in key.
UpdateKey updatePublicKey(const UpdateSettings& settings);

// Whether `signature` (raw) is `key`'s (raw) signature of exactly `data`.
bool signatureMatches(const QByteArray& data, const QByteArray& signature, const QByteArray& key);

// What the version file's detached signature covers: the address it is fetched from, exactly
// as [Update] VersionUrl gives it, one "\n", then the file's bytes. A file signed for another
// address, or signed over its bytes alone (as before), cannot be replayed at this one.
QByteArray signedVersionText(const QString& address, const QByteArray& file);

// Checks the whole file at `path` against `signature` without reading it into memory.
// Empty when it matches, else why not.
QString fileSignatureProblem(const QString& path, const QByteArray& signature,
                             const QByteArray& key);

// Where the detached signature of the file at `url` is published: ".sig" appended to its
// path, before a query ("https://h/v.ini?x=1" -> "https://h/v.ini.sig?x=1").
QString signatureAddress(const QString& url);

} // namespace korvelin
