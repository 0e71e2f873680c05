/*
 * Checks the Ed25519 handling of updates step by step: reading a key, reading a signature,
 * matching both against bytes in memory or in a file, and finding the key in the settings. The
 * rows are built at run time from two test key pairs, whose keys and signatures are then cut,
 * extended or altered. A further test makes key and signature with the openssl tool and takes them
 * through the same functions. Settings and files live in temporary folders shared by all rows, so
 * a row writes its own state before reading it.
 */
#include "TestSigner.h"
#include "TestSupport.h"
#include "update/UpdateSignature.h"

#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Returns void because the Qt Test macros contain a plain return. They leave only this helper, so
// after a failed write the test is marked as failed but the caller goes on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// The DER SubjectPublicKeyInfo around a raw Ed25519 key, as openssl writes it.
QByteArray spki(const QByteArray& raw) {
    // The prefix is 12 bytes, so with a 32-byte key the result is 44 bytes, or 60 characters of
    // base64.
    return QByteArray::fromHex("302a300506032b6570032100") + raw;
}

} // namespace

class TestUpdateSignature : public QObject {
    Q_OBJECT

    testsupport::TempHome m_home;
    TestSigner m_signer;
    TestSigner m_other;
    QTemporaryDir m_dir;

    // The QSettings object writes the file when it is destroyed at the end of this method, so a
    // store opened after the call sees the new value.
    void setKey(const QString& value) {
        QSettings ini(m_home.settingsPath(), QSettings::IniFormat);
        ini.setValue(QStringLiteral("Update/PublicKey"), value);
    }

private Q_SLOTS:
    // The rows below cut and extend this key by one byte, counting on its full length. A failure
    // here keeps the other tests from running.
    void initTestCase() { QCOMPARE(m_signer.publicKey().size(), korvelin::kPublicKeyBytes); }

