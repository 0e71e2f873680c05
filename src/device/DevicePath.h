#pragma once
// Parsers for Windows-style HID interface paths, the form the virtual keyboard uses too:
// "\\?\hid#vid_1209&pid_0007&mi_01&col02#7&2f1c3d4&0&0001#{4d1e55b2-...}".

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

} // namespace korvelin
