// The running Korvelin's socket for later starts: each request's exact reply on the wire, and
// the owner check on both sides (another user's connection is refused; a server of another
// user is told nothing).
#include "OtherUser.h"
#include "TestSupport.h"
#include "app/InstanceRequests.h"
#include "app/TrayIcon.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>
#include <unistd.h>

using korvelin::InstanceReply;
using korvelin::InstanceRequests;

namespace {
// Runs an InstanceRequests server inside the test, writes request lines to its local socket and
// compares the exact bytes that come back; later tests turn to the asking side,
// askRunningInstance. The server gets three callbacks by position: quit, the refused keyboard and
// the port, which the tests count or answer with fixed values. Client and server objects are made
// in the same thread, so the waits spin the event loop to let the server work. The two tests that
// act as another user need root and are skipped otherwise.
constexpr uid_t kNobody = 65534;

// What the server sends back to `request` before it closes the connection.
QByteArray exchange(const QString& path, const QByteArray& request) {
    QLocalSocket socket;
    socket.connectToServer(path);
    // A failed connection gets a text of its own, so it cannot pass for an empty reply, which a
    // refused peer gets.
    if (!socket.waitForConnected(3000))
        return "<no connection>";
    socket.write(request);
    socket.flush();
    QByteArray reply;
    (void)QTest::qWaitFor(
        [&] {
            // Reads until the server closes, not until a line end, so stray bytes after the reply
            // would show in the comparison too.
            reply += socket.readAll();
            return socket.state() == QLocalSocket::UnconnectedState;
        },
        3000);
    // Picks up what arrived with the close. If the server has not closed after 3 s, the result is
    // whatever came until then.
    return reply + socket.readAll();
}
} // namespace

