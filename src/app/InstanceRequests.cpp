/*
 * Lets a second process put one question to the running one over a local socket, and holds both
 * ends of that exchange. On the serving side onNewConnection() checks the peer's user and collects
 * one line under a size and a time limit, then answer() replies and closes. On the asking side
 * askRunningInstance() makes the same user check before it sends, then waits for one line;
 * runQuit() and refusedKeyboardOf() turn its result into an exit code or a keyboard. Both ends use
 * peerOf() and takeLine(), so they agree on who the peer is and where a line ends.
 */
#include "app/InstanceRequests.h"

#include "app/UserSocketFolder.h"
#include "core/AppConstants.h"
#include "core/Log.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace korvelin {

namespace {
// A request or a reply is one short line; a peer that sends more is not read further.
constexpr qint64 kMaxLineBytes = 256;

// The other fields mean something only when known is true: the default uid 0 would otherwise read
// as root.
struct PeerCredentials {
    bool known = false;
    uint uid = 0;
    qint64 pid = 0;
};

// The kernel supplies these credentials for a Unix socket; the peer does not state them itself. A
// bad descriptor or a failed call leaves known false, which both callers treat like a foreign
// user.
PeerCredentials peerOf(qintptr descriptor) {
    PeerCredentials peer;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (descriptor >= 0 &&
        ::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
        peer.known = true;
        peer.uid = credentials.uid;
        peer.pid = credentials.pid;
    }
    return peer;
}

// Gone, or ended and not yet reaped by its parent (a zombie has run its course).
bool processEnded(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.read(4096);
    // The process name stands in parentheses and may itself contain spaces and parentheses, so the
    // last one is sought. In "4242 (korvelin) S 1" it is at index 14 and the state S at 16.
    const qsizetype close = text.lastIndexOf(')');
    // Text that cannot be parsed counts as still running, so runQuit() keeps waiting instead of
    // reporting an end it has not seen.
    if (close < 0 || close + 2 >= text.size())
        return false;
    const char state = text.at(close + 2);
    return state == 'Z' || state == 'X';
}

// The line in `buffer` without its newline, once one is complete.
bool takeLine(QByteArray& buffer, QByteArray* line) {
    // For "quit\n" the end is 4 and the line is "quit". The buffer is left as it is: with one line
    // per connection, whatever follows the newline is ignored.
    const qsizetype end = buffer.indexOf('\n');
    if (end < 0)
        return false;
    *line = buffer.left(end);
    return true;
}
} // namespace

QString instanceRequestsPath(QString* error) {
    // Both ways to fail yield an empty path, and `error` is written without a test, so it must not
    // be null.
    const SocketFolder folder = userSocketFolder();
    if (folder.path.isEmpty()) {
        *error = folder.error;
        return {};
    }
    return socketPathIn(folder.path, kAppName + QStringLiteral("_Requests"), error);
}

InstanceRequests::InstanceRequests(Answers answers, QObject* parent)
    : QObject(parent), m_answers(std::move(answers)), m_server(new QLocalServer(this)) {
    connect(m_server, &QLocalServer::newConnection, this, &InstanceRequests::onNewConnection);
}

InstanceRequests::~InstanceRequests() = default;

bool InstanceRequests::listen(const QString& path) {
    if (m_server->listen(path))
        return true;
    // A Korvelin killed outright leaves its socket file; the guard says no one else is here.
    QLocalServer::removeServer(path);
    return m_server->listen(path);
}

QString InstanceRequests::errorString() const {
    return m_server->errorString();
}

void InstanceRequests::onNewConnection() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        const PeerCredentials peer = peerOf(socket->socketDescriptor());
        if (!peer.known || peer.uid != ::getuid()) {
            writeLog(peer.known
                         ? QStringLiteral("Requests: refused a connection of user %1").arg(peer.uid)
                         : QStringLiteral("Requests: refused a connection of an unknown "
                                          "user"));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        socket->setReadBufferSize(kMaxLineBytes);
        // A peer that connects and says nothing does not keep its socket.
        auto* timeout = new QTimer(socket);
        // One deadline for the whole connection: it is not restarted by a read, so sending byte by
        // byte gains no time, and it also limits how long the reply may take to leave. As a child
        // of the socket the timer goes away with it.
        timeout->setSingleShot(true);
        connect(timeout, &QTimer::timeout, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        timeout->start(kRequestTimeoutMs);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            QByteArray buffer = socket->property("korvelinRequest").toByteArray();
            // A line may arrive in pieces: "qu" is kept in the property and joined with a later
            // "it\n". The read is capped so that the buffer cannot grow past kMaxLineBytes,
            // newline included.
            buffer += socket->read(kMaxLineBytes - buffer.size());
            QByteArray line;
            if (takeLine(buffer, &line)) {
                // Drops only the readyRead connection, so further bytes bring no second answer.
                // The timeout and disconnected handlers have the socket as their receiver and
                // still clean it up.
                socket->disconnect(this);
                answer(socket, line);
            } else if (buffer.size() >= kMaxLineBytes) {
                socket->abort();
                socket->deleteLater();
            } else {
                socket->setProperty("korvelinRequest", buffer);
            }
        });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void InstanceRequests::answer(QLocalSocket* socket, const QByteArray& request) {
    QByteArray reply;
    bool quit = false;
    // Requests are compared byte for byte: "Quit" or "quit\r" is answered "unknown".
    if (request == "quit") {
        reply = "ending";
        quit = true;
    } else if (request == "refused-keyboard") {
        const QString keyboard =
            m_answers.refusedKeyboard ? m_answers.refusedKeyboard() : QString();
        reply = keyboard.isEmpty() ? QByteArray("none") : keyboard.toLatin1();
    } else if (request == "port") {
        // A missing callback is answered with 0.
        reply = QByteArray::number(m_answers.port ? m_answers.port() : 0);
    } else {
        reply = "unknown";
    }
    socket->write(reply + '\n');
    socket->flush();
    // Closes once the bytes still queued are written; abort() would discard them.
    socket->disconnectFromServer();
    if (quit) {
        writeLog(QStringLiteral("Requests: asked to end (korvelin --quit)"));
        // After the reply has left, from the event loop, as the tray's entry does it.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (m_answers.quit)
                    m_answers.quit();
            },
            Qt::QueuedConnection);
    }
}

