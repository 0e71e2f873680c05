#pragma once
// Chooses the HID transport for this run from the command line and owns it with what it
// needs: hidraw by default, an external virtual keyboard (--hid-emulator SOCKET), or
// Korvelin's own virtual keyboard started inside the process (--virtual-keyboard
// CODE[:wireless]), serving a socket in a private temporary folder. A build without hidraw
// needs one of the two options.

#include <QString>
#include <memory>

class QTemporaryDir;

namespace korvelin {
class HidTransport;
namespace vkbd {
class VirtualKeyboardServer;
}

class HidTransportSetup {
public:
    HidTransportSetup();
    ~HidTransportSetup(); // stops an in-process virtual keyboard; the transport goes too

    // Checks the options without acting on them: false with a reason for an unusable one.
    static bool checkOptions(const QString& virtualKeyboard, const QString& hidEmulator,
                             QString* error);

    // Makes the transport. False with a reason for an unusable option or a virtual keyboard
    // that cannot start.
    bool select(const QString& virtualKeyboard, const QString& hidEmulator, QString* error);

    // The transport select() made; only after it succeeded. Whoever is handed it must be
    // gone before this object.
    HidTransport& transport() const;

    // Socket of the virtual keyboard in use; empty with hidraw.
    QString emulatorSocket() const { return m_socket; }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<vkbd::VirtualKeyboardServer> m_server;
    QString m_socket;
    std::unique_ptr<HidTransport> m_transport;
};

} // namespace korvelin
