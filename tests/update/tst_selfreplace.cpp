/*
 * Tests program replacement with two small C programs built on the spot, which differ only in the
 * version number they log. The first is installed in a temporary folder and kept running while a
 * request names the second as its download. The log beside the installed path shows the order of
 * starts and ends, and the file's bytes show which program is in place. Refusal cases send a
 * request that must fail and then check that nothing changed. Ownership, permission and script
 * functions are also called directly. initTestCase builds both programs, so tests that install one
 * depend on it.
 */
#include "TestSigner.h"
#include "TestSupport.h"
#include "update/SelfReplace.h"

#include <QCryptographicHash>
#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <unistd.h>

namespace {

// Not root: the tests may run as root, which never replaces a program.
constexpr uint kUser = 1000;

// Logs "<version> start" and "<version> end" beside itself; with an argument it runs until
// its standard input closes.
const char kStandIn[] = R"(#include <stdio.h>
#include <unistd.h>
int main(int argc, char** argv) {
    char path[4096];
    snprintf(path, sizeof path, "%s.log", argv[0]);
    FILE* f = fopen(path, "a");
    fprintf(f, "%d start\n", VERSION);
    fclose(f);
    if (argc > 1) {
        char c;
        while (read(0, &c, 1) > 0) {
        }
    }
    f = fopen(path, "a");
    fprintf(f, "%d end\n", VERSION);
    fclose(f);
    return 0;
}
)";

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

} // namespace

class TestSelfReplace : public QObject {
    Q_OBJECT

    testsupport::TempHome m_home;
    QTemporaryDir m_dir;
    QByteArray m_old;
    QByteArray m_new;
    // Requests carry m_signer's public key. m_other only signs, to give a well-formed signature
    // which that key must not accept.
    TestSigner m_signer;
    TestSigner m_other;

    QString installDir() const { return m_dir.path() + QStringLiteral("/install dir"); }
    QString installed() const { return installDir() + QStringLiteral("/korvelin"); }
    QString logPath() const { return installed() + QStringLiteral(".log"); }
    // As the checks name it.
    QString canonicalInstalled() const {
        // Only the temporary folder is canonicalised: canonicalFilePath returns an empty string
        // for a path that does not exist, and the data function using this can run before anything
        // is installed.
        return QFileInfo(m_dir.path()).canonicalFilePath() +
               QStringLiteral("/install dir/korvelin");
    }

    // VERSION becomes a macro, so one source gives both programs: compile(1, ...) logs "1 start",
    // compile(2, ...) logs "2 start".
    bool compile(int version, const QString& out) {
        QProcess cc;
        cc.setProcessChannelMode(QProcess::MergedChannels);
        cc.start(QStringLiteral("cc"),
                 {QStringLiteral("-DVERSION=%1").arg(version), QStringLiteral("-o"), out,
                  m_dir.path() + QStringLiteral("/standin.c")});
        return cc.waitForFinished(60000) && cc.exitCode() == 0;
    }

    // The old program installed and running.
    void installAndRun(QProcess* running) {
        QDir(installDir()).removeRecursively();
        QVERIFY(QDir().mkpath(installDir()));
        writeFile(installed(), m_old);
        QVERIFY(QFile::setPermissions(installed(), QFile::ReadOwner | QFile::WriteOwner |
                                                       QFile::ExeOwner | QFile::ReadOther |
                                                       QFile::ExeOther));
        running->start(installed(), {QStringLiteral("run")});
        QVERIFY(running->waitForStarted(5000));
        // waitForStarted only tells that the process began. The log line shows that main has run,
        // so the request meets a working program.
        QTRY_COMPARE(readAll(logPath()), QByteArray("1 start\n"));
    }

