#pragma once
// Picks the hot-plug backend for a run.

#include "device/HotplugSource.h"

#include <QString>
#include <memory>

namespace korvelin {

// The backend for this run: the virtual keyboard's events when the HID transport is the
// virtual keyboard at `emulatorSocket`, otherwise udev. Null (hidraw keyboards are not
// followed) in a build without udev.
std::unique_ptr<HotplugSource> createHotplugSource(const QString& emulatorSocket);

} // namespace korvelin
