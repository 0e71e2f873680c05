#pragma once

#include <QString>

namespace korvelin {

// The processor's name from /proc/cpuinfo ("model name" of the first processor), empty when
// the file has none (some architectures do not name their processors there).
QString readProcessorName(const QString& cpuinfoPath = QStringLiteral("/proc/cpuinfo"));

// Effects space their wireless reports wider on AMD processors: the name contains "AMD".
bool isAmdProcessorName(const QString& name);

// This machine's processor is an AMD one (read once).
bool amdProcessor();

} // namespace korvelin
