/*
 * Runs the update worker, and the offer that sits above it, against a local HTTPS server and a
 * temporary home, with real downloads, files and log lines. A test publishes a signed version
 * file, lets a worker check it and waits for systemupdata; the same worker then downloads what it
 * was offered, reports with workFinish, and an installation ends with replaceFinished. The tests
 * share the server's folder, data.ini, the log and DownTemp, so a test clears what it is going to
 * look at and puts back the settings it changed. Reports come from the worker's thread, which is
 * why the tests wait on signal spies and then for the thread itself.
 */
#include "TestSigner.h"
#include "TestSupport.h"
#include "UpdateServerFixture.h"
#include "app/DesktopHooks.h"
#include "app/UpdateOffer.h"
#include "core/Settings.h"
#include "core/UiHooks.h"
#include "update/QDownFileDialog.h"
#include "update/QProcessWorkThread.h"
#include "update/UpdateSignature.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCryptographicHash>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

// Gives an empty array for a file that cannot be opened as well as for an empty one, so a
// comparison with known contents also fails when the file is gone.
static QByteArray readAllOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Not root: the tests may run as root, which never installs an update.
static constexpr uint kUser = 1000;

// QTest runs the private slots in the order they are declared, and a slot ending in _data fills
// the table for the slot of the same name. One object serves the whole run: the server, the two
// key pairs and the home live across the tests, while workers and offers are made inside the test
// that uses them.
class TestProcessWorkThread : public QObject {
    Q_OBJECT

    testsupport::TempHome m_home;
    // Members are built in declaration order, so this must stay below m_home: the store asks for
    // programDataFolder() while it is built, and the temporary home has to be in place by then.
    // The tests write data.ini with setIni() and hand this store to the workers.
    korvelin::SettingsStore m_settings{korvelin::programDataFolder()};
    // The first part of an address, such as "ok", "slow" or "stall", is the mode the server
    // answers in. It is part of the address that gets signed, so the same file under another mode
    // needs another signature.
    UpdateServerFixture m_server;
    TestSigner m_signer; // its public key is data.ini's
    // Its public key is not put into data.ini, so what it signs has the right form and length but
    // must not match.
    TestSigner m_other;
    // 1048576 + 4096 = 1052672 bytes, just above the 1 MiB bound that the "oversize body" row of
    // programRefused sets. A run of one letter is also no ELF program, which
    // installAfterRunningCheck counts on.
    const QByteArray m_newBin = QByteArray(1048576 + 4096, 'k');

    // The version file as published with its detached signature; empty: neither.
    void publish(const QByteArray& file) const {
        // Both files go first, so nothing an earlier test published can answer for this one; with
        // an empty `file` the server then has neither.
        QFile::remove(m_server.root() + QStringLiteral("/version.ini"));
        QFile::remove(m_server.root() + QStringLiteral("/version.ini.sig"));
        if (file.isEmpty())
            return;
        m_server.put(QStringLiteral("version.ini"), file);
        // Signed for the "ok" address whatever the contents are, broken files included. A test of
        // bad contents therefore fails for its own reason and not for a missing or wrong
        // signature.
        m_server.put(QStringLiteral("version.ini.sig"), m_signer.sign(signedAtOk(file)));
    }
    // What the publisher signs for the version file at the "ok" address.
    QByteArray signedAtOk(const QByteArray& file) const {
        // The address is part of the signed text, so this signature is of no use for the same
        // bytes at another address.
        return korvelin::signedVersionText(m_server.url("ok", "version.ini"), file);
    }
    // The version file's lines for the program `name` with the signature of `bytes`.
    QByteArray programLines(const QString& name, const QByteArray& bytes) const {
        // Nothing here looks at the server: `name` may have no file behind it (gone.bin), and
        // `bytes` may differ from what is served, which is how the tests make a signature that
        // does not match. Ed25519 signatures are deterministic, so equal arguments give equal
        // lines.
        return "TovixExe_Path=" + m_server.url("ok", name).toUtf8() +
               "\nTovixExe_Signature=" + m_signer.signBase64(bytes) + "\n";
    }
    // One version check of `url` run to its end on `worker`: its report (offered, text), or
    // nothing when it made none or more than one.
    QVariantList checkOnce(QProcessWorkThread& worker, const QString& url) {
        // The spy is connected before the work starts, so a quick report cannot be missed. As it
        // is new for this call, its count covers this check alone, even on a worker that has
        // checked before.
        QSignalSpy reports(&worker, &QProcessWorkThread::systemupdata);
        worker.on_Work(QProcessWorkThread::CheckVersion,
                       QProcessWorkThread::allocParam(url + '|' + downTemp()));
        // The report comes shortly before the thread ends. Waiting for the thread as well leaves
        // the worker idle for the caller's next step. Callers look at the size of the returned
        // list first, as it is empty when the check did not go as expected.
        if (!reports.wait(10000) || !worker.waitForWork(5000) || reports.size() != 1)
            return {};
        return reports.first();
    }
    // A check of a signed version file that offers `name` (signed over `bytes`) to `worker`.
    bool offerProgram(QProcessWorkThread& worker, const QString& name, const QByteArray& bytes) {
        publish("[plugData]\nTovix_version=1.0.0.6\n" + programLines(name, bytes));
        const QVariantList report = checkOnce(worker, m_server.url("ok", "version.ini"));
        return report.size() == 2 && report.at(0).toBool() &&
               report.at(1).toString() == "1.0.0.6|" + m_server.url("ok", name);
    }

    QString downTemp() const { return m_home.dataFolder() + QStringLiteral("/DownTemp"); }
    // The log's failed-check lines, without their time.
    QStringList checkLines() const {
        QStringList lines;
        // A log line ends with three spaces and its time. Cutting at the last such gap turns "...
        // failed: HTTP status 404   <time>" into "... failed: HTTP status 404", and spaces earlier
        // in the line do no harm. Failed downloads are picked up too, since their lines also
        // contain " failed: "; a line that says "refused: " is not.
        for (const QByteArray& line : m_home.readLog().split('\n')) {
            if (line.contains(" failed: "))
                lines << QString::fromUtf8(line.left(line.lastIndexOf("   ")));
        }
        return lines;
    }
    void setIni(const QString& key, const QString& value) {
        // The QSettings object ends with this call and writes its change to the file as it goes,
        // so a worker started afterwards finds it there. The part before the slash is the section:
        // "Update/CaFile" becomes CaFile under [Update].
        QSettings ini(m_home.settingsPath(), QSettings::IniFormat);
        ini.setValue(key, value);
    }

private Q_SLOTS:
    // A skip here skips the whole test program. The server has to run before the tables are
    // filled, because their addresses hold its port; QTest calls the _data slots after this one.
    void initTestCase() {
        const QString why = m_server.start();
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        // These two settings are what every later test starts from. A test that changes one puts
        // it back with a scope guard.
        setIni(QStringLiteral("Update/CaFile"), m_server.caFile());
        setIni(QStringLiteral("Update/PublicKey"), m_signer.publicKeyBase64());
        m_server.put(QStringLiteral("new.bin"), m_newBin);
    }

