// The single-instance guard: the name is held for the guard's life, and a connection to it
// is closed at once, however much it sends.
#include "app/InstanceGuard.h"

#include <QFileInfo>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>

using korvelin::InstanceGuard;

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

    // A socket file nobody listens on (a copy that crashed) does not keep a new copy out.
    void staleSocketFileIsTakenOver() {
        const QString guardName = name("stale");
        QFile stale(guardName);
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.close();
        InstanceGuard guard;
        QVERIFY(guard.take(guardName));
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
