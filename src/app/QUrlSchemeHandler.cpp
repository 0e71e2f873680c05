#include "app/QUrlSchemeHandler.h"

#include "app/UrlSchemeRegistration.h"
#include "app/UserSocketFolder.h"
#include "app/VisibleDisplay.h"
#include "core/AppConstants.h"
#include "core/Log.h"
#include "core/LogCategories.h"
#include "core/RegularFile.h"
#include "core/Settings.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace korvelin {

bool isUrlCandidate(const QString& argument) {
    return argument.contains(QLatin1String("://")) && !argument.startsWith(QLatin1Char('-'));
}

QString firstUrlCandidate(const QStringList& arguments) {
    for (const QString& argument : arguments) {
        if (isUrlCandidate(argument))
            return argument;
    }
    return {};
}

int firstValidUrlIndex(const QStringList& arguments) {
    for (int i = 0; i < arguments.size(); ++i) {
        if (isUrlCandidate(arguments[i]) && QUrl(arguments[i], QUrl::TolerantMode).isValid())
            return i;
    }
    return -1;
}

bool writeUrlRecord(const QString& path, const QString& text) {
    QFile file;
    QString error;
    // Read-write without truncation keeps what is there: the text overwrites only its length.
    // A URL may carry a token, so a new record is the user's alone.
    if (!openRegularFile(file, path, O_RDWR | O_CREAT, &error, 0600)) {
        const QString line =
            QStringLiteral("The URL record cannot be written (%1); the URL is handled all the same")
                .arg(error);
        writeLog(line);
        std::fprintf(stderr, "korvelin: %s\n", qPrintable(line));
        std::fflush(stderr);
        return false;
    }
    return file.write(text.toLatin1()) >= 0;
}

} // namespace korvelin

using namespace korvelin;

namespace {
// The program folder is not writable once installed; the records go to the data folder.
QString recordPath(const char* name) {
    return programDataFolder() + QLatin1Char('/') + QLatin1String(name);
}

// The hand-off socket in this user's socket folder; empty (the reason logged) without one.
QString handOffPath(const QString& name) {
    const SocketFolder folder = userSocketFolder();
    QString error = folder.error;
    const QString path =
        folder.path.isEmpty() ? QString() : socketPathIn(folder.path, name, &error);
    if (path.isEmpty())
        writeLog(QStringLiteral("URL hand-off not started: %1").arg(error));
    return path;
}

// Only a name nobody is bound to is stale; a live server slow to accept keeps it.
bool nobodyListens(const QLocalSocket& socket) {
    return socket.error() == QLocalSocket::ConnectionRefusedError ||
           socket.error() == QLocalSocket::ServerNotFoundError;
}

void showRunningBox() {
    if (!hasVisibleDisplay())
        return;
    // As the original box: "Already Running" is the text, the long sentence the title.
    QMessageBox box(QMessageBox::NoIcon,
                    QStringLiteral("Another instance is already running. Opening there..."),
                    QStringLiteral("Already Running"), QMessageBox::Ok);
    box.exec();
}
} // namespace

QUrlSchemeHandler::QUrlSchemeHandler(QCoreApplication* application, QObject* parent,
                                     const QStringList& arguments, RunningBox runningBox,
                                     ExitHandler exitHandler)
    : QObject(parent), m_application(application),
      m_serverName(QStringLiteral("LocalServer-%1").arg(QCoreApplication::applicationName())),
      m_serverPath(handOffPath(m_serverName)),
      m_arguments(arguments.isEmpty() ? QCoreApplication::arguments() : arguments),
      m_runningBox(runningBox ? std::move(runningBox) : showRunningBox),
      m_exit(exitHandler ? std::move(exitHandler)
                         : [](int code) { QCoreApplication::exit(code); }) {
    if (startLocalServer())
        handleStartupArguments();
}

QUrlSchemeHandler::~QUrlSchemeHandler() = default;

bool QUrlSchemeHandler::isServing() const {
    return localServer && localServer->isListening();
}

bool QUrlSchemeHandler::registerUrlScheme(const QString& scheme, const QString& displayName) {
    QString skipped;
    if (!registerUrlSchemeIfSafe(scheme, displayName, QCoreApplication::applicationFilePath(),
                                 &skipped) &&
        !skipped.isEmpty())
        writeLog(skipped);
    return true;
}

bool QUrlSchemeHandler::startLocalServer() {
    localServer = new QLocalServer(this);
    connect(localServer, &QLocalServer::newConnection, this, &QUrlSchemeHandler::onNewConnection);
    if (m_serverPath.isEmpty())
        return true; // no private place for it: this copy goes on without a hand-off
    if (localServer->listen(m_serverPath)) {
        qCDebug(lcApp) << "Local server started. Name:" << m_serverPath;
        return true;
    }

    QLocalSocket socket;
    socket.connectToServer(m_serverPath, QIODevice::ReadWrite);
    const bool connected = socket.waitForConnected(500);
    // A copy killed during its start leaves the socket file behind with nobody on it; such a
    // name is not taken, or no later copy could ever start.
    if (!connected && nobodyListens(socket)) {
        QLocalServer::removeServer(m_serverPath);
        if (localServer->listen(m_serverPath)) {
            qCDebug(lcApp) << "Local server started. Name:" << m_serverPath;
            return true;
        }
    }

    if (connected) {
        // The URL may carry a token: it goes only to a server of this very user.
        uint peer = 0;
        const bool known = localPeerUid(socket.socketDescriptor(), &peer);
        if (!known || peer != ::getuid()) {
            socket.abort();
            writeLog(known ? QStringLiteral("URL not handed over: %1 is served by another user "
                                            "(uid %2)")
                                 .arg(m_serverPath, QString::number(peer))
                           : QStringLiteral("URL not handed over: the user serving %1 is unknown")
                                 .arg(m_serverPath));
            return true;
        }
    }

    qCDebug(lcApp) << "Another instance is running. Sending URL and exiting...";
    if (connected) {
        const QString url = firstUrlCandidate(m_arguments);
        if (!url.isEmpty()) {
            socket.write(url.toUtf8());
            socket.flush();
            socket.waitForBytesWritten(500);
            socket.disconnectFromServer();
        }
    }
    m_runningBox();
    m_exit(0);
    return false;
}

void QUrlSchemeHandler::handleStartupArguments() {
    const int index = firstValidUrlIndex(m_arguments);
    if (index < 0)
        return;
    writeUrlRecord(recordPath("log.tet"), m_arguments[index]);
    Q_EMIT urlReceived(QUrl(m_arguments[index], QUrl::TolerantMode));
}

void QUrlSchemeHandler::onNewConnection() {
    QLocalSocket* socket = localServer->nextPendingConnection();
    if (!socket)
        return;
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        QByteArray bytes = socket->readAll();
        const qsizetype nul = bytes.indexOf('\0');
        if (nul >= 0)
            bytes.truncate(nul);
        const QString text = QString::fromUtf8(bytes);
        const QUrl url(text, QUrl::TolerantMode);
        if (url.isValid()) {
            Q_EMIT urlReceived(url);
            writeUrlRecord(recordPath("log.txt"), text);
        }
        socket->close();
        socket->deleteLater();
    });
    // A peer that only probes and leaves sends nothing; its socket must not linger.
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
}
