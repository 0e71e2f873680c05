#include "core/ProcessorName.h"

#include <fstream>
#include <string>

namespace korvelin {

QString readProcessorName(const QString& cpuinfoPath) {
    // Not QFile: /proc files report size 0, and QFile then finds itself at the end at once.
    std::ifstream file(cpuinfoPath.toStdString());
    std::string raw;
    while (std::getline(file, raw)) {
        const QString line = QString::fromStdString(raw);
        const int colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0)
            continue;
        if (line.left(colon).trimmed() == QLatin1String("model name"))
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

bool isAmdProcessorName(const QString& name) {
    return name.contains(QLatin1String("AMD"));
}

bool amdProcessor() {
    // Set on the first call, once even if threads arrive together. An unreadable file gives an
    // empty name and so false.
    static const bool amd = isAmdProcessorName(readProcessorName());
    return amd;
}

} // namespace korvelin
