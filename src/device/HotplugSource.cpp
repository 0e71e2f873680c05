#include "device/HotplugSource.h"

namespace korvelin {

// Out of line, so the seam's vtable and meta-object have one home.
HotplugSource::~HotplugSource() = default;

} // namespace korvelin