// `timeoutMs` applies to connecting and then afresh to the reply, so with 3000 the call may take
// about 6000 ms.
InstanceReply askRunningInstance(const QString& path, const QByteArray& request, int timeoutMs) {
    InstanceReply result;
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(timeoutMs)) {
        // Just these two errors mean that nobody serves the path. Others, such as a timeout, stay
        // Failed, so that a server slow to accept is not reported as absent.
        const auto error = socket.error();
        result.status = error == QLocalSocket::ServerNotFoundError ||
                                error == QLocalSocket::ConnectionRefusedError
                            ? InstanceReply::NoneRuns
                            : InstanceReply::Failed;
        result.error = socket.errorString();
        return result;
    }
    const PeerCredentials peer = peerOf(socket.socketDescriptor());
    result.pid = peer.pid;
    result.uid = peer.uid;
    // This has to come before the write, so that a server of another user never sees the request.
    if (!peer.known || peer.uid != ::getuid()) {
        socket.abort();
        result.status = InstanceReply::OtherUser;
        result.error =
            peer.known
                ? QStringLiteral("%1 is served by another user (uid %2)").arg(path).arg(peer.uid)
                : QStringLiteral("the user serving %1 is unknown").arg(path);
        return result;
    }
    socket.write(request + '\n');
    QElapsedTimer timer;
    timer.start();
    QByteArray buffer;
    QByteArray line;
    while (!takeLine(buffer, &line)) {
        // The wait shrinks with each round: of 3000 ms, 1800 are left after 1200, however many
        // pieces the reply comes in.
        const int left = int(timeoutMs - timer.elapsed());
        // Bytes already buffered are read first; waiting for new ones when the whole reply is
        // there would end in a failure.
        if (buffer.size() >= kMaxLineBytes || left <= 0 ||
            (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(left))) {
            result.status = InstanceReply::Failed;
            result.error = buffer.size() >= kMaxLineBytes ? QStringLiteral("its reply is too long")
                           : socket.state() == QLocalSocket::ConnectedState
                               ? QStringLiteral("no reply within %1 ms").arg(timeoutMs)
                               : QStringLiteral("it closed the connection without a reply");
            return result;
        }
        buffer += socket.read(kMaxLineBytes - buffer.size());
    }
    result.status = InstanceReply::Answered;
    result.reply = line;
    return result;
}

int runQuit(const QString& path, int waitMs) {
    const InstanceReply reply = askRunningInstance(path, "quit");
    if (reply.status == InstanceReply::NoneRuns) {
        std::fprintf(stderr, "korvelin: no Korvelin runs for this user\n");
        return 1;
    }
    if (reply.status == InstanceReply::OtherUser) {
        std::fprintf(stderr, "korvelin: %s; nothing was asked\n", qPrintable(reply.error));
        return 1;
    }
    if (reply.status != InstanceReply::Answered) {
        std::fprintf(stderr, "korvelin: Korvelin (process %lld) did not answer: %s\n", reply.pid,
                     qPrintable(reply.error));
        return 1;
    }
    // Any other line, such as "unknown", means the request was not accepted, so waiting for the
    // process to end would be pointless.
    if (reply.reply != "ending") {
        std::fprintf(stderr,
                     "korvelin: Korvelin (process %lld) answered \"%s\" instead of ending\n",
                     reply.pid, reply.reply.constData());
        return 1;
    }
    QElapsedTimer timer;
    timer.start();
    // "ending" is sent before the quit callback runs, so only the end of the process proves it.
    // The pid is the one the kernel gave for the socket, not one taken from the reply.
    while (!processEnded(reply.pid)) {
        // `waitMs` counts from the reply on; the time spent in askRunningInstance() comes on top.
        if (timer.elapsed() >= waitMs) {
            std::fprintf(stderr,
                         "korvelin: Korvelin (process %lld) was asked to end but still runs "
                         "after %d s\n",
                         reply.pid, waitMs / 1000);
            return 1;
        }
        QThread::msleep(20);
    }
    std::printf("Korvelin (process %lld) has ended.\n", reply.pid);
    std::fflush(stdout);
    return 0;
}

QString refusedKeyboardOf(const QString& path, QString* error) {
    const InstanceReply reply = askRunningInstance(path, "refused-keyboard");
    // "none" stands for no keyboard and must not be returned as one. On success `error` is left
    // untouched, so callers go by the returned string.
    if (reply.status == InstanceReply::Answered && reply.reply != "none")
        return QString::fromLatin1(reply.reply);
    if (reply.status == InstanceReply::Answered)
        *error = QStringLiteral("the running Korvelin has refused no keyboard");
    else if (reply.status == InstanceReply::NoneRuns)
        *error = QStringLiteral("no Korvelin runs for this user to name a refused keyboard");
    else
        *error =
            QStringLiteral("the running Korvelin did not name a keyboard: %1").arg(reply.error);
    return {};
}

} // namespace korvelin
