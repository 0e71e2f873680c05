#pragma once
// The one place where the layers are tied together. Lower layers never call upwards; what
// they must tell a higher one they emit, and this connects it:
//   capture object --frame request + snapshot--> effect host --> draw thread
//   effect host --mirrored frames--> server (the page)
//   device manager --arrival, removal, its own status reply--> server
//   server --tool tip--> tray

class HID_API;
class TrayIcon;
class WebSocketServer;

namespace korvelin {

// Connects the process-wide capture object and effect host, `devices`, `server` and
// `tray` (any of the last three may be null: its connections are left out). Calling it
// again for the same objects adds nothing, except that a new manager is connected.
void connectLayers(HID_API* devices, WebSocketServer* server, TrayIcon* tray);

} // namespace korvelin
