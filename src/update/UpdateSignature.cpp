/*
 * Turns key and signature texts into raw bytes of a fixed length and checks Ed25519 signatures
 * over bytes in memory or over a mapped file. The parsers answer a text they cannot use with an
 * empty array, and matches() refuses arrays of the wrong length, so a failed parse that is passed
 * on still cannot verify. For a version file, signedVersionText gives the bytes to hand to
 * signatureMatches; a file on disk goes by its path to fileSignatureProblem.
 */
#include "update/UpdateSignature.h"

#include "core/Settings.h"

#include <QFile>
#include <sodium.h>

#ifndef KORVELIN_UPDATE_PUBLIC_KEY
#define KORVELIN_UPDATE_PUBLIC_KEY ""
#endif

// The header gives both lengths as plain numbers. matches() hands libsodium bare pointers, from
// which it reads as many bytes as its own constants say, so a difference has to stop the build.
static_assert(crypto_sign_PUBLICKEYBYTES == korvelin::kPublicKeyBytes);
static_assert(crypto_sign_BYTES == korvelin::kSignatureBytes);

namespace korvelin {

namespace {

// What precedes the raw key in the DER SubjectPublicKeyInfo of an Ed25519 key.
const QByteArray kSpkiPrefix = QByteArray::fromHex("302a300506032b6570032100");

QByteArray strictBase64(const QByteArray& text) {
    // Without the abort option Qt skips characters outside the alphabet, and damaged text could
    // still decode to something. A line break inside the text is an error too; the callers trim
    // only the ends.
    const auto decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? decoded.decoded : QByteArray();
}

} // namespace

QByteArray parsePublicKey(const QString& base64) {
    const QByteArray raw = strictBase64(base64.trimmed().toLatin1());
    if (raw.size() == kPublicKeyBytes)
        return raw;
    // The DER form is 12 + 32 = 44 bytes. The prefix is compared as well as the length, so 44
    // bytes of anything else are not cut down to their last 32 and taken for a key.
    if (raw.size() == kSpkiPrefix.size() + kPublicKeyBytes && raw.startsWith(kSpkiPrefix))
        return raw.mid(kSpkiPrefix.size());
    return {};
}

QByteArray signatureFromBase64(const QByteArray& text, QString* why) {
    const QByteArray raw = strictBase64(text.trimmed());
    if (raw.size() == kSignatureBytes)
        return raw;
    if (why)
        *why = text.trimmed().isEmpty() ? QStringLiteral("the signature is empty")
                                        : QStringLiteral("the signature is not 64 bytes in base64");
    return {};
}

QByteArray signatureFromFile(const QByteArray& bytes, QString* why) {
    // Tested before any trimming: a raw signature may begin or end with a byte such as 0x0a, which
    // trimming would remove. The base64 text of 64 bytes has 88 characters, so the length tells
    // the two forms apart.
    if (bytes.size() == kSignatureBytes)
        return bytes;
    const QByteArray raw = signatureFromBase64(bytes, why);
    // signatureFromBase64 speaks of base64 only, so its reason is replaced by one that names both
    // forms. For a blank file its "is empty" stays.
    if (raw.isEmpty() && why && !bytes.trimmed().isEmpty())
        *why = QStringLiteral("the signature is not 64 bytes, raw or in base64");
    return raw;
}

QString builtInUpdatePublicKey() {
    return QStringLiteral(KORVELIN_UPDATE_PUBLIC_KEY);
}

UpdateKey updatePublicKey(const UpdateSettings& settings) {
    UpdateKey result;
    const QString configured = settings.publicKey();
    // The built-in key stands in only for a missing setting. A configured text that does not parse
    // ends with `problem` set, not with a fall back to the built-in key.
    const QString text = configured.isEmpty() ? builtInUpdatePublicKey() : configured;
    if (text.isEmpty()) {
        result.problem = QStringLiteral("no public key to check its signature: set [Update] "
                                        "PublicKey in data.ini (base64 Ed25519)");
        return result;
    }
    result.key = parsePublicKey(text);
    if (result.key.isEmpty())
        result.problem = configured.isEmpty()
                             ? QStringLiteral("the built-in public key is not a base64 Ed25519 key")
                             : QStringLiteral("[Update] PublicKey in data.ini is not a base64 "
                                              "Ed25519 public key");
    return result;
}

namespace {

bool matches(const uchar* data, qint64 size, const QByteArray& signature, const QByteArray& key) {
    // The lengths are checked here because the library is given no sizes for the signature and the
    // key: a shorter array would be read past its end.
    if (signature.size() != kSignatureBytes || key.size() != kPublicKeyBytes || size < 0)
        return false;
    // Safe to repeat and to call from any thread; only the first call does the work.
    if (sodium_init() < 0)
        return false;
    return crypto_sign_verify_detached(reinterpret_cast<const uchar*>(signature.constData()), data,
                                       quint64(size),
                                       reinterpret_cast<const uchar*>(key.constData())) == 0;
}

} // namespace

bool signatureMatches(const QByteArray& data, const QByteArray& signature, const QByteArray& key) {
    return matches(reinterpret_cast<const uchar*>(data.constData()), data.size(), signature, key);
}

QString fileSignatureProblem(const QString& path, const QByteArray& signature,
                             const QByteArray& key) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read %1").arg(path);
    const qint64 size = file.size();
    // Told apart before mapping, since an empty file has nothing to map and would otherwise be
    // reported as unreadable.
    if (size <= 0)
        return QStringLiteral("%1 is empty").arg(path);
    // A program of up to 256 MiB: mapped, not copied into memory.
    const uchar* data = file.map(0, size);
    if (!data)
        return QStringLiteral("cannot read %1").arg(path);
    // The result is taken before unmap, after which `data` no longer points to valid memory.
    const bool ok = matches(data, size, signature, key);
    file.unmap(const_cast<uchar*>(data));
    return ok ? QString() : QStringLiteral("the signature does not match the public key");
}

QByteArray signedVersionText(const QString& address, const QByteArray& file) {
    // The line break fixes where the address ends. Without it "h/v" with the file "1x" and "h/v1"
    // with the file "x" would give the same signed bytes.
    return address.toUtf8() + '\n' + file;
}

QString signatureAddress(const QString& url) {
    qsizetype end = url.indexOf(QLatin1Char('?'));
    const qsizetype fragment = url.indexOf(QLatin1Char('#'));
    // The path ends at whichever of "?" and "#" comes first. In "h/v#a?b" they stand at 5 and 3,
    // so the result is "h/v.sig#a?b". With no "?" this takes the fragment's position, and if that
    // is -1 too, the end of the text is used below.
    if (end < 0 || (fragment >= 0 && fragment < end))
        end = fragment;
    if (end < 0)
        end = url.size();
    return QString(url).insert(end, QStringLiteral(".sig"));
}

} // namespace korvelin
