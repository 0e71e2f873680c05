/*
 * Takes the processor's name from a cpuinfo-style text file and tells from that name whether the
 * processor is an AMD one.
 */
#include "core/ProcessorName.h"

#include <QFile>

namespace korvelin {

QString readProcessorName(const QString& cpuinfoPath) {
    QFile file(cpuinfoPath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    // /proc files report size 0, so read line by line rather than by size.
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine());
        const int colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0)
            continue;
        if (line.left(colon).trimmed() == QLatin1String("model name"))
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

bool isAmdProcessorName(const QString& name) {
    return name.toUpper().contains(QLatin1String("AMD"));
}

bool amdProcessor() {
    // Set on the first call, once even if threads arrive together. An unreadable file gives an
    // empty name and so false.
    static const bool amd = isAmdProcessorName(readProcessorName());
    return amd;
}

} // namespace korvelin