    QStringList leftovers() const {
        // Hidden files are listed too, so a temporary copy with a leading dot is noticed. QDir
        // sorts by name by default, which allows comparison with a fixed list.
        return QDir(installDir()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    }

private Q_SLOTS:
    void initTestCase() {
        if (QStandardPaths::findExecutable(QStringLiteral("cc")).isEmpty())
            QSKIP("no C compiler for the stand-in programs");
        writeFile(m_dir.path() + QStringLiteral("/standin.c"), kStandIn);
        QVERIFY(compile(1, m_dir.path() + QStringLiteral("/old")));
        QVERIFY(compile(2, m_dir.path() + QStringLiteral("/new")));
        m_old = readAll(m_dir.path() + QStringLiteral("/old"));
        m_new = readAll(m_dir.path() + QStringLiteral("/new"));
        // If the two were equal, comparing contents could not tell old from new. Two failed reads
        // would both be empty and are caught here as well.
        QVERIFY(m_old != m_new);
    }

    // A checked download replaces the program only after the running one ended, and the new
    // one then starts; the folder path has a space.
    void replacesAfterTheOldOneEnded() {
        QProcess running;
        installAndRun(&running);
        const QString download = m_home.dataFolder() + QStringLiteral("/DownTemp/new.bin");
        QDir().mkpath(QFileInfo(download).path());
        writeFile(download, m_new);
        // Filled by position: download, announced size, SHA-256 in hex, program to replace,
        // process to wait for, data folder, signature, key, user id. The checksum is in upper
        // case, so that form has to be accepted.
        korvelin::ReplaceRequest request{
            download,
            m_new.size(),
            QString::fromLatin1(
                QCryptographicHash::hash(m_new, QCryptographicHash::Sha256).toHex().toUpper()),
            installed(),
            running.processId(),
            m_home.dataFolder(),
            m_signer.sign(m_new),
            m_signer.publicKey(),
            kUser};
        QString error;
        QVERIFY2(korvelin::startReplacement(request, &error), qPrintable(error));

        QTest::qWait(600); // the script waits while the old one runs
        QVERIFY(readAll(installed()) == m_old);
        QCOMPARE(running.state(), QProcess::Running);

        running.closeWriteChannel();
        QVERIFY(running.waitForFinished(5000));
        QTRY_VERIFY_WITH_TIMEOUT(readAll(installed()) == m_new, 5000);
        // The exact text proves the order: "2 start" follows "1 end", and each program ran once.
        // The new one must be started by its installed path too, as the log's name comes from
        // argv[0].
        QTRY_COMPARE(readAll(logPath()), QByteArray("1 start\n1 end\n2 start\n2 end\n"));
        QVERIFY(QFileInfo(installed()).isExecutable());
        QCOMPARE(leftovers(), QStringList({"korvelin", "korvelin.log"}));
    }

    // Anything missing or wrong: refused before anything starts, the installed program
    // untouched and still running, no copy left beside it.
    void refusesBrokenDownloads_data() {
        QTest::addColumn<QByteArray>("bytes"); // empty: no file at all
        QTest::addColumn<qint64>("announced");
        QTest::addColumn<QString>("sha256");
        QTest::addColumn<QByteArray>("signature");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<uint>("uid");
        QTest::addColumn<QByteArray>("dpkg"); // a stand-in dpkg-query's script; empty: the real one
        QTest::addColumn<QString>("error");   // what the reason says
        QByteArray otherMachine = m_new;
        // Offset 18 is where the ELF header's machine field begins. XOR with a non-zero value
        // changes the byte whatever machine runs the tests, and the size stays the same. The row
        // signs the changed bytes anew, so the signature cannot be the reason for the refusal.
        otherMachine[18] = char(otherMachine[18] ^ 0x5a);
        const QByteArray script = "#!/bin/sh\necho new\n";
        const QByteArray sig = m_signer.sign(m_new);
        const QByteArray key = m_signer.publicKey();
        const qint64 size = m_new.size();
        QTest::newRow("missing") << QByteArray() << size << QString() << sig << key << kUser
                                 << QByteArray() << "the downloaded program is missing";
        QTest::newRow("truncated") << m_new.left(m_new.size() / 2) << size << QString() << sig
                                   << key << kUser << QByteArray()
                                   << QString("the downloaded program has %1 bytes, not %2")
                                          .arg(m_new.size() / 2)
                                          .arg(size);
        QTest::newRow("empty") << QByteArray("") << qint64(0) << QString() << sig << key << kUser
                               << QByteArray() << "the downloaded program has 0 bytes, not 0";
        QTest::newRow("wrong checksum")
            << m_new << size << QString(64, '0') << sig << key << kUser << QByteArray()
            << "the downloaded program has the wrong checksum";
        QTest::newRow("not an executable")
            << script << qint64(script.size()) << QString() << m_signer.sign(script) << key << kUser
            << QByteArray() << " is not an ELF program";
        QTest::newRow("another machine")
            << otherMachine << size << QString() << m_signer.sign(otherMachine) << key << kUser
            << QByteArray() << " is a program for another machine";
        QTest::newRow("unsigned") << m_new << size << QString() << QByteArray() << key << kUser
                                  << QByteArray() << "the downloaded program is not signed";
        QTest::newRow("truncated signature")
            << m_new << size << QString() << sig.left(63) << key << kUser << QByteArray()
            << "the downloaded program's signature is not 64 bytes";
        QTest::newRow("no key") << m_new << size << QString() << sig << QByteArray() << kUser
                                << QByteArray()
                                << "no public key to check the downloaded program with";
        QTest::newRow("another key's signature")
            << m_new << size << QString() << m_other.sign(m_new) << key << kUser << QByteArray()
            << "the downloaded program is refused: the signature does not match the public key";
        QTest::newRow("signature over other bytes")
            << m_new << size << QString() << m_signer.sign(m_old) << key << kUser << QByteArray()
            << "the downloaded program is refused: the signature does not match the public key";
        QTest::newRow("as root") << m_new << size << QString() << sig << key << 0u << QByteArray()
                                 << "Korvelin runs as root and never replaces itself as root: "
                                    "start it as the user who installed it";
        // The fake dpkg-query answers only to -S and echoes the path it was asked about, as
        // "package: path". The reason has to name the package from before the colon.
        QTest::newRow("owned by a package")
            << m_new << size << QString() << sig << key << kUser
            << QByteArray("[ \"$1\" = -S ] || exit 2\necho \"korvelin-test: $2\"\n")
            << canonicalInstalled() + " belongs to the package korvelin-test: the package manager "
                                      "installs its updates";
        // Here dpkg fails with status 2 and a message. That must refuse the replacement, not pass
        // as "owned by no package", and the message has to reach the reason.
        QTest::newRow("dpkg cannot answer")
            << m_new << size << QString() << sig << key << kUser
            << QByteArray("echo 'dpkg-query: error: database broken' >&2\nexit 2\n")
            << "cannot ask dpkg whether " + canonicalInstalled() +
                   " belongs to a package: dpkg-query: error: database broken";
    }
    void refusesBrokenDownloads() {
        QFETCH(QByteArray, bytes);
        QFETCH(qint64, announced);
        QFETCH(QString, sha256);
        QFETCH(QByteArray, signature);
        QFETCH(QByteArray, key);
        QFETCH(uint, uid);
        QFETCH(QByteArray, dpkg);
        QFETCH(QString, error);
        const QByteArray path = qgetenv("PATH");
        // Restores PATH however the function ends, also when a failed QVERIFY returns early, so
        // the fake dpkg-query does not reach later rows or packageOwnership. path is declared
        // first and so outlives the guard that refers to it.
        const auto restorePath = qScopeGuard([&path] { qputenv("PATH", path); });
        if (!dpkg.isEmpty()) {
            const QString bin = m_dir.path() + QStringLiteral("/fake-bin");
            QDir().mkpath(bin);
            writeFile(bin + QStringLiteral("/dpkg-query"), "#!/bin/sh\n" + dpkg);
            QVERIFY(QFile::setPermissions(bin + QStringLiteral("/dpkg-query"),
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            qputenv("PATH", QFile::encodeName(bin) + ':' + path);
        }
        QProcess running;
        installAndRun(&running);
        const QString download = m_home.dataFolder() + QStringLiteral("/DownTemp/new.bin");
        QDir().mkpath(QFileInfo(download).path());
        // Rows share one download path; without this the "missing" row could find a file from an
        // earlier test.
        QFile::remove(download);
        // Null and empty differ here: QByteArray() leaves no file, while QByteArray("") writes one
        // of 0 bytes.
        if (!bytes.isNull())
            writeFile(download, bytes);
        const korvelin::ReplaceRequest request{
            download,  announced, sha256, installed(), running.processId(), m_home.dataFolder(),
            signature, key,       uid};
        QString reason;
        QVERIFY(!korvelin::startReplacement(request, &reason));
        // An expected text with a leading space, such as " is not an ELF program", is compared
        // only with the end of the reason.
        QVERIFY2(reason == error || (error.startsWith(' ') && reason.endsWith(error)),
                 qPrintable(reason));
        QTest::qWait(300);
        QVERIFY(readAll(installed()) == m_old);
        QCOMPARE(running.state(), QProcess::Running);
        QCOMPARE(leftovers(), QStringList({"korvelin", "korvelin.log"}));
        running.closeWriteChannel();
        QVERIFY(running.waitForFinished(5000));
    }

    // Who may replace what, asked of nobody: root never; under /usr only where the user
    // can write.
    void replacementRefusal_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<uint>("uid");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("user, own folder") << installed() << kUser << QString();
        QTest::newRow("root, own folder")
            << installed() << 0u
            << "Korvelin runs as root and never replaces itself as root: start it as the user "
               "who installed it";
        // Takes the real user id unless it is 0, because root is refused for being root: 1001
        // stays 1001, 0 becomes 1000.
        QTest::newRow("user, under /usr")
            << "/usr/bin/korvelin-no-such-program" << uint(::geteuid() ? ::geteuid() : kUser)
            << "/usr/bin/korvelin-no-such-program lies under /usr where the user cannot write: "
               "the package manager installs its updates";
    }
    void replacementRefusal() {
        QFETCH(QString, path);
        QFETCH(uint, uid);
        QFETCH(QString, refusal);
        if (path.startsWith("/usr/") && korvelin::folderWritable(QStringLiteral("/usr/bin")))
            QSKIP("this user can write /usr/bin");
        QCOMPARE(korvelin::replacementRefusal(path, uid), refusal);
    }

    // dpkg's own answer, for a file of a package and for one of no package.
    void packageOwnership() {
        if (QStandardPaths::findExecutable(QStringLiteral("dpkg-query")).isEmpty())
            QSKIP("no dpkg on this system");
        QString error;
        QCOMPARE(korvelin::packageOwner(QStringLiteral("/usr/bin/dpkg"), &error),
                 QStringLiteral("dpkg"));
        QCOMPARE(error, QString());
        QVERIFY(QDir().mkpath(installDir()));
        writeFile(installed(), m_old);
        // The owner is the result and a failure goes to error, so an empty result with an empty
        // error means that no package owns the file.
        QCOMPARE(korvelin::packageOwner(installed(), &error), QString());
        QCOMPARE(error, QString());
    }

    // The script itself never removes the installed program when its copy has gone.
    void scriptKeepsProgramWithoutCopy() {
        QDir().mkpath(installDir());
        writeFile(installed(), m_old);
        const QString script = m_dir.path() + QStringLiteral("/update.sh");
        writeFile(script, korvelin::replaceScriptText());
        QProcess sh;
        // The arguments are the process to wait for, the copy and the program to replace.
        // 2147483647 is above any process id Linux hands out, so there is nothing to wait for, and
        // the copy was never made.
        sh.start(QStringLiteral("/bin/sh"), {script, QStringLiteral("2147483647"),
                                             installDir() + QStringLiteral("/.gone"), installed()});
        QVERIFY(sh.waitForFinished(5000));
        QCOMPARE(sh.exitCode(), 1);
        QVERIFY(readAll(installed()) == m_old);
    }

    // A folder that does not exist has to count as not writable, just like one that exists but
    // takes no files.
    void writableFolders() {
        QVERIFY(korvelin::folderWritable(m_dir.path()));
        QVERIFY(!korvelin::folderWritable(QStringLiteral("/proc")));
        QVERIFY(!korvelin::folderWritable(m_dir.path() + QStringLiteral("/no such folder")));
    }
};

QTEST_MAIN(TestSelfReplace)
#include "tst_selfreplace.moc"
