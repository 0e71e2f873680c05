#include "server/OriginPolicy.h"

#include "core/Log.h"
#include "core/Settings.h"

#include <QUrl>

namespace korvelin {

namespace {

QString normalOrigin(const QString& origin) {
    return origin.trimmed().toLower();
}

// A data.ini list: one comma-separated text, or the list QSettings makes of it unquoted.
QStringList originList(const QStringList& parts) {
    QStringList origins;
    for (const QString& part : parts)
        if (!part.trimmed().isEmpty())
            origins.append(normalOrigin(part));
    return origins;
}

} // namespace

OriginPolicy::OriginPolicy(OriginSettings settings, quint16 controlPort, QObject* parent)
    : QObject(parent), m_settings(settings),
      m_ownOrigin(controlPort == 0 ? QString() : ownPageOrigin(controlPort)) {}

QString OriginPolicy::ownPageOrigin(quint16 controlPort) {
    // Browsers leave out http's default port.
    return controlPort == 80 ? QStringLiteral("http://127.0.0.1")
                             : QStringLiteral("http://127.0.0.1:%1").arg(controlPort);
}

bool OriginPolicy::isOwnPageOrigin(const QString& origin) const {
    return !m_ownOrigin.isEmpty() && normalOrigin(origin) == m_ownOrigin;
}

bool OriginPolicy::isOpaqueOrigin(const QString& origin) {
    const QString key = normalOrigin(origin);
    if (key.isEmpty())
        return false; // no Origin at all: not a browser page
    const QUrl url(key);
    return key == QLatin1String("null") || !url.isValid() || url.scheme().isEmpty() ||
           url.scheme() == QLatin1String("file") || url.host().isEmpty();
}

bool OriginPolicy::isAskableOrigin(const QString& origin) {
    const QUrl url(normalOrigin(origin), QUrl::StrictMode);
    // 253: the longest host name DNS has.
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() &&
           url.host().size() <= 253 && url.userInfo().isEmpty() && url.path().isEmpty() &&
           !url.hasQuery() && !url.hasFragment();
}

OriginPolicy::Decision OriginPolicy::decideOrigin(const QString& origin) const {
    const QString key = normalOrigin(origin);
    if (key.isEmpty() || isOwnPageOrigin(key))
        return Decision::Allowed;
    // Whatever the lists or the user said: every local file and sandboxed frame shares it.
    if (isOpaqueOrigin(key))
        return Decision::Refused;
    if (m_allowedOrigins.contains(key) ||
        originList(m_settings.origins(OriginSettings::Allowed)).contains(key))
        return Decision::Allowed;
    if (m_deniedOrigins.contains(key) ||
        originList(m_settings.origins(OriginSettings::Denied)).contains(key))
        return Decision::Refused;
    return isAskableOrigin(key) ? Decision::Ask : Decision::Refused;
}

bool OriginPolicy::beginQuestion(const QString& origin) {
    const QString key = normalOrigin(origin);
    // A page that opens many origins gets one window, and a user who closes it gets a rest;
    // an origin not asked now is asked on a later attempt.
    if (m_promptOpen || m_askedOrigins.contains(key))
        return false;
    if (m_sincePromptClosed.isValid() && m_sincePromptClosed.elapsed() < m_promptIntervalMs)
        return false;
    m_askedOrigins.append(key);
    if (m_askedOrigins.size() > kMaxAskedOrigins)
        m_askedOrigins.removeFirst();
    m_promptOpen = true;
    return true;
}

void OriginPolicy::originPromptClosed() {
    m_promptOpen = false;
    m_sincePromptClosed.start();
}

void OriginPolicy::setOriginAllowed(const QString& origin, bool allowed) {
    const QString key = normalOrigin(origin);
    if (key.isEmpty())
        return;
    if (isOpaqueOrigin(key)) {
        writeLog(QStringLiteral("WebSocketServer: an answer for a page without an "
                                "origin of its own (null, file://) is not kept"));
        return;
    }
    (allowed ? m_allowedOrigins : m_deniedOrigins).insert(key);
    (allowed ? m_deniedOrigins : m_allowedOrigins).remove(key);
    const auto which = allowed ? OriginSettings::Allowed : OriginSettings::Denied;
    QStringList list = originList(m_settings.origins(which));
    if (!list.contains(key)) {
        list.append(key);
        m_settings.storeOrigins(which, list);
    }
    writeLog(
        QStringLiteral("WebSocketServer: origin %1 %2 by the user")
            .arg(logSafe(origin), allowed ? QStringLiteral("allowed") : QStringLiteral("denied")));
}

} // namespace korvelin