    // The published version against 1.0.0.5, compared as whole numbers; every failure is one
    // report with a null text. The check never holds up the calling (GUI) thread.
    void versionDecision_data() {
        QTest::addColumn<QByteArray>("file"); // empty: not published (404)
        QTest::addColumn<bool>("offered");
        QTest::addColumn<QString>("info");
        const QString exe = m_server.url("ok", "new.bin");
        const QByteArray path = programLines("new.bin", m_newBin);
        // A version that is not newer is still a successful check: not offered, with the running
        // program's version as the text. That sets it apart from a failure, whose text is null.
        QTest::newRow("same") << "[plugData]\nTovix_version=1.0.0.5\n" + path << false << "1.0.0.5";
        QTest::newRow("newer") << "[plugData]\nTovix_version=1.0.0.6\n" + path << true
                               << "1.0.0.6|" + exe;
        QTest::newRow("1.0.0.10 is newer")
            << "[plugData]\nTovix_version=1.0.0.10\n" + path << true << "1.0.0.10|" + exe;
        QTest::newRow("2.0 is 20, older")
            << "[plugData]\nTovix_version=2.0\n" + path << false << "1.0.0.5";
        // No version number: the check failed.
        QTest::newRow("empty version")
            << "[plugData]\nTovix_version=\n" + path << false << QString();
        QTest::newRow("missing key") << "[plugData]\n" + path << false << QString();
        QTest::newRow("not a number")
            << "[plugData]\nTovix_version=v2\n" + path << false << QString();
        // A broken line costs only itself; the keys on the good lines are read.
        QTest::newRow("line without =")
            << "[plugData]\nTovix_version=1.0.0.6\nnot a key\n" + path << true << "1.0.0.6|" + exe;
        // The second Tovix_version must not replace the first: 9 is below 1005, so nothing would
        // be offered if it counted.
        QTest::newRow("broken section line after the keys")
            << "[plugData]\nTovix_version=1.0.0.6\n" + path + "[broken\nTovix_version=9\n"
            << true << "1.0.0.6|" + exe;
        // The INI reader takes a section line without its "]" to the end of the line.
        QTest::newRow("section line without ]")
            << "[plugData\nTovix_version=1.0.0.6\n" + path << true << "1.0.0.6|" + exe;
        QTest::newRow("download failure") << QByteArray() << false << QString();
    }
    void versionDecision() {
        QFETCH(QByteArray, file);
        QFETCH(bool, offered);
        QFETCH(QString, info);
        publish(file);
        QProcessWorkThread worker{korvelin::UpdateSettings(m_settings)};
        QSignalSpy reports(&worker, &QProcessWorkThread::systemupdata);
        worker.on_Work(
            QProcessWorkThread::CheckVersion,
            QProcessWorkThread::allocParam(m_server.url("ok", "version.ini") + '|' + downTemp()));
        // Nothing may have been reported when on_Work() returns. A check made on the calling
        // thread would already show a report here.
        QCOMPARE(reports.size(), 0); // returned before the download
        QVERIFY(reports.wait(10000));
        QVERIFY(worker.waitForWork(5000));
        QCOMPARE(reports.size(), 1);
        QCOMPARE(reports.first().at(0).toBool(), offered);
        const QString text = reports.first().at(1).toString();
        QCOMPARE(text, info);
        // QCOMPARE takes a null and an empty QString as equal, so the comparison above cannot tell
        // a failed check from an empty text. This line does.
        QCOMPARE(text.isNull(), info.isNull());
    }

