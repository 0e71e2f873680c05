#include "device/HotplugSource.h"

// Out of line, so the seam's vtable and meta-object have one home.
HotplugSource::~HotplugSource() = default;
