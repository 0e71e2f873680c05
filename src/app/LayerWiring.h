#pragma once
// The one place where the layers are tied together. Lower layers never call upwards; what
// they must tell a higher one they emit, and this connects it:
//   effect host --mirrored frames (QByteArray)--> server (the page)
//   device manager --arrival, removal--> server
//   (its own status reply goes with the "ChangeDevice" that makes it, see DeviceCommands)
//   server --tool tip--> tray
//   server --"quit"--> update offer (a download ends first); server's ProcessWork --> worker
// (The capture object's frame requests reach the effect host inside LightingStack.)

class TrayIcon;
class WebSocketServer;

namespace korvelin {

class LightingStack;
class UpdateOffer;

// Connects `stack` with `server`, `tray` and `updates` (any of them may be null: its
// connections are left out). Calling it again for the same objects adds nothing.
void connectLayers(LightingStack& stack, WebSocketServer* server, TrayIcon* tray,
                   UpdateOffer* updates = nullptr);

} // namespace korvelin
