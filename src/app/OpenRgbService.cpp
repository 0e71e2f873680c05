/*
 * Joins a keyboard object and the server in front of it, so that device changes reach the server
 * and the client count reaches the keyboard.
 */
#include "app/OpenRgbService.h"

#include "core/Log.h"

#include <cstdio>

namespace korvelin {

OpenRgbService::OpenRgbService(LightingSession& session, EffectChoiceSettings choices)
    : m_keyboard(session, choices), m_server(m_keyboard) {
    QObject::connect(&m_keyboard, &OpenRgbKeyboard::devicesChanged, &m_server,
                     &OpenRgbServer::deviceListUpdated);
    // The keyboard is told only whether there are clients: counts 1 and 2 both pass true, 0 passes
    // false.
    QObject::connect(&m_server, &OpenRgbServer::clientCountChanged, &m_keyboard,
                     [this](int count) { m_keyboard.setWatching(count > 0); });
}

OpenRgbService::~OpenRgbService() {
    stop();
}

bool OpenRgbService::start(quint16 port) {
    if (m_server.listen(port)) {
        writeLog(QStringLiteral("OpenRGB SDK server on 127.0.0.1:%1").arg(m_server.port()));
        return true;
    }
    const QString text = QStringLiteral("OpenRGB SDK server: port %1 cannot be had (%2); "
                                        "Korvelin runs on without it")
                             .arg(port)
                             .arg(m_server.errorString());
    writeLog(text);
    std::fprintf(stderr, "korvelin: %s\n", qPrintable(text));
    std::fflush(stderr);
    return false;
}

// The server closes before the keyboard stops. The destructor calls this too, so it can run twice.
void OpenRgbService::stop() {
    m_server.close();
    m_keyboard.stop();
}

} // namespace korvelin
