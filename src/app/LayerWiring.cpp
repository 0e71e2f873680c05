#include "app/LayerWiring.h"

#include "app/OriginPrompt.h"
#include "app/TrayIcon.h"
#include "audio/QNotificationClient.h"
#include "core/AppConstants.h"
#include "device/HID_API.h"
#include "device/hid/HidTransport.h"
#include "effects/EffectHost.h"
#include "server/WebSocketServer.h"

#include <memory>

namespace korvelin {

void connectLayers(HID_API* devices, WebSocketServer* server, TrayIcon* tray) {
    EffectHost* effects = EffectHost::instance();
    // The capture side's thread draws quick frames itself: one thread hop less per frame.
    captureInstance()->setFrameRequestHandler([effects](const AnalysisSnapshot& snapshot) {
        effects->requestFrame(snapshot, QAudionDrawThread::DrawOn::CallerIfQuick);
    });

    if (server) {
        // Emitted on the thread that draws; the frame reaches the page queued, on the server's
        // thread, and is owned on the way: one still queued when the program ends is freed.
        // Wired once, also when called again (a functor cannot be a unique connection).
        QObject::disconnect(effects, qOverload<uchar*, int>(&EffectHost::upData_to_Web), server,
                            nullptr);
        QObject::connect(
            effects, qOverload<uchar*, int>(&EffectHost::upData_to_Web), server,
            [server](uchar* data, int size) {
                auto frame = std::make_shared<std::unique_ptr<uchar[]>>(data);
                QMetaObject::invokeMethod(
                    server, [server, frame, size] { server->on_SendData(frame->release(), size); },
                    Qt::QueuedConnection);
            },
            Qt::DirectConnection);
        QObject::connect(effects, SIGNAL(upData_to_Web(uchar, uchar, uchar)), server,
                         SLOT(on_SendData(uchar, uchar, uchar)), Qt::UniqueConnection);
        // Without a screen the refusal (already logged) is the answer.
        if (canAskAboutOrigins())
            QObject::connect(server, &WebSocketServer::originApprovalNeeded, server,
                             [server](const QString& origin) { askAboutOrigin(server, origin); });
    }
    if (devices && server) {
        QObject::connect(devices, SIGNAL(in_device()), server, SLOT(on_HidDevicein()),
                         Qt::UniqueConnection);
        QObject::connect(devices, SIGNAL(Out_device()), server, SLOT(on_HidDeviceOut()),
                         Qt::UniqueConnection);
        // Direct: the manager's own reply goes out before the command's.
        QObject::connect(devices, &HID_API::pageStatus, server, &WebSocketServer::sendStatusReply,
                         Qt::ConnectionType(Qt::DirectConnection | Qt::UniqueConnection));
    }
    if (server && tray)
        QObject::connect(server, &WebSocketServer::toolTipChanged, tray, &TrayIcon::setToolTip,
                         Qt::UniqueConnection);
    if (tray) {
        // A keyboard the user may not open shows up in the tool tip with its fix.
        setHidPermissionNotice([tray](const QString& message) {
            QMetaObject::invokeMethod(
                tray,
                [tray, message] { tray->setToolTip(kVersionText + QLatin1Char('\n') + message); },
                Qt::QueuedConnection);
        });
    }
}

} // namespace korvelin
