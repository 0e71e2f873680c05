// The URL hand-off: the argument rules, the record files, the local server and a second
// real Korvelin handing its URL over.
#include "TestSupport.h"
#include "XDisplay.h"
#include "app/QUrlSchemeHandler.h"
#include "app/VisibleDisplay.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace korvelin;
using namespace testsupport;

namespace {
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// The process's own handler: no box, no exit, the arguments given.
struct Hooks {
    int boxes = 0;
    QList<int> exits;
    QUrlSchemeHandler::RunningBox box() {
        return [this] { ++boxes; };
    }
    QUrlSchemeHandler::ExitHandler exit() {
        return [this](int code) { exits << code; };
    }
};
} // namespace

class TestUrlSchemeHandler : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() {
        m_home = std::make_unique<TempHome>();
        m_home->dataFolder(); // start-up makes it before the handler runs
        // Local server names live in the temp folder; the children use the same one.
        qputenv("TMPDIR", (m_home->path() + "/runtime").toLocal8Bit());
        QCoreApplication::setApplicationName("Korvelin_v1-0-0-5");
    }
    void cleanup() { m_home.reset(); }

    void argumentRules_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("handedOver"); // first candidate, valid or not
        QTest::addColumn<int>("taken");          // first valid candidate
        QTest::newRow("program and url with query")
            << QStringList{"/usr/bin/korvelin", "qelpc-tovix://open?device=0x1&mode=172"}
            << "qelpc-tovix://open?device=0x1&mode=172" << 1;
        QTest::newRow("qt option then url")
            << QStringList{"korvelin", "-platform", "a://b"} << "a://b" << 2;
        QTest::newRow("dash url never taken") << QStringList{"korvelin", "-x://y"} << "" << -1;
        QTest::newRow("two urls: the first")
            << QStringList{"korvelin", "a://first", "b://second"} << "a://first" << 1;
        QTest::newRow("invalid candidate skipped")
            << QStringList{"korvelin", "://nothing", "c://d"} << "://nothing" << 2;
        QTest::newRow("no scheme separator") << QStringList{"korvelin", "a:/b", "x"} << "" << -1;
        QTest::newRow("tolerant: blanks") << QStringList{"k", "q://a/b c"} << "q://a/b c" << 1;
        QTest::newRow("empty") << QStringList{} << "" << -1;
    }
    void argumentRules() {
        QFETCH(QStringList, args);
        QTEST(firstUrlCandidate(args), "handedOver");
        QTEST(firstValidUrlIndex(args), "taken");
    }

    void recordKeepsTheTailOfALongerText() {
        const QString path = m_home->dataFolder() + "/log.tet";
        writeUrlRecord(path, "qelpc-tovix://a-long-first-url");
        writeUrlRecord(path, "q://short");
        QCOMPARE(readFile(path), QByteArray("q://shortix://a-long-first-url"));
        writeUrlRecord(path, QString::fromUtf8("q://é")); // Latin-1, one byte a character
        QCOMPARE(readFile(path), QByteArray("q://\xe9hortix://a-long-first-url"));
    }

    // A FIFO at a record would block the start (or the hand-off) for ever: refused, told, and
    // the URL goes on all the same.
    void recordThatIsNoFileIsRefused_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("fifo");
        QTest::newRow("log.tet FIFO") << "log.tet" << true;
        QTest::newRow("log.txt FIFO") << "log.txt" << true;
        QTest::newRow("log.tet folder") << "log.tet" << false;
    }
    void recordThatIsNoFileIsRefused() {
        QFETCH(QString, name);
        QFETCH(bool, fifo);
        const QString path = m_home->dataFolder() + "/" + name;
        QVERIFY(fifo ? makeFifo(path) : QDir().mkpath(path));
        StderrCapture capture;
        QVERIFY(!writeUrlRecord(path, "qelpc-tovix://x?a=1"));
        const QByteArray text = "The URL record cannot be written (" + path.toUtf8() +
                                " is not a regular file); the URL is handled all the same";
        QCOMPARE(capture.finish(), "korvelin: " + text + "\n");
        QCOMPARE(m_home->readLog().count(text + "   "), 1);
        QCOMPARE(QFileInfo(path).isDir(), !fifo);
    }

    void startupArgumentWithRecordFifoStillArrives() {
        QVERIFY(makeFifo(m_home->dataFolder() + "/log.tet"));
        Hooks hooks;
        StderrCapture capture;
        QUrlSchemeHandler handler(qApp, nullptr, {"korvelin", "qelpc-tovix://x?a=1"}, hooks.box(),
                                  hooks.exit());
        QVERIFY(handler.isServing());
        QVERIFY(capture.finish().contains("The URL record cannot be written"));
        QVERIFY(hooks.exits.isEmpty());
    }

    void startupArgumentIsTakenOnce() {
        Hooks hooks;
        QUrlSchemeHandler handler(qApp, nullptr,
                                  {"korvelin", "-platform", "qelpc-tovix://x?a=1", "b://y"},
                                  hooks.box(), hooks.exit());
        QVERIFY(handler.isServing());
        QCOMPARE(handler.serverName(), QStringLiteral("LocalServer-Korvelin_v1-0-0-5"));
        QCOMPARE(hooks.boxes, 0);
        QCOMPARE(readFile(m_home->dataFolder() + "/log.tet"), QByteArray("qelpc-tovix://x?a=1"));
        QVERIFY(!QFile::exists(m_home->dataFolder() + "/log.txt"));
    }

    void staleSocketFileIsTakenOver() {
        // What a copy killed during its start leaves: the socket file with nobody on it.
        const QString path = QDir::tempPath() + "/LocalServer-Korvelin_v1-0-0-5";
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof address.sun_path);
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        QVERIFY(QFile::exists(path));

        Hooks hooks;
        QUrlSchemeHandler handler(qApp, nullptr, {"korvelin"}, hooks.box(), hooks.exit());
        QVERIFY(handler.isServing());
        QCOMPARE(hooks.boxes, 0);
        QVERIFY(hooks.exits.isEmpty());
    }

    void takenNameHandsOverInProcess_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("received");
        QTest::newRow("url") << QStringList{"k", "-x://no", "q://a?b=1", "r://c"} << "q://a?b=1";
        QTest::newRow("no url: nothing sent") << QStringList{"k"} << "";
    }
    void takenNameHandsOverInProcess() {
        QFETCH(QStringList, args);
        QFETCH(QString, received);
        Hooks firstHooks;
        QUrlSchemeHandler first(qApp, nullptr, {"k"}, firstHooks.box(), firstHooks.exit());
        QSignalSpy spy(&first, &QUrlSchemeHandler::urlReceived);
        Hooks hooks;
        QUrlSchemeHandler second(qApp, nullptr, args, hooks.box(), hooks.exit());
        QVERIFY(!second.isServing());
        QCOMPARE(hooks.boxes, 1);
        QCOMPARE(hooks.exits, QList<int>{0});
        if (received.isEmpty()) {
            QTest::qWait(100);
            QCOMPARE(spy.size(), 0);
            return;
        }
        QTRY_COMPARE(spy.size(), 1);
        QCOMPARE(spy[0][0].toUrl(), QUrl(received));
        QCOMPARE(readFile(m_home->dataFolder() + "/log.txt"), received.toUtf8());
    }

    // The real box, where nobody could answer it: skipped, the URL handed over all the same.
    void takenNameWithoutScreenShowsNoBox() {
        if (hasVisibleDisplay())
            QSKIP("runs on the offscreen platform");
        Hooks firstHooks;
        QUrlSchemeHandler first(qApp, nullptr, {"k"}, firstHooks.box(), firstHooks.exit());
        QSignalSpy spy(&first, &QUrlSchemeHandler::urlReceived);
        // A box that does come up is answered, so that it fails the test instead of hanging it.
        int boxes = 0;
        QTimer answer;
        connect(&answer, &QTimer::timeout, this, [&boxes] {
            if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                ++boxes;
                box->reject();
            }
        });
        answer.start(50);
        QList<int> exits;
        QUrlSchemeHandler second(qApp, nullptr, {"k", "q://a?b=1"}, {},
                                 [&exits](int code) { exits << code; });
        QVERIFY(!second.isServing());
        QCOMPARE(boxes, 0);
        QCOMPARE(exits, QList<int>{0});
        QTRY_COMPARE(spy.size(), 1);
        QCOMPARE(spy[0][0].toUrl(), QUrl("q://a?b=1"));
    }

    void secondKorvelinHandsItsUrlOver() {
        XDisplay display;
        QString why;
        if (!display.start(&why))
            QSKIP(qPrintable(why));
        Hooks hooks;
        QUrlSchemeHandler first(qApp, nullptr, {"k"}, hooks.box(), hooks.exit());
        QVERIFY(first.isServing());
        QSignalSpy spy(&first, &QUrlSchemeHandler::urlReceived);

        // Its port and instance name are free, the hand-off name is not: it hands over.
        const QString url = QString::fromUtf8("qelpc-tovix://open?device=0x0300&name=ü");
        QProcess second;
        second.setProcessChannelMode(QProcess::ForwardedChannels);
        second.setProcessEnvironment(display.environment(m_home->environment()));
        second.start(KORVELIN_BIN, {"--port", QString::number(freeTcpPort()), url});
        QVERIFY(second.waitForStarted(5000));

        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 15000);
        QCOMPARE(spy[0][0].toUrl(), QUrl(url));
        QCOMPARE(readFile(m_home->dataFolder() + "/log.txt"), url.toLatin1());

        const QByteArray box = display.findWindow("Another instance is already running");
        QVERIFY2(!box.isEmpty(), "the Already Running box never appeared");
        QVERIFY(second.state() == QProcess::Running);
        QVERIFY(display.pressReturn(box));
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
    }

private:
    std::unique_ptr<TempHome> m_home;
};

QTEST_MAIN(TestUrlSchemeHandler)
#include "tst_urlschemehandler.moc"