// The folder is shared by the tests, so each one gives its socket a name of its own there.
class TestInstanceRequests : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private Q_SLOTS:
    void repliesOnTheWire_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QString>("refused");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("quits");
        QTest::newRow("quit") << QByteArray("quit\n") << "" << QByteArray("ending\n") << true;
        QTest::newRow("refused keyboard") << QByteArray("refused-keyboard\n") << "1a2c:9d3e:01"
                                          << QByteArray("1a2c:9d3e:01\n") << false;
        // An empty id from the callback goes out as the word "none", so the asker still gets a
        // full line.
        QTest::newRow("no refused keyboard")
            << QByteArray("refused-keyboard\n") << "" << QByteArray("none\n") << false;
        QTest::newRow("port") << QByteArray("port\n") << "" << QByteArray("5171\n") << false;
        QTest::newRow("unknown") << QByteArray("frobnicate\n") << "" << QByteArray("unknown\n")
                                 << false;
    }
    void repliesOnTheWire() {
        QFETCH(QByteArray, request);
        QFETCH(QString, refused);
        QFETCH(QByteArray, reply);
        QFETCH(bool, quits);
        int quitCalls = 0;
        // The lambdas hold references to quitCalls and refused, which are declared first and so
        // outlive the server.
        InstanceRequests requests(
            {[&] { ++quitCalls; }, [&] { return refused; }, [] { return quint16(5171); }});
        const QString path =
            m_dir.filePath(QStringLiteral("requests-%1").arg(QTest::currentDataTag()));
        QVERIFY2(requests.listen(path), qPrintable(requests.errorString()));
        QCOMPARE(exchange(path, request), reply);
        QTest::qWait(20); // the quit is run from the event loop after the reply
        QCOMPARE(quitCalls, quits ? 1 : 0);
    }

    // The keyboard named is the one the tray offers to allow, as start-up wires it.
    void refusedKeyboardIsTheTraysOffer() {
        TrayIcon tray;
        // The callback asks the tray at each request, so an offer made after listen appears in the
        // next reply: first "none", then the id.
        InstanceRequests requests(
            {[] {}, [&tray] { return tray.offeredKeyboard(); }, [] { return quint16(1); }});
        const QString path = m_dir.filePath(QStringLiteral("requests-tray"));
        QVERIFY(requests.listen(path));
        QCOMPARE(exchange(path, "refused-keyboard\n"), QByteArray("none\n"));
        // Only the id in the first argument is sent back, not the text shown to the user.
        tray.offerKeyboardAccess(QStringLiteral("1a2c:9d3e:01"),
                                 QStringLiteral("Keyboard 1a2c:9d3e cannot be opened"));
        QCOMPARE(exchange(path, "refused-keyboard\n"), QByteArray("1a2c:9d3e:01\n"));
    }

    // A line sent in two writes counts once it is whole.
    void lineInTwoWrites() {
        int quitCalls = 0;
        InstanceRequests requests(
            {[&] { ++quitCalls; }, [] { return QString(); }, [] { return quint16(1); }});
        const QString path = m_dir.filePath(QStringLiteral("requests-pieces"));
        QVERIFY(requests.listen(path));
        QLocalSocket socket;
        socket.connectToServer(path);
        QVERIFY(socket.waitForConnected(3000));
        // Flushed and given 50 ms so the server can read "qu" by itself. Written back to back, the
        // two pieces could arrive as one and the test would prove nothing.
        socket.write("qu");
        socket.flush();
        QTest::qWait(50);
        QCOMPARE(quitCalls, 0);
        socket.write("it\n");
        socket.flush();
        QByteArray got;
        // Stops at the line end, as only the reply matters here, not the close.
        QVERIFY(QTest::qWaitFor(
            [&] {
                got += socket.readAll();
                return got.endsWith('\n');
            },
            3000));
        QCOMPARE(got, QByteArray("ending\n"));
        // Polled because quit runs only after the reply has been sent.
        QTRY_COMPARE(quitCalls, 1);
    }

    // A peer that says nothing, or too much, does not keep its connection.
    void silentOrLongPeersAreClosed() {
        InstanceRequests requests({[] {}, [] { return QString(); }, [] { return quint16(1); }});
        const QString path = m_dir.filePath(QStringLiteral("requests-silent"));
        QVERIFY(requests.listen(path));
        QLocalSocket silent;
        silent.connectToServer(path);
        QVERIFY(silent.waitForConnected(3000));
        // The server's own limit plus 2 s of slack for a slow machine.
        QTRY_COMPARE_WITH_TIMEOUT(silent.state(), QLocalSocket::UnconnectedState,
                                  InstanceRequests::kRequestTimeoutMs + 2000);
        // 300 bytes without a line end never become a request, so not even "unknown" comes back.
        QCOMPARE(exchange(path, QByteArray(300, 'q')), QByteArray());
    }

    // A stale socket file (a Korvelin killed outright) does not stop the next one.
    void staleSocketFileIsTakenOver() {
        const QString path = m_dir.filePath(QStringLiteral("requests-stale"));
        // Binding a local socket fails where a file already exists, so listen has to clear the
        // path first. The reply "7" below shows that the new server is the one reached there.
        QFile stale(path);
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.close();
        InstanceRequests requests({[] {}, [] { return QString(); }, [] { return quint16(7); }});
        QVERIFY2(requests.listen(path), qPrintable(requests.errorString()));
        QCOMPARE(exchange(path, "port\n"), QByteArray("7\n"));
    }

    // Another user who reaches the socket gets nothing, and nothing is done for them.
    void anotherUsersConnectionIsRefused() {
        if (::geteuid() != 0)
            QSKIP("connects as another user: needs root");
        testsupport::TempHome home;
        home.dataFolder(); // the log is written only into an existing folder
        QTemporaryDir open;
        // QTemporaryDir lets only its owner in. The right to pass through is added for others, or
        // the other user could not reach the socket at all.
        QVERIFY(QFile::setPermissions(open.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                       QFile::ExeOwner | QFile::ExeOther));
        const QString path = open.filePath(QStringLiteral("requests"));
        int quitCalls = 0;
        InstanceRequests requests({[&] { ++quitCalls; }, [] { return QString("1a2c:9d3e:01"); },
                                   [] { return quint16(1); }});
        QVERIFY(requests.listen(path));
        // One hex digit each for owner, user, group and other, 7 being read, write and execute.
        // With the file open to everyone, a refusal can only come from the server's own check. It
        // follows listen because listen creates the file.
        QVERIFY(QFile::setPermissions(path, QFile::Permissions(0x7777)));
        QLocalSocket socket;
        {
            // The system records the peer's user when the connection is made, so only connecting
            // has to happen in this block; the write below still counts as the other user's.
            testsupport::ActingAs as(kNobody, kNobody);
            QVERIFY(as.ok());
            socket.connectToServer(path);
            QVERIFY(socket.waitForConnected(3000));
        }
        // A complete and valid request, so only the user check can keep quitCalls at 0.
        socket.write("quit\n");
        socket.flush();
        QTRY_COMPARE(socket.state(), QLocalSocket::UnconnectedState);
        QCOMPARE(socket.readAll(), QByteArray());
        QTest::qWait(50);
        QCOMPARE(quitCalls, 0);
        // The spaces after the number are part of the match, so a longer uid that begins with
        // 65534 would not pass.
        QVERIFY2(home.readLog().contains("Requests: refused a connection of user 65534   "),
                 home.readLog().constData());
    }

    // The asking side sends nothing to a server of another user.
    void aServerOfAnotherUserIsToldNothing() {
        if (::geteuid() != 0)
            QSKIP("listens as another user: needs root");
        QTemporaryDir open;
        // Open to everyone, so that the other user can create its socket file here.
        QVERIFY(QFile::setPermissions(open.path(), QFile::Permissions(0x7777)));
        const QString path = open.filePath(QStringLiteral("requests"));
        QLocalServer server;
        {
            // A listening socket carries the user that called listen, so the server still counts
            // as the other user's after this block.
            testsupport::ActingAs as(kNobody, kNobody);
            QVERIFY(as.ok());
            QVERIFY(server.listen(path));
        }
        QVERIFY(QFile::setPermissions(path, QFile::Permissions(0x7777)));
        // Returns although the server has not accepted yet: the connection waits in its queue, and
        // the owner is checked before anything is sent.
        const InstanceReply reply = korvelin::askRunningInstance(path, "quit");
        QCOMPARE(reply.status, InstanceReply::OtherUser);
        QCOMPARE(reply.error, QStringLiteral("%1 is served by another user (uid 65534)").arg(path));
        // The connection is still queued after the asker has given up, so accepting it now shows
        // what was sent.
        QVERIFY(server.waitForNewConnection(3000));
        QLocalSocket* accepted = server.nextPendingConnection();
        QVERIFY(accepted);
        QTest::qWait(50);
        QCOMPARE(accepted->readAll(), QByteArray());
    }

    // No socket was ever made at this path. The status differs from OtherUser, so a caller can
    // tell an absent server from one it must not talk to.
    void nobodyServing() {
        const InstanceReply reply =
            korvelin::askRunningInstance(m_dir.filePath(QStringLiteral("nobody-here")), "quit");
        QCOMPARE(reply.status, InstanceReply::NoneRuns);
    }
};

// Also creates the application object, which the event loop and the TrayIcon above depend on.
QTEST_MAIN(TestInstanceRequests)
#include "tst_instancerequests.moc"