    // Both forms a publisher has at hand; anything else is no key.
    void publicKeyText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        const QByteArray key = m_signer.publicKey();
        QTest::newRow("raw") << QString::fromLatin1(key.toBase64()) << true;
        QTest::newRow("raw, white space around") << " " + QString::fromLatin1(key.toBase64()) + "\n"
                                                 << true;
        QTest::newRow("openssl's DER") << QString::fromLatin1(spki(key).toBase64()) << true;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("31 bytes") << QString::fromLatin1(key.left(31).toBase64()) << false;
        QTest::newRow("33 bytes") << QString::fromLatin1((key + 'x').toBase64()) << false;
        QTest::newRow("not base64")
            << QString::fromLatin1(key.toBase64()).replace(0, 1, QLatin1Char('*')) << false;
        // The 64 hex digits are all valid base64 characters too, and decode to 48 bytes, so it is
        // the length that gives them away.
        QTest::newRow("hex") << QString::fromLatin1(key.toHex()) << false;
        // Length and layout stay those of a good key, 44 bytes, and only the last identifier byte,
        // 0x70 at index 8, changes. A check of the length alone would accept it.
        QByteArray otherAlgorithm = spki(key);
        otherAlgorithm[8] = char(0x71); // Ed448's identifier
        QTest::newRow("DER of another algorithm")
            << QString::fromLatin1(otherAlgorithm.toBase64()) << false;
    }
    void publicKeyText() {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(korvelin::parsePublicKey(text), valid ? m_signer.publicKey() : QByteArray());
    }

    // A detached file holds the raw bytes or base64; the version file's key only base64.
    void signatureText_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("fromFile");
        QTest::addColumn<QString>("why"); // empty: accepted
        const QByteArray raw = m_signer.sign("data");
        QTest::newRow("raw file") << raw << true << QString();
        QTest::newRow("base64 file with a line end") << raw.toBase64() + "\n" << true << QString();
        QTest::newRow("raw file, truncated")
            << raw.left(63) << true << "the signature is not 64 bytes, raw or in base64";
        QTest::newRow("raw file, one byte more")
            << raw + 'x' << true << "the signature is not 64 bytes, raw or in base64";
        // The full text is 88 characters. The first 84 are well-formed base64 of 63 bytes, so the
        // length has to be checked after decoding.
        QTest::newRow("base64 file, truncated")
            << raw.toBase64().left(84) << true << "the signature is not 64 bytes, raw or in base64";
        QTest::newRow("empty file") << QByteArray() << true << "the signature is empty";
        QTest::newRow("base64") << raw.toBase64() << false << QString();
        QTest::newRow("base64 of 63 bytes")
            << raw.left(63).toBase64() << false << "the signature is not 64 bytes in base64";
        // 64 characters of text are not a raw signature in the version file.
        QTest::newRow("64 characters")
            << QByteArray(64, 'A') << false << "the signature is not 64 bytes in base64";
        QTest::newRow("empty") << QByteArray() << false << "the signature is empty";
    }
    void signatureText() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, fromFile);
        QFETCH(QString, why);
        QString problem;
        const QByteArray signature = fromFile ? korvelin::signatureFromFile(bytes, &problem)
                                              : korvelin::signatureFromBase64(bytes, &problem);
        QCOMPARE(problem, why);
        // Signing again gives the same bytes because Ed25519 signatures are deterministic. A
        // refused signature comes back empty, together with the reason.
        QCOMPARE(signature, why.isEmpty() ? m_signer.sign("data") : QByteArray());
    }

    // Only the signer's signature of exactly these bytes counts.
    void signatureCheck_data() {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("signature");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<bool>("matches");
        const QByteArray data = "[plugData]\nTovix_version=1.0.0.6\n";
        const QByteArray good = m_signer.sign(data);
        // A copy of its own: changing a byte detaches it from good, which the other rows still use
        // unaltered.
        QByteArray flipped = good;
        flipped[10] = char(flipped[10] ^ 1);
        QTest::newRow("right") << data << good << m_signer.publicKey() << true;
        QTest::newRow("empty data, signed")
            << QByteArray() << m_signer.sign(QByteArray()) << m_signer.publicKey() << true;
        QTest::newRow("another key's")
            << data << m_other.sign(data) << m_signer.publicKey() << false;
        QTest::newRow("checked with another key") << data << good << m_other.publicKey() << false;
        QTest::newRow("over other bytes")
            << data << m_signer.sign(data + "\n") << m_signer.publicKey() << false;
        QTest::newRow("data changed") << data.left(data.size() - 2) + "7\n"
                                      << good << m_signer.publicKey() << false;
        QTest::newRow("one bit of the signature")
            << data << flipped << m_signer.publicKey() << false;
        QTest::newRow("truncated signature")
            << data << good.left(63) << m_signer.publicKey() << false;
        QTest::newRow("no key") << data << good << QByteArray() << false;
        QTest::newRow("zero key") << data << good << QByteArray(32, '\0') << false;
    }
    void signatureCheck() {
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, signature);
        QFETCH(QByteArray, key);
        QFETCH(bool, matches);
        // The same input goes through the check in memory and the check of a file. They differ for
        // empty data: a valid signature over no bytes matches in memory, yet an empty file is
        // refused before the signature counts.
        QCOMPARE(korvelin::signatureMatches(data, signature, key), matches);
        const QString path = m_dir.filePath(QStringLiteral("program"));
        writeFile(path, data);
        const QString problem = korvelin::fileSignatureProblem(path, signature, key);
        if (data.isEmpty())
            QCOMPARE(problem, path + " is empty"); // no program is empty
        else
            QCOMPARE(problem, matches ? QString() : "the signature does not match the public key");
    }

    void missingFile() {
        const QString path = m_dir.filePath(QStringLiteral("no such file"));
        // Signature and key are both well formed, so the unreadable path is the one reason left to
        // report.
        QCOMPARE(korvelin::fileSignatureProblem(path, m_signer.sign("x"), m_signer.publicKey()),
                 "cannot read " + path);
    }

    void signatureAddresses_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("sig");
        QTest::newRow("plain") << "https://h/k/version.ini"
                               << "https://h/k/version.ini.sig";
        QTest::newRow("query") << "https://h/version.ini?v=2"
                               << "https://h/version.ini.sig?v=2";
        QTest::newRow("fragment") << "https://h/version.ini#x"
                                  << "https://h/version.ini.sig#x";
        // The suffix goes before the first ? or #, whichever comes first. Here that is the #, and
        // the ? after it is part of the fragment; splitting at the ? would give v.ini#a.sig?b.
        QTest::newRow("? inside the fragment") << "https://h/v.ini#a?b"
                                               << "https://h/v.ini.sig#a?b";
    }
    void signatureAddresses() {
        QFETCH(QString, url);
        QFETCH(QString, sig);
        QCOMPARE(korvelin::signatureAddress(url), sig);
    }

    // data.ini's key; without one the build's; a broken one is never replaced by another.
    void configuredKey_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QString>("problem");
        QTest::newRow("set") << m_signer.publicKeyBase64() << m_signer.publicKey() << QString();
        QTest::newRow("set as DER") << QString::fromLatin1(spki(m_other.publicKey()).toBase64())
                                    << m_other.publicKey() << QString();
        QTest::newRow("broken") << QStringLiteral("abc") << QByteArray()
                                << "[Update] PublicKey in data.ini is not a base64 Ed25519 "
                                   "public key";
        QTest::newRow("not set") << QString() << QByteArray()
                                 << "no public key to check its signature: set [Update] "
                                    "PublicKey in data.ini (base64 Ed25519)";
    }
    void configuredKey() {
        QFETCH(QString, value);
        QFETCH(QByteArray, key);
        QFETCH(QString, problem);
        // With a built-in key the row without a setting would find that key instead of the
        // expected problem. The broken row still runs, since its outcome is the same in either
        // build.
        if (value.isEmpty() && !korvelin::builtInUpdatePublicKey().isEmpty())
            QSKIP("this build has a key of its own");
        // The ini file outlives the row, so the value is written even when empty: that replaces
        // the key of the row before. The store is opened only afterwards, to read the new value.
        setKey(value);
        korvelin::SettingsStore settings(korvelin::programDataFolder());
        const korvelin::UpdateKey found =
            korvelin::updatePublicKey(korvelin::UpdateSettings(settings));
        QCOMPARE(found.key, key);
        QCOMPARE(found.problem, problem);
    }

    // What docs/updates.md tells a publisher to run: openssl's key and signature are accepted.
    void opensslKeyAndSignature() {
        if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
            QSKIP("openssl is not installed");
        // Gives the standard output, or the word failed on a timeout, a failed start or a nonzero
        // exit code. Callers compare with that word because a command that writes to a file may
        // succeed with no output at all.
        const auto openssl = [this](const QStringList& arguments) {
            QProcess run;
            run.setWorkingDirectory(m_dir.path());
            run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            run.start(QStringLiteral("openssl"), arguments);
            return run.waitForFinished(30000) && run.exitCode() == 0 ? run.readAllStandardOutput()
                                                                     : QByteArray("failed");
        };
        QVERIFY(openssl({"genpkey", "-algorithm", "ed25519", "-out", "key.pem"}) != "failed");
        const QByteArray pem = openssl({"pkey", "-in", "key.pem", "-pubout"});
        QVERIFY(pem.startsWith("-----BEGIN PUBLIC KEY-----\n"));
        // The 60 characters of the key fit on one PEM line, so the line after the header is the
        // whole key. value(1) gives an empty array if there is none.
        const QByteArray base64 = pem.split('\n').value(1);
        const QByteArray key = korvelin::parsePublicKey(QString::fromLatin1(base64));
        QCOMPARE(key.size(), korvelin::kPublicKeyBytes);

        // The version file is signed together with the address it is published at.
        const QString address = QStringLiteral("https://example.com/korvelin/version.ini");
        const QByteArray version = "[plugData]\nTovix_version=1.0.0.6\n";
        writeFile(m_dir.filePath(QStringLiteral("version.ini")), version);
        QProcess text;
        text.setWorkingDirectory(m_dir.path());
        // The second sh becomes $0 and the address $1, so the shell does not interpret the address
        // as script. printf writes it with a line end, and cat puts the version file behind it,
        // which must equal signedVersionText() byte for byte.
        text.start(QStringLiteral("sh"),
                   {"-c", "printf '%s\\n' \"$1\" | cat - version.ini > version.ini.signed", "sh",
                    address});
        QVERIFY(text.waitForFinished(10000) && text.exitCode() == 0);
        // With -rawin openssl takes the input as the message itself, not as a digest. The output
        // is the raw signature, the binary form signatureFromFile() accepts.
        QVERIFY(openssl({"pkeyutl", "-sign", "-rawin", "-inkey", "key.pem", "-in",
                         "version.ini.signed", "-out", "version.ini.sig"}) != "failed");
        QFile sigFile(m_dir.filePath(QStringLiteral("version.ini.sig")));
        QVERIFY(sigFile.open(QIODevice::ReadOnly));
        const QByteArray signature = korvelin::signatureFromFile(sigFile.readAll());
        QVERIFY(korvelin::signatureMatches(korvelin::signedVersionText(address, version), signature,
                                           key));
        QVERIFY(!korvelin::signatureMatches(korvelin::signedVersionText(address, version + " "),
                                            signature, key));
        // The address is part of the signed text, so the same file published elsewhere, even with
        // just a query added, does not match. Nor does the version file without its address line.
        QVERIFY(!korvelin::signatureMatches(
            korvelin::signedVersionText(address + QStringLiteral("?beta"), version), signature,
            key));
        QVERIFY(!korvelin::signatureMatches(version, signature, key));
    }

    // Exactly what the version file's signature covers.
    void signedVersionText() {
        // One line end separates the address from the file, whose own bytes, the final line end
        // included, stay as they are. The namespace prefix is needed because this slot has the
        // same name as the function.
        QCOMPARE(
            korvelin::signedVersionText(QStringLiteral("https://h.example/k/version.ini"),
                                        "[plugData]\nTovix_version=1.0.0.6\n"),
            QByteArray("https://h.example/k/version.ini\n[plugData]\nTovix_version=1.0.0.6\n"));
    }
};

QTEST_GUILESS_MAIN(TestUpdateSignature)
#include "tst_updatesignature.moc"
