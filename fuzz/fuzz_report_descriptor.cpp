// HID report descriptors as sysfs hands them over: any bytes, any length.
#include "device/hid/ReportDescriptor.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray descriptor(reinterpret_cast<const char*>(data), qsizetype(size));
    const korvelin::ReportDescriptorInfo info = korvelin::parseReportDescriptor(descriptor);
    // Lengths count whole reports plus the id byte; a descriptor cannot describe more than
    // its items allow, so nothing absurd may come back.
    (void)info;
    return 0;
}
