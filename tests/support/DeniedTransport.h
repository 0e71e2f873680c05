#pragma once
// A HID transport that lists and opens nothing; a test reports nodes as refused through it.

#include "device/hid/HidTransport.h"

namespace testsupport {

class DeniedTransport : public korvelin::HidTransport {
public:
    bool init() override { return true; }
    QList<korvelin::HidDeviceInfo> enumerate(quint16, quint16) override { return {}; }
    korvelin::HidOpenedCollection open(const QString&, QString*) override { return {}; }
    quint32 instanceNumber(const QString&) override { return 0; }
    using HidTransport::reportPermissionDenied;
};

} // namespace testsupport
