#include "app/LayerWiring.h"

#include "app/LightingStack.h"
#include "app/OriginPrompt.h"
#include "app/TrayIcon.h"
#include "app/VisibleDisplay.h"
#include "core/AppConstants.h"
#include "core/Log.h"
#include "device/HID_API.h"
#include "device/hid/HidTransport.h"
#include "effects/EffectHost.h"
#include "server/WebSocketServer.h"

namespace korvelin {

void connectLayers(LightingStack& stack, WebSocketServer* server, TrayIcon* tray) {
    HID_API* devices = &stack.devices;
    if (server) {
        // Emitted on the thread that draws; the frame reaches the page queued, on the server's
        // thread, as a value: one still queued when the program ends goes with the queue.
        QObject::connect(&stack.effects.pageMirror(), &PageMirror::pageFrame, server,
                         &WebSocketServer::sendPageFrame,
                         Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
        // Without a screen no one could answer the update offer's box, which would wait for
        // ever: the offer is logged and taken as a No.
        if (!hasVisibleDisplay() && !server->updateMessageBox) {
            server->updateMessageBox = [](const QString& text, bool) {
                // The version in it comes from the network.
                writeLog(QStringLiteral("WebSocketServer: update offer not shown (no screen): ") +
                         logSafe(QString(text).replace(QLatin1Char('\n'), QLatin1Char(' '))));
                return false;
            };
        }
        // Without a screen the refusal (already logged) is the answer.
        if (canAskAboutOrigins())
            QObject::connect(server, &WebSocketServer::originApprovalNeeded, server,
                             [server](const QString& origin) { askAboutOrigin(server, origin); });
        QObject::connect(devices, &HID_API::in_device, server, &WebSocketServer::on_HidDevicein,
                         Qt::UniqueConnection);
        QObject::connect(devices, &HID_API::Out_device, server, &WebSocketServer::on_HidDeviceOut,
                         Qt::UniqueConnection);
        // The manager's own status reply (no keyboard found) is not wired here: the
        // "ChangeDevice" handler, whose call makes it, takes it as that command's first reply.
    }
    if (server && tray)
        QObject::connect(server, &WebSocketServer::toolTipChanged, tray, &TrayIcon::setToolTip,
                         Qt::UniqueConnection);
    if (tray) {
        // A keyboard the user may not open shows up in the tray with its fix, and the tray
        // offers to allow it.
        stack.transport.setPermissionNotice(
            [tray](const HidDeniedKeyboard& keyboard, const QString& message) {
                const QString argument = allowKeyboardArgument(keyboard);
                QMetaObject::invokeMethod(
                    tray,
                    [tray, argument, message] {
                        if (argument.isEmpty())
                            tray->setToolTip(kVersionText + QLatin1Char('\n') + message);
                        else
                            tray->offerKeyboardAccess(argument, message);
                    },
                    Qt::QueuedConnection);
            });
    }
}

} // namespace korvelin
