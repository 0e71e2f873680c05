/*
 * Turns the two command-line options into one transport and keeps alive what that transport
 * depends on. select first runs checkOptions, then takes one of three paths: an external socket,
 * hidraw, or a virtual keyboard served from a temporary folder. An empty string means that the
 * option was not given. Failures come back as false with a text in *error, which must point to a
 * string.
 */
#include "device/hid/HidTransportSetup.h"

#if KORVELIN_WITH_HIDRAW
#include "device/hid/HidrawTransport.h"
#endif
#include "device/hid/virtual/VirtualHidTransport.h"
#include "device/hid/virtual/VirtualKeyboard.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace korvelin {

namespace {
// Shared by the check and by select, so both accept the same form. Group 1 is the code, group 2
// the optional suffix.
const QRegularExpression& virtualKeyboardForm() {
    static const QRegularExpression form(QStringLiteral("^([0-9A-Fa-f]{12})(:wireless)?$"));
    return form;
}
} // namespace

HidTransportSetup::HidTransportSetup() = default;

// The server is stopped while the other members still exist. They then go in reverse order of
// declaration: the transport before the server, and the folder with the socket last.
HidTransportSetup::~HidTransportSetup() {
    if (m_server)
        m_server->stop();
}

HidTransport& HidTransportSetup::transport() const {
    Q_ASSERT(m_transport);
    return *m_transport;
}

bool HidTransportSetup::checkOptions(const QString& virtualKeyboard, const QString& hidEmulator,
                                     QString* error) {
    if (!virtualKeyboard.isEmpty() && !virtualKeyboardForm().match(virtualKeyboard).hasMatch()) {
        *error = QStringLiteral("Invalid virtual keyboard '%1': expected 12 hexadecimal digits, "
                                "optionally followed by :wireless")
                     .arg(virtualKeyboard);
        return false;
    }
    if (!virtualKeyboard.isEmpty() && !hidEmulator.isEmpty()) {
        *error = QStringLiteral("--virtual-keyboard and --hid-emulator exclude each other");
        return false;
    }
    return true;
}

bool HidTransportSetup::select(const QString& virtualKeyboard, const QString& hidEmulator,
                               QString* error) {
    if (!checkOptions(virtualKeyboard, hidEmulator, error))
        return false;
    if (!hidEmulator.isEmpty()) {
        m_socket = hidEmulator;
        m_transport = std::make_unique<VirtualHidTransport>(m_socket);
        return true;
    }
    if (virtualKeyboard.isEmpty()) {
#if KORVELIN_WITH_HIDRAW
        m_transport = std::make_unique<HidrawTransport>();
        return true;
#else
        *error = QStringLiteral("This build of Korvelin has no hidraw support: choose a keyboard "
                                "with --virtual-keyboard CODE or --hid-emulator SOCKET");
        return false;
#endif
    }

    // This match cannot fail, since checkOptions has passed the same text. "0A1B2C3D4E5F:wireless"
    // gives code "0a1b2c3d4e5f" and wireless true; without the suffix group 2 is empty.
    const QRegularExpressionMatch m = virtualKeyboardForm().match(virtualKeyboard);
    const QString code = m.captured(1).toLower();
    const bool wireless = !m.captured(2).isEmpty();

    // Qt replaces the XXXXXX with a unique name and removes the folder when the object is
    // destroyed, so it must outlive the server.
    m_dir =
        std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/korvelin-vkbd-XXXXXX"));
    if (!m_dir->isValid()) {
        *error = QStringLiteral("Cannot create a folder for the virtual keyboard: %1")
                     .arg(m_dir->errorString());
        return false;
    }
    m_server = std::make_unique<vkbd::VirtualKeyboardServer>();
    m_server->setReportLimit(16); // the program never looks at them; keep memory flat
    QString reason;
    const QString socket = m_dir->filePath(QStringLiteral("vkbd.sock"));
    if (!m_server->start(socket, &reason)) {
        *error = QStringLiteral("Cannot start the virtual keyboard: %1").arg(reason);
        // Dropped so that the destructor does not stop a server that never started.
        m_server.reset();
        return false;
    }
    m_server->addKeyboard(wireless ? vkbd::KeyboardSpec::wireless(code)
                                   : vkbd::KeyboardSpec::cable(code));
    // Set only once the server runs, so emulatorSocket() does not name a socket that failed to
    // start.
    m_socket = socket;
    m_transport = std::make_unique<VirtualHidTransport>(m_socket);
    return true;
}

} // namespace korvelin
