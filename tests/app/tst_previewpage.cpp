// "korvelin --open-preview": where the preview page is looked for, the URL handed to the
// browser, and the built program handing it to xdg-open as one argument.
#include "TestSupport.h"
#include "WavWriter.h"
#include "app/PreviewPage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace testsupport;

namespace {

QString builtPage() {
    return QDir::cleanPath(QFileInfo(QStringLiteral(KORVELIN_BIN)).absolutePath() +
                           QStringLiteral("/../share/korvelin/preview.html"));
}

bool touch(const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    return writeFile(path, "<!DOCTYPE html>");
}

struct Run {
    int exitCode = -1;
    QByteArray err;
};

Run runKorvelin(const TempHome& home, const QString& path, const QStringList& args,
                const QString& argsFile = {}) {
    QProcess p;
    QProcessEnvironment env = home.environment();
    env.insert(QStringLiteral("PATH"), path);
    env.insert(QStringLiteral("OPENED"), argsFile);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(KORVELIN_BIN), args);
    p.waitForFinished(10000);
    return {p.exitCode(), p.readAllStandardError()};
}

} // namespace

class TestPreviewPage : public QObject {
    Q_OBJECT
    QByteArray m_dataDirs;

private Q_SLOTS:
    void initTestCase() { m_dataDirs = qgetenv("XDG_DATA_DIRS"); }
    void cleanup() { qputenv("XDG_DATA_DIRS", m_dataDirs); }

    void url_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("url");
        QTest::newRow("default port") << "/usr/share/korvelin/preview.html" << 5170
                                      << "file:///usr/share/korvelin/preview.html?port=5170";
        QTest::newRow("other port") << "/usr/share/korvelin/preview.html" << 6001
                                    << "file:///usr/share/korvelin/preview.html?port=6001";
        // A "#" or "?" in a folder name stays part of the path.
        QTest::newRow("odd folder") << "/opt/my kv#2?/share/korvelin/preview.html" << 6001
                                    << "file:///opt/my%20kv%232%3F/share/korvelin/"
                                       "preview.html?port=6001";
    }
    void url() {
        QFETCH(QString, path);
        QFETCH(int, port);
        QTEST(korvelin::previewPageUrl(path, quint16(port)).toString(QUrl::FullyEncoded), "url");
    }

    // Beside the program first (install prefix or build tree), then the XDG data folders.
    void findsThePage() {
        TempHome home;
        QTemporaryDir dir;
        const QString bin = dir.filePath("prefix/bin");
        const QString beside = dir.filePath("prefix/share/korvelin/preview.html");
        const QString xdg = dir.filePath("xdg/korvelin/preview.html");
        qputenv("XDG_DATA_DIRS", dir.filePath("xdg").toLocal8Bit());
        QDir().mkpath(bin);

        QCOMPARE(korvelin::findPreviewPage(bin), QString());
        QVERIFY(touch(xdg));
        QCOMPARE(korvelin::findPreviewPage(bin), xdg);
        QVERIFY(touch(beside));
        QCOMPARE(korvelin::findPreviewPage(bin), beside);
        QCOMPARE(korvelin::previewPageCandidates(bin).first(), beside);
    }

    void opensTheBuiltPageWithXdgOpen() {
        QVERIFY2(QFileInfo::exists(builtPage()), qPrintable(builtPage()));
        TempHome home;
        QTemporaryDir dir;
        const QString opened = dir.filePath("opened.txt");
        const QString fakeBin = dir.filePath("bin");
        QDir().mkpath(fakeBin);
        QVERIFY(writeFile(fakeBin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > "
                                                 "\"$OPENED.part\" && /bin/mv \"$OPENED.part\" "
                                                 "\"$OPENED\"\n"));
        QFile::setPermissions(fakeBin + "/xdg-open",
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        const Run run = runKorvelin(home, fakeBin, {"--open-preview", "--port", "6123"}, opened);
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(opened), 5000);
        QFile file(opened);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(file.readAll()),
                 QStringLiteral("1\n%1?port=6123\n")
                     .arg(QUrl::fromLocalFile(builtPage()).toString(QUrl::FullyEncoded)));
    }

    void withoutXdgOpenSaysWhereThePageIs() {
        TempHome home;
        QTemporaryDir empty;
        const Run run = runKorvelin(home, empty.path(), {"--open-preview"});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("xdg-open was not found; open " + builtPage().toUtf8() +
                                  " in a browser\n"),
                 run.err.constData());
    }
};

QTEST_GUILESS_MAIN(TestPreviewPage)
#include "tst_previewpage.moc"