    // Every way a check fails: one report with a null text, one log line with the reason,
    // and nothing left in DownTemp (an earlier check's file included).
    void failedCheckIsLogged_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QByteArray>("file"); // empty: not published (404)
        QTest::addColumn<bool>("otherCa");
        QTest::addColumn<int>("stallSeconds");
        QTest::addColumn<int>("totalSeconds");
        QTest::addColumn<QString>("reason");
        const QByteArray plain =
            "http://localhost:" + QByteArray::number(m_server.port()) + "/ok/new.bin";
        // A version file with a newer version, made longer by a comment line of 200 letters (";"
        // starts a comment in an INI file). In the rows that use it the transfer or the
        // certificate is what fails, not the version.
        const QByteArray padded = "[plugData]\nTovix_version=1.0.0.6\nTovixExe_Path=" +
                                  m_server.url("ok", "new.bin").toUtf8() + "\n;" +
                                  QByteArray(200, 'p') + "\n";
        QTest::newRow("missing (404)")
            << "ok" << QByteArray() << false << 5 << 20 << "HTTP status 404";
        // The bound is 64 * 1024 = 65536 bytes, set in the test below, so 70000 is over it. The
        // reason must name both numbers.
        QTest::newRow("too large") << "ok" << QByteArray(70000, ';') << false << 5 << 20
                                   << "the file is 70000 bytes, more than the 65536 allowed";
        QTest::newRow("not an INI file")
            << "ok" << QByteArray("<html><body>Moved</body></html>\n") << false << 5 << 20
            << "no version number in the version file";
        QTest::newRow("version not a number")
            << "ok" << QByteArray("[plugData]\nTovix_version=v2\n") << false << 5 << 20
            << "no version number in the version file";
        // One second without data is the limit meant to end this check; with a total of 0 the
        // overall time does not end it first.
        QTest::newRow("stalled") << "stall" << padded << false << 1 << 0 << "no data for 1 s";
        // The other way round: 5 s without data are allowed but 2 s in all, so an answer that
        // keeps trickling in runs into the total.
        QTest::newRow("too long") << "slow" << padded << false << 5 << 2 << "not done after 2 s";
        QTest::newRow("untrusted CA")
            << "ok" << padded << true << 5 << 20 << "the server's certificate is not trusted";
        // The version is newer and the file properly signed; the plain HTTP address alone turns
        // the offer into a failed check. The reason quotes the address as the file gives it.
        QTest::newRow("download address not https")
            << "ok"
            << "[plugData]\nTovix_version=1.0.0.6\nTovixExe_Path=" + plain + "\n"
            << false << 5 << 20
            << "version 1.0.0.6 not offered: not an HTTPS address: " + QString::fromUtf8(plain);
        QTest::newRow("no download address")
            << "ok" << QByteArray("[plugData]\nTovix_version=1.0.0.6\n") << false << 5 << 20
            << "version 1.0.0.6 not offered: the version file gives no address";
    }
    void failedCheckIsLogged() {
        QFETCH(QString, mode);
        QFETCH(QByteArray, file);
        QFETCH(bool, otherCa);
        QFETCH(int, stallSeconds);
        QFETCH(int, totalSeconds);
        QFETCH(QString, reason);
        publish(file);
        if (otherCa) {
            const QString other = m_server.otherCaFile();
            QVERIFY(!other.isEmpty());
            setIni(QStringLiteral("Update/CaFile"), other);
        }
        // QVERIFY and QCOMPARE leave the function when they fail, so the setting is restored by a
        // guard. Otherwise one failed row would leave the other CA in data.ini for the tests that
        // follow.
        const auto restoreCa =
            qScopeGuard([this] { setIni(QStringLiteral("Update/CaFile"), m_server.caFile()); });
        QDir(downTemp()).removeRecursively();
        QVERIFY(QDir().mkpath(downTemp()));
        QFile earlier(downTemp() + QStringLiteral("/version.ini"));
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("[plugData]\nTovix_version=1.0.0.9\n");
        earlier.close();
        // Without the old log, the lines found below can come from this check alone.
        QFile::remove(m_home.logPath());

        const QString url = m_server.url(mode, "version.ini");
        QProcessWorkThread worker{korvelin::UpdateSettings(m_settings)};
        // The limits are the size in bytes, the seconds without data and the seconds in all. They
        // are set before on_Work() so that the check starts with them.
        worker.setVersionCheckLimits({64 * 1024, stallSeconds, totalSeconds});
        QSignalSpy reports(&worker, &QProcessWorkThread::systemupdata);
        worker.on_Work(QProcessWorkThread::CheckVersion,
                       QProcessWorkThread::allocParam(url + '|' + downTemp()));
        QVERIFY(reports.wait(20000));
        QVERIFY(worker.waitForWork(5000));
        QCOMPARE(reports.size(), 1);
        QCOMPARE(reports.first().at(0).toBool(), false);
        QVERIFY(reports.first().at(1).toString().isNull());
        QCOMPARE(checkLines(),
                 QStringList{"QProcessWorkThread: update check of " + url + " failed: " + reason});
        // The folder itself has to go, not just the version file put there above.
        QVERIFY(!QFileInfo::exists(downTemp()));
    }

    // The same reason is told once a day, however often the check fails; another reason
    // at once.
    void failureLineOncePerDayForTheSameReason() {
        publish(QByteArray());
        QFile::remove(m_home.logPath());
        // Milliseconds, as the steps below show: 60 * 60 * 1000 is one hour. The worker's clock
        // reads this variable by reference, so adding to it moves the worker's time on without
        // waiting; it is declared before the worker and outlives it.
        qint64 now = 1700000000000;
        QProcessWorkThread worker{korvelin::UpdateSettings(m_settings)};
        worker.setClock([&now] { return now; });
        const auto check = [&](const QString& mode) {
            QSignalSpy reports(&worker, &QProcessWorkThread::systemupdata);
            worker.on_Work(QProcessWorkThread::CheckVersion,
                           QProcessWorkThread::allocParam(m_server.url(mode, "version.ini") + '|' +
                                                          downTemp()));
            return reports.wait(10000) && worker.waitForWork(5000);
        };
        const QString missing = "QProcessWorkThread: update check of " +
                                m_server.url("ok", "version.ini") + " failed: HTTP status 404";
        QVERIFY(check("ok"));
        // One hour later, the same reason: the second failure adds no line, so the log still holds
        // the single 404.
        now += 60 * 60 * 1000;
        QVERIFY(check("ok"));
        QCOMPARE(checkLines(), QStringList{missing});
        // A signed file without a version fails for another reason. That is told although the
        // clock has not moved since the last check.
        publish("[plugData]\n");
        QVERIFY(check("ok"));
        QCOMPARE(checkLines().size(), 2);
        publish(QByteArray());
        // Now 25 hours after the first 404 line, so that reason is due again. Of the four failed
        // checks three leave a line: 404, no version number, 404.
        now += 24 * 60 * 60 * 1000;
        QVERIFY(check("ok"));
        QCOMPARE(checkLines(), (QStringList{missing,
                                            "QProcessWorkThread: update check of " +
                                                m_server.url("ok", "version.ini") +
                                                " failed: no version number in the version file",
                                            missing}));
    }

    // Without a usable public key a configured check asks the server nothing: one line says
    // why, and an earlier check's file goes.
    void checkRefusedWithoutKey_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no key") << QString()
                                << "no public key to check its signature: set [Update] PublicKey "
                                   "in data.ini (base64 Ed25519)";
        QTest::newRow("not a key") << QStringLiteral("bm90IGEga2V5")
                                   << "[Update] PublicKey in data.ini is not a base64 Ed25519 "
                                      "public key";
    }
    void checkRefusedWithoutKey() {
        QFETCH(QString, key);
        QFETCH(QString, reason);
        // With a key built in, an empty setting does not leave the worker without one, so this row
        // has nothing to test in such a build.
        if (key.isEmpty() && !korvelin::builtInUpdatePublicKey().isEmpty())
            QSKIP("this build has a key of its own");
        publish("[plugData]\nTovix_version=1.0.0.6\n" + programLines("new.bin", m_newBin));
        setIni(QStringLiteral("Update/PublicKey"), key);
        const auto restoreKey = qScopeGuard(
            [this] { setIni(QStringLiteral("Update/PublicKey"), m_signer.publicKeyBase64()); });
        QVERIFY(QDir().mkpath(downTemp()));
        QFile earlier(downTemp() + QStringLiteral("/version.ini"));
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("[plugData]\nTovix_version=1.0.0.9\n");
        earlier.close();
        QFile::remove(m_home.logPath());
        // Taking the requests empties the server's list. What is taken after the check is then
        // what the check itself asked for.
        m_server.takeRequests();

        const QString url = m_server.url("ok", "version.ini");
        QProcessWorkThread worker{korvelin::UpdateSettings(m_settings)};
        const QVariantList report = checkOnce(worker, url);
        QCOMPARE(report.size(), 2);
        QCOMPARE(report.at(0).toBool(), false);
        QVERIFY(report.at(1).toString().isNull());
        const QByteArray log = m_home.readLog();
        // The whole log up to the last time stamp is compared, so a second line would fail the
        // test too. checkLines() would find nothing here, as the line says "refused" and not
        // "failed".
        QCOMPARE(QString::fromUtf8(log.left(log.lastIndexOf("   "))),
                 "QProcessWorkThread: update check of " + url + " refused: " + reason);
        // Not even a HEAD request: the key is looked at before the server is asked.
        QCOMPARE(m_server.takeRequests(), QStringList());
        QVERIFY(!QFileInfo::exists(downTemp()));
    }

    // The version file counts only with the signer's signature of exactly its address, "\n"
    // and its bytes at its address + ".sig" (raw or base64); the signature is read once and
    // not kept.
    void versionFileSignature_data() {
        QTest::addColumn<QByteArray>("signature"); // null: none published
        QTest::addColumn<QString>("reason");       // empty: offered
        QTest::addColumn<QStringList>("sigRequests");
        const QString kNoMatch = QStringLiteral(
            "the version file is refused: the signature does not match the public key and this "
            "address");
        // The test below builds this file again, and the signatures made here must fit that second
        // copy to the byte. They do, because the address, m_newBin and the key stay the same for
        // the whole run and Ed25519 gives the same signature each time. A change to one copy has
        // to be made in the other.
        const QByteArray file =
            "[plugData]\nTovix_version=1.0.0.6\n" + programLines("new.bin", m_newBin);
        const QString sigUrl = m_server.url("ok", "version.ini.sig");
        // The size is asked for first, then exactly that many bytes: a raw signature has 64, so
        // the range is 0-63.
        const QStringList fetched{"HEAD /ok/version.ini.sig -",
                                  "GET /ok/version.ini.sig bytes=0-63"};
        // 64 bytes make 88 characters of base64, and the newline makes 89, hence the range 0-88.
        // The row also shows that a line end after the signature is accepted.
        const QByteArray base64 = m_signer.signBase64(signedAtOk(file)) + "\n";
        const QStringList fetchedBase64{"HEAD /ok/version.ini.sig -",
                                        "GET /ok/version.ini.sig bytes=0-88"};
        QTest::newRow("raw") << m_signer.sign(signedAtOk(file)) << QString() << fetched;
        QTest::newRow("base64") << base64 << QString() << fetchedBase64;
        QTest::newRow("unsigned") << QByteArray()
                                  << "no signature from " + sigUrl + ": HTTP status 404"
                                  << QStringList{"HEAD /ok/version.ini.sig -"};
        QTest::newRow("another key") << m_other.sign(signedAtOk(file)) << kNoMatch << fetched;
        // One newline more than the published file is enough to spoil the signature.
        QTest::newRow("signature over other bytes")
            << m_signer.sign(signedAtOk(file + "\n")) << kNoMatch << fetched;
        QTest::newRow("signature of another version file")
            << m_signer.sign(signedAtOk("[plugData]\nTovix_version=1.0.0.5\n")) << kNoMatch
            << fetched;
        // Old signed files replayed to hold back updates: one signed over its bytes alone
        // (before the address was covered), one published at another address.
        QTest::newRow("replayed file signed without its address")
            << m_signer.sign(file)
            << "the version file is refused: its signature does not cover its address (an old "
               "or replayed file); sign the address, a newline and the file"
            << fetched;
        QTest::newRow("replayed file of another address")
            << m_signer.sign(korvelin::signedVersionText(m_server.url("old", "version.ini"), file))
            << kNoMatch << fetched;
        QTest::newRow("truncated signature")
            << m_signer.sign(signedAtOk(file)).left(63)
            << "the version file is refused: the signature is not 64 bytes, raw or in base64"
            << QStringList{"HEAD /ok/version.ini.sig -", "GET /ok/version.ini.sig bytes=0-62"};
        // 80 characters are 20 whole groups of four and decode without error, but to 60 bytes
        // instead of 64. The length has to be checked after decoding, not just the form.
        QTest::newRow("truncated base64")
            << base64.left(80)
            << "the version file is refused: the signature is not 64 bytes, raw or in base64"
            << QStringList{"HEAD /ok/version.ini.sig -", "GET /ok/version.ini.sig bytes=0-79"};
        // 2000 bytes are above the 1024 allowed for a signature file. The answer to the HEAD
        // request is enough to refuse it, so no GET follows.
        QTest::newRow("oversize signature file")
            << QByteArray(2000, 'A')
            << "no signature from " + sigUrl +
                   ": the file is 2000 bytes, more than the 1024 allowed"
            << QStringList{"HEAD /ok/version.ini.sig -"};
    }
    void versionFileSignature() {
        QFETCH(QByteArray, signature);
        QFETCH(QString, reason);
        QFETCH(QStringList, sigRequests);
        const QByteArray file =
            "[plugData]\nTovix_version=1.0.0.6\n" + programLines("new.bin", m_newBin);
        publish(file);
        // publish() has put a matching signature there. It is taken away before the row's own goes
        // in, or the "unsigned" row would find the good one.
        QFile::remove(m_server.root() + QStringLiteral("/version.ini.sig"));
        // Null and not empty is the test, since a null array in the table stands for no signature
        // file at all.
        if (!signature.isNull())
            m_server.put(QStringLiteral("version.ini.sig"), signature);
        QDir(downTemp()).removeRecursively();
        QFile::remove(m_home.logPath());
        m_server.takeRequests();

        const QString url = m_server.url("ok", "version.ini");
        QProcessWorkThread worker{korvelin::UpdateSettings(m_settings)};
        const QVariantList report = checkOnce(worker, url);
        QCOMPARE(report.size(), 2);
        // The order counts as well: the version file's size, its bytes, then the signature. For a
        // file of n bytes the range ends at n - 1.
        QCOMPARE(m_server.takeRequests(),
                 QStringList({"HEAD /ok/version.ini -",
                              "GET /ok/version.ini bytes=0-" + QString::number(file.size() - 1)}) +
                     sigRequests);
        // This holds for an accepted signature as well as a refused one, so it stands before the
        // two cases part.
        QVERIFY(!QFileInfo::exists(downTemp() + "/version.ini.sig"));
        if (reason.isEmpty()) {
            QCOMPARE(report.at(0).toBool(), true);
            QCOMPARE(report.at(1).toString(), "1.0.0.6|" + m_server.url("ok", "new.bin"));
            QCOMPARE(checkLines(), QStringList());
            return;
        }
        QCOMPARE(report.at(0).toBool(), false);
        QVERIFY(report.at(1).toString().isNull());
        QCOMPARE(checkLines(),
                 QStringList{"QProcessWorkThread: update check of " + url + " failed: " + reason});
        QVERIFY(!QFileInfo::exists(downTemp()));
    }

    // The program: offered only with a signature in the signed version file, downloaded only
    // when offered, below its size bound and not as root, and kept only when the signature
    // matches its bytes. A refused download leaves no file and one line with the reason.
    void programRefused_data() {
        QTest::addColumn<QByteArray>("programLines");
        QTest::addColumn<qint64>("maxBytes"); // 0: the program's default bound
        QTest::addColumn<uint>("uid");
        QTest::addColumn<bool>("offered");
        QTest::addColumn<bool>("fetched"); // whether new.bin's body was asked for
        QTest::addColumn<QString>("reason");
        const QByteArray path = "TovixExe_Path=" + m_server.url("ok", "new.bin").toUtf8() + "\n";
        QTest::newRow("unsigned")
            << path << qint64(0) << kUser << false << false
            << "version 1.0.0.6 not offered: the version file gives no signature for the program";
        // 63 bytes in correct base64. The length gives it away during the check, so the program is
        // never offered.
        QTest::newRow("truncated signature")
            << path + "TovixExe_Signature=" + m_signer.sign(m_newBin).left(63).toBase64() + "\n"
            << qint64(0) << kUser << false << false
            << "version 1.0.0.6 not offered: the program's signature is refused: the signature "
               "is not 64 bytes in base64";
        // A signature of the right length passes the check, because it can be compared with the
        // program only once the bytes are there. Hence offered and fetched are both true, and the
        // refusal comes after the download.
        QTest::newRow("another key")
            << path + "TovixExe_Signature=" + m_other.signBase64(m_newBin) + "\n"
            << qint64(0) << kUser << true << true
            << "the downloaded program is refused: the signature does not match the public key";
        QTest::newRow("signature over other bytes")
            << programLines("new.bin", m_newBin.left(m_newBin.size() - 1)) << qint64(0) << kUser
            << true << true
            << "the downloaded program is refused: the signature does not match the public key";
        // The program has 1052672 bytes and the bound is 1048576. The size is known before the
        // body is asked for, so there is no GET.
        QTest::newRow("oversize body")
            << programLines("new.bin", m_newBin) << qint64(1048576) << kUser << true << false
            << "the file is 1052672 bytes, more than the 1048576 allowed";
        // The check itself works as root and makes its offer; the download is what refuses, before
        // it asks the server for anything.
        QTest::newRow("as root") << programLines("new.bin", m_newBin) << qint64(0) << 0u << true
                                 << false
                                 << "Korvelin runs as root and never replaces itself as root: "
                                    "start it as the user who installed it";
    }
    void programRefused() {
        QFETCH(QByteArray, programLines);
        QFETCH(qint64, maxBytes);
        QFETCH(uint, uid);
        QFETCH(bool, offered);
        QFETCH(bool, fetched);
        QFETCH(QString, reason);
        publish("[plugData]\nTovix_version=1.0.0.6\n" + programLines);
        QDir(downTemp()).removeRecursively();
        QFile::remove(m_home.logPath());
        QProcessWorkThread worker{korvelin::UpdateSettings(m_settings)};
        // Set explicitly, since the tests themselves may run as root and every row would then end
        // with the root refusal.
        worker.setEffectiveUid(uid);
        if (maxBytes > 0)
            worker.setProgramLimits({maxBytes, 60, 0});
        const QString check = m_server.url("ok", "version.ini");
        const QVariantList report = checkOnce(worker, check);
        QCOMPARE(report.size(), 2);
        QCOMPARE(report.at(0).toBool(), offered);
        const QString exe = m_server.url("ok", "new.bin");
        // Without an offer there are two refusals to see: the check's, compared here, and the
        // download's, which has its own text. `reason` is exchanged for the second so that the
        // lines below serve both cases.
        if (!offered) {
            QCOMPARE(checkLines(), QStringList{"QProcessWorkThread: update check of " + check +
                                               " failed: " + reason});
            // Nor is it fetched when asked for all the same.
            reason = "no signed version file offers " + exe;
        } else {
            QCOMPARE(report.at(1).toString(), "1.0.0.6|" + exe);
        }
        // The check has left its own lines and requests. Clearing both here means that what
        // follows counts the download alone.
        QFile::remove(m_home.logPath());
        m_server.takeRequests();
        QSignalSpy finished(&worker, &QProcessWorkThread::workFinish);
        worker.startUpdateDownload(exe + '|' + downTemp());
        // A refusal may come before the wait begins.
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);
        // workFinish carries 0 for success and 1 for failure; the text beside it is the reason
        // when it failed.
        QCOMPARE(int(finished.first().at(0).value<uchar>()), 1);
        QCOMPARE(finished.first().at(1).toString(), reason);
        QCOMPARE(checkLines(),
                 QStringList{"QProcessWorkThread: download of " + exe + " failed: " + reason});
        QVERIFY(!QFileInfo::exists(downTemp() + "/new.bin"));
        const QStringList requests = m_server.takeRequests();
        QCOMPARE(requests.filter("GET /ok/new.bin").isEmpty(), !fetched);
        // No offer, or root: the server must not hear of it at all. The oversize row is left out
        // because finding the size takes a request.
        if (!offered || uid == 0)
            QCOMPARE(requests, QStringList());
        // The dialog may get the result a little after workFinish, so its button is waited for. A
        // failure enables the exit button and leaves the other one disabled.
        QTRY_VERIFY(worker.dialog()->exitButton()->isEnabled());
        QVERIFY(!worker.dialog()->succeedButton()->isEnabled());
        worker.dialog()->hide();
    }

    // Progress reaches the dialog's bar and text; the result enables the right button; the
    // codes stay right when the dialog was hidden before the end.
    void downloadWithDialog_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("hideEarly");
        QTest::addColumn<int>("code");
        QTest::newRow("success") << "new.bin" << false << 0;
        QTest::newRow("success, dialog hidden") << "new.bin" << true << 0;
        // The version file offers gone.bin with a signature, but no such file is published. The
        // check does not notice, and the download meets the 404.
        QTest::newRow("404") << "gone.bin" << false << 1;
        QTest::newRow("404, dialog hidden") << "gone.bin" << true << 1;
    }
    void downloadWithDialog() {
        QFETCH(QString, name);
        QFETCH(bool, hideEarly);
        QFETCH(int, code);
        QProcessWorkThread worker{korvelin::UpdateSettings(m_settings)};
        worker.setEffectiveUid(kUser);
        // The download below is refused unless this worker has had a signed offer for exactly this
        // address.
        QVERIFY(offerProgram(worker, name, m_newBin));
        QSignalSpy finished(&worker, &QProcessWorkThread::workFinish);
        QSignalSpy steps(&worker, &QProcessWorkThread::Out_Step);
        worker.startUpdateDownload(m_server.url("ok", name) + '|' + downTemp());
        QDownFileDialog* dialog = worker.dialog();
        // The dialog is up as soon as the call returns, before the download has ended. That gives
        // the "dialog hidden" rows the chance to hide it in time.
        QVERIFY(dialog->isVisible());
        if (hideEarly)
            dialog->hide();
        QVERIFY(finished.wait(10000));
        QCOMPARE(int(finished.first().at(0).value<uchar>()), code);
        if (code == 0) {
            // On success the text is the folder the program was put in, not the file; on failure
            // it is the reason.
            QCOMPARE(finished.first().at(1).toString(), downTemp());
            QCOMPARE(QFileInfo(downTemp() + "/new.bin").size(), 1048576 + 4096);
            // The last progress step may arrive after workFinish, so it is waited for. The third
            // argument is the percentage, and the size is looked at first because last() must not
            // be called on an empty list.
            QTRY_COMPARE(steps.size() > 0 ? int(steps.last().at(2).value<uchar>()) : 0, 100);
        } else {
            QVERIFY(!finished.first().at(1).toString().isEmpty());
            QVERIFY(steps.isEmpty());
        }
        if (hideEarly)
            return;
        // Either button will do for the wait; the two comparisons after it say which one it had to
        // be. Waiting for the expected button alone would turn a wrong result into a mere
        // time-out.
        QTRY_VERIFY(dialog->succeedButton()->isEnabled() || dialog->exitButton()->isEnabled());
        QCOMPARE(dialog->succeedButton()->isEnabled(), code == 0);
        QCOMPARE(dialog->exitButton()->isEnabled(), code != 0);
        if (code == 0) {
            QCOMPARE(dialog->progressBar()->value(), 100);
            QCOMPARE(dialog->infoLabel()->text(), QStringLiteral("完成后开始\\安装"));
            QCOMPARE(dialog->downFilePath(), downTemp());
        } else {
            QVERIFY(dialog->infoLabel()->text().startsWith(QStringLiteral("下载异常: ")));
            // "下载异常: " has 6 characters, so a longer text means that a reason follows it.
            QVERIFY(dialog->infoLabel()->text().size() > 6);
        }
    }

    // Yes answered while the check that reported is still ending: the download follows it.
    // A second download request while one runs starts nothing.
    void downloadAfterRunningCheck() {
        publish("[plugData]\nTovix_version=1.0.0.6\n" + programLines("new.bin", m_newBin));
        QProcessWorkThread worker{korvelin::UpdateSettings(m_settings)};
        worker.setEffectiveUid(kUser);
        QSignalSpy finished(&worker, &QProcessWorkThread::workFinish);
        QSignalSpy reports(&worker, &QProcessWorkThread::systemupdata);
        worker.on_Work(
            QProcessWorkThread::CheckVersion,
            QProcessWorkThread::allocParam(m_server.url("ok", "version.ini") + '|' + downTemp()));
        // Called while the check has yet to find the offer. The download succeeds only if it is
        // held until the check has ended, as before that no signed version file offers new.bin.
        worker.startUpdateDownload(m_server.url("ok", "new.bin") + '|' + downTemp());
        QVERIFY(finished.wait(10000));
        QCOMPARE(reports.size(), 1);
        QCOMPARE(int(finished.first().at(0).value<uchar>()), 0);
        QVERIFY(worker.waitForWork(5000)); // the thread ends just after its report
        worker.startUpdateDownload(m_server.url("ok", "new.bin") + '|' + downTemp());
        // gone.bin is not published, so if this request were started or queued it would show up as
        // a third workFinish with code 1.
        worker.startUpdateDownload(m_server.url("ok", "gone.bin") + '|' + downTemp());
        QVERIFY(worker.isRunning());
        QVERIFY(worker.waitForWork(10000));
        // Gives a late, unwanted workFinish time to arrive before they are counted: one from the
        // first download, one from the second.
        QTest::qWait(100);
        QCOMPARE(finished.size(), 2);
        QCOMPARE(int(finished.last().at(0).value<uchar>()), 0);
    }

    // "完成" while a daily check still runs: the installation follows the check, on the
    // worker's thread, and tells its outcome (new.bin is no program, so it is refused).
    void installAfterRunningCheck() {
        QProcessWorkThread worker{korvelin::UpdateSettings(m_settings)};
        worker.setEffectiveUid(kUser);
        worker.setInstalledProgram(m_home.path() + QStringLiteral("/korvelin"));
        // The total of 2 s ends the slow check below, so the installation that waits behind it
        // gets its turn.
        worker.setVersionCheckLimits({64 * 1024, 5, 2});
        QVERIFY(offerProgram(worker, "new.bin", m_newBin));
        QSignalSpy finished(&worker, &QProcessWorkThread::workFinish);
        worker.startUpdateDownload(m_server.url("ok", "new.bin") + '|' + downTemp());
        QVERIFY(finished.wait(10000));
        QCOMPARE(int(finished.first().at(0).value<uchar>()), 0);
        QVERIFY(worker.waitForWork(5000));
        worker.dialog()->hide();

        // Both spies are made after the offer and the download, so the report they wait for is the
        // slow check's and not the one offerProgram() caused.
        QSignalSpy reports(&worker, &QProcessWorkThread::systemupdata);
        QSignalSpy replaced(&worker, &QProcessWorkThread::replaceFinished);
        worker.on_Work(
            QProcessWorkThread::CheckVersion,
            QProcessWorkThread::allocParam(m_server.url("slow", "version.ini") + '|' + downTemp()));
        // The installation is asked for while the check still has the worker's thread.
        worker.on_DownUpdaExeSucceed(downTemp());
        QVERIFY(reports.wait(10000)); // the check ran to its end first
        // At the check's report nothing has been installed or refused yet, which shows that the
        // two do not overlap.
        QCOMPARE(replaced.size(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(replaced.size(), 1, 30000);
        QCOMPARE(replaced.first().at(0).toBool(), false);
        // The complaint is about what the file contains, so new.bin must still have been in
        // DownTemp after the check ended.
        QVERIFY2(replaced.first().at(1).toString().endsWith(" is not an ELF program"),
                 qPrintable(replaced.first().at(1).toString()));
    }

    // The update offer: the exact question; No leaves the worker idle, Yes downloads into
    // DownTemp below the data folder.
    void offer_data() {
        QTest::addColumn<bool>("yes");
        QTest::newRow("no") << false;
        QTest::newRow("yes") << true;
    }
    void offer() {
        QFETCH(bool, yes);
        QDir(downTemp()).removeRecursively();
        korvelin::UiHooks hooks;
        korvelin::UpdateOffer offer(korvelin::UpdateSettings(m_settings), hooks);
        offer.start();
        // Relies on Update/VersionUrl being empty: a test that sets it has to clear it again.
        QVERIFY(!offer.updateTimer()->isActive()); // no address, no check
        offer.worker()->setInstalledProgram(m_home.path() + QStringLiteral("/korvelin"));
        offer.worker()->setEffectiveUid(kUser);
        // The worker downloads only what a signed version file offered it.
        bool prepared = false;
        // The offer listens to its worker, so the check that prepares the download also ends up in
        // this hook. Answering false keeps that first report from starting anything.
        hooks.offerUpdate = [&prepared](const QString&, bool) {
            prepared = true;
            return false;
        };
        QVERIFY(offerProgram(*offer.worker(), "new.bin", m_newBin));
        // The hook may be exchanged only after this report has been through it. Otherwise it could
        // reach the next hook and be recorded in `asked` as a question.
        QTRY_VERIFY(prepared); // the offer has had that report
        QStringList asked;
        // Adds "?" to a question and "!" to a plain notice, so one comparison covers the text and
        // the kind of box.
        hooks.offerUpdate = [&](const QString& text, bool question) {
            asked << text + (question ? "?" : "!");
            // A second report while the box is open asks nothing more.
            QMetaObject::invokeMethod(&offer, "on_SysTemUpdata", Q_ARG(bool, true),
                                      Q_ARG(QString, "1.0.0.9|https://localhost/x.bin"));
            return yes;
        };
        QSignalSpy finished(offer.worker(), &QProcessWorkThread::workFinish);
        // The slot is called by its name. Offer and test live on the same thread, so the call runs
        // at once and `asked` is complete when it returns. A report of no newer version must ask
        // nothing.
        QMetaObject::invokeMethod(&offer, "on_SysTemUpdata", Q_ARG(bool, false),
                                  Q_ARG(QString, "1.0.0.5"));
        QVERIFY(asked.isEmpty());
        QMetaObject::invokeMethod(&offer, "on_SysTemUpdata", Q_ARG(bool, true),
                                  Q_ARG(QString, "1.0.0.6|" + m_server.url("ok", "new.bin")));
        QCOMPARE(asked, QStringList{"Korvelin_v1-0-0-5 发现新的版本: v1.0.0.6?"});
        if (!yes) {
            QVERIFY(!offer.worker()->isRunning());
            // Waits 300 ms for a download that must not come; being idle at this instant would not
            // show that none was about to start.
            QVERIFY(!finished.wait(300));
            return;
        }
        QVERIFY(finished.wait(10000));
        QCOMPARE(int(finished.first().at(0).value<uchar>()), 0);
        QVERIFY(QFileInfo::exists(downTemp() + "/new.bin"));
    }

    // A download address that is not HTTPS is never offered: no one is asked a question
    // whose Yes would be refused.
    void noOfferWithoutHttps() {
        korvelin::UiHooks hooks;
        korvelin::UpdateOffer offer(korvelin::UpdateSettings(m_settings), hooks);
        offer.start();
        offer.worker()->setInstalledProgram(m_home.path() + QStringLiteral("/korvelin"));
        QStringList asked;
        // Answers Yes, so a question asked by mistake would also show up as a running worker.
        hooks.offerUpdate = [&](const QString& text, bool) {
            asked << text;
            return true;
        };
        QFile::remove(m_home.logPath());
        QMetaObject::invokeMethod(&offer, "on_SysTemUpdata", Q_ARG(bool, true),
                                  Q_ARG(QString, "1.0.0.6|http://localhost/x.bin"));
        QVERIFY(asked.isEmpty());
        QVERIFY(!offer.worker()->isRunning());
        // The log was removed above, so this must be its first line. The three spaces at the end
        // are the gap before the time and show that the address is the end of the text.
        QVERIFY(m_home.readLog().startsWith("WebSocketServer: version 1.0.0.6 not offered: not an "
                                            "HTTPS address: http://localhost/x.bin   "));
    }

    // A program the user cannot replace (from a package): a notice, no download.
    void offerForPackagedProgram() {
        korvelin::UiHooks hooks;
        korvelin::UpdateOffer offer(korvelin::UpdateSettings(m_settings), hooks);
        offer.start();
        // Nobody can create files in /proc, not even root, so the program counts as one the user
        // cannot replace whoever runs the tests.
        offer.worker()->setInstalledProgram(QStringLiteral("/proc/korvelin"));
        QStringList asked;
        // True is the answer to a notice here as well, and it must not be taken for a Yes.
        hooks.offerUpdate = [&](const QString& text, bool question) {
            asked << text + (question ? "?" : "!");
            return true;
        };
        QMetaObject::invokeMethod(&offer, "on_SysTemUpdata", Q_ARG(bool, true),
                                  Q_ARG(QString, "1.0.0.6|" + m_server.url("ok", "new.bin")));
        QCOMPARE(asked, QStringList{"Korvelin_v1-0-0-5 发现新的版本: v1.0.0.6\n"
                                    "请使用系统的软件包管理器安装更新!"});
        QVERIFY(!offer.worker()->isRunning());
    }

    // The desktop's box: modal, titled "提示", Yes and No, information icon.
    void realMessageBox() {
        korvelin::UiHooks hooks;
        hooks.offerUpdate = korvelin::askInMessageBox;
        korvelin::UpdateOffer offer(korvelin::UpdateSettings(m_settings), hooks);
        offer.start();
        offer.worker()->setInstalledProgram(m_home.path() + QStringLiteral("/korvelin"));
        QString title, text;
        QMessageBox::StandardButtons buttons;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        // Set up before the report, because the call below returns only when the box is closed.
        // The timer fires inside the box's own event loop, reads the box and then closes it.
        QTimer::singleShot(200, [&] {
            // Null when no modal box is up; the captured values then keep their defaults and the
            // comparisons below fail.
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            title = box->windowTitle();
            text = box->text();
            buttons = box->standardButtons();
            icon = box->icon();
            // Read everything before this click: it closes the box and lets the report's call
            // return. No also keeps the worker from downloading.
            box->button(QMessageBox::No)->click();
        });
        QMetaObject::invokeMethod(&offer, "on_SysTemUpdata", Q_ARG(bool, true),
                                  Q_ARG(QString, "1.0.0.7|https://localhost/x.bin"));
        QCOMPARE(title, QStringLiteral("提示"));
        QCOMPARE(text, QStringLiteral("Korvelin_v1-0-0-5 发现新的版本: v1.0.0.7"));
        QCOMPARE(buttons, QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(icon, QMessageBox::Information);
        QVERIFY(!offer.worker()->isRunning());
    }

    // With "Update/VersionUrl" set the first check comes some seconds after start, then daily.
    void trigger() {
        publish("[plugData]\nTovix_version=1.0.0.9\n" + programLines("new.bin", m_newBin));
        // The address must be there before start(), which leaves the timer off without one (see
        // offer()).
        setIni(QStringLiteral("Update/VersionUrl"), m_server.url("ok", "version.ini"));
        korvelin::UiHooks hooks;
        korvelin::UpdateOffer offer(korvelin::UpdateSettings(m_settings), hooks);
        offer.start();
        setIni(QStringLiteral("Update/VersionUrl"), QString());
        QVERIFY(offer.updateTimer()->isActive());
        QCOMPARE(offer.updateTimer()->interval(), korvelin::UpdateOffer::kFirstUpdateCheckMs);
        QStringList asked;
        hooks.offerUpdate = [&](const QString& text, bool) {
            asked << text;
            return false;
        };
        setIni(QStringLiteral("Update/VersionUrl"), m_server.url("ok", "version.ini"));
        QSignalSpy reports(offer.worker(), &QProcessWorkThread::systemupdata);
        // Fires the timer's signal by name instead of waiting for the first interval. The
        // connection is direct, so the check has been started and the period changed by the next
        // line.
        QMetaObject::invokeMethod(offer.updateTimer(), "timeout", Qt::DirectConnection);
        QCOMPARE(offer.updateTimer()->interval(), korvelin::UpdateOffer::kUpdateCheckPeriodMs);
        QVERIFY(reports.wait(10000));
        // The spy may see the report before the offer has passed it to the hook, so the question
        // is waited for.
        QTRY_COMPARE(asked, QStringList{"Korvelin_v1-0-0-5 发现新的版本: v1.0.0.9"});
        // After a check that succeeded the version file stays in DownTemp; a failed one takes the
        // folder away.
        QVERIFY(QFileInfo::exists(downTemp() + "/version.ini"));
        // Leaves no address behind, or the offers of later tests would start their own timer.
        setIni(QStringLiteral("Update/VersionUrl"), QString());
    }

    // From the published file to "完成": a download whose checksum differs from the
    // published one is refused and the program keeps running; a matching one starts the
    // replacement (which waits for this process) and ends the program.
    void checkOfferDownloadReplace_data() {
        QTest::addColumn<bool>("rightChecksum");
        QTest::newRow("checksum differs") << false;
        QTest::newRow("checksum matches") << true;
    }
    void checkOfferDownloadReplace() {
        QFETCH(bool, rightChecksum);
        // The new program has to be a real ELF file to get through the installation's checks, and
        // "true" is one that is harmless to run.
        const QString tool = QStandardPaths::findExecutable(QStringLiteral("true"));
        if (tool.isEmpty())
            QSKIP("no true program to stand in for the new one");
        QFile toolFile(tool);
        QVERIFY(toolFile.open(QIODevice::ReadOnly));
        const QByteArray program = toolFile.readAll();
        m_server.put(QStringLiteral("tool.bin"), program);
        // 64 times "a" has the form of a SHA-256 in hex but not the value, so the comparison
        // itself is what fails and not the reading of the line.
        const QByteArray sha =
            rightChecksum ? QCryptographicHash::hash(program, QCryptographicHash::Sha256).toHex()
                          : QByteArray(64, 'a');
        // The program's signature is right in both rows. The check and the download therefore
        // succeed either way, and the checksum is the sole difference.
        publish("[plugData]\nTovix_version=1.0.0.8\n" + programLines("tool.bin", program) +
                "TovixExe_Sha256=" + sha + "\n");
        const QString installDir = m_home.path() + QStringLiteral("/install");
        QDir().mkpath(installDir);
        const QString installed = installDir + QStringLiteral("/korvelin");
        QFile old(installed);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old program");
        old.close();

        korvelin::UiHooks hooks;
        korvelin::UpdateOffer offer(korvelin::UpdateSettings(m_settings), hooks);
        offer.start();
        QProcessWorkThread* worker = offer.worker();
        worker->setInstalledProgram(installed);
        worker->setEffectiveUid(kUser);
        int quits = 0;
        // Counts the request to end the program, so the test process lives on to look at the
        // result.
        worker->setQuitHandler([&] { ++quits; });
        // Answers Yes to a question and No to a notice. If the install folder were taken for one
        // that cannot be replaced, no download would follow and the wait for workFinish would
        // fail.
        hooks.offerUpdate = [](const QString&, bool question) { return question; };
        QSignalSpy finished(worker, &QProcessWorkThread::workFinish);
        QSignalSpy replaced(worker, &QProcessWorkThread::replaceFinished);
        // The address is set just while the timer's signal is handled, which happens within the
        // direct call, and cleared at once so that it does not stay in data.ini if a comparison
        // fails.
        setIni(QStringLiteral("Update/VersionUrl"), m_server.url("ok", "version.ini"));
        QMetaObject::invokeMethod(offer.updateTimer(), "timeout", Qt::DirectConnection);
        setIni(QStringLiteral("Update/VersionUrl"), QString());
        QTRY_VERIFY_WITH_TIMEOUT(finished.size() == 1, 10000);
        // Success even with the wrong checksum: it is compared when the program is installed, not
        // when it is downloaded.
        QCOMPARE(int(finished.first().at(0).value<uchar>()), 0);
        QTRY_VERIFY(worker->dialog()->succeedButton()->isEnabled());
        // Stands for the user's "完成" and begins the installation of the file in DownTemp.
        QTest::mouseClick(worker->dialog()->succeedButton(), Qt::LeftButton);
        // Prepared on the worker's thread (dpkg, the copy, the checks).
        QTRY_COMPARE_WITH_TIMEOUT(replaced.size(), 1, 30000);
        QCOMPARE(replaced.first().at(0).toBool(), rightChecksum);
        // The program is asked to end once, and just when the replacement has been prepared. After
        // a refusal it has to keep running.
        QCOMPARE(quits, rightChecksum ? 1 : 0);
        if (!rightChecksum)
            QVERIFY(replaced.first().at(1).toString().contains(QStringLiteral("checksum")));
        // True in both rows: refused, the file is left alone; accepted, the exchange waits for
        // this process to end, which it has not done yet.
        QCOMPARE(readAllOf(installed), QByteArray("old program"));
    }
};

// Makes the application object and runs the slots. The moc output is included after it because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestProcessWorkThread)
#include "tst_processworkthread.moc"
