#include "app/LayerWiring.h"

#include "app/LightingStack.h"
#include "app/TrayIcon.h"
#include "app/UpdateOffer.h"
#include "core/AppConstants.h"
#include "device/HID_API.h"
#include "device/hid/HidTransport.h"
#include "effects/EffectHost.h"
#include "server/WebSocketServer.h"
#include "update/QProcessWorkThread.h"

namespace korvelin {

void connectLayers(LightingStack& stack, WebSocketServer* server, TrayIcon* tray,
                   UpdateOffer* updates) {
    HID_API* devices = &stack.devices;
    if (server) {
        // Emitted on the thread that draws; the frame reaches the page queued, on the server's
        // thread, as a value: one still queued when the program ends goes with the queue.
        QObject::connect(&stack.effects.pageMirror(), &PageMirror::pageFrame, server,
                         &WebSocketServer::sendPageFrame,
                         Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
        QObject::connect(devices, &HID_API::in_device, server, &WebSocketServer::on_HidDevicein,
                         Qt::UniqueConnection);
        QObject::connect(devices, &HID_API::Out_device, server, &WebSocketServer::on_HidDeviceOut,
                         Qt::UniqueConnection);
        // The manager's own status reply (no keyboard found) is not wired here: the
        // "ChangeDevice" handler, whose call makes it, takes it as that command's first reply.
    }
    if (server && updates) {
        // Direct: the download stops before the exit handler ends the lighting and the process.
        QObject::connect(server, &WebSocketServer::quitRequested, updates, &UpdateOffer::stop,
                         Qt::ConnectionType(Qt::DirectConnection | Qt::UniqueConnection));
        QObject::connect(server, &WebSocketServer::ProcessWork, updates->worker(),
                         &QProcessWorkThread::on_Work, Qt::UniqueConnection);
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
