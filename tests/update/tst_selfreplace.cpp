#include "TestSupport.h"
#include "update/SelfReplace.h"

#include <QCryptographicHash>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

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

    QString installDir() const { return m_dir.path() + QStringLiteral("/install dir"); }
    QString installed() const { return installDir() + QStringLiteral("/korvelin"); }
    QString logPath() const { return installed() + QStringLiteral(".log"); }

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
        QTRY_COMPARE(readAll(logPath()), QByteArray("1 start\n"));
    }

    QStringList leftovers() const {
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
        korvelin::ReplaceRequest request{
            download,
            m_new.size(),
            QString::fromLatin1(
                QCryptographicHash::hash(m_new, QCryptographicHash::Sha256).toHex().toUpper()),
            installed(),
            running.processId(),
            m_home.dataFolder()};
        QString error;
        QVERIFY2(korvelin::startReplacement(request, &error), qPrintable(error));

        QTest::qWait(600); // the script waits while the old one runs
        QVERIFY(readAll(installed()) == m_old);
        QCOMPARE(running.state(), QProcess::Running);

        running.closeWriteChannel();
        QVERIFY(running.waitForFinished(5000));
        QTRY_VERIFY_WITH_TIMEOUT(readAll(installed()) == m_new, 5000);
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
        QByteArray otherMachine = m_new;
        otherMachine[18] = char(otherMachine[18] ^ 0x5a);
        const QByteArray script = "#!/bin/sh\necho new\n";
        QTest::newRow("missing") << QByteArray() << qint64(m_new.size()) << QString();
        QTest::newRow("truncated")
            << m_new.left(m_new.size() / 2) << qint64(m_new.size()) << QString();
        QTest::newRow("empty") << QByteArray("") << qint64(0) << QString();
        QTest::newRow("wrong checksum") << m_new << qint64(m_new.size()) << QString(64, '0');
        QTest::newRow("not an executable") << script << qint64(script.size()) << QString();
        QTest::newRow("another machine") << otherMachine << qint64(m_new.size()) << QString();
    }
    void refusesBrokenDownloads() {
        QFETCH(QByteArray, bytes);
        QFETCH(qint64, announced);
        QFETCH(QString, sha256);
        QProcess running;
        installAndRun(&running);
        const QString download = m_home.dataFolder() + QStringLiteral("/DownTemp/new.bin");
        QDir().mkpath(QFileInfo(download).path());
        QFile::remove(download);
        if (!bytes.isNull())
            writeFile(download, bytes);
        QString error;
        QVERIFY(!korvelin::startReplacement(
            {download, announced, sha256, installed(), running.processId(), m_home.dataFolder()},
            &error));
        QVERIFY(!error.isEmpty());
        QTest::qWait(300);
        QVERIFY(readAll(installed()) == m_old);
        QCOMPARE(running.state(), QProcess::Running);
        QCOMPARE(leftovers(), QStringList({"korvelin", "korvelin.log"}));
        running.closeWriteChannel();
        QVERIFY(running.waitForFinished(5000));
    }

    // The script itself never removes the installed program when its copy has gone.
    void scriptKeepsProgramWithoutCopy() {
        QDir().mkpath(installDir());
        writeFile(installed(), m_old);
        const QString script = m_dir.path() + QStringLiteral("/update.sh");
        writeFile(script, korvelin::replaceScriptText());
        QProcess sh;
        sh.start(QStringLiteral("/bin/sh"), {script, QStringLiteral("2147483647"),
                                             installDir() + QStringLiteral("/.gone"), installed()});
        QVERIFY(sh.waitForFinished(5000));
        QCOMPARE(sh.exitCode(), 1);
        QVERIFY(readAll(installed()) == m_old);
    }

    void writableFolders() {
        QVERIFY(korvelin::folderWritable(m_dir.path()));
        QVERIFY(!korvelin::folderWritable(QStringLiteral("/proc")));
        QVERIFY(!korvelin::folderWritable(m_dir.path() + QStringLiteral("/no such folder")));
    }
};

QTEST_MAIN(TestSelfReplace)
#include "tst_selfreplace.moc"
