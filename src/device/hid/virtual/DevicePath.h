#pragma once
// Parsers for the Windows-style names the virtual keyboard speaks: HID interface paths
// ("\\?\hid#vid_1209&pid_0007&mi_01&col02#7&2f1c3d4&0&0001#{4d1e55b2-...}") and the
// interface names and classes of its arrival and removal events.

#include <QString>
#include <QtGlobal>

namespace korvelin {

// Instance number: the hexadecimal field after the first "&" of the third "#" part;
// 0 when there is none or the path has 512 characters or more.
quint32 instanceNumberFromPath(const QString& path);
// Vendor and product id: the first "vid_"/"pid_" followed by hex digits (at most four
// used) after the first "#" part. False unless both are non-zero; paths of 512 characters
// or more fail.
bool idsFromPath(const QString& path, quint16* vendorId, quint16* productId);
// "&mi_" interface number of a path, -1 when absent.
int interfaceNumberFromPath(const QString& path);

// Vendor and product id from a device interface name the way a Windows notification
// carries it ("\\?\HID#VID_1209&PID_0007&MI_01#..."): split at "&", the second "_" piece
// of the first part is the vendor id and of the second part the product id, both
// hexadecimal (a piece that is not a number gives 0). False for a name without those parts
// or pieces.
bool idsFromInterfaceName(const QString& name, quint16* vid, quint16* pid);

// Keyboard and mouse interface classes are the ones watched.
bool isWatchedInterfaceClass(const QString& classGuid);

} // namespace korvelin
