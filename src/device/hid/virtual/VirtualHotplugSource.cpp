/*
 * Subscribes to a virtual keyboard's socket and turns its arrival and removal lines into
 * deviceChanged signals. start() connects and asks for events; from then on readyRead drives
 * readEvents, which cuts the byte stream into lines for handleLine, so the thread needs a running
 * event loop.
 */
#include "device/hid/virtual/VirtualHotplugSource.h"

#include "device/hid/virtual/DevicePath.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>

namespace korvelin {

namespace {
// A peer that never ends a line must not grow our buffer without limit.
constexpr qsizetype kMaxLine = 64 * 1024;
} // namespace

VirtualHotplugSource::VirtualHotplugSource(const QString& socketPath, QObject* parent)
    : HotplugSource(parent), m_socketPath(socketPath) {}

bool VirtualHotplugSource::start() {
    m_socket = new QLocalSocket(this);
    connect(m_socket, &QLocalSocket::readyRead, this, &VirtualHotplugSource::readEvents);
    m_socket->connectToServer(m_socketPath);
    if (!m_socket->waitForConnected(2000))
        return false;
    m_socket->write("{\"op\":\"subscribe\",\"id\":1}\n");
    m_socket->flush();
    return true;
}

void VirtualHotplugSource::readEvents() {
    m_pending += m_socket->readAll();
    qsizetype end;
    while ((end = m_pending.indexOf('\n')) >= 0) {
        const QByteArray line = m_pending.left(end);
        m_pending.remove(0, end + 1);
        handleLine(line);
    }
    // Checked after the complete lines are taken out, so only an unfinished line counts towards
    // the limit.
    if (m_pending.size() > kMaxLine)
        m_pending.clear();
}

// Each accepted line emits one signal; nothing here merges the several lines that a keyboard with
// several collections causes.
void VirtualHotplugSource::handleLine(const QByteArray& line) {
    const QJsonObject event = QJsonDocument::fromJson(line).object();
    const QString kind = event.value(QStringLiteral("event")).toString();
    if (kind != QLatin1String("arrival") && kind != QLatin1String("removal"))
        return; // the subscribe reply, or something we do not know
    if (!isWatchedInterfaceClass(event.value(QStringLiteral("classGuid")).toString()))
        return;
    quint16 vid = 0;
    quint16 pid = 0;
    if (!idsFromInterfaceName(event.value(QStringLiteral("name")).toString(), &vid, &pid))
        return;
    Q_EMIT deviceChanged(kind == QLatin1String("arrival"), vid, pid);
}

} // namespace korvelin
