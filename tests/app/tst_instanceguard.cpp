// The single-instance guard: the name is held for the guard's life, a stale socket file is
// taken over and a live one is not, and a connection to it is closed at once, however much
// it sends.
#include "TestSupport.h"
#include "app/InstanceGuard.h"

#include <QFileInfo>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using korvelin::InstanceGuard;
using namespace testsupport;

namespace {
uint ownerOf(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? uint(info.st_uid) : ~0u;
}
quint64 inodeOf(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? quint64(info.st_ino) : 0;
}
} // namespace

class TestInstanceGuard : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

    QString name(const char* leaf) const { return m_dir.filePath(QLatin1String(leaf)); }

private Q_SLOTS:
    void heldForItsLifeThenGivenUp() {
        const QString guardName = name("held");
        {
            InstanceGuard first;
            QVERIFY(first.take(guardName));
            QVERIFY(first.isHeld());
            InstanceGuard second;
            QVERIFY(!second.take(guardName));
            QVERIFY(!second.isHeld());
        }
        QVERIFY(!QFileInfo::exists(guardName)); // no socket file left for the next start
        InstanceGuard later;
        QVERIFY(later.take(guardName));
    }

    // A socket file nobody listens on (a copy that crashed, also another user's, as root may
    // meet it) does not keep a new copy out; the name is then this process's socket.
    void staleSocketFileIsTakenOver_data() {
        QTest::addColumn<QString>("left");
        QTest::newRow("regular file") << "file";
        QTest::newRow("socket of a dead copy") << "socket";
        QTest::newRow("socket of another user's dead process") << "other user";
    }
    void staleSocketFileIsTakenOver() {
        QFETCH(QString, left);
        QTemporaryDir dir;
        const QString guardName = dir.filePath("Korvelin_v1-0-0-5_Instance");
        if (left == "file") {
            QFile stale(guardName);
            QVERIFY(stale.open(QIODevice::WriteOnly));
        } else {
            QStringList prefix;
            if (left == "other user") {
                QString why;
                prefix = otherUserPrefix(&why);
                if (prefix.isEmpty())
                    QSKIP(qPrintable(why));
                QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0777), 0);
            }
            // Binds and ends without removing its socket file.
            PythonHelper dead;
            QVERIFY(dead.start("import socket,sys\n"
                               "s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen()\n"
                               "print('ready', flush=True)\n",
                               {guardName}, prefix));
            QVERIFY(dead.process().state() == QProcess::NotRunning ||
                    dead.process().waitForFinished(5000));
            QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0700), 0);
            QCOMPARE(ownerOf(guardName), left == "other user" ? kOtherUid : uint(::getuid()));
        }
        InstanceGuard guard;
        QVERIFY(guard.take(guardName));
        QVERIFY(guard.problem().isEmpty());
        struct stat info {};
        QCOMPARE(::lstat(QFile::encodeName(guardName).constData(), &info), 0);
        QVERIFY(S_ISSOCK(info.st_mode));
        QCOMPARE(uint(info.st_uid), uint(::getuid()));
    }

    // A server that is alive keeps its name, even when it is too busy to accept: its queue
    // is full, so a connection attempt neither succeeds nor is refused.
    void liveServerKeepsItsName_data() {
        QTest::addColumn<bool>("queueFull");
        QTest::newRow("accepting") << false;
        QTest::newRow("queue full") << true;
    }
    void liveServerKeepsItsName() {
        QFETCH(bool, queueFull);
        const QString guardName = name(queueFull ? "busy" : "live");
        PythonHelper live;
        QVERIFY(live.start("import socket,sys,time\n"
                           "s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(0)\n"
                           "fill=[]\n"
                           "while sys.argv[2]=='full':\n"
                           "    c=socket.socket(socket.AF_UNIX); c.setblocking(False)\n"
                           "    try: c.connect(sys.argv[1])\n"
                           "    except BlockingIOError: break\n"
                           "    fill.append(c)\n"
                           "print('ready', flush=True); time.sleep(60)\n",
                           {guardName, queueFull ? "full" : "accepting"}));
        const quint64 inode = inodeOf(guardName);
        InstanceGuard guard;
        QVERIFY(!guard.take(guardName));
        QVERIFY(!guard.isHeld());
        QCOMPARE(guard.problem(), QString());
        QCOMPARE(inodeOf(guardName), inode); // the live copy's socket file is still there
        QVERIFY(live.running());
    }

    // The name cannot be made at all (its folder is gone): said, not mistaken for a copy.
    void unusableNameIsAProblem() {
        InstanceGuard guard;
        QVERIFY(!guard.take(name("missing-folder/Korvelin_v1-0-0-5_Instance")));
        QVERIFY(!guard.problem().isEmpty());
    }

    // A peer that connects and keeps sending meets a closed connection instead of a guard
    // that stores what it sends; the guard keeps its name all the same.
    void floodingConnectionIsClosed_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::newRow("nothing") << qint64(0);
        QTest::newRow("a URL's worth") << qint64(200);
        QTest::newRow("8 MiB") << qint64(8) * 1024 * 1024;
    }
    void floodingConnectionIsClosed() {
        QFETCH(qint64, bytes);
        const QString guardName = name("flood");
        InstanceGuard guard;
        QVERIFY(guard.take(guardName));

        QLocalSocket peer;
        peer.connectToServer(guardName);
        QVERIFY(peer.waitForConnected(2000));
        const QByteArray chunk(64 * 1024, 'x');
        for (qint64 sent = 0; sent < bytes && peer.state() == QLocalSocket::ConnectedState;) {
            const qint64 n = qMin<qint64>(chunk.size(), bytes - sent);
            peer.write(chunk.constData(), n);
            sent += n;
            QCoreApplication::processEvents();
        }
        QVERIFY(QTest::qWaitFor(
            [&peer] {
                peer.flush();
                return peer.state() == QLocalSocket::UnconnectedState;
            },
            5000));

        // Still the owner: a later copy is turned away, and can tell it by connecting.
        QVERIFY(guard.isHeld());
        InstanceGuard second;
        QVERIFY(!second.take(guardName));
        QLocalSocket probe;
        probe.connectToServer(guardName);
        QVERIFY(probe.waitForConnected(2000));
    }
};

QTEST_MAIN(TestInstanceGuard)
#include "tst_instanceguard.moc"
