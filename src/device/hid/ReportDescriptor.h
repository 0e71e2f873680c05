#pragma once
// A small HID report-descriptor reader: just enough to count report lengths the way the
// Windows capabilities query does (largest report of each kind in bytes, plus one for the
// report-id byte, which Windows counts even for collections without report ids).

#include "device/hid/HidTransport.h"

#include <QByteArray>
#include <QList>

namespace korvelin {

struct ReportDescriptorInfo {
    struct TopLevelCollection {
        quint16 usagePage = 0;
        quint16 usage = 0;
        HidReportLengths lengths;
    };
    HidReportLengths lengths;              // over the whole descriptor
    QList<TopLevelCollection> collections; // each top-level collection on its own
    bool usesReportIds = false;
    bool complete = true; // false when the descriptor ends inside an item or is unbalanced
};

ReportDescriptorInfo parseReportDescriptor(const QByteArray& descriptor);

} // namespace korvelin
